#!/usr/bin/env python3
"""A chain of three headless clients behind one stream source, on loopback
with the stand-ins: the source (127.0.0.1) <- client A (127.0.0.2) <- client
B (127.0.0.3) <- client C (127.0.0.4). The broker (-c) lists to each joiner
only the member that joined just before it, so B reaches only A and C only
B, never the source; and since peers pass on the lists of their own peers,
the source's port drops what B and C send it (iptables on the loopback
interface: the test needs root, and exits 77, skipped, without it). The
source sends what an encoder gives, as it gives it
(one row each):

    switch     a program switch to a stream of another packet size (ASF
               packets of 1600 bytes, then 3200, another video and audio
               codec) announced to the source's peers, while a header
               request is answered with the current header only
    empty      every 7th block empty, and a spell of 6 empty blocks
    restart    the send and presentation times start again from 0, twice
    jump       the times jump 60 s ahead, twice
    filetimes  the file's own times, the file played round (each round
               steps back to its first time)

Every client must reach fill 100, hold 98 % of the blocks that leave its
window after that (2 blocks more allowed just after fill 100), and its player port must serve the stream after the
events (ffprobe decodes it); in the switch row each client's player port
must serve the new program's header (packet size 3200) and ffprobe decode
the new codecs. The source must have served client A alone.

    chain_e2e.py TOOLS_DIR SUPPORT_DIR ROW

QEM_CHAIN_LENGTH=1 or 2 runs only the first clients of the chain (with 1,
the lone client reaches the source: what the source sends, apart from the
chain); QEM_KEEP=1 keeps the work folder.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time

TOOLS, SUPPORT, ROW = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, SUPPORT)
from e2e_run import Run, broker_source, fill_seen, stand_in_env, wait_for  # noqa: E402
from free_port import free_port_both, listening_port  # noqa: E402

BLOCK_TIME = 500
NBLOCK = 40
RATE = 40000
CLIENTS = [("a", "127.0.0.2"), ("b", "127.0.0.3"), ("c", "127.0.0.4")][:int(os.environ.get("QEM_CHAIN_LENGTH", "3"))]
SWITCH_AT = 35  # s after the source's start: the clients have filled by then
# The source's options per row, and the seconds into the stream after which
# the row's events have all reached the clients' play position.
ROWS = {
    "switch": (["--switch-at", str(SWITCH_AT), "--switch-ahead", "2"], 0),
    "empty": (["--empty-every", "7", "--empty-at", "44:6"], 52),
    "restart": (["--clock-restart", "42", "--clock-restart", "56"], 60),
    "jump": (["--clock-jump", "42", "--clock-jump", "56:60000"], 60),
    "filetimes": (["--file-times"], 50),
}
OLD_CODECS, NEW_CODECS = ("wmv2", "wmav2"), ("msmpeg4v3", "mp3")
RUN = Run("qem-chain-")
tmp, start, text = RUN.tmp, RUN.start, RUN.text


def keep_line(kind, line):
    """The lines a failure shows: the programs' own, and the core's refusals,
    bans, switches and endings."""
    if kind != "log":
        return not line.startswith(("fill ", "qem-natd: 70 from", "\t", "--", "PUT_BLOCK", "SELECT", "[]"))
    return re.search(r"refused |banned|ban |MSG_NEW_RESOURCE|program|retv =|PLAYER RESTART|doubt", line) is not None


def fail(msg):
    print("FAIL (%s):" % ROW, msg)
    RUN.dump(kinds=("out", "err", "log"), last=30, keep=keep_line)
    for name, _ in CLIENTS:
        counts = refusals(text(name, "err"))
        if counts:
            print("refusals in %s's log: %s" % (name, counts))
    sys.exit(1)


def refusals(log):
    """The last count logged per refusal kind."""
    seen = {}
    for m in re.finditer(r"refused (.+?) from \S+ \((\d+) so far\)", log):
        seen[m.group(1)] = int(m.group(2))
    return seen


FIREWALL = []  # the iptables rules added, removed at the end


def cut_off(addr, port):
    """What addr sends to the source's port (TCP and UDP) is dropped."""
    for proto in ("udp", "tcp"):
        rule = ["INPUT", "-i", "lo", "-s", addr, "-d", "127.0.0.1", "-p", proto, "--dport", str(port),
                "-m", "comment", "--comment", "qem-chain-%d" % os.getpid(), "-j", "DROP"]
        r = subprocess.run(["iptables", "-w", "-I"] + rule, capture_output=True, text=True)
        if r.returncode != 0:
            fail("iptables could not cut %s off the source: %s" % (addr, r.stderr.strip()))
        FIREWALL.append(rule)


def firewall_end():
    for rule in FIREWALL:
        subprocess.run(["iptables", "-w", "-D"] + rule, capture_output=True)
    del FIREWALL[:]


def stream(name, seconds, codecs, packet_size):
    path = os.path.join(tmp, name)
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", str(seconds),
                        "-c:v", codecs[0], "-b:v", "256k", "-c:a", "libmp3lame" if codecs[1] == "mp3" else codecs[1],
                        "-b:a", "64k", "-ar", "22050", "-f", "asf", "-packet_size", str(packet_size), "-y", path])
    if r.returncode != 0:
        fail("ffmpeg could not make %s" % name)
    return path


def served_header(port, limit=10):
    """The stream header the player port serves now (up to 64 kB of it), or
    None when it does not serve one."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit)
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        got = b""
        s.settimeout(limit)
        while len(got) < 19 + 65536:
            b = s.recv(65536)
            if not b:
                break
            got += b
            if packet_size(got[19:]):
                break
        s.close()
    except OSError:
        return None
    return got[19:] if got.startswith(b"HTTP/1.0 200 OK\r\n\r\n") else None


def packet_size(header):
    """The packet size of an ASF header's File Properties Object, None
    before the object is all there."""
    at = header.find(bytes([0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9]))
    if at < 0 or len(header) < at + 104:
        return None
    return int.from_bytes(header[at + 92:at + 96], "little")


def decodes(port, codecs):
    """None when ffprobe decodes the player port's stream with the codecs,
    else what it said."""
    probe = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name:packet=codec_type", "-of", "csv=p=0", "-read_intervals", "%+3",
                            "http://127.0.0.1:%d/" % port], capture_output=True, text=True)
    lines = probe.stdout.splitlines()
    packets = [l for l in lines if l.startswith(("video", "audio"))]
    if any(c not in lines for c in codecs) or len(packets) < 10:
        return "codecs %s, %d packets; %s" % (sorted(set(lines) - {"video", "audio"}), len(packets),
                                              probe.stderr.strip()[-300:])
    return None


def main():
    if ROW not in ROWS:
        print("chain_e2e.py: no row %r (rows: %s)" % (ROW, " ".join(ROWS)))
        sys.exit(2)
    if os.geteuid() != 0 or subprocess.run(["iptables", "-w", "-S", "INPUT"], capture_output=True).returncode != 0:
        print("SKIP: the chain needs root and iptables to keep two clients off the source")
        sys.exit(77)
    extra, events_s = ROWS[ROW]
    # A file shorter than the run plays round: the file-times row steps back
    # at each round; the others keep their times rising.
    first = stream("first.asf", 30 if ROW == "filetimes" else 120, OLD_CODECS, 1600)
    if ROW == "switch":
        extra = extra + ["--switch-to", stream("second.asf", 120, NEW_CODECS, 3200)]

    nat = RUN.start_natd("natd", [TOOLS + "/qem-natd/qem-natd", "-b", "127.0.0.1"])
    if not nat:
        fail("qem-natd did not start")
    source_port = free_port_both()
    start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1", "-c"] + broker_source(source_port) + ["0"])
    broker_port = wait_for(lambda: listening_port(text("broker")), 10)
    if not broker_port:
        fail("the broker did not start")
    env = stand_in_env(*nat, "-")
    start("source", [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(source_port),
                     "--broker", "127.0.0.1:%d" % broker_port, "--id", "1200.0.0.0",
                     "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", str(RATE)] +
          extra + [first], env)
    t0 = time.monotonic()
    source_port = RUN.port_of("source")
    if not source_port:
        fail("the source did not say its port")
    for _, addr in CLIENTS[1:]:
        cut_off(addr, source_port)
    if not wait_for(lambda: "recv type=20" in text("broker"), 30):
        fail("the source did not register")

    # The clients join one after another, each once the one before it has
    # joined: the broker's chain follows the order of the joins.
    ports, peers = {}, {}
    for name, addr in CLIENTS:
        cenv = dict(env, QEM_LOG=os.path.join(tmp, name + ".log"))
        local = free_port_both()
        peers[name], ports[name] = RUN.start_peer(name, lambda port: [
            TOOLS + "/qem-peer/qem-peer", "-t", "200", "-b", addr, "-p", str(port), "-l", str(local),
            "dora://127.0.0.1:%d/1200.0.0.0" % broker_port], cenv)
        if not wait_for(lambda: re.search(r"^recv type=20 .* from=%s:" % re.escape(addr), text("broker"), re.M), 30):
            fail("client %s (%s) did not join" % (name, addr))

    for name, _ in CLIENTS:
        if not wait_for(lambda: any(l.startswith("player ") for l in text(name).splitlines()), 150):
            fail("client %s never reached fill 100 (%s)" % (name, fill_seen(RUN, name)))
        print("client %s: fill 100 after %.1f s" % (name, time.monotonic() - t0))

    if ROW == "switch":
        announced = wait_for(lambda: re.search(r"^qem-source: new program announced: .* from block (\d+)",
                                               text("source"), re.M), SWITCH_AT + 30)
        if not announced:
            fail("the source did not announce the new program")
        print("source: %s" % announced.group(0))
        for name, _ in CLIENTS:
            if not wait_for(lambda: "MSG_NEW_RESOURCE_HEADE" in text(name, "log"), 30):
                fail("client %s never heard of the new program" % name)
            got = wait_for(lambda: packet_size(served_header(ports[name]) or b"") == 3200, 60, 1.0)
            if not got:
                fail("client %s's player port never served the new program's header (packets of %s bytes)" %
                     (name, packet_size(served_header(ports[name]) or b"")))
            print("client %s: the player port serves the new program after %.1f s" % (name, time.monotonic() - t0))
    else:
        # The play position passes the events about as many seconds after the
        # source's start as they lie into the stream.
        wait = events_s + 5 - (time.monotonic() - t0)
        if wait > 0:
            time.sleep(wait)

    codecs = NEW_CODECS if ROW == "switch" else OLD_CODECS
    for name, _ in CLIENTS:
        why = decodes(ports[name], codecs)
        if why:
            fail("client %s's player port after the %s: ffprobe did not decode it: %s" % (name, ROW, why))
        print("client %s: ffprobe decodes %s" % (name, ",".join(codecs)))

    for name, _ in CLIENTS:
        if peers[name].poll() is None:
            peers[name].send_signal(2)
    figures = {}
    for name, _ in CLIENTS:
        if not wait_for(lambda: any(l.startswith("{") for l in text(name).splitlines()), 30):
            fail("client %s gave no closing line" % name)
        figures[name] = json.loads([l for l in text(name).splitlines() if l.startswith("{")][-1])
        f = figures[name]
        print("client %s: %s; refusals %s" % (name, json.dumps(f), refusals(text(name, "err")) or "none"))
    for name, f in figures.items():
        # Fill 100 comes with the window 89 % held: a block or two near its
        # start may leave unheld just after, even beside the source.
        if f["left_after_fill"] <= 0 or f["missed_after_fill"] > 2 + f["left_after_fill"] // 50:
            fail("client %s missed %d of the %d blocks that left its window after fill 100" %
                 (name, f["missed_after_fill"], f["left_after_fill"]))
    served = set(re.findall(r"^peer connected ([0-9.]+):", text("source"), re.M))
    if served != {CLIENTS[0][1]}:
        fail("the source served %s, not client A alone" % sorted(served))
    print("PASS")


# A run ended from outside (ctest's time-out) takes its rules away too.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
try:
    main()
finally:
    firewall_end()
    RUN.end(keep=os.environ.get("QEM_KEEP") == "1")
