#!/usr/bin/env bash
# Tries the app with its window against the devbox: the devbox plays the box and the control
# plane on loopback; vantrel-marn runs in a data folder, settings folder, session bus and keyring
# of its own, so no real link, credential or start-at-login entry is touched. Press "Zoza this
# computer" in the window: the devbox approves the code the way a person would on the control
# plane. Closing the window hides it; quit from the tray, or Ctrl+C here.
#
#   ./tools/devbox/try_window.sh build/app
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/app}"
app="$build/vantrel-marn"
if [ ! -x "$app" ]; then
  echo "try: $app is not built; run: cmake --build $build --target vantrel-marn" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "try: no X display (DISPLAY is unset); run this in a desktop session" >&2
  exit 1
fi
. tools/devbox/try_common.sh
mkdir -p "$work/home" "$work/project"

cat <<EOF
try: once linked, switch on Commands and add the folder $work/project, then make
     Yeb ask you something:
       id=\$(curl -s -X POST $api/devbox/box/open -d '{"service":"exec","wait":true}' | $python -c 'import json,sys; print(json.load(sys.stdin)["id"])')
       curl -s -X POST $api/devbox/box/message -d "{\"stream\": \$id, \"json\": {\"t\": \"exec\", \"command\": \"echo hello\", \"cwd\": \"$work/project\"}}"
EOF

# Approves each code the window asks for, as the person would on the control plane.
(
  while kill -0 "$devbox_pid" 2>/dev/null; do
    code=$(approve_pending_code)
    [ -n "$code" ] && echo "try: approved the code $code"
    sleep 0.5
  done
) &

# A session bus and keyring of the try-out's own, unlocked with a throw-away password.
env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/home" \
    VANTREL_MARN_API="$api" dbus-run-session -- sh -c \
    'printf try-out | gnome-keyring-daemon --unlock --components=secrets > /dev/null && exec "$0"' "$app" || true
