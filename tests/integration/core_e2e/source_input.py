#!/usr/bin/env python3
"""The stream source on a broken input, end to end on loopback with the
stand-ins and one headless client.

    source_input.py TOOLS_DIR SUPPORT_DIR corrupt|pipe

corrupt: a short file with one byte in a hundred changed after its first
packet, played round and round; the source must say that it skipped damaged
bytes and go on. pipe: the stream comes from ffmpeg through a named pipe, as
the demo feeds it, at the pace of a live encoder. In both the client must
reach fill 100, and its player port must then carry the stream without a
break across the file's loops: one connection, packets whose send times
never fall, and no player restart in the client's output.
"""
import os
import random
import socket
import subprocess
import sys
import threading
import time

TOOLS, SUPPORT, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, SUPPORT)
from e2e_run import Run, broker_source, fill_seen, stand_in_env, wait_for  # noqa: E402
from free_port import free_port_both, listening_port  # noqa: E402

BLOCK_TIME = 250
NBLOCK = 100
RUN = Run("qem-srcin-")
tmp, procs, start, text = RUN.tmp, RUN.procs, RUN.start, RUN.text
DATA_GUID = bytes.fromhex("3626b2758e66cf11a6d900aa0062ce6c")
PROPS_GUID = bytes.fromhex("a1dcab8c47a9cf118ee400c00c205365")


def fail(msg):
    print("FAIL:", msg)
    RUN.dump(("source", "peer"), ("out", "err"), 20, lambda kind, l: kind == "out" or "RESTART" in l)
    sys.exit(1)


cleanup = RUN.end


def ffmpeg(seconds, out):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", str(seconds),
            "-c:v", "wmv2", "-b:v", "256k", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf", "-y", out]


def send_time(pkt):
    """The send time of an ASF data packet (the fields before it sized by its
    length-type flags)."""
    at = 1 + (pkt[0] & 0x0F)
    lt = pkt[at]
    size = lambda t: 4 if t == 3 else t  # noqa: E731
    at += 2 + size((lt >> 5) & 3) + size((lt >> 1) & 3) + size((lt >> 3) & 3)
    return int.from_bytes(pkt[at:at + 4], "little")


def play(port, want, limit):
    """Reads the player port: status line, header, then want bytes of
    packets. Returns the header and the packet bytes, and whether the
    connection stayed open."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    got = bytearray()
    t0 = time.monotonic()
    open_ = True
    while time.monotonic() - t0 < limit:
        b = s.recv(65536)
        if not b:
            open_ = False
            break
        got += b
        d = got.find(DATA_GUID)
        if d >= 0 and len(got) >= d + 50 + want:
            break
    s.close()
    if not got.startswith(b"HTTP/1.0 200 OK\r\n\r\n"):
        fail("the player port answered %r" % bytes(got[:40]))
    d = got.find(DATA_GUID)
    if d < 0:
        fail("no header on the player port")
    return bytes(got[19:d + 50]), bytes(got[d + 50:]), open_


def main():
    local_port = free_port_both()
    nat = RUN.start_natd("natd", [TOOLS + "/qem-natd/qem-natd", "-b", "127.0.0.1"])
    if not nat:
        fail("qem-natd did not start")
    env = stand_in_env(*nat, "-")
    source_port = free_port_both()
    start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] + broker_source(source_port) + ["0"], env)
    if not wait_for(lambda: listening_port(text("broker")), 10):
        fail("the stand-ins did not start")
    broker_port = listening_port(text("broker"))

    source = [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(source_port),
              "--broker", "127.0.0.1:%d" % broker_port, "--id", "1200.0.0.0",
              "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", "40000"]
    if MODE == "corrupt":
        # 12 s of stream: the 25 s window holds two loops of it.
        asf = os.path.join(tmp, "stream.asf")
        if subprocess.run(ffmpeg(12, asf)).returncode != 0:
            fail("ffmpeg could not make the stream")
        data = bytearray(open(asf, "rb").read())
        first = data.find(DATA_GUID) + 50
        rnd = random.Random(25)
        for _ in range((len(data) - first) // 100):
            i = rnd.randrange(first + 3200, len(data))
            data[i] ^= 1 << rnd.randrange(8)
        bad = os.path.join(tmp, "damaged.asf")
        open(bad, "wb").write(data)
        start("source", source + [bad], env)
    else:
        # A named pipe as the demo has it, fed like a live encoder: the
        # first 35 s of stream at once, then a packet at a time at a little
        # more than the stream's rate, so the source must serve while the
        # pipe has nothing for it.
        fifo = os.path.join(tmp, "live.asf")
        os.mkfifo(fifo)
        live = subprocess.Popen(ffmpeg(600, "-"), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(live)

        def feed():
            try:
                with open(fifo, "wb", buffering=0) as w:
                    sent, t0 = 0, None
                    while True:
                        b = live.stdout.read(3200)
                        if not b:
                            return
                        w.write(b)
                        sent += len(b)
                        if sent > 35 * 40000:
                            t0 = t0 or (time.monotonic(), sent)
                            ahead = (sent - t0[1]) / 48000.0 - (time.monotonic() - t0[0])
                            if ahead > 0:
                                time.sleep(ahead)
            except OSError:
                pass
        threading.Thread(target=feed, daemon=True).start()
        start("source", source + [fifo], env)
    if not wait_for(lambda: "recv type=20" in text("broker"), 30):
        fail("the source did not register")
    _, play_port = RUN.start_peer("peer", lambda port: [
        TOOLS + "/qem-peer/qem-peer", "-t", "150", "-b", "127.0.0.1", "-p", str(port), "-l", str(local_port),
        "dora://127.0.0.1:%d/1200.0.0.0" % broker_port], env)
    if not wait_for(lambda: any(l.startswith("player ") for l in text("peer").splitlines()), 120):
        fail("the client never reached fill 100 within 120 s (%s)" % fill_seen(RUN))

    # 30 s of stream: more than the window, so the read goes on at the pace
    # of the stream and crosses the file's loops.
    header, body, open_ = play(play_port, 30 * 40000, 90)
    p = header.find(PROPS_GUID)
    size = int.from_bytes(header[p + 92:p + 96], "little") if p >= 0 else 0
    if size <= 0:
        fail("no packet size in the header")
    times = [send_time(body[i:i + size]) for i in range(0, len(body) - size + 1, size)
             if body[i] == 0x82]
    back = [(a, b) for a, b in zip(times, times[1:]) if ((b - a) & 0xFFFFFFFF) >= 0x80000000]
    print("%s: %d packets of %d bytes on the player port, send times %d..%d ms, %d steps back" %
          (MODE, len(times), size, times[0] if times else 0, times[-1] if times else 0, len(back)))
    if not open_:
        fail("the player port ended the stream early")
    if len(times) < 300:
        fail("only %d packets reached the player port" % len(times))
    if back:
        fail("send times step back: %s" % back[:5])
    if "PLAYER RESTART" in text("peer", "err"):
        fail("the client restarted its player")
    if MODE == "corrupt":
        said = [l for l in text("source").splitlines() if "damaged input" in l]
        if not said:
            fail("the source did not say that it skipped damaged data")
        print("source: %d skips said, e.g. %s" % (len(said), said[0]))
    print("PASS")


try:
    main()
finally:
    cleanup()
