#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs every one of them. Extra arguments go
# to each benchmark binary (for example --benchmark_filter=Read). By default every
# benchmark runs five times, interleaved at random with its baseline, and the mean,
# median and spread are reported: on a shared machine a figure and its baseline then
# see the same load.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$(nproc)"
# The FUSE benchmark compares velmora-mount with libfuse's passthrough_ll, built here from
# the example the libfuse3-dev package installs.
if passthrough=$(scripts/build-passthrough-ll.sh "$dir/passthrough_ll"); then
  export VELMORA_PASSTHROUGH_LL="$passthrough"
fi
shopt -s nullglob
for b in "$dir"/bench/velmora_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"
done
# lumatrove against git itself, end to end through a mount (needs /dev/fuse).
if [ -e /dev/fuse ] && [ -x "$dir/Velmora.app/Contents/MacOS/lumatrove" -o -x "$dir/host/lumatrove" ]; then
  echo "== lumatrove"
  bench/host/lumatrove-bench.sh "$dir"
fi
