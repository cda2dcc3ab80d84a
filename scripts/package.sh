#!/usr/bin/env bash
# Builds the Debian package of Velmora: a release build of the programs, the file-manager
# extensions, the icons and the man pages (no tests, no benchmarks) in build/package, then
# cpack, which strips the programs. Prints the paths of the packages, one a line: each file
# manager's extension (velmora-nautilus, ...) first, velmora itself on the last line.
# The build type is the plain test build's (RelWithDebInfo: -O2, NDEBUG), so the package
# holds code compiled as the suite ran it, and ccache serves what build/plain compiled.
#   scripts/package.sh
# Install with `apt install ./build/package/packages/velmora_<version>_<arch>.deb` (and the
# extensions wanted beside it), remove with `dpkg -r velmora` (and the extensions).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps >&2

dir=build/package
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" >&2
rm -rf "$dir/packages"
cpack -G DEB --config "$dir/CPackConfig.cmake" -B "$PWD/$dir/packages" >&2
ls "$PWD/$dir/packages"/velmora-*.deb 2>/dev/null || true
ls "$PWD/$dir/packages"/velmora_*.deb
