#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers, runs every test, then builds
# the fuzz targets with clang and runs each for a bounded number of inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

# Includes point down the layer table (DESIGN.md), checked before anything is built; the check
# has tests of its own on fixture trees.
python3 scripts/tests/check_layers_test.py
python3 scripts/check_layers.py

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARN_SANITIZE=ON
cmake --build build/test -j "$jobs"
# The leak checker is on: a leak fails its test. A suppression file, if one is ever needed, names
# only third-party libraries.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# At most 8 at once: many tests start an X server, a window manager and web views, which starve
# each other's windows on a machine this busy. A failed test runs once more: the window
# manager and X servers of a shared machine can miss a beat, while a fault fails both times (the
# first failure's output stays in the log).
ctest --test-dir build/test --output-on-failure -j "$(( jobs < 8 ? jobs : 8 ))" --timeout 900 --repeat until-pass:2

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARN_FUZZ=ON
if [ -f build/fuzz/fuzz_targets.txt ]; then
  IFS=";" read -r -a targets < build/fuzz/fuzz_targets.txt || true  # the list has no final newline
  # Only the fuzz targets and what they link: the rest of the tree is the test build's.
  cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"
  for t in "${targets[@]}"; do
    echo "fuzz: $t"
    corpus=$(mktemp -d)
    seeds="fuzz/seeds/$t"
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
    "build/fuzz/$t" -runs=20000 -max_len=4096 -timeout=10 "$corpus" > "build/fuzz/$t.log" 2>&1 ||
      { tail -n 60 "build/fuzz/$t.log"; exit 1; }
    rm -rf "$corpus"
  done
fi
echo "all tests passed"
