#!/usr/bin/env bash
# Fault figures (prints, asserts nothing), from the fault runs of
# tests/integration/core_e2e/faults_e2e.py on loopback with the stand-ins:
#   - cut: seconds from cutting a client's TCP connection to its only source
#     (ss -K, so root) to its next dial of the source and to its fill being
#     back at 100; "never" when it did not dial again, with the time after
#     which its run ended;
#   - idle: packets ffprobe (the media library's reader, as the player) got
#     in 3 s of stream while sixteen clients held the player port without
#     reading, and when the last of them was closed.
# Each run is repeated RUNS times (QEM_BENCH_FAULT_RUNS, default 3). Then
# the long fault run of tools/bench/fault_steps.sh (three clients in network
# namespaces, one through partitions, loss and a slow link): each client's
# continuity and the source's share; QEM_BENCH_FAULT_STEPS=0 leaves it out.
#
#   tools/bench/faults.sh [BUILD_DIR]     (default build/release)
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
. "$top/tools/lib/run.sh"
line() {  # mode run output
  local figs verdict
  figs=$(qem_figures "$3")
  verdict=$(printf '%s\n' "$3" | grep -m1 -E '^(PASS|FAIL)' || echo "no verdict")
  echo "$1 run $2: ${figs:-no figures} ($verdict)"
}
qem_figure_runs "$build" "${QEM_BENCH_FAULT_RUNS:-3}" "cut idle" line "$top/tests/integration/core_e2e/faults_e2e.py"
if [ "${QEM_BENCH_FAULT_STEPS:-1}" != 0 ]; then
  echo "steps run:"
  "$top/tools/bench/fault_steps.sh" --build "$build"
fi
