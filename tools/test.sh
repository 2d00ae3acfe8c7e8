#!/usr/bin/env bash
# Sets up the machine, runs the style check (tools/check.sh), then builds and
# runs every test that can run here three times over:
#   1. the build users get (Release, the system compiler, warnings as errors),
#      every test;
#   2. AddressSanitizer and UndefinedBehaviorSanitizer, every test;
#   3. ThreadSanitizer, the tests labelled "threads".
# Its own option is --help (-h). The ctest options that choose and run tests
# (-R, -E, -L, -LE, -I, -j, --repeat, --timeout, -V, -VV, --stop-on-failure,
# --schedule-random, --rerun-failed, and their long forms) and everything after
# "--" go to the first two ctest runs, as given; any other argument is refused
# at once, before anything is set up. The last line says how the run ended.
# Exits non-zero on any failure.
#
#   tools/test.sh [CTEST-ARGUMENTS...]    e.g. tools/test.sh -R LoopEnd
#   tools/test.sh [...] -- CTEST-ARGUMENTS...
#   tools/test.sh -h, --help              this text
#
#   QEM_SKIP_RELEASE=1 / QEM_SKIP_SANITIZE=1 / QEM_SKIP_TSAN=1 leave a pass out;
#   QEM_RELEASE_BUILD, QEM_TEST_BUILD, QEM_TSAN_BUILD name the build folders;
#   CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs and CTEST_PARALLEL_LEVEL
#   the tests' (both default to the number of cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
  echo "usage: tools/test.sh [CTEST-OPTIONS...] [-- CTEST-ARGUMENTS...]"
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
}
refuse() {
  echo "tools/test.sh: $1 (tools/test.sh --help lists what it takes; put ctest's other options after --)" >&2
  exit 2
}
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --)
      shift
      ctest_args+=("$@")
      break
      ;;
    -R | -E | -L | -LE | -I | -j | --repeat | --timeout | --tests-regex | --exclude-regex | --label-regex | \
      --label-exclude | --tests-information | --parallel | --repeat-until-fail)
      [ $# -ge 2 ] || refuse "ctest's $1 needs a value"
      ctest_args+=("$1" "$2")
      shift
      ;;
    -j[0-9]* | -R?* | -E?* | -L?* | --*=* | -V | -VV | --verbose | --extra-verbose | --stop-on-failure | \
      --schedule-random | --rerun-failed | --output-on-failure | -N | --show-only | -Q | --quiet)
      case "$1" in
        --*=*) case "${1%%=*}" in
          --tests-regex | --exclude-regex | --label-regex | --label-exclude | --parallel | --repeat | --timeout | \
            --tests-information | --repeat-until-fail) ;;
          *) refuse "unknown option \"$1\"" ;;
        esac ;;
      esac
      ctest_args+=("$1")
      ;;
    -*) refuse "unknown option \"$1\"" ;;
    *) refuse "unexpected argument \"$1\"" ;;
  esac
  shift
done
[ ${#ctest_args[@]} -eq 0 ] || echo "tools/test.sh: to ctest: ${ctest_args[*]}"
# The verdict is the last line, whatever ended the run.
stage="set-up"
verdict() {
  local rc=$?
  if [ "$rc" = 0 ]; then
    echo "tools/test.sh: PASS (every pass that ran)"
  else
    echo "tools/test.sh: FAIL in $stage (status $rc)"
  fi
}
trap verdict EXIT

tools/setup.sh
stage="the style check"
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
  stage="the Release pass"
  cmake -S . -B "$rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$rel" -j "$jobs"
  ctest --test-dir "$rel" -j "$tjobs" --output-on-failure --no-label-summary --no-tests=ignore ${ctest_args[@]+"${ctest_args[@]}"}
fi

if [ -z "${QEM_SKIP_SANITIZE:-}" ]; then
  build=${QEM_TEST_BUILD:-build/test}
  pass "AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  stage="the sanitizer pass"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEM_SANITIZE=ON -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$build" -j "$jobs"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir "$build" -j "$tjobs" --output-on-failure --no-label-summary --no-tests=ignore ${ctest_args[@]+"${ctest_args[@]}"}
fi

# The tests of code shared between threads run once more under ThreadSanitizer
# (it cannot be combined with AddressSanitizer, so it has a build of its own).
if [ -z "${QEM_SKIP_TSAN:-}" ]; then
  tsan=${QEM_TSAN_BUILD:-build/tsan}
  pass "ThreadSanitizer: tests labelled threads"
  stage="the ThreadSanitizer pass"
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEM_TSAN=ON -DQEM_SANITIZE=OFF -DQEM_TESTS=ON -DQEM_WERROR=ON
  cmake --build "$tsan" -j "$jobs" --target qem_threads_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$tsan" -L threads -j "$tjobs" --output-on-failure --no-label-summary
fi
