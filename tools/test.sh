#!/usr/bin/env bash
# Sets up the machine, runs the style check (tools/check.sh), then builds and
# runs every test that can run here three times over:
#   1. the build users get (Release, the system compiler, warnings as errors),
#      every test;
#   2. AddressSanitizer and UndefinedBehaviorSanitizer, every test;
#   3. ThreadSanitizer, the tests labelled "threads".
# Extra arguments go to the first two ctest runs (for example -R NAME).
# Exits non-zero on any failure.
#
#   tools/test.sh [CTEST-ARGUMENTS...]    e.g. tools/test.sh -R LoopEnd
#   tools/test.sh --help                  this text
#
#   QEM_SKIP_RELEASE=1 / QEM_SKIP_SANITIZE=1 / QEM_SKIP_TSAN=1 leave a pass out;
#   QEM_RELEASE_BUILD, QEM_TEST_BUILD, QEM_TSAN_BUILD name the build folders;
#   CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs and CTEST_PARALLEL_LEVEL
#   the tests' (both default to the number of cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

case "${1:-}" in
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac

tools/setup.sh
tools/check.sh

cores=$(nproc 2>/dev/null || echo 2)
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}
tjobs=${CTEST_PARALLEL_LEVEL:-$cores}
echo "tools/test.sh: building with $jobs jobs (CMAKE_BUILD_PARALLEL_LEVEL), testing with $tjobs (CTEST_PARALLEL_LEVEL)"
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

pass() { echo "== $*"; }

if [ -z "${QEM_SKIP_RELEASE:-}" ]; then
  rel=${QEM_RELEASE_BUILD:-build/test-release}
  pass "Release build: every test"
  cmake -S . -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$rel" -j "$jobs"
  ctest --test-dir "$rel" -j "$tjobs" --output-on-failure --no-tests=ignore "$@"
fi

if [ -z "${QEM_SKIP_SANITIZE:-}" ]; then
  build=${QEM_TEST_BUILD:-build/test}
  pass "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEM_SANITIZE=ON -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$build" -j "$jobs"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build" -j "$tjobs" --output-on-failure --no-tests=ignore "$@"
fi

# The tests of code shared between threads run once more under ThreadSanitizer
# (it cannot be combined with AddressSanitizer, so it has a build of its own).
if [ -z "${QEM_SKIP_TSAN:-}" ]; then
  tsan=${QEM_TSAN_BUILD:-build/tsan}
  pass "ThreadSanitizer: tests labelled threads"
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEM_TSAN=ON -DQEM_SANITIZE=OFF -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$tsan" -j "$jobs" --target qem_threads_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$tsan" -L threads -j "$tjobs" --output-on-failure
fi
