#!/usr/bin/env python3
"""The whole core end to end on loopback: the NAT/time stand-in, the broker
stand-in, the stream source on an ffmpeg-made ASF file and one headless
client. The client must reach fill 100; its player port must then serve the
status line, the header and packets that ffprobe decodes; on quit the broker
must receive the client's MSG_QUIT within 1.5 s and the run must return 0.

    core_e2e.py TOOLS_DIR SUPPORT_DIR tcp|udp [--flood] [--rm]

tcp: the NAT probe's reliable-UDP ports stay silent, so the link type allows
TCP only and every link is TCP; udp: every link is reliable UDP. --flood adds
a peer that connects to the client and floods it with messages for the whole
run: the client must still fill and play. --rm makes the stream RealMedia
(RealVideo 2 and AC-3): the player port must then serve the header and
whole RealMedia packets after it, in time order, that ffprobe decodes.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

TOOLS, SUPPORT, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
FLOOD = "--flood" in sys.argv[4:]
RM = "--rm" in sys.argv[4:]
sys.path.insert(0, SUPPORT)
from e2e_run import Run, broker_source, fill_seen, stand_in_env, wait_for  # noqa: E402
from free_port import free_port_both, listening_port  # noqa: E402

BLOCK_TIME = 250
NBLOCK = 100
STREAM_ID = 1200 * 4096
RUN = Run("qem-e2e-")
tmp, procs, start, text = RUN.tmp, RUN.procs, RUN.start, RUN.text


def fail(msg):
    print("FAIL:", msg)
    RUN.dump(("natd", "broker", "source", "peer"))
    sys.exit(1)


cleanup = RUN.end


flooded = [0]


def flooder(port, stop):
    """Connects as a peer (MSG_CONNECT for the stream) and then sends
    messages the running phase ignores, as fast as the client takes them."""
    def run():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            return
        s.settimeout(1.0)
        msg = bytearray(54)
        msg[0:2] = (54).to_bytes(2, "big")
        msg[2] = 1
        msg[3] = 5
        msg[4:8] = STREAM_ID.to_bytes(4, "big")
        msg[8:16] = b"\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"  # peer id
        msg[36:38] = (300).to_bytes(2, "big")
        junk = bytes([0, 4, 1, 99]) * 4096
        try:
            s.sendall(bytes(msg))
            while not stop.is_set():
                s.sendall(junk)
                flooded[0] += len(junk)
        except OSError:
            pass
        s.close()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def rm_packets(got, source):
    """The stream a player gets: the source's RealMedia header up to and with
    the data chunk's header, then whole packets (version 0, stream 0 or 1, a
    length within the largest packet, timestamps of each stream in order)
    from the first byte after it. Returns the number of whole packets."""
    data = source.find(b"DATA")
    if data < 0:
        fail("the RealMedia file has no data chunk")
    hlen = data + 18
    if got[:4] != b".RMF" or got.find(b"DATA") != data:
        fail("the player port's header is not the source's RealMedia header")
    prop = source.find(b"PROP")
    maxlen = int.from_bytes(source[prop + 18:prop + 22], "big")
    at, n, last = hlen, 0, {}
    while at + 12 <= len(got):
        ver = int.from_bytes(got[at:at + 2], "big")
        length = int.from_bytes(got[at + 2:at + 4], "big")
        stream = int.from_bytes(got[at + 4:at + 6], "big")
        ts = int.from_bytes(got[at + 6:at + 10], "big")
        if ver != 0 or stream > 1 or length < 12 or length > maxlen + maxlen // 4:
            fail("no whole RealMedia packet at offset %d after %d packets: %r" % (at, n, got[at:at + 12]))
        if at + length > len(got):
            break
        if ts < last.get(stream, 0):
            fail("RealMedia packet %d of stream %d goes back in time (%d after %d)" % (n, stream, ts, last[stream]))
        last[stream] = ts
        at += length
        n += 1
    if n < 20:
        fail("only %d whole RealMedia packets after the header" % n)
    return n


def main():
    local_port = free_port_both()
    asf = os.path.join(tmp, "stream.rm" if RM else "stream.asf")
    codec = ["-c:v", "rv20", "-b:v", "256k", "-c:a", "ac3", "-b:a", "64k", "-f", "rm"] if RM else \
        ["-c:v", "wmv2", "-b:v", "256k", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf"]
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "40"] + codec + ["-y", asf])
    if r.returncode != 0:
        fail("ffmpeg could not make the stream")

    natd = [TOOLS + "/qem-natd/qem-natd", "-b", "127.0.0.1"]
    if MODE == "tcp":
        natd += ["-s", "a,b"]
    nat = RUN.start_natd("natd", natd)
    if not nat:
        fail("qem-natd did not start")
    env = stand_in_env(*nat, os.path.join(tmp, "peer.log"))  # the core's lines of qem-peer
    source_port = free_port_both()
    start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] + broker_source(source_port) + ["0"], env)
    if not wait_for(lambda: listening_port(text("broker")), 10):
        fail("the stand-ins did not start")
    broker_port = listening_port(text("broker"))
    start("source", [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(source_port),
                     "--broker", "127.0.0.1:%d" % broker_port, "--id", "1200.0.0.0",
                     "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", "40000", asf], env)
    if not wait_for(lambda: "recv type=20" in text("broker"), 30):
        fail("the source did not register")
    t0 = time.monotonic()
    peer, play_port = RUN.start_peer("peer", lambda port: [
        TOOLS + "/qem-peer/qem-peer", "-t", "150", "-b", "127.0.0.1", "-p", str(port), "-l", str(local_port),
        "dora://127.0.0.1:%d/1200.0.0.0" % broker_port], env)
    stop = threading.Event()
    if FLOOD:
        wait_for(lambda: "localaddr:" in text("peer", "log"), 30)
        flooder(local_port, stop)

    url = wait_for(lambda: next((l.split(" ", 1)[1] for l in text("peer").splitlines()
                                 if l.startswith("player ")), None), 120)
    if not url:
        fail("the client never reached fill 100 within 120 s (%s)" % fill_seen(RUN))
    print("fill 100 after %.1f s: %s" % (time.monotonic() - t0, url))

    # The player port: the status line, then the stream header.
    header = open(asf, "rb").read(200000)
    s = socket.create_connection(("127.0.0.1", play_port), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    got = b""
    want = 19 + 64 + (60000 if RM else 0)
    s.settimeout(30)
    while len(got) < want:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    if not got.startswith(b"HTTP/1.0 200 OK\r\n\r\n"):
        fail("the player port answered %r" % got[:40])
    if got[19:19 + 16] != header[:16]:
        fail("the header does not follow the status line")
    if RM:
        n = rm_packets(got[19:], header)
        print("RealMedia: %d whole packets after the header" % n)

    probe = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name:packet=codec_type", "-of", "csv=p=0", "-read_intervals", "%+3",
                            url],
                           capture_output=True, text=True)
    names = ("rv20", "ac3") if RM else ("wmv2", "wmav2")
    codecs = [l for l in probe.stdout.splitlines() if l in names]
    packets = [l for l in probe.stdout.splitlines() if l.startswith(("video", "audio"))]
    if any(n not in codecs for n in names) or len(packets) < 10:
        fail("ffprobe did not decode the stream: %s %s" % (probe.stdout[-500:], probe.stderr[-500:]))
    print("ffprobe: %s, %d packets" % (",".join(sorted(set(codecs))), len(packets)))

    quits_before = text("broker").count("recv type=6 ")
    t_quit = time.monotonic()
    peer.send_signal(signal.SIGINT)
    if not wait_for(lambda: text("broker").count("recv type=6 ") > quits_before, 10, 0.01):
        fail("the broker never received the client's MSG_QUIT")
    took = time.monotonic() - t_quit
    stop.set()
    if peer.wait(20) is None:
        fail("the client did not end")
    if took > 1.5:
        fail("MSG_QUIT reached the broker %.2f s after the quit request" % took)
    lines = [l for l in text("peer").splitlines() if l.startswith("{")]
    if not lines:
        fail("no figures from the client")
    res = json.loads(lines[-1])
    print("MSG_QUIT after %.3f s; %s" % (took, lines[-1]))
    if res["result"] != 0 or res["fill100_ms"] < 0 or res["down_bytes"] <= 0:
        fail("the run ended badly: %s" % lines[-1])
    want = "tcp" if MODE == "tcp" else "udp"
    links = [l for l in text("broker").splitlines() if l.startswith("recv type=")]
    if not links or any(not l.endswith(" " + want) for l in links):
        fail("not every broker link went over %s" % want)
    if FLOOD:
        print("flooding peer sent %d bytes" % flooded[0])
        if flooded[0] < 1000000:
            fail("the flooding peer was not taken in (%d bytes)" % flooded[0])
    print("PASS")


try:
    main()
finally:
    cleanup()
