#!/usr/bin/env bash
# Transport benchmark (not a test): moves the same number of bytes over a
# rudpcat connection and over a TCP connection on loopback, and prints both
# rates, their ratio and the CPU seconds each side used; beside them the
# raw-UDP ceiling (udpblast: 1300-byte datagrams, the transport's size, sent
# unpaced in batches, counted as they arrive) and rudpcat's goodput against it.
#
#   tools/bench/transport.sh [BYTES]      (default 100000000)
#
# Live mode: one serving host streams to N peers at R kbit/s each for S
# seconds through the socket interface, over the reliable UDP transport and
# over TCP, and prints the serving host's CPU per peer and the ratio to TCP.
#
#   tools/bench/transport.sh live [N:R ...]   (default 8:300 8:2000 50:300 50:2000;
#                                              S from QEM_BENCH_LIVE_SECONDS, default 10)
#
# Every program it starts is ended, and its log folder removed, also when a
# run fails.
# Uses an optimised build without sanitizers in build/bench (QEM_BENCH_BUILD
# overrides), configured and built here when needed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

mode=bytes
if [ "${1:-}" = live ]; then
  mode=live
  shift
  arg="${*:-8:300 8:2000 50:300 50:2000}"
else
  arg=${1:-${QEM_BENCH_BYTES:-100000000}}
fi
build=${QEM_BENCH_BUILD:-build/bench}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEM_SANITIZE=OFF -DQEM_FUZZ=OFF -DQEM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target rudpcat tcpbench udpblast >/dev/null

exec python3 - "$build/tools/rudpcat/rudpcat" "$build/tools/bench/tcpbench" "$mode" "$arg" "${QEM_BENCH_LIVE_SECONDS:-10}" \
  "$build/tools/bench/udpblast" <<'PY'
import atexit, json, os, shutil, signal, socket, subprocess, sys, tempfile, time

rudpcat, tcpbench, mode, arg, live_seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
udpblast = sys.argv[6]
logs = tempfile.mkdtemp(prefix="qem_bench.")
started = []

def end_all():
    # Ends every program still running and removes the logs, however the
    # benchmark ends.
    for p in started:
        if p.poll() is None:
            p.kill()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
    shutil.rmtree(logs, ignore_errors=True)
atexit.register(end_all)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))

def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def start(cmd, name):
    err = open(os.path.join(logs, name + ".err"), "w+")
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    started.append(p)
    return p, err

def wait_line(errfile, text, proc, seconds=10):
    # True once the line is there; False when the program ended first
    # because its port was taken ("bind" in what it said); else a failure.
    end = time.time() + seconds
    while time.time() < end:
        errfile.seek(0)
        if text in errfile.read():
            return True
        if proc.poll() is not None:
            errfile.seek(0)
            if "bind" in errfile.read():
                return False
            break
        time.sleep(0.02)
    fail("%s did not start" % os.path.basename(errfile.name), errfile)

PORT_TRIES = 20

def listen(kind, cmd, name):
    # A listener on a port picked free just before: another program may take
    # it first, and then the listener is started again on a new pick.
    # cmd(port) is its command line. Returns the process, its log and port.
    for _ in range(PORT_TRIES):
        port = free_port(kind)
        proc, err = start(cmd(port), name)
        if wait_line(err, "listening on", proc):
            return proc, err, port
    fail("%s found no free port in %d tries" % (name, PORT_TRIES), err)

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

def fail(text, errfile=None):
    if errfile is not None:
        errfile.seek(0)
        text += ":\n" + errfile.read()[-4000:]
    sys.exit("bench: " + text)

def report(errfile):
    errfile.seek(0)
    for line in errfile.read().splitlines():
        if line.startswith("{"):
            return json.loads(line)
    fail("no result from %s" % os.path.basename(errfile.name), errfile)

def run(kind):
    if kind == "rudp":
        recv, rerr, port = listen(socket.SOCK_DGRAM, lambda p: [rudpcat, "-b", "127.0.0.1", "-l", str(p)], "rudp_recv")
        send, serr = start([rudpcat, "-n", str(nbytes), "127.0.0.1", str(port)], "rudp_send")
    elif kind == "raw":
        recv, rerr, port = listen(socket.SOCK_DGRAM, lambda p: [udpblast, "-b", "127.0.0.1", "-l", str(p)], "raw_recv")
        send, serr = start([udpblast, "-n", str(nbytes), "127.0.0.1", str(port)], "raw_send")
    else:
        recv, rerr, port = listen(socket.SOCK_STREAM, lambda p: [tcpbench, "-b", "127.0.0.1", "-l", str(p)], "tcp_recv")
        send, serr = start([tcpbench, "-n", str(nbytes), "127.0.0.1", str(port)], "tcp_send")
    send_cpu = reap(send, 600)
    if send.returncode != 0:
        fail("%s sender failed (%d)" % (kind, send.returncode), serr)
    if kind == "rudp":
        # A listener runs until it is told to stop.
        time.sleep(0.2)
        recv.send_signal(signal.SIGTERM)
    recv_cpu = reap(recv, 30)
    result = report(rerr if kind == "raw" else serr)
    result["send_cpu"] = send_cpu
    result["recv_cpu"] = recv_cpu
    return result

def run_live(kind, peers, kbits):
    srv, serr, port = listen(socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM,
                             lambda p: [tcpbench, "-S", kind, "-N", str(peers), "-r", str(kbits), "-t",
                                        str(live_seconds), "-l", str(p)], "live_%s_serve" % kind)
    cli, cerr = start([tcpbench, "-C", kind, "-N", str(peers), "127.0.0.1", str(port)], "live_%s_peers" % kind)
    reap(srv, live_seconds + 60)
    if srv.returncode != 0:
        fail("%s live server failed (%d)" % (kind, srv.returncode), serr)
    reap(cli, 30)
    return report(serr)

if mode == "live":
    print("live benchmark: one serving host, %d s per run, 1276-byte messages, loopback" % live_seconds)
    print("  %5s %8s  %22s  %22s  %s" % ("peers", "kbit/s", "reliable UDP cpu", "TCP cpu", "ratio"))
    for item in arg.split():
        peers, kbits = (int(x) for x in item.split(":"))
        u = run_live("udp", peers, kbits)
        t = run_live("tcp", peers, kbits)
        def per_peer(x):
            return 1000.0 * x["cpu"] / x["seconds"] / peers  # ms of CPU per second, per peer
        def rate(x):
            return x["bytes"] * 8 / x["seconds"] / peers / 1000
        print("  %5d %8d  %6.1f%% %6.3f ms/s/peer  %6.1f%% %6.3f ms/s/peer  %5.2f   (sent %.0f / %.0f kbit/s per peer)"
              % (peers, kbits, 100 * u["cpu"] / u["seconds"], per_peer(u), 100 * t["cpu"] / t["seconds"], per_peer(t),
                 u["cpu"] / max(t["cpu"], 1e-6), rate(u), rate(t)))
    sys.exit(0)

nbytes = int(arg)
r = run("rudp")
t = run("tcp")
u = run("raw")
# The raw datagrams carry no header: their payload share is what the
# transport's 1300-byte datagram carries of data (1256 of a fragment).
u["goodput"] = u["mbps"] * 1256 / 1300
print("transport benchmark: %d bytes over loopback, one connection each" % nbytes)
for name, x in (("rudpcat", r), ("tcp", t)):
    print("  %-8s %10.1f Mbit/s  %8.3f s   cpu: sender %.3f s, receiver %.3f s"
          % (name, x["mbps"], x["seconds"], x["send_cpu"], x["recv_cpu"]))
print("  raw UDP  %10.1f Mbit/s arrived (%d of %d datagrams), %.1f Mbit/s as payload   cpu: sender %.3f s, receiver %.3f s"
      % (u["mbps"], u["datagrams"], (nbytes + 1299) // 1300, u["goodput"], u["send_cpu"], u["recv_cpu"]))
print("  ratio rudpcat/tcp: %.4f (rate), %.2f (sender cpu), %.2f (receiver cpu)"
      % (r["mbps"] / t["mbps"], r["send_cpu"] / max(t["send_cpu"], 1e-6), r["recv_cpu"] / max(t["recv_cpu"], 1e-6)))
print("  ratio rudpcat/raw UDP ceiling (payload): %.3f" % (r["mbps"] / max(u["goodput"], 1e-6)))
PY
