#!/usr/bin/env python3
"""rudpcat against itself on loopback, over real UDP sockets.

    rudpcat_test.py RUDPCAT CASE

Every wait is bounded; a case ends as soon as what it waits for holds. Every
process a case starts is ended, and its log folder removed, however the case
ends (pass, failure, exception, SIGTERM or SIGINT); should the test itself be
killed outright, its rudpcat processes get SIGKILL from the kernel.
"""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from free_port import free_port as _free_port  # noqa: E402

RUDPCAT = sys.argv[1]
WAIT = float(os.environ.get("QEM_RUDPCAT_WAIT", "30"))
LOGS = tempfile.mkdtemp(prefix="rudpcat_test.")
procs = []
logs = []

# Every rudpcat is started from the main thread through setpriv, which asks
# the kernel to send it SIGKILL when the test process dies, then runs it in
# its own place (same process, same pid).
LAUNCH = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


def _on_signal(signum, frame):
    # Unwinds through the cleanup at the end of the script.
    sys.exit(128 + signum)


def cleanup():
    """Ends every process started and removes the log folder."""
    for p in procs:
        if p.poll() is None:
            p.kill()
        try:
            p.wait(WAIT)
        except subprocess.TimeoutExpired:
            print("rudpcat_test: process %d did not end after SIGKILL" % p.pid)
    for f in logs:
        f.close()
    shutil.rmtree(LOGS, ignore_errors=True)


def fail(message):
    print("FAIL:", message)
    for p in procs:
        if p.poll() is None:
            p.kill()
    for name in sorted(os.listdir(LOGS)):
        with open(os.path.join(LOGS, name), "rb") as f:
            print("-----", name)
            print(f.read()[:3000].decode("latin-1"))
    sys.exit(1)


def free_port():
    return _free_port(socket.SOCK_DGRAM)


PORT_TRIES = 20


class Cat:
    """One rudpcat process: stdin and stdout are pipes, stderr a log file."""

    count = 0

    def __init__(self, *args, stdout=subprocess.PIPE, read_output=True):
        Cat.count += 1
        self.name = "cat%d" % Cat.count
        self.errpath = os.path.join(LOGS, self.name + ".err")
        self.err = open(self.errpath, "w+b")
        logs.append(self.err)
        self.proc = subprocess.Popen(LAUNCH + [RUDPCAT] + [str(a) for a in args], stdin=subprocess.PIPE,
                                     stdout=stdout, stderr=self.err)
        procs.append(self.proc)
        self.out = b""
        self.writer = None
        self.lock = threading.Lock()
        # Standard output is read all the time: a listener whose output pipe
        # is full stops serving, as netcat does.
        self.reader = None
        if stdout == subprocess.PIPE and read_output:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.out += chunk

    def stderr(self):
        with open(self.errpath, "rb") as f:
            return f.read().decode("latin-1")

    def wait_err(self, text, seconds=WAIT):
        end = time.time() + seconds
        while time.time() < end:
            if text in self.stderr():
                return
            if self.proc.poll() is not None and text not in self.stderr():
                fail("%s exited (%s) before printing %r" % (self.name, self.proc.returncode, text))
            time.sleep(0.02)
        fail("%s did not print %r within %.0f s" % (self.name, text, seconds))

    def wait_bound(self, text, seconds=WAIT):
        """As wait_err, but False when the process ended first because its
        port was taken."""
        end = time.time() + seconds
        while time.time() < end:
            if text in self.stderr():
                return True
            if self.proc.poll() is not None and text not in self.stderr():
                if "cannot bind" in self.stderr():
                    return False
                fail("%s exited (%s) before printing %r" % (self.name, self.proc.returncode, text))
            time.sleep(0.02)
        fail("%s did not print %r within %.0f s" % (self.name, text, seconds))

    def feed(self, data, close=False):
        # A thread writes, so that a full pipe cannot block the test.
        def run():
            try:
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
                if close:
                    self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.writer = threading.Thread(target=run, daemon=True)
        self.writer.start()

    def close_input(self):
        if self.writer:
            self.writer.join(WAIT)
        self.proc.stdin.close()

    def read_until(self, size, seconds=WAIT):
        end = time.time() + seconds
        while time.time() < end:
            with self.lock:
                if len(self.out) >= size:
                    break
            if self.reader is None or not self.reader.is_alive():
                break
            time.sleep(0.01)
        with self.lock:
            return self.out

    def exit_code(self, seconds=WAIT):
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            fail("%s did not exit within %.0f s" % (self.name, seconds))

    def stop(self):
        """SIGTERM: a listener or relay ends cleanly with 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.exit_code()
        if rc != 0:
            fail("%s ended with %d after SIGTERM" % (self.name, rc))


def payload(size, seed):
    return random.Random(seed).randbytes(size)


def bound(start, ready, first=None):
    """A rudpcat on a port picked free just before: start(port) starts it,
    ready(port) is the line it prints once it holds the port. Another
    program may take the port first; then it is started again on a new
    pick. Returns the Cat and its port. first: the port of the first try
    instead of a pick."""
    for i in range(PORT_TRIES):
        port = first if i == 0 and first else free_port()
        cat = start(port)
        if cat.wait_bound(ready(port)):
            return cat, port
    fail("no free port in %d tries" % PORT_TRIES)


def listener(*extra, first=None, **kw):
    """A listener with the options given; returns it and its port."""
    return bound(lambda port: Cat("-b", "127.0.0.1", "-l", port, *extra, **kw),
                 lambda port: "listening on 127.0.0.1:%d" % port, first)


def expect_equal(what, got, want):
    if got != want:
        fail("%s: got %d bytes, want %d%s" % (what, len(got), len(want),
                                             "" if len(got) != len(want) else " (contents differ)"))


# ---------------------------------------------------------------------------


def case_transfer():
    """Standard input travels both ways; messages above 65535 bytes are split."""
    srv, port = listener()
    to_srv = payload(300000, 1)
    to_cli = payload(150000, 2)
    cli = Cat("-b", "127.0.0.1", "127.0.0.1", port)
    cli.feed(to_srv)
    cli.wait_err("connected 127.0.0.1:%d external 127.0.0.1:" % port)
    srv.wait_err("accepted 127.0.0.1:")
    srv.feed(to_cli)
    expect_equal("listener output", srv.read_until(len(to_srv)), to_srv)
    expect_equal("connector output", cli.read_until(len(to_cli)), to_cli)
    cli.close_input()
    rc = cli.exit_code()
    if rc != 0:
        fail("connector exited with %d after the end of its input" % rc)
    srv.wait_err("closed 127.0.0.1:")
    srv.stop()


def case_echo():
    """-e sends every packet back on its connection; several connections at once."""
    srv, port = listener("-e")
    clients = []
    for i in range(3):
        data = payload(100000 + 7777 * i, 10 + i)
        cli = Cat("-b", "127.0.0.1", "127.0.0.1", port)
        cli.feed(data)
        clients.append((cli, data))
    for cli, data in clients:
        expect_equal("echo to %s" % cli.name, cli.read_until(len(data)), data)
        cli.close_input()
    for cli, _ in clients:
        if cli.exit_code() != 0:
            fail("%s exited with %d" % (cli.name, cli.proc.returncode))
        if "connected 127.0.0.1:%d external 127.0.0.1:" % port not in cli.stderr():
            fail("%s printed no connected line" % cli.name)
    total = sum(len(d) for _, d in clients)
    got = srv.read_until(total)
    if len(got) != total:
        fail("listener printed %d bytes, want %d" % (len(got), total))
    srv.stop()


def generated(n):
    chunk = bytes((i * 131 + 7) & 0xFF for i in range(65535))
    return (chunk * (n // 65535 + 1))[:n]


def case_generate():
    """-n sends generated bytes, waits for every acknowledgement, prints one JSON line."""
    import json
    srv, port = listener()
    n = 1000003
    cli = Cat("-b", "127.0.0.1", "-n", n, "127.0.0.1", port)
    cli.close_input()
    rc = cli.exit_code()
    if rc != 0:
        fail("connector with -n exited with %d" % rc)
    lines = [l for l in cli.stderr().splitlines() if l.startswith("{")]
    if len(lines) != 1:
        fail("want exactly one JSON line, got %r" % lines)
    r = json.loads(lines[0])
    if set(r) != {"bytes", "seconds", "mbps"} or r["bytes"] != n or not r["seconds"] > 0 or not r["mbps"] > 0:
        fail("bad JSON line %r" % lines[0])
    # Acknowledged means the listener has it all.
    expect_equal("listener output", srv.read_until(n, 10), generated(n))
    srv.stop()


def case_relay():
    """A connect through -R: the listener (-F) drops what comes from a host it
    has not sent to, as a NAT in front of it would, so the direct CONNECT cannot
    win; it keeps a connection to the relay (-k), so the relay's forward gets in."""
    relay, relay_port = bound(lambda port: Cat("-b", "127.0.0.1", "-R", port),
                              lambda port: "relaying on 127.0.0.1:%d" % port)
    dst, dst_port = listener("-e", "-F", "-k", "127.0.0.1:%d" % relay_port)
    dst.wait_err("connected 127.0.0.1:%d external 127.0.0.1:%d" % (relay_port, dst_port))
    data = payload(200000, 3)

    def connector(port):
        cat = Cat("-b", "127.0.0.1", "-p", port, "-r", "127.0.0.1:%d" % relay_port, "127.0.0.1", dst_port)
        cat.feed(data)
        return cat
    cli, src_port = bound(connector, lambda port: "connected 127.0.0.1:%d external 127.0.0.1:%d" % (dst_port, port))
    expect_equal("echo through the relayed connection", cli.read_until(len(data)), data)
    cli.close_input()
    if cli.exit_code() != 0:
        fail("relayed connector exited with %d" % cli.proc.returncode)
    if "CONNECT_FW=" not in relay.stderr():
        fail("the relay forwarded nothing")
    if "RELAY_CONNECT=" not in dst.stderr():
        fail("the listener got no relayed connect")
    expect_equal("listener output", dst.read_until(len(data), 5), data)
    dst.stop()
    relay.stop()


def case_timeout():
    """A listener that never answers (-F drops the CONNECT): the connect times
    out after 63 initial time-outs (about 19 s) and rudpcat exits non-zero."""
    srv, port = listener("-F")
    start = time.time()
    cli = Cat("-b", "127.0.0.1", "127.0.0.1", port)
    rc = cli.exit_code(60)
    took = time.time() - start
    if rc == 0:
        fail("a connect that timed out exited 0")
    if "rudpcat: connect to 127.0.0.1:%d failed" % port not in cli.stderr():
        fail("no failure message")
    if "connected " in cli.stderr():
        fail("printed a connected line")
    print("connect gave up after %.1f s" % took)
    srv.stop()


def case_refused():
    """A peer that answers with a VERIFY_CONNECT whose parameters do not match
    (3 channels where 2 were asked): the connect fails at once, non-zero."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.settimeout(WAIT)
    cli = Cat("-b", "127.0.0.1", "127.0.0.1", port)
    data, addr = s.recvfrom(4096)
    if len(data) < 56 or data[12] != 2:
        fail("first datagram is no CONNECT: %r" % data[:24])
    sent_time = data[4:8]
    challenge = data[8:12]
    seq = data[20:24]
    their_slot = data[24:26]
    ack = struct.pack(">BBBBI", 1, 0xFF, 0, 0, 20) + b"\0\0\0\0" + seq + sent_time
    body = struct.pack(">HHIIIIIII", 0, 1300, 4096, 3, 0, 0, 5000, 2, 2)
    verify = struct.pack(">BBBBII", 3, 0xFF, 1, 0, 50, 1) + body + socket.inet_aton(addr[0]) + \
        struct.pack(">H", addr[1])
    reply = their_slot + b"\0" + bytes([2]) + struct.pack(">I", 1) + challenge + ack + verify
    s.sendto(reply, addr)
    rc = cli.exit_code(10)
    if rc == 0:
        fail("a refused connect exited 0")
    if "rudpcat: connect to 127.0.0.1:%d failed" % port not in cli.stderr():
        fail("no failure message")


def case_closed_output():
    """A listener whose standard output has been closed keeps serving (SIGPIPE
    is ignored) and the connection still completes."""
    srv, port = listener(read_output=False)
    srv.proc.stdout.close()
    data = payload(50000, 4)
    cli = Cat("-b", "127.0.0.1", "127.0.0.1", port)
    cli.feed(data, close=True)
    if cli.exit_code() != 0:
        fail("connector exited with %d" % cli.proc.returncode)
    time.sleep(0.2)
    if srv.proc.poll() is not None:
        fail("the listener died (%s) when its output went away" % srv.proc.returncode)
    srv.stop()


def case_port_taken():
    """A listener whose port is taken ends with "cannot bind", and the start
    is tried again on a new pick, where the listener serves."""
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("127.0.0.1", 0))
    taken = held.getsockname()[1]
    srv, port = listener(first=taken)
    if port == taken:
        fail("the listener took port %d, which another socket holds" % taken)
    first = [c for c in procs if c.args[-1] == str(taken)]
    if not first or first[0].poll() is None:
        fail("no first try on the taken port %d that ended" % taken)
    data = payload(20000, 5)
    cli = Cat("-b", "127.0.0.1", "127.0.0.1", port)
    cli.feed(data, close=True)
    if cli.exit_code() != 0:
        fail("connector exited with %d" % cli.proc.returncode)
    expect_equal("listener output on the new pick", srv.read_until(len(data)), data)
    srv.stop()
    held.close()


def case_usage():
    """Bad command lines are refused with exit code 2 and a message."""
    rows = [
        ["-l", "0"],
        ["-l", "70000"],
        ["-l", "5000", "-R", "5001"],
        ["-l", "5000", "127.0.0.1", "5001"],
        ["-l", "5000", "-n", "10"],
        ["-R", "5000", "-e"],
        ["-e", "127.0.0.1", "5000"],
        ["-k", "127.0.0.1", "-l", "5000"],
        ["-r", "relay-without-port", "127.0.0.1", "5000"],
        ["-n", "-5", "127.0.0.1", "5000"],
        ["127.0.0.1"],
        ["127.0.0.1", "0"],
        ["-b", "not-an-address", "-l", "5000"],
        [],
    ]
    for args in rows:
        p = subprocess.run(LAUNCH + [RUDPCAT] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        if p.returncode != 2 or not p.stderr:
            fail("%r: exit %d, stderr %r (want 2 and a message)" % (args, p.returncode, p.stderr[:200]))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    case = sys.argv[2]
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, _on_signal)
    try:
        CASES[case]()
    finally:
        cleanup()
    print("PASS:", case)
