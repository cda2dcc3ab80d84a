#!/usr/bin/env bash
# The Nautilus extension end to end: a real Nautilus under Xvfb and its own session bus
# shows a folder of repositories served by velmora-finder serve; nautilus_session.py checks
# the emblems, the context menu, the chosen action and a re-badge.
#
#   nautilus-end-to-end.sh --build DIR --extension-dir DIR --scratch DIR [--picture PNG] [--lumatrove]
#
# --lumatrove: the folders come from lumatrove instead. Two bare repositories served by git
# daemon on 127.0.0.1 are added to a `lumatrove serve` that mounts its catalogue in the
# test's home and writes the status file velmora-finder serve reads; Nautilus shows the
# owner's folder of the catalogue, and "Keep Downloaded" chosen from one repository's
# context menu goes through the URL handler to lumatrove, which keeps it: its emblem steps
# to "pinned", the list view's Lumatrove column says so, and so does the status file.
#
# Nautilus loads extensions only from the folder it was built with (--extension-dir), so the
# test runs in a mount namespace of its own where the built module is bind-mounted there:
# the machine's Nautilus is left as it was. Exit 77 (skipped) only when the display server
# or the namespace cannot be had at all.
set -euo pipefail

build= extension_dir= scratch= picture= lumatrove_mode=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --extension-dir) extension_dir=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    --picture) picture=$2; shift 2 ;;
    --lumatrove) lumatrove_mode=1; shift ;;
    --inner) inner=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
finder=$build/Velmora.app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder
module=$build/filemanager/libvelmora-nautilus.so
lumatrove=$build/Velmora.app/Contents/MacOS/lumatrove

# Inside the namespace, with lumatrove: the remotes, the host, the service, Nautilus and the
# driver; whatever was started is stopped, each step bounded.
lumatrove_session() {
  # The menu's actions reach the application tree's URL handler, which hands them to lumatrove.
  unset VELMORA_ACTION_LOG
  export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
  local remotes=$scratch/remotes status_file="$HOME/Library/Application Support/Velmora/finder-status.json"
  local name bare work port daemon host="" serve="" nautilus="" status=0
  for name in widgets gadgets; do
    bare=$remotes/acme/$name.git work=$scratch/trees/$name
    git init -q --bare --initial-branch=main "$bare"
    git --git-dir="$bare" config uploadpack.allowFilter true
    git --git-dir="$bare" config uploadpack.allowAnySHA1InWant true
    git --git-dir="$bare" config transfer.advertiseObjectInfo true
    mkdir -p "$work/src" "$work/docs"
    printf '# %s\n' "$name" > "$work/README.md"
    printf 'int %s(void) { return 1; }\n' "$name" > "$work/src/$name.c"
    head -c 200000 /dev/urandom > "$work/docs/manual.bin"
    printf '#!/bin/sh\necho %s\n' "$name" > "$work/run.sh" && chmod 755 "$work/run.sh"
    ln -s README.md "$work/INDEX"
    git --git-dir="$bare" --work-tree="$work" add -A .
    git --git-dir="$bare" --work-tree="$work" -c user.name=Test -c user.email=test@velmora.invalid commit -q -m first
  done
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  setsid git daemon --export-all --reuseaddr --informative-errors --enable=upload-pack --listen=127.0.0.1 \
    --port="$port" --base-path="$remotes" "$remotes" > "$scratch/git-daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do timeout 5 git ls-remote "git://127.0.0.1:$port/acme/widgets.git" >/dev/null 2>&1 && break; sleep 0.1; done
  "$lumatrove" serve > "$scratch/lumatrove.log" 2>&1 &
  host=$!
  for _ in $(seq 200); do
    timeout 10 "$lumatrove" list >/dev/null 2>&1 && grep -q " $HOME/Lumatrove fuse" /proc/self/mounts && break
    sleep 0.1
  done
  for name in widgets gadgets; do
    timeout 150 "$lumatrove" add "git://127.0.0.1:$port/acme/$name.git" || status=1
  done
  if [ $status -eq 0 ]; then
    for _ in $(seq 300); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
    "$finder" --status "$status_file" serve > "$scratch/serve.log" 2>&1 &
    serve=$!
    nautilus --new-window "$HOME/Lumatrove/acme" > "$scratch/nautilus.log" 2>&1 &
    nautilus=$!
    /usr/bin/python3 "$here/nautilus_session.py" --lumatrove --folder "$HOME/Lumatrove/acme" --status "$status_file" \
      --log "$scratch/nautilus.log" --actions "$scratch/lumatrove.log" --scratch "$scratch" \
      ${picture:+--picture "$picture"} || status=$?
  fi
  timeout 10 "$lumatrove" status acme/widgets || true
  [ -z "$nautilus" ] || kill "$nautilus" 2>/dev/null || true
  [ -z "$serve" ] || kill "$serve" 2>/dev/null || true
  timeout 45 "$lumatrove" stop >/dev/null 2>&1 || kill "$host" 2>/dev/null || true
  kill -TERM -- "-$daemon" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$host" 2>/dev/null || kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$host" 2>/dev/null || true
  kill -KILL -- "-$daemon" 2>/dev/null || true
  if grep -q " $HOME/Lumatrove fuse" /proc/self/mounts; then
    echo "FAIL: the catalogue is still mounted after lumatrove stop"
    umount -l "$HOME/Lumatrove" 2>/dev/null || true
    [ $status -ne 0 ] || status=1
  fi
  return $status
}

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
  if [ -n "$lumatrove_mode" ]; then
    status=0
    lumatrove_session || status=$?
    if [ $status -ne 0 ] && grep -q "cannot open display" "$scratch/nautilus.log" 2>/dev/null; then
      echo "SKIP: Nautilus could not open the display $DISPLAY; the extension was not exercised"
      exit 77
    fi
    if [ $status -ne 0 ]; then
      for log in nautilus serve lumatrove git-daemon xvfb-server; do
        [ ! -f "$scratch/$log.log" ] || { echo "--- $log log"; tail -n 30 "$scratch/$log.log"; }
      done
    fi
    exit $status
  fi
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
if [ -n "$lumatrove_mode" ]; then
  [ -x "$lumatrove" ] && [ -x "$build/Velmora.app/Contents/MacOS/velmora-mount" ] ||
    { echo "build lumatrove and velmora-mount in $build first" >&2; exit 1; }
  command -v git >/dev/null || { echo "git is missing: run scripts/install-deps" >&2; exit 1; }
fi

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
  "$0" --inner --build "$build" --scratch "$scratch" ${picture:+--picture "$picture"} ${lumatrove_mode:+--lumatrove}
