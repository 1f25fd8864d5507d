#!/usr/bin/env bash
# Installs the package on this machine, starts the app under Xvfb until its window shows its
# first frame, and removes the package again, checking that nothing of it stays. Meant for a
# fresh Debian 12 root, where only the package's own dependencies can make it run:
#   bash scripts/package.sh
#   ../shared/tools/fresh-machine-run --add build/package/deb:/root/deb -- bash scripts/package-check.sh /root/deb
# Needs root; installs Xvfb for the look at the window (not a dependency of the package).
set -euo pipefail
dir=${1:?usage: package-check.sh <folder with tarnfly-speed_*.deb>}
deb=$(ls "$dir"/tarnfly-speed_*.deb)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 xvfb xauth >/dev/null

echo "== install $deb"
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "$deb"
for f in /usr/bin/tarnfly /usr/lib/tarnfly-speed/tarnfly /usr/lib/tarnfly-speed/tarnfly-tunnel \
         /usr/lib/tarnfly-speed/tarnfly-proxy-guard /usr/share/applications/tarnfly-speed.desktop \
         /usr/share/icons/hicolor/scalable/apps/tarnfly-speed.svg; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
# Every library the programs need is found (the package's private ones by their run path).
for f in /usr/lib/tarnfly-speed/tarnfly /usr/lib/tarnfly-speed/tarnfly-tunnel /usr/lib/tarnfly-speed/tarnfly-proxy-guard; do
  if ldd "$f" | grep -q 'not found'; then ldd "$f"; echo "unresolved libraries: $f"; exit 1; fi
done

echo "== start under Xvfb"
home=$(mktemp -d); run=$(mktemp -d); chmod 0700 "$run"
out=$(mktemp)
# The window's first frame is reported on standard output; a picture of it is kept.
# In a session of its own, so the app, Xvfb and xvfb-run end together by their group's id.
HOME=$home XDG_RUNTIME_DIR=$run TARNFLY_REPORT_FIRST_FRAME=1 TARNFLY_SCREENSHOT=$home/window.png \
  setsid timeout 90 xvfb-run -a -s "-screen 0 1280x1024x24" tarnfly >"$out" 2>&1 &
app=$!
for _ in $(seq 1 90); do
  if grep -q '^first-frame' "$out" && [ -s "$home/window.png" ]; then break; fi
  sleep 1
done
shown=0
grep -q '^first-frame' "$out" && [ -s "$home/window.png" ] && shown=1
kill -- -"$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
if [ "$shown" != 1 ]; then echo "the window did not show:"; cat "$out"; exit 1; fi
echo "window shown ($(stat -c %s "$home/window.png") bytes of picture)"
mkdir -p /root/project/build/package-check && cp "$home/window.png" /root/project/build/package-check/ 2>/dev/null || true

echo "== remove"
apt-get remove --purge -y -q tarnfly-speed
if dpkg-query -W -f='${Status}' tarnfly-speed 2>/dev/null | grep -q installed; then
  echo "still installed"; exit 1
fi
for f in /usr/bin/tarnfly /usr/lib/tarnfly-speed /usr/share/applications/tarnfly-speed.desktop \
         /usr/share/icons/hicolor/scalable/apps/tarnfly-speed.svg /usr/share/doc/tarnfly-speed; do
  [ ! -e "$f" ] || { echo "left after removal: $f"; exit 1; }
done
echo "package check: installed, window shown, removed cleanly"
