#!/usr/bin/env bash
# Installs what is missing, builds the app and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
cmake --build build/app -j "$(nproc)"
if [ "${1:-}" = "--window" ] && [ -x build/app/vantrel-marn ]; then
  # The window in a data folder, settings folder and session bus of its own, so nothing of a
  # real link, keyring or start at login is touched.
  work=$(mktemp -d)
  exec env XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" dbus-run-session -- build/app/vantrel-marn
elif [ -x build/app/tools/marn-headless ]; then
  exec ./tools/devbox/try.sh build/app
else
  echo "The desktop app is not built yet; the core library and its tests are all there is so far."
  echo "Run ./scripts/test.sh to build and run the tests."
fi
