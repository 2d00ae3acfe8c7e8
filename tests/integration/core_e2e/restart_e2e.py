#!/usr/bin/env python3
"""A viewer who ends the client and starts it again at once, end to end on
loopback with the stand-ins and the stream source, every link reliable UDP.

    restart_e2e.py TOOLS_DIR SUPPORT_DIR [--kill] [--rounds N] [--measure]

A client runs to fill 100 and its player port plays; it is ended with
SIGTERM and, as soon as its process has gone, a new client starts on the
same peer port. The source must say that the ended client left (its
disconnect reached the source; a connection kept until the transport gives
up takes minutes), and the new client must reach fill 100 and its player
port must play. With --kill the client is ended with SIGKILL, as a process
that ends without ending its channel: the source hears nothing, and the new
client must fill all the same. The bounds are hang guards only; the times
are printed.

The source is fed from ffmpeg through a named pipe with the demo's block
time and window (333 ms, 300 blocks), as the demo runs it. --rounds N
repeats the restart N times on one network and prints each round's times;
--measure neither bounds a restart's fill by the first start's nor asks for
the leave, for figures of a tree without the mend.
"""
import os
import signal
import socket
import subprocess
import sys
import time

TOOLS, SUPPORT = sys.argv[1], sys.argv[2]
ARGS = sys.argv[3:]
ROUNDS = int(ARGS[ARGS.index("--rounds") + 1]) if "--rounds" in ARGS else 1
MEASURE = "--measure" in ARGS
KILL = "--kill" in ARGS
sys.path.insert(0, SUPPORT)
from e2e_run import Run, broker_source, fill_seen, stand_in_env, wait_for  # noqa: E402
from free_port import free_port_both, listening_port  # noqa: E402

BLOCK_TIME = 333
NBLOCK = 300
FILL_LIMIT = 120  # s: a first start that has not filled by then hangs
# A restart that has not filled within twice the first start and 20 s more
# hangs: one that waits for the source to give up the old connection takes
# minutes.
RESTART_LIMIT = lambda first: 2 * first + 20  # noqa: E731
LEFT_LIMIT = 15   # s: the transport alone gives a silent connection up only after minutes
RUN = Run("qem-restart-")
tmp, start, text = RUN.tmp, RUN.start, RUN.text


def fail(msg):
    print("FAIL:", msg)
    RUN.dump(("source", "broker"), ("out",), 30)
    RUN.dump(None, ("err",), 15, lambda kind, l: not l.startswith("fill "))
    sys.exit(1)


def ffmpeg(out):
    """A live test stream, as the demo makes it."""
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
            "-c:v", "wmv2", "-b:v", "256k", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf", "-y", out]


def plays(port, limit=30):
    """The player port answers with the status line, the header and then
    stream packets (16 KB of them); seconds it took, None when it did not."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        s.settimeout(limit)
        got = b""
        while time.monotonic() - t0 < limit:
            b = s.recv(65536)
            if not b:
                break
            got += b
            d = got.find(bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c"))  # the data object
            if got.startswith(b"HTTP/1.0 200 OK\r\n\r\n") and d >= 0 and len(got) >= d + 50 + 16384:
                return time.monotonic() - t0
    except OSError:
        pass
    finally:
        try:
            s.close()
        except (OSError, UnboundLocalError):
            pass
    return None


def main():
    local_port = free_port_both()
    nat = RUN.start_natd("natd", [TOOLS + "/qem-natd/qem-natd", "-b", "127.0.0.1"])
    if not nat:
        fail("qem-natd did not start")
    source_port = free_port_both()
    env = stand_in_env(*nat, "-")
    start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] + broker_source(source_port) + ["0"], env)
    if not wait_for(lambda: listening_port(text("broker")), 10):
        fail("the broker did not start")
    broker_port = listening_port(text("broker"))
    stream = os.path.join(tmp, "live.asf")
    os.mkfifo(stream)
    start("ffmpeg", ffmpeg(stream), env, subprocess.DEVNULL)
    start("source", [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(source_port),
                     "--broker", "127.0.0.1:%d" % broker_port, "--id", "1200.0.0.0",
                     "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", "40000", stream], env)
    if not wait_for(lambda: "recv type=20" in text("broker"), 30):
        fail("the source did not register")

    def left_count():
        # One client at a time: every line is the one that ended (a reliable-
        # UDP connection that has ended no longer tells its address).
        return text("source").count("peer left ")

    def client(n, limit, seen=None):
        """Starts client n and waits up to limit s for its fill 100; seen(),
        when given, is asked meanwhile (it notes when the source saw the one
        before leave)."""
        name = "peer%d" % n
        t0 = time.monotonic()
        p, play_port = RUN.start_peer(name, lambda port: [
            TOOLS + "/qem-peer/qem-peer", "-b", "127.0.0.1", "-p", str(port), "-l", str(local_port),
            "dora://127.0.0.1:%d/1200.0.0.0" % broker_port], env)

        def filled_or_ended():
            if seen:
                seen()
            return "player " in text(name) or p.poll() is not None
        if not wait_for(filled_or_ended, limit):
            fail("%s did not reach fill 100 within %d s (%s)" % (name, limit, fill_seen(RUN, name)))
        if p.poll() is not None:
            fail("%s ended before fill 100: %s" % (name, text(name)[-300:]))
        filled = time.monotonic() - t0
        took = plays(play_port)
        if took is None:
            fail("%s's player port did not play after fill 100" % name)
        return p, filled, filled + took

    peer, filled, played = client(0, FILL_LIMIT)
    first = filled
    print("first start: fill 100 after %.1f s, stream packets at the player port after %.1f s" % (filled, played))
    for n in range(1, ROUNDS + 1):
        left = left_count()
        t_end = time.monotonic()
        gone = []

        def seen():
            if not gone and left_count() > left:
                gone.append(time.monotonic() - t_end)
        peer.send_signal(signal.SIGKILL if KILL else signal.SIGTERM)
        try:
            peer.wait(20)
        except subprocess.TimeoutExpired:
            fail("the client did not end within 20 s of its signal")
        ended = time.monotonic() - t_end
        peer, filled, played = client(n, FILL_LIMIT if MEASURE else RESTART_LIMIT(first), seen)
        if not KILL:
            wait_for(lambda: seen() or gone, max(0.0, LEFT_LIMIT - (time.monotonic() - t_end)))
        print("restart %d: the old client ended %.1f s after %s, the source saw it leave %s; the new one: "
              "fill 100 after %.1f s, stream packets at the player port after %.1f s" %
              (n, ended, "SIGKILL" if KILL else "SIGTERM",
               "after %.1f s" % gone[0] if gone else "not by the new one's fill 100" if KILL else
               "not within %d s" % LEFT_LIMIT, filled, played))
        if not gone and not MEASURE and not KILL:
            fail("the source did not see the ended client leave within %d s" % LEFT_LIMIT)
    print("PASS")


try:
    main()
finally:
    RUN.end()
