#!/usr/bin/env bash
# Runs the main job: installs what is missing, builds velmora-service and serves DIR (or,
# without an argument, a small sample tree generated in a temporary folder) until Ctrl-C.
#   scripts/run.sh [DIR]
# The connection document is written into a fresh resource folder next to the sample; the
# socket lives in the app-group container (XDG_RUNTIME_DIR or HOME based). The accounting
# report is written when the service stops.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps

dir=build/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$dir" --target velmora-service -j "$(nproc)"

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
resource=$work/resource
mkdir -p "$resource"
report=$work/report.json

"$dir/service/velmora-service" --root "$root" --resource "$resource" --report "$report" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true' INT TERM

for _ in $(seq 1 300); do
  [ -s "$resource/connection.json" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -s "$resource/connection.json" ]; then
  socket=$(sed -n 's/.*"socket":"\([^"]*\)".*/\1/p' "$resource/connection.json")
  echo "serving:             $root"
  echo "connection document: $resource/connection.json"
  echo "socket:              $socket"
  echo "stop with Ctrl-C (or: kill -TERM $pid); the report goes to $report"
fi

status=0
wait "$pid" || status=$?
if [ "$status" -gt 128 ]; then
  # The trap ran; wait for the service to finish its shutdown.
  status=0
  wait "$pid" || status=$?
fi
[ -s "$report" ] && echo "report: $(cat "$report")"
exit "$status"
