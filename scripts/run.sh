#!/usr/bin/env bash
# Runs the main job: installs what is missing, builds velmora-service and velmora-mount,
# serves DIR (or, without an argument, a small sample tree generated in a temporary folder)
# and mounts it at MOUNTPOINT (default: a new temporary folder) through FUSE, until Ctrl-C.
#   scripts/run.sh [DIR] [MOUNTPOINT]
# Ctrl-C (or fusermount3 -u MOUNTPOINT) unmounts, stops the service and prints its
# accounting report: lookup references, handles and directory handles still held (0 when the
# module gave everything back) and the number of requests served.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps

dir=build/run
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$dir" --target velmora-service velmora-mount -j "$(nproc)"
mount_binary=$dir/Velmora.app/Contents/MacOS/velmora-mount

work=$(mktemp -d /tmp/velmora-run-XXXXXX)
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
  mkdir -p "$2"
  mountpoint=$(cd "$2" && pwd)
else
  mountpoint=$work/mnt
  mkdir -p "$mountpoint"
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
mount_pid=
stop() {
  # Only the mount: the loop below waits for it and then stops the service.
  if [ -n "$mount_pid" ]; then
    kill -TERM "$mount_pid" 2>/dev/null || true
  else
    kill -TERM "$service_pid" 2>/dev/null || true
  fi
}
trap stop INT TERM

for _ in $(seq 1 300); do
  grep -q '^ready ' "$work/service.out" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$work/service.out" 2>/dev/null; then
  echo "run.sh: velmora-service did not start" >&2
  stop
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
else
  echo "run.sh: mounting $resource at $mountpoint failed" >&2
  status=1
fi
# A mount process that died leaves no serving process behind the mount point.
if is_mounted "$mountpoint"; then fusermount3 -u -z "$mountpoint" 2>/dev/null || umount -l "$mountpoint" || true; fi
kill -TERM "$service_pid" 2>/dev/null || true
while kill -0 "$service_pid" 2>/dev/null; do wait "$service_pid" || true; done
[ -s "$report" ] && echo "report: $(cat "$report")"
exit "$status"
