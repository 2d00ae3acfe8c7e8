#!/usr/bin/env bash
# Sets up the machine, runs the style check (tools/check.sh), builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test that can run here.
# Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

tools/setup.sh
tools/check.sh

build=${QEM_TEST_BUILD:-build/test}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEM_SANITIZE=ON -DQEM_TESTS=ON -DQEM_WERROR=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}

ctest --test-dir "$build" -j "$jobs" --output-on-failure --no-tests=ignore "$@"

# The tests of code shared between threads run once more under ThreadSanitizer
# (it cannot be combined with AddressSanitizer, so it has a build of its own).
if [ -z "${QEM_SKIP_TSAN:-}" ]; then
  tsan=${QEM_TSAN_BUILD:-build/tsan}
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEM_TSAN=ON -DQEM_SANITIZE=OFF -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$tsan" -j "$jobs" --target qem_threads_tests
  echo "== ThreadSanitizer: tests labelled threads"
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$tsan" -L threads -j "$jobs" --output-on-failure
fi
