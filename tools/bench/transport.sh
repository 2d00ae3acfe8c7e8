#!/usr/bin/env bash
# Transport benchmark (not a test): moves the same number of bytes over a
# rudpcat connection and over a TCP connection on loopback, and prints both
# rates, their ratio and the CPU seconds each side used.
#
#   tools/bench/transport.sh [BYTES]      (default 100000000)
#
# Uses an optimised build without sanitizers in build/bench (QEM_BENCH_BUILD
# overrides), configured and built here when needed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

bytes=${1:-${QEM_BENCH_BYTES:-100000000}}
build=${QEM_BENCH_BUILD:-build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_SANITIZE=OFF -DQEM_FUZZ=OFF -DQEM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target rudpcat tcpbench >/dev/null

exec python3 - "$build/tools/rudpcat/rudpcat" "$build/tools/bench/tcpbench" "$bytes" <<'PY'
import json, os, signal, socket, subprocess, sys, tempfile, time

rudpcat, tcpbench, nbytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
logs = tempfile.mkdtemp(prefix="qem_bench.")

def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def start(cmd, name):
    err = open(os.path.join(logs, name + ".err"), "w+")
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    return p, err

def wait_line(errfile, text, proc, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        errfile.seek(0)
        if text in errfile.read():
            return
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    sys.exit("bench: %s did not start" % errfile.name)

def reap(proc, seconds):
    # Waits for the process with a bound and returns its CPU seconds (user + system).
    end = time.time() + seconds
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_utime + usage.ru_stime
        if time.time() > end:
            proc.kill()
            end = time.time() + 5
        time.sleep(0.005)

def report(errfile):
    errfile.seek(0)
    for line in errfile.read().splitlines():
        if line.startswith("{"):
            return json.loads(line)
    errfile.seek(0)
    sys.exit("bench: no result in %s:\n%s" % (errfile.name, errfile.read()))

def run(kind):
    if kind == "rudp":
        port = free_port(socket.SOCK_DGRAM)
        recv, rerr = start([rudpcat, "-b", "127.0.0.1", "-l", str(port)], "rudp_recv")
        wait_line(rerr, "listening on", recv)
        send, serr = start([rudpcat, "-n", str(nbytes), "127.0.0.1", str(port)], "rudp_send")
    else:
        port = free_port(socket.SOCK_STREAM)
        recv, rerr = start([tcpbench, "-b", "127.0.0.1", "-l", str(port)], "tcp_recv")
        wait_line(rerr, "listening on", recv)
        send, serr = start([tcpbench, "-n", str(nbytes), "127.0.0.1", str(port)], "tcp_send")
    send_cpu = reap(send, 600)
    if send.returncode != 0:
        serr.seek(0)
        sys.exit("bench: %s sender failed (%d):\n%s" % (kind, send.returncode, serr.read()))
    if kind == "rudp":
        # A listener runs until it is told to stop.
        time.sleep(0.2)
        recv.send_signal(signal.SIGTERM)
    recv_cpu = reap(recv, 30)
    result = report(serr)
    result["send_cpu"] = send_cpu
    result["recv_cpu"] = recv_cpu
    return result

r = run("rudp")
t = run("tcp")
print("transport benchmark: %d bytes over loopback, one connection each" % nbytes)
for name, x in (("rudpcat", r), ("tcp", t)):
    print("  %-8s %10.1f Mbit/s  %8.3f s   cpu: sender %.3f s, receiver %.3f s"
          % (name, x["mbps"], x["seconds"], x["send_cpu"], x["recv_cpu"]))
print("  ratio rudpcat/tcp: %.4f (rate), %.2f (sender cpu), %.2f (receiver cpu)"
      % (r["mbps"] / t["mbps"], r["send_cpu"] / max(t["send_cpu"], 1e-6), r["recv_cpu"] / max(t["recv_cpu"], 1e-6)))
PY
