#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the whole suite on a debug build
# with AddressSanitizer and UBSan, then a bounded run of every fuzz target; last the release
# build (built, not tested). One sanitizer build serves for the suite: a separate plain
# debug build would run the same checks again, without the sanitizers', and its build is
# a large part of the time a new machine spends here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# CMAKE_BUILD_PARALLEL_LEVEL / CTEST_PARALLEL_LEVEL limit the jobs on a shared machine.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$jobs}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for preset in asan fuzz; do
  echo "== $preset: configure and build"
  t=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: built in $((SECONDS - t)) s; tests"
  t=$SECONDS
  ctest --preset "$preset" -j "$test_jobs"
  echo "== $preset: tests took $((SECONDS - t)) s"
done

# The release build is where the benchmarks run and what ships: it must build too (the
# optimiser finds warnings that the debug build does not).
echo "== release: configure and build"
t=$SECONDS
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
echo "== release: built in $((SECONDS - t)) s"
