#!/usr/bin/env bash
# Builds the Debian package (CPack) in build/package and checks it with lintian; a lintian
# error fails. Runs on Debian 12 as root or with sudo (installs what is missing first).
#   bash scripts/package.sh            -> build/package/tarnfly-speed_<version>_<arch>.deb
# Then, on a fresh Debian 12 root from this machine (see scripts/package-check.sh):
#   ../shared/tools/fresh-machine-run --add build/package/deb:/root/deb -- bash scripts/package-check.sh /root/deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNFLY_DEV_BUILD=OFF -DTARNFLY_PACKAGE=ON \
  -DTARNFLY_BUILD_TESTS=OFF -DTARNFLY_BUILD_BENCH=OFF
cmake --build "$build" -j"${JOBS:-4}"
rm -rf "$build/deb" && mkdir -p "$build/deb"
(cd "$build" && cpack -G DEB -B "$PWD/deb")
rm -rf "$build/deb/_CPack_Packages"
deb=$(ls "$build"/deb/tarnfly-speed_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

# Errors fail; warnings are shown. Run as root lintian says so and goes on.
lintian --no-tag-display-limit --fail-on error "$deb"
echo "lintian: no errors"
