#!/usr/bin/env bash
# lumatrove against git, end to end, on a generated repository (10,000 files, 200 MB by
# default) served by `git daemon` on 127.0.0.1, each figure beside what git itself takes for
# the same work:
#   add      `lumatrove add` until every name and size is listed through the mount,
#            against `git clone --filter=blob:none --no-checkout` (and a full clone)
#   first    the first `cat` of a 1 MiB file, against `git cat-file -p` of that blob in a
#            partial clone (git fetches it on demand)
#   grep     `grep -r` over a whole virtual repository, against a full clone and the same
#            grep on the local disk
#   keep     `lumatrove keep` until pinned, against one `git fetch` of every blob; then
#            `grep -r` over the kept repository, which downloads nothing: the mount's own
#            share of the grep above
#   status   how often the status file was written during that keep (at most 4 a second,
#            at least every 0.5 s)
# Each figure is the median of RUNS runs (default 3).
#   bench/host/lumatrove-bench.sh BUILD_DIR [FILES MEGABYTES]
set -euo pipefail
build=$(cd "$1" && pwd)
files=${2:-10000}
megabytes=${3:-200}
runs=${VELMORA_BENCH_RUNS:-3}
here=$(cd "$(dirname "$0")" && pwd)
lumatrove=$build/Velmora.app/Contents/MacOS/lumatrove
[ -x "$lumatrove" ] || lumatrove=$build/host/lumatrove
[ -x "$lumatrove" ] || { echo "lumatrove-bench: lumatrove is not built in $build" >&2; exit 1; }

fixture=$build/bench-host-fixture
mkdir -p "$fixture"
repository=$fixture/bench-$files-$megabytes.git
python3 "$here/make-bench-repository.py" "$repository" "$files" "$megabytes"

work=$(mktemp -d /tmp/lumatrove-bench-XXXXXX)
daemon_pid=
host_pid=
finish() {
  if [ -n "$host_pid" ]; then
    HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data "$lumatrove" stop >/dev/null 2>&1 || true
    for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
  fusermount3 -u -z "$work/home/Lumatrove" 2>/dev/null || true
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf --one-file-system "$work"
}
trap finish EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/served"
ln -s "$repository" "$work/served/bench.git"
git daemon --export-all --base-path="$work/served" --listen=127.0.0.1 --port="$port" --reuseaddr \
  --enable=upload-pack >"$work/daemon.log" 2>&1 &
daemon_pid=$!
url=git://127.0.0.1:$port/bench.git
for _ in $(seq 100); do git ls-remote "$url" >/dev/null 2>&1 && break; sleep 0.05; done

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$2"; }
median() { python3 -c "import statistics, sys; print('%.3f' % statistics.median(float(a) for a in sys.argv[1:]))" "$@"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# Baselines: git alone.
declare -a partial full fetchall catfile grepdisk
for run in $(seq "$runs"); do
  rm -rf "$work/git"; mkdir -p "$work/git"
  s=$(now); git clone -q --filter=blob:none --no-checkout "$url" "$work/git/partial"; e=$(now)
  partial+=("$(elapsed "$s" "$e")")
  blob=$(git -C "$work/git/partial" rev-parse HEAD:big/one-mib.bin)
  s=$(now); git -C "$work/git/partial" cat-file -p "$blob" >/dev/null; e=$(now)
  catfile+=("$(elapsed "$s" "$e")")
  git clone -q --filter=blob:none --no-checkout "$url" "$work/git/partial2"
  s=$(now)
  git -C "$work/git/partial2" ls-tree -r HEAD | awk '{print $3}' |
    git -C "$work/git/partial2" -c fetch.negotiationAlgorithm=noop fetch -q --no-tags --no-write-fetch-head \
      --recurse-submodules=no --filter=blob:none --stdin origin
  e=$(now); fetchall+=("$(elapsed "$s" "$e")")
  sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  s=$(now); git clone -q "$url" "$work/git/full"; grep -r -q no-such-text-anywhere "$work/git/full" || true; e=$(now)
  grepdisk+=("$(elapsed "$s" "$e")")
  s=$(now); git clone -q "$url" "$work/git/full2"; e=$(now)
  full+=("$(elapsed "$s" "$e")")
done
rm -rf "$work/git"

# lumatrove, in a home of its own.
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 0700 "$XDG_RUNTIME_DIR"
"$lumatrove" serve >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 200); do "$lumatrove" list >/dev/null 2>&1 && break; sleep 0.05; done
root=$HOME/Lumatrove
status_file="$HOME/Library/Application Support/Velmora/finder-status.json"

declare -a add first grepv keep grepkept
writes_report=
for run in $(seq "$runs"); do
  id=bench/add-$run
  s=$(now); "$lumatrove" add "$url" --as "$id" >/dev/null
  listed=$(find "$root/$id" -type f -printf '%s\n' | wc -l); e=$(now)
  [ "$listed" -eq "$files" ] || { echo "lumatrove-bench: $listed of $files files listed" >&2; exit 1; }
  add+=("$(elapsed "$s" "$e")")
  s=$(now); cat "$root/$id/big/one-mib.bin" >/dev/null; e=$(now)
  first+=("$(elapsed "$s" "$e")")

  id=bench/grep-$run
  "$lumatrove" add "$url" --as "$id" >/dev/null
  s=$(now); grep -r -q no-such-text-anywhere "$root/$id" || true; e=$(now)
  grepv+=("$(elapsed "$s" "$e")")

  id=bench/keep-$run
  "$lumatrove" add "$url" --as "$id" >/dev/null
  python3 "$here/watch-status-file.py" "$status_file" "$id" >"$work/writes-$run" &
  watcher=$!
  sleep 0.2
  s=$(now); "$lumatrove" keep "$id" >/dev/null
  wait "$watcher"; e=$(now)
  keep+=("$(elapsed "$s" "$e")")
  writes_report=$(cat "$work/writes-$run")
  # Everything held: what reading the tree through the mount costs without any download.
  s=$(now); grep -r -q no-such-text-anywhere "$root/$id" || true; e=$(now)
  grepkept+=("$(elapsed "$s" "$e")")
done

echo "lumatrove on $files files, $megabytes MB, git daemon on 127.0.0.1 (median of $runs runs, seconds)"
printf '%-58s %8s %8s %7s\n' "" lumatrove git ratio
a=$(median "${add[@]}"); p=$(median "${partial[@]}"); f=$(median "${full[@]}")
printf '%-58s %8s %8s %7s\n' "add until every name and size is listed / partial clone" "$a" "$p" "$(ratio "$a" "$p")"
printf '%-58s %8s %8s %7s\n' "add until every name and size is listed / full clone" "$a" "$f" "$(ratio "$a" "$f")"
a=$(median "${first[@]}"); p=$(median "${catfile[@]}")
printf '%-58s %8s %8s %7s\n' "first cat of 1 MiB / git cat-file -p on demand" "$a" "$p" "$(ratio "$a" "$p")"
a=$(median "${grepv[@]}"); p=$(median "${grepdisk[@]}")
printf '%-58s %8s %8s %7s\n' "grep -r, virtual / full clone then grep -r on disk" "$a" "$p" "$(ratio "$a" "$p")"
a=$(median "${grepkept[@]}")
printf '%-58s %8s %8s %7s\n' "grep -r, kept (nothing to download) / the same" "$a" "$p" "$(ratio "$a" "$p")"
a=$(median "${keep[@]}"); p=$(median "${fetchall[@]}")
printf '%-58s %8s %8s %7s\n' "keep until pinned / one git fetch of every blob" "$a" "$p" "$(ratio "$a" "$p")"
echo "status file during the last keep: $writes_report"
