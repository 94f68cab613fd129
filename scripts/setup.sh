#!/usr/bin/env bash
# Installs every Debian 12 package the build, the app and the tests need, and only what is missing.
set -euo pipefail

packages=(
  # build
  build-essential g++-12 cmake ninja-build ccache pkg-config
  clang-14 libclang-rt-14-dev
  # core libraries
  libboost1.81-dev libboost-system1.81-dev libboost-context1.81-dev libboost-coroutine1.81-dev
  nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev
  libssl-dev libcurl4-openssl-dev libsodium-dev libicu-dev
  libspng-dev libturbojpeg0-dev libisal-dev zlib1g-dev
  # embedded web UI, icons and the update key
  brotli libbrotli-dev minisign librsvg2-bin
  # desktop layers
  libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libxcb1-dev libxcb-randr0-dev libxcb-xtest0-dev libxcb-xinput-dev libxcb-shm0-dev
  libxcb-xkb-dev libxcb-shape0-dev libxkbcommon-dev libxkbcommon-x11-dev libx11-dev
  # test rig
  xvfb openbox xterm xdotool x11-utils x11-apps xinput x11-xserver-utils x11-xkb-utils xkb-data
  dbus dbus-daemon dbus-x11 gnome-keyring libsecret-tools webkit2gtk-driver
  desktop-file-utils e2fsprogs
  iproute2 nftables util-linux openssl python3 nodejs scrot imagemagick
  chromium procps psmisc curl ca-certificates python3-aiohttp python3-gi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The pages' browser tests: playwright-core from npm, pinned by ui/tests/package-lock.json and
# installed with the machine's own node and npm (Debian's npm package conflicts with node 20).
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "setup: the page tests need node 20 or newer (found $(node --version 2>/dev/null || echo none)); install node 20 with its npm" >&2
  exit 1
fi
if ! command -v npm > /dev/null; then
  echo "setup: the page tests need npm, which comes with node 20; it isn't on PATH" >&2
  exit 1
fi
ui_tests="$(dirname "$0")/../ui/tests"
# npm ci starts node_modules afresh, so it runs only when the lock differs from the one installed.
if ! cmp -s "$ui_tests/package-lock.json" "$ui_tests/node_modules/.marn-installed-lock.json"; then
  echo "setup: installing the page tests' npm packages"
  (cd "$ui_tests" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ui_tests/package-lock.json" "$ui_tests/node_modules/.marn-installed-lock.json"
fi
