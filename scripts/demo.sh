#!/usr/bin/env bash
# Installs what is missing, builds, starts the provider stand-in on loopback and opens
# Tarnfly Speed against it. Close the window to stop. Without a display the app runs on
# a virtual one for a while and leaves a screenshot in build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake --preset debug >/dev/null
cmake --build --preset debug -j "$(nproc)" --target tarnfly tarnfly-tunnel tarnfly-provider

bin=build/debug/bin
demo=build/demo
mkdir -p "$demo"
work=$(mktemp -d)
cleanup() {
  [ -n "${provider_pid:-}" ] && kill "$provider_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/tarnfly-provider" --port 0 --ca-out "$work/ca.pem" --url-out "$work/url.txt" \
  --data-dir "$work/provider" >"$demo/provider.log" 2>&1 &
provider_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/url.txt" ] && break
  kill -0 "$provider_pid" 2>/dev/null || { cat "$demo/provider.log"; exit 1; }
  sleep 0.1
done
[ -s "$work/url.txt" ] || { echo "the provider stand-in did not start"; exit 1; }

export TARNFLY_API_BASE
TARNFLY_API_BASE=$(cat "$work/url.txt")
export TARNFLY_WEB_BASE=$TARNFLY_API_BASE
export TARNFLY_CA_FILE=$work/ca.pem
# A private profile, so the demo never touches the user's own preferences.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
echo "provider stand-in: $TARNFLY_API_BASE (log: $demo/provider.log)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$bin/tarnfly"
else
  seconds=${TARNFLY_DEMO_SECONDS:-20}
  echo "no display: running on a virtual one for ${seconds}s; screenshot: $demo/screenshot.png"
  TARNFLY_SCREENSHOT=$PWD/$demo/screenshot.png timeout --preserve-status -s TERM "$seconds" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$bin/tarnfly" || true
  [ -f "$demo/screenshot.png" ] && echo "saved $demo/screenshot.png"
fi
