#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with, and nothing
# else.
# Idempotent: packages already present are skipped, so a warm machine pays only a dpkg query.
set -euo pipefail

packages=(
  # compilers and build tools (clang for the fuzz targets)
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev
  # Qt: GUI with the widgets the tray icon and its menu are made of, D-Bus for the desktop's
  # notifications, QML, the HTTP server of the provider stand-in, the SVG image
  # plugin for the logo, and the QML modules the screens and the Basic style import
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-httpserver-dev qt6-qpa-plugins libgl-dev libqt6svg6
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window
  # libraries the code links
  qcoro-qt6-dev nlohmann-json3-dev libssl-dev zlib1g-dev uuid-dev ca-certificates
  # the tunnel: its event loop, the ciphers beyond OpenSSL, host patterns in bulk
  libasio-dev libsodium-dev libre2-dev
  # the desktop's proxy settings: GSettings/GDBus, the GNOME proxy schema, and gsettings,
  # which the tests read and write the settings with
  libglib2.0-dev gsettings-desktop-schemas libglib2.0-bin
  # a private session bus in the tests, where KIO's re-read signal is heard
  dbus-daemon
  # tests (ss-server is the tunnel's real peer on loopback; iproute2's ip makes the network
  # namespaces the tunnel's network-change and look-up tests run in)
  libgtest-dev libgmock-dev shadowsocks-libev iproute2
  # the desktop entry's validator, and the interpreter of the picture-drawing script that a
  # test re-runs to prove the committed pictures are what it draws
  desktop-file-utils python3
  # whole-machine routing: the privileged helper's firewall table (nft), its bus and polkit
  # (the tests run both privately), and the capture that proves only the node's traffic
  # leaves; dnsutils' dig asks the DNS questions there
  nftables libnftables-dev dbus-daemon polkitd tcpdump dnsutils curl
  # mount(8), for a cgroup2 hierarchy where none is mounted (CI's fresh root)
  mount
  # Chinese glyphs on screen and in screenshots
  fonts-wqy-microhei
  # the demo on a machine without a display, and pkill/pgrep, with which it stops a tunnel
  # left open when its window closes
  xvfb xauth procps
  # the Debian package: dpkg-shlibdeps (in dpkg-dev) finds its library dependencies,
  # lintian checks it
  dpkg-dev lintian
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

# shadowsocks-libev is here only as the tests' peer: its packaged server, with its default
# configuration, must not run as a service on a machine that starts services.
if command -v systemctl >/dev/null 2>&1 && systemctl is-system-running >/dev/null 2>&1; then
  $SUDO systemctl disable --now shadowsocks-libev.service >/dev/null 2>&1 || true
fi
