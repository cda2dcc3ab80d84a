#!/usr/bin/env bash
# Builds and runs the whole test suite: a plain build, the installed programs and the
# Debian package made from it, an ASan+UBSan build, a TSan build, and a short run of every
# fuzz target. Pass build names to run only some of them:
#   scripts/test.sh [plain] [install] [asan] [tsan] [fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps

builds=("$@")
if [ ${#builds[@]} -eq 0 ]; then builds=(plain install asan tsan fuzz); fi

jobs=$(nproc)
# Let a fresh clone in another folder reuse earlier compilations.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CTEST_OUTPUT_ON_FAILURE=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_suite() {
  local dir=$1
  ctest --test-dir "$dir" -j "$jobs" --timeout 600
}

# TSan needs the older address-space randomisation on kernels with high entropy; run
# each TSan test through setarch -R where it is available.
tsan_wrapper() {
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    echo "setarch $(uname -m) -R"
  fi
}

for b in "${builds[@]}"; do
  case "$b" in
    plain)
      echo "== plain build"
      configure_and_build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
      run_suite build/plain
      ;;
    install)
      # Installs and packages what the plain build compiled (a no-op build when plain ran).
      echo "== install: cmake --install, the Debian package, units, man pages"
      configure_and_build build/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
      tests/install/install-test.sh build/plain
      ;;
    asan)
      echo "== ASan+UBSan build"
      configure_and_build build/asan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE="address;undefined" -DVELMORA_BENCH=OFF
      run_suite build/asan
      ;;
    tsan)
      echo "== TSan build"
      configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread -DVELMORA_BENCH=OFF
      wrapper=$(tsan_wrapper)
      if [ -n "$wrapper" ]; then
        $wrapper ctest --test-dir build/tsan -j "$jobs" --timeout 600
      else
        run_suite build/tsan
      fi
      ;;
    fuzz)
      echo "== fuzz targets (short run)"
      scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-20}"
      ;;
    *)
      echo "unknown build '$b' (plain, install, asan, tsan, fuzz)" >&2
      exit 2
      ;;
  esac
done
