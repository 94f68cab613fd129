#!/usr/bin/env bash
# Tries the app's core against the devbox: starts the devbox on loopback, starts marn-headless in
# a data folder of its own pointed at it, approves its pairing code the way a person would on the
# control plane, and leaves marn-headless printing each change of its zoza until Ctrl+C.
#
#   ./tools/devbox/try.sh build/app
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/app}"
headless="$build/tools/marn-headless"
if [ ! -x "$headless" ]; then
  echo "try: $headless is not built; run: cmake --build $build --target marn-headless" >&2
  exit 1
fi
. tools/devbox/try_common.sh

# A fresh data folder: the devbox remembers no computer from an earlier run.
XDG_DATA_HOME="$work/data" VANTREL_MARN_API="$api" "$headless" &
app_pid=$!

# Approve the code as soon as marn-headless asks for one.
for _ in $(seq 1 100); do
  code=$(approve_pending_code)
  if [ -n "$code" ]; then
    echo "try: approved the code $code on the devbox's control plane; Ctrl+C ends the try-out"
    break
  fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.2
done

wait "$app_pid" || true
app_pid=""
