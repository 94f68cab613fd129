# What both try-outs share, sourced by try.sh and try_window.sh: a work folder removed at the end,
# the devbox on loopback (api holds its address), `post` to its HTTP API, and the approval of a
# pending pairing code as a person would give it on the control plane. `app_pid`, when set, is
# ended first.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d)
devbox_pid=""
app_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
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

# Approves the first pending code; prints it, or nothing when none is pending.
approve_pending_code() {
  local code
  code=$(post /devbox/cp/codes '{}' 2>/dev/null | "$python" -c '
import json, sys
codes = [c for c in json.load(sys.stdin)["codes"] if c.get("state") == "pending"]
print(codes[0]["userCode"] if codes else "")' 2>/dev/null || true)
  [ -n "$code" ] && post /devbox/cp/approve "{\"userCode\": \"$code\"}" > /dev/null && echo "$code"
  return 0
}
