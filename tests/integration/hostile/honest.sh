#!/usr/bin/env bash
# One table of honest swarms: a stream source and groups of headless clients
# that run the protocol as they should, each group in a network namespace of
# its own (one public address for the group, as a household or a carrier NAT
# gives), joining one after another in one run. Per row the checks hold for
# every client: it reaches fill 100, and neither the source nor any client
# refused a connection of it as "address cap" (no slot was full); and the
# figures of each group are printed: refusals, requests refused as "requests
# over rate", time to first block and to fill 100 (median and worst).
#
#   honest.sh [--build DIR] [--keep] [ROW ...]
#
# A row is a name and its groups: a group "N" is N clients behind one
# address; "1 1 1" three clients at three addresses. Rows to add go into
# ROWS below. Environment: HONEST_SECONDS (each client's run, 45),
# HONEST_BLOCK_TIME (ms, 333), HONEST_NBLOCK (300), HONEST_RATE (40000),
# HONEST_SOURCE_CAP (8mbit), HONEST_CLIENT_CAP (a client's upload cap, 2mbit;
# a group of N gets N times it), HONEST_STAGGER (seconds between joins,
# 0.3). Needs root and network namespaces; exits 77 (skipped) otherwise.
set -u
export QEM_LOG=-
ROOT="$(cd "$(dirname "$0")/../../.." && pwd)"
BUILD="${QEM_BUILD:-$ROOT/build/rel}"
KEEP=0
ONLY=()
. "$ROOT/tools/lib/mesh.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift ;;
    --keep) KEEP=1 ;;
    -*) qem_opt_other honest.sh 2,19 "$1" ;;
    *) ONLY+=("$1") ;;
  esac
  shift
done

# name | groups. The first group of a row is compared with the rest: the
# ratio of its fill median to theirs is printed.
ROWS=(
  "six clients at one address, six at six addresses|6 1 1 1 1 1 1"
)

SECS=${HONEST_SECONDS:-45}
mesh_settings HONEST 333 300 8mbit 0.3
mesh_begin honest.sh /tmp/qem-honest.XXXXXX
tag="hn$$"
HUB=${tag}h SRV=${tag}s

mesh_neigh_raise 24 honest.sh
mesh_hub "$HUB" "$LOG/netns.err" || mesh_skip "$MESH_ERR"
mesh_attach "$SRV" 10.77.0.1 "$SRC_CAP" s || mesh_fail "cannot build the network"
export QEM_NAT_SERVERS=10.77.0.1 QEM_TIME_SERVERS=10.77.0.1 QEM_LOCAL_TARGET=10.77.0.1

mesh_stream

# The cap of a group of n clients.
cap_of() { python3 -c "import re,sys; m=re.match(r'([0-9.]+)(\w+)', sys.argv[1]); print('%g%s' % (float(m.group(1)) * int(sys.argv[2]), m.group(2)))" "$CLI_CAP" "$1"; }

run_row() {  # row-index name groups...
  local r=$1 name=$2
  shift 2
  local g=0 pids=() n k
  mesh_stand_ins "$SRV" 10.77.0.1 "r$r-" 10.77.0.1
  mesh_source "$SRV" 10.77.0.1 10.77.0.1 "r$r-" "$LOG/r$r-source.err" ||
    { echo "honest.sh: the source did not register" >&2; return 1; }
  for n in "$@"; do
    g=$((g + 1))
    mesh_attach "${tag}r${r}g$g" "10.77.$((r + 1)).$g" "$(cap_of "$n")" "r${r}g$g" ||
      { echo "honest.sh: cannot add group $g" >&2; return 1; }
  done
  # The clients join in turn across the groups, so that no group goes first.
  local left=1 round=0
  while [ $left = 1 ]; do
    left=0 round=$((round + 1)) g=0
    for n in "$@"; do
      g=$((g + 1))
      [ "$round" -le "$n" ] || continue
      left=1
      k=$round
      mesh_peer "${tag}r${r}g$g" "10.77.$((r + 1)).$g" 10.77.0.1 "$SECS" -p $((8900 + k)) -l $((3900 + 2 * k)) \
        >"$LOG/r$r-g$g-c$k.json" 2>"$LOG/r$r-g$g-c$k.err" &
      pids+=($!)
      PIDS+=($!)
      sleep "$STAGGER"
    done
  done
  for p in "${pids[@]}"; do wait "$p"; done
  mesh_end_source
  mesh_stop_pids
}

report() {  # row-index name groups...
  python3 - "$LOG" "$@" <<'EOF'
import glob, json, os, re, statistics, sys
log, r, name, groups = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def refusals(path):
    seen = {}
    text = open(path, errors="replace").read() if os.path.exists(path) else ""
    for m in re.finditer(r"^refused (.+?) from (\S+) \((\d+) so far\)$", text, re.M):
        seen.setdefault(m.group(1), []).append(m.group(2))
        seen[m.group(1) + "#"] = int(m.group(3))
    return seen

bad = []
src = refusals(os.path.join(log, "r%s-source.err" % r))
print("== %s (groups: %s)" % (name, " ".join(groups)))
print("source refused: %s" % ({k[:-1]: v for k, v in src.items() if k.endswith("#")} or "nothing"))
figs = []
for g, n in enumerate(groups, 1):
    runs, reqs, caps = [], 0, 0
    for f in sorted(glob.glob(os.path.join(log, "r%s-g%d-c*.json" % (r, g)))):
        lines = [l for l in open(f) if l.startswith("{")]
        run = os.path.basename(f)[:-5]
        if not lines:
            bad.append(run + ": no figures")
            continue
        j = json.loads(lines[-1])
        runs.append(j)
        if j["fill100_ms"] < 0:
            bad.append(run + ": never reached fill 100")
        ref = refusals(f[:-5] + ".err")
        reqs += ref.get("requests over rate#", 0)
        caps += ref.get("address cap#", 0)
    fills = [j["fill100_ms"] / 1000.0 for j in runs if j["fill100_ms"] >= 0]
    firsts = [j["first_block_ms"] / 1000.0 for j in runs if j["first_block_ms"] >= 0]
    addr = "10.77.%d.%d" % (int(r) + 1, g)
    hexaddr = "%x" % ((10 << 24) | (77 << 16) | ((int(r) + 1) << 8) | g)
    src_caps = sum(1 for a in src.get("address cap", []) if a.split(":")[0] == hexaddr)
    figs.append((n, fills, firsts, reqs, caps, src_caps))
    if caps or src_caps:
        bad.append("group %d (%s clients at %s): address-cap refusals (made by its clients %d, of it by the source %d)" %
                   (g, n, addr, caps, src_caps))
# The first group against the rest.
def line(label, fills, firsts, reqs, caps):
    if not fills:
        return "%-22s no fill" % label
    return ("%-22s fill 100 median %5.2f s worst %5.2f s; first block median %4.2f s worst %4.2f s; "
            "requests its clients refused as over rate %d; address-cap refusals by its clients and of it by the source %d" %
            (label, statistics.median(fills), max(fills), statistics.median(firsts) if firsts else -1,
             max(firsts) if firsts else -1, reqs, caps))
first = figs[0]
rest = [x for f in figs[1:] for x in f[1]]
print(line("%s at one address" % first[0], first[1], first[2], first[3], first[4] + first[5]))
if len(figs) > 1:
    print(line("%d at %d addresses" % (sum(int(f[0]) for f in figs[1:]), len(figs) - 1), rest,
               [x for f in figs[1:] for x in f[2]], sum(f[3] for f in figs[1:]), sum(f[4] + f[5] for f in figs[1:])))
    if first[1] and rest:
        print("fill median ratio, first group to the rest: %.2f" % (statistics.median(first[1]) / statistics.median(rest)))
for b in bad:
    print("  " + b)
sys.exit(1 if bad else 0)
EOF
}

rc=0
i=0
for row in "${ROWS[@]}"; do
  i=$((i + 1))
  name=${row%%|*}
  groups=${row#*|}
  if [ ${#ONLY[@]} -gt 0 ]; then
    want=0
    for o in "${ONLY[@]}"; do [ "$o" = "$name" ] && want=1; done
    [ $want = 1 ] || continue
  fi
  # shellcheck disable=SC2086
  run_row "$i" "$name" $groups || { rc=1; continue; }
  # shellcheck disable=SC2086
  report "$i" "$name" $groups || rc=1
done
[ $rc = 0 ] && echo PASS || echo FAIL
exit $rc
