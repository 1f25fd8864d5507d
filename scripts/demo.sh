#!/usr/bin/env bash
# Installs what is missing, builds, starts the provider stand-in on loopback and opens
# Tarnfly Speed against it. Close the window to stop. Without a display the app runs on
# a virtual one for a while and leaves a screenshot in build/demo/.
# The stand-in's nodes that speak plain Shadowsocks (Hong Kong, Los Angeles, Frankfurt)
# are served by Debian's ss-server on their loopback addresses, so "connect" starts a
# tunnel that really carries traffic; README.md says how to try it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The debug build (application log on); TARNFLY_DEMO_PRESET picks another, as CI does to reuse
# the sanitizer build that its tests ran on.
preset=${TARNFLY_DEMO_PRESET:-debug}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target tarnfly tarnfly-tunnel tarnfly-provider

bin=build/$preset/bin
demo=build/demo
mkdir -p "$demo"
work=$(mktemp -d)
cleanup() {
  # A tunnel still open when the window closed belongs to this demo's profile: stop it the
  # way the host does (SIGTERM), so it puts the desktop's proxy back before its node goes.
  if pkill -TERM -f "tarnfly-tunnel $work/" 2>/dev/null; then
    for _ in $(seq 1 50); do pgrep -f "tarnfly-tunnel $work/" >/dev/null || break; sleep 0.1; done
  fi
  [ -n "${provider_pid:-}" ] && kill "$provider_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/tarnfly-provider" --port 0 --ca-out "$work/ca.pem" --url-out "$work/url.txt" \
  --data-dir "$work/provider" --option ss-nodes=on >"$demo/provider.log" 2>&1 &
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
desktop_config=${XDG_CONFIG_HOME:-$HOME/.config}
desktop_runtime=${XDG_RUNTIME_DIR:-}
# A private profile, so the demo never touches the user's own preferences.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
# On a GNOME-family desktop the tunnel points the desktop's proxy at itself while connected.
# GSettings reads the desktop's database (and its change flag) from the config and runtime
# folders while writing through the session's service, so the private profile links the
# session's own two dconf folders; without them the desktop is left alone.
if [ -n "${XDG_CURRENT_DESKTOP:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] \
   && [ -d "$desktop_config/dconf" ] && [ -n "$desktop_runtime" ] && [ -d "$desktop_runtime/dconf" ]; then
  ln -s "$desktop_config/dconf" "$XDG_CONFIG_HOME/dconf"
  ln -s "$desktop_runtime/dconf" "$XDG_RUNTIME_DIR/dconf"
  echo "desktop: $XDG_CURRENT_DESKTOP; connecting points its proxy at the tunnel (Setting > System proxy)"
fi
echo "provider stand-in: $TARNFLY_API_BASE (log: $demo/provider.log)"
grep '^provider: ss-server' "$demo/provider.log" || true
socks_port=${TARNFLY_SOCKS_PORT:-1080}
echo "once connected (Global mode, a node served by ss-server), try:"
echo "  curl --cacert $TARNFLY_CA_FILE --socks5-hostname 127.0.0.1:$socks_port '${TARNFLY_API_BASE/127.0.0.1/localhost}/v1/?op=nodelist'"
echo "  and see ss-server's 'connect to 127.0.0.1:...' in $demo/provider.log"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$bin/tarnfly"
else
  seconds=${TARNFLY_DEMO_SECONDS:-20}
  echo "no display: running on a virtual one for ${seconds}s; screenshot: $demo/screenshot.png"
  TARNFLY_SCREENSHOT=$PWD/$demo/screenshot.png timeout --preserve-status -s TERM "$seconds" \
    xvfb-run -a -s "-screen 0 1280x800x24" "$bin/tarnfly" || true
  [ -f "$demo/screenshot.png" ] && echo "saved $demo/screenshot.png"
fi
