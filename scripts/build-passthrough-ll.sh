#!/usr/bin/env bash
# Builds libfuse's passthrough_ll from the example the libfuse3-dev package installs, as the
# baseline the benchmarks and the POSIX suites hold velmora-mount against.
#   scripts/build-passthrough-ll.sh OUTDIR
# Prints the binary's path (OUTDIR/passthrough_ll) on standard output. Exits 1 with a message
# when the example is not installed. A binary newer than the example is kept as it is.
set -euo pipefail
out=${1:?usage: build-passthrough-ll.sh OUTDIR}
examples=/usr/share/doc/libfuse3-dev/examples
example=$examples/passthrough_ll.c
if [ -f "$example" ]; then
  source_file=$example
elif [ -f "$example.gz" ]; then
  source_file=$example.gz
else
  echo "build-passthrough-ll.sh: $example is missing (package libfuse3-dev)" >&2
  exit 1
fi
mkdir -p "$out"
binary=$out/passthrough_ll
if [ ! -x "$binary" ] || [ "$source_file" -nt "$binary" ]; then
  if [ "$source_file" = "$example" ]; then
    cp "$example" "$out/passthrough_ll.c"
  else
    gunzip -c "$example.gz" > "$out/passthrough_ll.c"
  fi
  cp "$examples/passthrough_helpers.h" "$out/" 2>/dev/null || true
  # shellcheck disable=SC2046 # pkg-config's flags are meant to split into words
  cc -O2 -o "$binary.tmp" "$out/passthrough_ll.c" $(pkg-config --cflags --libs fuse3)
  mv "$binary.tmp" "$binary"
fi
echo "$(cd "$out" && pwd)/passthrough_ll"
