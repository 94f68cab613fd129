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
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d)
devbox_pid=""
headless_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$headless_pid" ] && kill -TERM "$headless_pid" 2>/dev/null && wait "$headless_pid" 2>/dev/null || true
  [ -n "$devbox_pid" ] && kill -TERM "$devbox_pid" 2>/dev/null && wait "$devbox_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The devbox says where it listens in its first line.
mkfifo "$work/ports"
"$python" tools/devbox/devbox.py --host 127.0.0.1 --box-name "devbox on $(hostname)" > "$work/ports" 2> "$work/devbox.log" &
devbox_pid=$!
read -r ports < "$work/ports"
port=$("$python" -c 'import json, sys; print(json.loads(sys.argv[1])["http"])' "$ports")
api="http://127.0.0.1:$port"
echo "try: the devbox plays the box and the control plane at $api (its log: $work/devbox.log)"

post() { curl -sf -X POST -H 'content-type: application/json' -d "$2" "$api$1"; }
# Polls every second instead of every five, so the link comes up quickly.
post /devbox/cp/config '{"interval": 1}' > /dev/null

# A fresh data folder: the devbox remembers no computer from an earlier run.
XDG_DATA_HOME="$work/data" VANTREL_MARN_API="$api" "$headless" &
headless_pid=$!

# Approve the code as soon as marn-headless asks for one.
for _ in $(seq 1 100); do
  code=$(post /devbox/cp/codes '{}' | "$python" -c '
import json, sys
codes = [c for c in json.load(sys.stdin)["codes"] if c.get("state") == "pending"]
print(codes[0]["userCode"] if codes else "")')
  if [ -n "$code" ]; then
    post /devbox/cp/approve "{\"userCode\": \"$code\"}" > /dev/null
    echo "try: approved the code $code on the devbox's control plane; Ctrl+C ends the try-out"
    break
  fi
  kill -0 "$headless_pid" 2>/dev/null || break
  sleep 0.2
done

wait "$headless_pid" || true
headless_pid=""
