#!/usr/bin/env bash
# Time-server figures (prints, asserts nothing), from tools/bench/timesync_run.py
# on loopback with the stand-ins and one headless client:
#   - startup: seconds from starting the client to its first message at the
#     broker, with one time server and with a second listed server that
#     accepts and never answers;
#   - fill: seconds to fill 100 with one honest time server, and with one
#     30 s ahead listed before the honest one, and the same with the honest
#     one 10 s ahead of the local clock and the other 40 s ahead.
# Each is repeated RUNS times (QEM_BENCH_TIME_RUNS, default 3).
#
#   tools/bench/timesync.sh [BUILD_DIR]     (default build/release; tools/bench/timesync_run.py does one run)
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
. "$top/tools/lib/run.sh"
line() {  # mode run output
  local figs
  figs=$(qem_figures "$3")
  echo "$1 run $2: ${figs:-no figures: $(printf '%s\n' "$3" | tail -n 1)}"
}
qem_figure_runs "$build" "${QEM_BENCH_TIME_RUNS:-3}" "startup fill" line "$top/tools/bench/timesync_run.py"
