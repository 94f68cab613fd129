#!/usr/bin/env bash
# Installs what is missing, builds the app and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
cmake --build build/app -j "$(nproc)"
if [ "${1:-}" = "--headless" ]; then
  exec ./tools/devbox/try.sh build/app
fi
# The window against the devbox, in a data folder, settings folder, session bus and keyring of its
# own, so nothing of a real link or start at login is touched.
exec ./tools/devbox/try_window.sh build/app
