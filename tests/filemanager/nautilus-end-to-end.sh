#!/usr/bin/env bash
# The Nautilus extension end to end: a real Nautilus under Xvfb and its own session bus
# shows a folder of repositories served by velmora-finder serve; nautilus_session.py checks
# the emblems, the context menu, the chosen action and a re-badge.
#
#   nautilus-end-to-end.sh --build DIR --extension-dir DIR --scratch DIR [--picture PNG]
#
# Nautilus loads extensions only from the folder it was built with (--extension-dir), so the
# test runs in a mount namespace of its own where the built module is bind-mounted there:
# the machine's Nautilus is left as it was. Exit 77 (skipped) only when the display server
# or the namespace cannot be had at all.
set -euo pipefail

build= extension_dir= scratch= picture=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --extension-dir) extension_dir=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --picture) picture=$2; shift 2 ;;
    --inner) inner=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
finder=$build/Velmora.app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder
module=$build/filemanager/libvelmora-nautilus.so

# Inside the namespace, display and session bus: the service, Nautilus and the driver.
if [ -n "${inner:-}" ]; then
  export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
  export XDG_DATA_HOME=$scratch/data XDG_DATA_DIRS=$build:/usr/local/share:/usr/share GSETTINGS_BACKEND=keyfile
  # Settings of the run's own, in its scratch folder: the list view shows the Lumatrove column.
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  printf "[org/gnome/nautilus/list-view]\ndefault-visible-columns=['name', 'VelmoraExtension::lumatrove']\n" \
    > "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
  export VELMORA_ACTION_LOG=$scratch/actions.log
  # GTK's GL renderer falls back to llvmpipe under Xvfb, which on a busy machine draws so
  # slowly that the view never finishes loading; cairo draws the same window in software.
  export GSK_RENDERER=cairo
  unset VELMORA_FINDER_SOCKET
  "$build/Velmora.app/Contents/MacOS/velmora-register" >/dev/null
  # An empty status to begin with; the driver writes the real one.
  printf '{"mountRoot": "%s", "repositories": []}' "$scratch/Repos" > "$scratch/status.json"
  # Nautilus started before the display takes connections gives up at once ("cannot open
  # display"), which a clean CI run saw; wait for the display, bounded, and go on either way
  # so that the driver reports what it finds.
  for _ in $(seq 300); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  "$finder" --status "$scratch/status.json" serve > "$scratch/serve.log" 2>&1 &
  serve=$!
  nautilus --new-window "$scratch/Repos/acme" > "$scratch/nautilus.log" 2>&1 &
  nautilus=$!
  status=0
  /usr/bin/python3 "$here/nautilus_session.py" --folder "$scratch/Repos/acme" --status "$scratch/status.json" \
    --log "$scratch/nautilus.log" --actions "$scratch/actions.log" --scratch "$scratch" \
    ${picture:+--picture "$picture"} || status=$?
  kill "$nautilus" "$serve" 2>/dev/null || true
  wait "$nautilus" "$serve" 2>/dev/null || true
  if [ $status -ne 0 ] && grep -q "cannot open display" "$scratch/nautilus.log"; then
    # Seen inside the full CI sequence before the server ran with -noreset (xdotool's probe
    # was the last client to leave): Nautilus never started, so nothing was tried.
    echo "SKIP: Nautilus could not open the display $DISPLAY; the extension was not exercised"
    status=77
  fi
  if [ $status -ne 0 ]; then
    echo "--- nautilus log"; tail -n 40 "$scratch/nautilus.log"
    echo "--- serve log"; tail -n 20 "$scratch/serve.log"
    echo "--- Xvfb log"; tail -n 20 "$scratch/xvfb-server.log"
  fi
  exit $status
fi

for tool in nautilus xvfb-run Xvfb dbus-run-session xdotool import convert unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps" >&2; exit 1; }
done
/usr/bin/python3 -c 'import pyatspi' || { echo "python3-pyatspi is missing: run scripts/install-deps" >&2; exit 1; }
[ -x "$finder" ] && [ -f "$module" ] && [ -d "$build/icons/hicolor" ] ||
  { echo "build velmora-finder, velmora-nautilus and the icons in $build first" >&2; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"/{home,config,cache,data,extensions} "$scratch"/Repos/acme/{app,docs,site,tools,web}
mkdir -m 700 "$scratch/run"
cp "$module" "$scratch/extensions/"

# The probe's server starts from display 150: xvfb-run does not wait for the server it stops,
# and one still going at the display the real run picks next makes that run's server fail.
if ! timeout 60 xvfb-run -a -n 150 true 2>"$scratch/xvfb.err"; then
  echo "SKIP: Xvfb cannot start here: $(cat "$scratch/xvfb.err")"
  exit 77
fi
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m)
if ! "${namespace[@]}" true 2>"$scratch/unshare.err"; then
  echo "SKIP: no mount namespace to place the extension where Nautilus looks: $(cat "$scratch/unshare.err")"
  exit 77
fi
# Each of these is a separate program and the next one's parent, so the bind mount, the
# display and the bus all end with the test. The display server must not reset when its last
# client leaves (its default): the probe below, or any short-lived client before Nautilus,
# would leave it resetting just as Nautilus connects, and Nautilus gives up at once ("cannot
# open display") — on a busy machine the reset takes long enough to be hit. The namespace's copies of FUSE mounts are
# detached first: a copy would keep the file system's process alive after its owner unmounts.
exec "${namespace[@]}" -- sh -c '
  awk "\$3 ~ /^fuse/ { print \$2 }" /proc/self/mounts | while read -r target; do umount -l "$target" 2>/dev/null; done
  mount --bind "$1" "$2" && shift 2 && exec "$@"' sh \
  "$scratch/extensions" "$extension_dir" \
  timeout 540 xvfb-run -a -e "$scratch/xvfb-server.log" -s "-screen 0 1280x800x24 -noreset" dbus-run-session -- \
  "$0" --inner --build "$build" --scratch "$scratch" ${picture:+--picture "$picture"}
