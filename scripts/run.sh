#!/usr/bin/env bash
# Runs the main job: installs what is missing, builds velmora-service and velmora-mount,
# serves DIR (or, without an argument, a small sample tree generated in a temporary folder)
# and mounts it at MOUNTPOINT (default: a new temporary folder) through FUSE, until Ctrl-C.
#   scripts/run.sh [DIR] [MOUNTPOINT]
#   scripts/run.sh --repositories [--mount-root DIR] [URL...]   (scripts/run-repositories.sh:
#       lumatrove's catalogue of git repositories on demand, with the file managers' badges)
# Ctrl-C (or fusermount3 -u MOUNTPOINT) unmounts, stops the service and prints its
# accounting report: lookup references, handles and directory handles still held (0 when the
# module gave everything back) and the number of requests served. The unmount waits a few
# seconds for the files still open in the mount (velmora-mount then ends their connection);
# a second Ctrl-C stops waiting at once (those files fail from then on).
# The temporary folder goes on every exit.
#
# VELMORA_BUILD_DIR=DIR takes the programs from a build folder that has them built already,
# instead of configuring and building build/run.
set -euo pipefail
if [ "${1:-}" = "--repositories" ]; then
  shift
  exec "$(dirname "$0")/run-repositories.sh" "$@"
fi
cd "$(dirname "$0")/.."

usage="usage: scripts/run.sh [DIR] [MOUNTPOINT]"
if [ $# -gt 2 ]; then
  echo "run.sh: too many arguments; $usage" >&2
  exit 2
fi
if [ $# -ge 1 ] && [ ! -d "$1" ]; then
  echo "run.sh: $1 is not a directory to serve; $usage" >&2
  exit 2
fi
if [ $# -ge 2 ] && [ -e "$2" ] && [ ! -d "$2" ]; then
  echo "run.sh: $2 is not a directory to mount on; $usage" >&2
  exit 2
fi

if [ -n "${VELMORA_BUILD_DIR:-}" ]; then
  dir=$VELMORA_BUILD_DIR
else
  scripts/install-deps
  dir=build/run
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF >/dev/null
  cmake --build "$dir" --target velmora-service velmora-mount -j "$(nproc)"
fi
mount_binary=$dir/Velmora.app/Contents/MacOS/velmora-mount
for program in "$dir/service/velmora-service" "$mount_binary"; do
  [ -x "$program" ] || { echo "run.sh: $program is not built" >&2; exit 1; }
done

# Whether MOUNTPOINT is mounted, from the mount table: asking the mount itself (stat) would
# hang or fail on a mount whose process died. The table writes a space as \040.
is_mounted() {
  MOUNTED=$(printf '%s' "$1" | sed 's/ /\\040/g') awk '$2 == ENVIRON["MOUNTED"] { found = 1 } END { exit !found }' /proc/self/mounts
}

work=$(mktemp -d /tmp/velmora-run-XXXXXX)
mountpoint=
service_pid=
mount_pid=
# On every exit: nothing stays mounted at a folder of ours, no service runs, and the
# temporary folder goes (never across into a mount that could not be detached).
finish() {
  if [ -n "$mountpoint" ] && is_mounted "$mountpoint"; then
    fusermount3 -u -z "$mountpoint" 2>/dev/null || umount -l "$mountpoint" 2>/dev/null || true
  fi
  if [ -n "$mount_pid" ]; then kill -KILL "$mount_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null || true; fi
  rm -rf --one-file-system "$work"
}
trap finish EXIT

if [ $# -ge 1 ]; then
  root=$(cd "$1" && pwd)
else
  root=$work/sample
  mkdir -p "$root/Documents/Reports" "$root/Pictures" "$root/Projects/velmora/src"
  printf 'Hello from the Velmora sample tree.\n' > "$root/README.txt"
  printf 'Quarterly figures\n' > "$root/Documents/Reports/q3.txt"
  printf 'int main() { return 0; }\n' > "$root/Projects/velmora/src/main.c"
  head -c 4194304 /dev/urandom > "$root/Pictures/noise.bin"
  ln -s ../README.txt "$root/Documents/readme-link"
fi
if [ $# -ge 2 ]; then
  mkdir -p "$2" || { echo "run.sh: cannot make the mount point $2" >&2; exit 1; }
  mountpoint=$(cd "$2" && pwd)
else
  mountpoint=$work/mnt
  mkdir -p "$mountpoint"
fi
if is_mounted "$mountpoint"; then
  echo "run.sh: $mountpoint is already mounted; unmount it first (fusermount3 -u $mountpoint)" >&2
  mountpoint=  # not ours to detach
  exit 1
fi
resource=$work/resource
mkdir -p "$resource"
report=$work/report.json

# Whether MOUNTPOINT is mounted, from the mount table: asking the mount itself (stat) would
# hang or fail on a mount whose process died.
is_mounted() {
  awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts
}

# The service runs in a session of its own, so a Ctrl-C at the terminal does not reach it:
# it must outlive the mount, whose unmount gives everything back to it. It is stopped below,
# once the mount has gone.
setsid "$dir/service/velmora-service" --root "$root" --resource "$resource" --report "$report" > "$work/service.out" &
service_pid=$!
interrupts=0
stop() {
  interrupts=$((interrupts + 1))
  if [ -z "$mount_pid" ]; then
    exit 130  # nothing mounted yet: the exit trap stops the service
  elif [ "$interrupts" -eq 1 ]; then
    # Only the mount: the loop below waits for it and then stops the service.
    echo
    echo "run.sh: unmounting $mountpoint; waiting for the files still open there to be closed, a few seconds at most (Ctrl-C again to stop waiting)"
    kill -TERM "$mount_pid" 2>/dev/null || true
  else
    echo "run.sh: detaching $mountpoint lazily and ending velmora-mount: the files still open there fail from now on"
    fusermount3 -u -z "$mountpoint" 2>/dev/null || umount -l "$mountpoint" 2>/dev/null || true
    kill -KILL "$mount_pid" 2>/dev/null || true
  fi
}
trap stop INT TERM

for _ in $(seq 1 300); do
  grep -q '^ready ' "$work/service.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$work/service.out" 2>/dev/null; then
  echo "run.sh: velmora-service did not start: $(cat "$work/service.out")" >&2
  exit 1
fi

"$mount_binary" -f "$resource" "$mountpoint" &
mount_pid=$!
for _ in $(seq 1 300); do
  is_mounted "$mountpoint" && break
  kill -0 "$mount_pid" 2>/dev/null || break
  sleep 0.1
done
status=0
if is_mounted "$mountpoint"; then
  echo "serving:     $root"
  echo "mounted at:  $mountpoint"
  echo "stop with Ctrl-C (or: fusermount3 -u $mountpoint); the service's report follows"
  # Ends when the mount goes away: Ctrl-C (the trap signals it) or an unmount from outside.
  while kill -0 "$mount_pid" 2>/dev/null; do
    status=0
    wait "$mount_pid" || status=$?
  done
  # Stopped by force: the status of the killed process says nothing more.
  if [ "$interrupts" -ge 2 ]; then status=130; fi
else
  echo "run.sh: mounting $resource at $mountpoint failed" >&2
  status=1
fi
mount_pid=
# A mount process that died leaves no serving process behind the mount point.
if is_mounted "$mountpoint"; then fusermount3 -u -z "$mountpoint" 2>/dev/null || umount -l "$mountpoint" || true; fi
kill -TERM "$service_pid" 2>/dev/null || true
while kill -0 "$service_pid" 2>/dev/null; do wait "$service_pid" || true; done
service_pid=
if [ -s "$report" ]; then echo "report: $(cat "$report")"; fi
exit "$status"
