#!/usr/bin/env bash
# The Dolphin plugins end to end: a real Dolphin under Xvfb and its own session bus shows a
# folder of repositories served by velmora-finder serve; dolphin_session.py checks the badges,
# the context menu, the chosen action and a re-badge.
#
#   dolphin-end-to-end.sh --build DIR --scratch DIR [--picture PNG]
#
# Dolphin finds the built plugins through QT_PLUGIN_PATH, so the machine's Dolphin is left as
# it was. Exit 77 (skipped) only when the display server cannot be had at all.
set -euo pipefail

build= scratch= picture=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --picture) picture=$2; shift 2 ;;
    --inner) inner=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
finder=$build/Velmora.app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder
plugins=$build/dolphin/plugins

# Inside the display and session bus: the service, Dolphin and the driver.
if [ -n "${inner:-}" ]; then
  export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
  export XDG_DATA_HOME=$scratch/data XDG_DATA_DIRS=$build:/usr/local/share:/usr/share
  export VELMORA_ACTION_LOG=$scratch/actions.log QT_PLUGIN_PATH=$plugins
  # Qt takes its icon theme from KDE's settings only inside a KDE session; the badges are drawn
  # over the folders' icons, so there must be some.
  export XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 KDE_FULL_SESSION=true
  printf '[Icons]\nTheme=Adwaita\n[KDE]\nSingleClick=false\n' > "$XDG_CONFIG_HOME/kdeglobals"
  unset VELMORA_FINDER_SOCKET
  "$build/Velmora.app/Contents/MacOS/velmora-register" >/dev/null
  # An empty status to begin with; the driver writes the real one.
  printf '{"mountRoot": "%s", "repositories": []}' "$scratch/Repos" > "$scratch/status.json"
  # Dolphin started before the display takes connections gives up at once: wait, bounded, and
  # go on either way so that the driver reports what it finds.
  for _ in $(seq 300); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  "$finder" --status "$scratch/status.json" serve > "$scratch/serve.log" 2>&1 &
  serve=$!
  dolphin --new-window "$scratch/Repos/acme" > "$scratch/dolphin.log" 2>&1 &
  dolphin=$!
  status=0
  /usr/bin/python3 "$here/dolphin_session.py" --folder "$scratch/Repos/acme" --status "$scratch/status.json" \
    --actions "$scratch/actions.log" --scratch "$scratch" ${picture:+--picture "$picture"} || status=$?
  kill "$dolphin" "$serve" 2>/dev/null || true
  wait "$dolphin" "$serve" 2>/dev/null || true
  if [ $status -ne 0 ]; then
    echo "--- dolphin log"; grep -v 'udisks2\|Not connected to D-Bus server' "$scratch/dolphin.log" | tail -n 40
    echo "--- serve log"; tail -n 20 "$scratch/serve.log"
    echo "--- Xvfb log"; tail -n 20 "$scratch/xvfb-server.log"
  fi
  exit $status
fi

for tool in dolphin xvfb-run Xvfb dbus-run-session xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps" >&2; exit 1; }
done
[ -x "$finder" ] && [ -f "$plugins/kf5/overlayicon/velmora-dolphin-overlays.so" ] && [ -d "$build/icons/hicolor" ] ||
  { echo "build velmora-finder, the Dolphin plugins and the icons in $build first" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"/{home,config,cache,data} "$scratch"/Repos/acme/{app,docs,site,tools,web}
mkdir -m 700 "$scratch/run"

# The probe's server starts from display 160: xvfb-run does not wait for the server it stops,
# and one still going at the display the real run picks next makes that run's server fail.
if ! timeout 60 xvfb-run -a -n 160 true 2>"$scratch/xvfb.err"; then
  echo "SKIP: Xvfb cannot start here: $(cat "$scratch/xvfb.err")"
  exit 77
fi
# The session bus starts its services with its own environment: their sockets go below this
# run's XDG_RUNTIME_DIR, not into folders shared with other runs on the same display number.
export XDG_RUNTIME_DIR=$scratch/run
# -noreset: by default the server resets whenever its last client leaves (the display probe
# above), and a client connecting while it resets is dropped.
exec timeout 540 xvfb-run -a -e "$scratch/xvfb-server.log" -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- \
  "$0" --inner --build "$build" --scratch "$scratch" ${picture:+--picture "$picture"}
