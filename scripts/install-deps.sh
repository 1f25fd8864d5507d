#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with, and nothing
# else: the tunnel's libraries join when the tunnel does.
# Idempotent: packages already present are skipped, so a warm machine pays only a dpkg query.
set -euo pipefail

packages=(
  # compilers and build tools (clang for the fuzz targets)
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # Qt: widgets-free GUI, QML, the HTTP server of the provider stand-in, the SVG image
  # plugin for the logo, and the QML modules the screens and the Basic style import
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-httpserver-dev qt6-qpa-plugins libgl-dev libqt6svg6
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  # libraries the code links
  qcoro-qt6-dev nlohmann-json3-dev libssl-dev zlib1g-dev uuid-dev ca-certificates
  # tests
  libgtest-dev libgmock-dev
  # the desktop entry's validator
  desktop-file-utils
  # Chinese glyphs on screen and in screenshots
  fonts-wqy-microhei
  # the demo on a machine without a display
  xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}"
