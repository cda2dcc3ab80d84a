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
shopt -s nullglob
for b in "$dir"/bench/velmora_bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"
done
