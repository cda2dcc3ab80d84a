#!/usr/bin/env bash
# Starts the whole system of repositories on demand for this user, until Ctrl-C:
#   scripts/run.sh --repositories [--mount-root DIR] [URL...]
#   (the same as scripts/run-repositories.sh [--mount-root DIR] [URL...])
#
# It installs what is missing, builds lumatrove, velmora-mount and velmora-finder, and then:
# * without URLs, makes a few small sample repositories in a temporary folder and serves
#   them with git daemon on 127.0.0.1 (partial clones and object sizes allowed);
# * starts velmora-finder serve (the file managers' badges and menus) unless one answers
#   at its socket already, and registers the application tree for the user if it is not;
# * starts lumatrove serve, which mounts the catalogue at ~/Lumatrove (or DIR), and adds
#   each repository to it;
# * prints where to look. Ctrl-C stops what it started (lumatrove, which unmounts; the
#   sample repositories are removed from the catalogue first; velmora-finder serve; git
#   daemon) and removes the temporary folder.
#
# VELMORA_BUILD_DIR=DIR takes the programs from a build folder that has them built already,
# instead of configuring and building build/run.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/run.sh --repositories [--mount-root DIR] [URL...]"
mount_root=
urls=()
while [ $# -gt 0 ]; do
  case "$1" in
    --mount-root)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "run.sh: --mount-root needs a folder; $usage" >&2; exit 2; }
      mount_root=$2
      shift 2 ;;
    -h | --help) echo "$usage"; exit 0 ;;
    --) shift; urls+=("$@"); break ;;
    -*) echo "run.sh: unknown option $1; $usage" >&2; exit 2 ;;
    *) urls+=("$1"); shift ;;
  esac
done
case "${HOME:-}" in
  /*) ;;
  *) echo "run.sh: HOME is not set to an absolute path" >&2; exit 1 ;;
esac
if [ -z "$mount_root" ]; then mount_root=$HOME/Lumatrove; fi
mkdir -p "$mount_root" || { echo "run.sh: cannot make the catalogue folder $mount_root" >&2; exit 1; }
mount_root=$(cd "$mount_root" && pwd)

if [ -n "${VELMORA_BUILD_DIR:-}" ]; then
  dir=$VELMORA_BUILD_DIR
else
  scripts/install-deps
  dir=build/run
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF >/dev/null
  cmake --build "$dir" --target lumatrove velmora-mount velmora-finder -j "$(nproc)"
fi
app=$dir/Velmora.app
lumatrove=$app/Contents/MacOS/lumatrove
finder=$app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder
for program in "$lumatrove" "$app/Contents/MacOS/velmora-mount" "$finder" "$app/Contents/MacOS/velmora-url-handler"; do
  [ -x "$program" ] || { echo "run.sh: $program is not built" >&2; exit 1; }
done
app=$(cd "$app" && pwd -P)
lumatrove=$app/Contents/MacOS/lumatrove
finder=$app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder

# Whether a folder is mounted, from the mount table (a space is \040 there).
is_mounted() {
  MOUNTED=$(printf '%s' "$1" | sed 's/ /\\040/g') awk '$2 == ENVIRON["MOUNTED"] { found = 1 } END { exit !found }' /proc/self/mounts
}
# Whether something accepts connections at a Unix-domain socket.
socket_answers() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(2)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)
EOF
}
# Whether a process group has a member that is not a zombie. Each program below runs in a
# session of its own, whose group holds what it started (git daemon's server, velmora-mount).
group_alive() {
  ps -e -o pgid=,stat= | awk -v group="$1" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}
# Ends a process group: SIGTERM, then SIGKILL after 5 s; returns once it has no live member.
end_group() {
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 1 50); do group_alive "$1" || return 0; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
  for _ in $(seq 1 50); do group_alive "$1" || return 0; sleep 0.1; done
}
# Whether the velmora-mount of the catalogue runs: it ends on its own a moment after the
# host's unmount, once it has given everything back.
mount_process_alive() {
  ps -ww -e -o args= | ROOT=$mount_root awk '
    BEGIN { root = ENVIRON["ROOT"] }
    $1 ~ /\/velmora-mount$/ && substr($0, length($0) - length(root)) == " " root { found = 1 } END { exit !found }'
}
# lumatrove's answer status for a list: 0 a host answers, 3 none runs.
host_status() {
  local status=0
  timeout 30 "$lumatrove" list >/dev/null 2>&1 || status=$?
  echo "$status"
}

if [ "$(host_status)" != 3 ]; then
  echo "run.sh: a lumatrove host runs already for this user; stop it first (lumatrove stop), or add to it with: $lumatrove add URL" >&2
  exit 1
fi
if is_mounted "$mount_root"; then
  echo "run.sh: $mount_root is already mounted; unmount it first (fusermount3 -u $mount_root)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/velmora-run-XXXXXX)
daemon_pid=
finder_pid=
serve_pid=
samples=()
added=()
added_samples=()  # the samples in the catalogue, removed from it again at the end
ready=0
# On every exit: what this run started is stopped, in order, each step bounded; a second
# Ctrl-C meanwhile is ignored (the steps are short).
finish() {
  local status=$?
  trap '' INT TERM
  if [ -n "$serve_pid" ] && kill -0 "$serve_pid" 2>/dev/null; then
    for id in "${added_samples[@]}"; do
      timeout 30 "$lumatrove" remove "$id" >/dev/null 2>&1 || echo "run.sh: could not remove $id from the catalogue"
    done
    timeout 45 "$lumatrove" stop >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do group_alive "$serve_pid" || break; sleep 0.1; done
    if group_alive "$serve_pid"; then
      echo "run.sh: lumatrove did not stop; ending it"
      end_group "$serve_pid"
    fi
  fi
  # Not mounted when this run began: a mount left there is the host's.
  if is_mounted "$mount_root"; then
    fusermount3 -u -z "$mount_root" 2>/dev/null || umount -l "$mount_root" 2>/dev/null || true
  fi
  for _ in $(seq 1 100); do mount_process_alive || break; sleep 0.1; done
  if mount_process_alive; then echo "run.sh: velmora-mount of $mount_root is still running after 10 s"; fi
  if [ -n "$finder_pid" ]; then end_group "$finder_pid"; fi
  # git daemon runs its server as a child, and it one per connection: the whole group goes.
  if [ -n "$daemon_pid" ]; then end_group "$daemon_pid"; fi
  rm -rf --one-file-system "$work"
  if [ "$ready" -eq 1 ]; then
    echo "run.sh: stopped lumatrove${finder_pid:+, velmora-finder serve}${daemon_pid:+ and git daemon}"
    if [ ${#added[@]} -gt ${#added_samples[@]} ]; then
      echo "run.sh: the repositories you added stay in lumatrove's catalogue ($lumatrove remove OWNER/NAME takes one out)"
    fi
  fi
  exit "$status"
}
trap finish EXIT
interrupted=0
stop() {
  if [ "$ready" -eq 0 ]; then exit 130; fi
  interrupted=1
}
trap stop INT TERM

# The sample repositories: bare repositories that allow partial clones, wanted objects by
# id and object sizes, served by git daemon on a free port of 127.0.0.1. The user's own git
# settings take no part (signing, hooks, templates).
export GIT_CONFIG_NOSYSTEM=1
if [ ${#urls[@]} -eq 0 ]; then
  remotes=$work/remotes
  sample_file() {  # sample_file REPO PATH [MODE] < CONTENTS
    mkdir -p "$(dirname "$work/trees/$1/$2")"
    cat > "$work/trees/$1/$2"
    if [ -n "${3:-}" ]; then chmod "$3" "$work/trees/$1/$2"; fi
  }
  printf '# hello\n\nA small sample repository served by lumatrove.\n' | sample_file hello README.md
  printf '#include <stdio.h>\n\nint main(void) { puts("hello"); return 0; }\n' | sample_file hello src/main.c
  printf 'int add(int a, int b) { return a + b; }\n' | sample_file hello src/lib/add.c
  printf '#!/bin/sh\nset -e\ncc -o hello src/main.c src/lib/add.c\n' | sample_file hello build.sh 755
  printf 'Building: run ./build.sh\n' | sample_file hello docs/guide.txt
  ln -s docs/guide.txt "$work/trees/hello/GUIDE"
  printf '# notes\n\nMeeting notes, kept on demand.\n' | sample_file notes README.md
  for month in 01 02 03; do
    printf 'Notes of 2024-%s\n' "$month" | sample_file notes "2024/$month/minutes.md"
  done
  head -c 262144 /dev/urandom | sample_file notes attachments/diagram.bin
  ln -s 2024/03/minutes.md "$work/trees/notes/latest.md"
  printf '#!/bin/sh\necho "Hello, ${1:-world}"\n' | sample_file tools bin/greet 755
  printf '#!/bin/sh\ndate -u +%%Y-%%m-%%dT%%H:%%M:%%SZ\n' | sample_file tools bin/now 755
  printf 'greet NAME, now\n' | sample_file tools share/doc/tools.txt
  ln -s bin/greet "$work/trees/tools/hello"
  for name in hello notes tools; do
    bare=$remotes/velmora-samples/$name.git
    git init -q --bare --initial-branch=main "$bare"
    git --git-dir="$bare" config uploadpack.allowFilter true
    git --git-dir="$bare" config uploadpack.allowAnySHA1InWant true
    git --git-dir="$bare" config transfer.advertiseObjectInfo true
    GIT_CONFIG_GLOBAL=/dev/null git --git-dir="$bare" --work-tree="$work/trees/$name" add -A .
    GIT_CONFIG_GLOBAL=/dev/null git --git-dir="$bare" --work-tree="$work/trees/$name" \
      -c user.name="Velmora samples" -c user.email=samples@velmora.invalid commit -q -m "The $name sample"
    samples+=("velmora-samples/$name")
  done
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  GIT_CONFIG_GLOBAL=/dev/null setsid git daemon --export-all --reuseaddr --informative-errors --enable=upload-pack \
    --listen=127.0.0.1 --port="$port" --base-path="$remotes" "$remotes" > "$work/git-daemon.log" 2>&1 &
  daemon_pid=$!
  served=0
  for _ in $(seq 1 100); do
    if GIT_CONFIG_GLOBAL=/dev/null timeout 5 git ls-remote "git://127.0.0.1:$port/velmora-samples/hello.git" >/dev/null 2>&1; then
      served=1
      break
    fi
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$served" -eq 0 ]; then
    echo "run.sh: git daemon did not serve the samples: $(cat "$work/git-daemon.log")" >&2
    exit 1
  fi
  for id in "${samples[@]}"; do urls+=("git://127.0.0.1:$port/$id.git"); done
fi
unset GIT_CONFIG_NOSYSTEM

# The badges: velmora-finder serve at the socket the file managers' extensions use (the
# runtime folder's, as velmora-finder.socket places it), unless one answers there already.
if [ -n "${VELMORA_FINDER_SOCKET:-}" ]; then
  finder_socket=$VELMORA_FINDER_SOCKET
elif [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
  finder_socket=$XDG_RUNTIME_DIR/velmora/finder.sock
else
  # Where GLib, and so the extensions, put the runtime folder without XDG_RUNTIME_DIR.
  finder_socket=${XDG_CACHE_HOME:-$HOME/.cache}/velmora/finder.sock
fi
status_file="$HOME/Library/Application Support/Velmora/finder-status.json"
if socket_answers "$finder_socket"; then
  finder_note="velmora-finder serve answers already at $finder_socket"
else
  if [ ! -d "$(dirname "$finder_socket")" ]; then mkdir -p -m 700 "$(dirname "$finder_socket")"; fi
  setsid "$finder" --status "$status_file" serve --socket "$finder_socket" > "$work/finder.log" 2>&1 &
  finder_pid=$!
  for _ in $(seq 1 100); do
    socket_answers "$finder_socket" && break
    kill -0 "$finder_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! socket_answers "$finder_socket"; then
    echo "run.sh: velmora-finder serve did not start: $(cat "$work/finder.log")" >&2
    exit 1
  fi
  finder_note="velmora-finder serve started at $finder_socket"
fi

# The file managers' actions reach the application registered for the user or the system.
registered=0
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
IFS=: read -r -a data_dirs <<< "$data_home:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
for data in "${data_dirs[@]}"; do
  list=$data/velmora/applications/com.corvantix.velmora.list
  if [ -f "$list" ] && grep -Fxq "$app" "$list"; then registered=1; fi
done
if [ "$registered" -eq 0 ]; then "$app/Contents/MacOS/velmora-register"; fi

# The host, in a session of its own so that Ctrl-C reaches only this script, which then
# stops it with lumatrove stop.
setsid "$lumatrove" serve --mount-root "$mount_root" > "$work/lumatrove.log" 2>&1 &
serve_pid=$!
started=0
for _ in $(seq 1 300); do
  if [ "$(host_status)" = 0 ] && is_mounted "$mount_root"; then started=1; break; fi
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$started" -eq 0 ]; then
  echo "run.sh: lumatrove serve did not start: $(cat "$work/lumatrove.log")" >&2
  exit 1
fi

for url in "${urls[@]}"; do
  # A sample left in the catalogue by a run that was killed names a remote that is gone:
  # it makes way for this run's.
  for id in "${samples[@]}"; do
    if [ "$url" = "git://127.0.0.1:$port/$id.git" ] && timeout 30 "$lumatrove" status "$id" >/dev/null 2>&1; then
      timeout 30 "$lumatrove" remove "$id" >/dev/null 2>&1 || true
    fi
  done
  if said=$("$lumatrove" add "$url" 2>&1); then
    echo "$said"
    added+=("$url")
    for id in "${samples[@]}"; do
      if [ "$url" = "git://127.0.0.1:$port/$id.git" ]; then added_samples+=("$id"); fi
    done
  elif [[ "$said" == *" is already in the catalogue"* ]]; then
    # From an earlier run or lumatrove add: it is there, and stays there afterwards.
    echo "${said#lumatrove: }"
    added+=("$url")
  else
    echo "run.sh: $url was not added: ${said#lumatrove: }" >&2
  fi
done
if [ ${#added[@]} -eq 0 ]; then
  echo "run.sh: no repository could be added" >&2
  exit 1
fi

ready=1
echo
"$lumatrove" list
echo
echo "catalogue:    $mount_root"
echo "status file:  $status_file"
if [ -n "$daemon_pid" ]; then echo "remotes:      git daemon on 127.0.0.1:$port serving $remotes"; fi
echo "badges:       $finder_note"
echo "commands:     $lumatrove status|keep|free|refresh|prepare OWNER/NAME"
echo "file manager: open $mount_root in Nautilus, Nemo, Caja or Dolphin: each repository folder has its badge and a"
echo "              Lumatrove submenu (Keep Downloaded, Free Up Space, Refresh Repository) and list views a Lumatrove column;"
echo "              the extensions come with scripts/package.sh's packages (sudo apt install ./build/package/packages/velmora-nautilus_*.deb ...,"
echo "              with velmora), then restart the file manager (nautilus -q)"
echo "stop with Ctrl-C"

# Until Ctrl-C, or the host ends on its own (lumatrove stop from elsewhere).
while [ "$interrupted" -eq 0 ] && kill -0 "$serve_pid" 2>/dev/null; do
  wait "$serve_pid" 2>/dev/null || true
done
if [ "$interrupted" -eq 0 ]; then
  echo "run.sh: lumatrove ended: $(tail -n 1 "$work/lumatrove.log")"
  serve_pid=
  exit 1
fi
echo
echo "run.sh: stopping"
exit 0
