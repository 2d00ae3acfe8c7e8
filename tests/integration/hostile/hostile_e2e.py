#!/usr/bin/env python3
"""One table of attacks, each run by the scripted hostile peer (qem-hostile)
against a real client (qem-peer) and a real stream source (qem-source) on
loopback, with the NAT/time and broker stand-ins. The attacker speaks from
127.0.0.2, the others live on 127.0.0.1. For every row the client must still
reach fill 100, its player port must serve the source's header and whole
packets that ffprobe decodes, and the refusals the row expects must be
counted in the log of the peer that was attacked.

    hostile_e2e.py TOOLS_DIR SUPPORT_DIR HOSTILE_BIN [ROW ...]

With row names only those rows run.
"""
import os
import re
import socket
import subprocess
import sys
import time

TOOLS, SUPPORT, HOSTILE = sys.argv[1], sys.argv[2], sys.argv[3]
ONLY = sys.argv[4:]
sys.path.insert(0, SUPPORT)
from e2e_run import Run, broker_source, fill_seen, stand_in_env, wait_for  # noqa: E402
from free_port import free_port_both, listening_port  # noqa: E402

BLOCK_TIME = 250
NBLOCK = 100
RATE = 40000
BLOCK_SIZE = RATE * BLOCK_TIME // 1000
STREAM_ID = 1200 * 4096
ATTACKER = "127.0.0.2"

# name, attack, attacker transport, target, when the attack starts, extra
# arguments, refusal kinds of which at least one must be counted (in the
# target's log), and the seconds the attack runs before the checks.
ROWS = [
    # The run without an attacker: the fill the other rows are held to.
    ("none", None, "tcp", "client", "joining", [], [], 0),
    ("header-client", "header", "tcp", "client", "playing", [], ["new program"], 6),
    ("header-source", "header", "udp", "source", "playing", [], [], 6),
    ("firsthdr", "firsthdr", "tcp", "client", "joining", [], [], 0),
    ("firsthdr-pair", "firsthdr", "tcp", "client", "joining", ["--seed", "7"], ["first header"], 0),
    ("firsthdr-alone", "firsthdr", "tcp", "client", "joining", [], ["first header"], 0),
    # The source's own header bytes with a window start 2^29 blocks on, from
    # two addresses, while the broker is late: refused before the source is
    # reached.
    ("farhdr-pair", "farhdr", "tcp", "client", "joining", [], ["first header"], 0),
    ("firstpkt", "firstpkt", "tcp", "client", "joining", [], ["unrequested block"], 0),
    ("hugepkt", "hugepkt", "udp", "client", "joining", [], ["unrequested block", "block size"], 0),
    ("stall", "stall", "tcp", "client", "joining", [], [], 0),
    ("empty", "empty", "udp", "client", "joining", [], ["unrequested block"], 0),
    ("empty-tcp", "empty", "tcp", "client", "joining", [], ["unrequested block"], 0),
    ("poison-asfhead", "poison", "tcp", "client", "joining", ["--form", "asfhead"], ["forged block"], 0),
    ("poison-random", "poison", "udp", "client", "joining", ["--form", "random"], ["forged block"], 0),
    ("poison-time0", "poison", "tcp", "client", "joining", ["--form", "time0"], [], 0),
    # A forger that comes back at once from its address under a new port and
    # id each time it is dropped: no hand-shake of it is accepted in the 40 s
    # after its first drop.
    ("comeback", "comeback", "tcp", "client", "joining", [], ["forged block"], 45),
    ("slots-client", "slots", "tcp", "client", "playing", ["--mark"], ["address cap"], 8),
    # Over reliable UDP fewer of the attacker's connections come up at once
    # than the slot has room for: they are all taken, and the client plays on.
    ("slots-udp", "slots", "udp", "client", "playing", ["--mark", "-n", "50"], [], 8),
    ("slots-source", "slots", "tcp", "source", "before", ["--mark"], ["address cap"], 0),
    # The source serves a peer that never passed anything on each block it
    # was shown once: the request floods stop short of the upload bound (the
    # bytes they got are checked below).
    ("requests", "requests", "tcp", "source", "before", [], [], 0),
    ("holders-source", "hold", "tcp", "source", "before", [], ["idle peer"], 0),
    ("drain-source", "requests", "tcp", "source", "before", ["-n", "4"], [], 0),
]

# Rows whose attacker speaks from several addresses (127.0.0.2 on), one
# attacker each, and the seconds their connections run before the client
# joins (a full slot lets a newcomer in by dropping an older connection).
MULTI = {"holders-source": (12, 17), "drain-source": (10, 0)}

# Rows whose broker answers late: the client's first header must then come
# from a peer before the broker has named the source (two attacker addresses
# that agree on theirs, or one alone for the lone time); once the client
# reaches the source, the source's header must win.
BROKER_ARGS = {"firsthdr": ["-d", "1500"], "firsthdr-pair": ["-d", "3000"], "firsthdr-alone": ["-d", "6000"],
               "farhdr-pair": ["-d", "3000"]}
# Rows with more than one attacker address.
ATTACKERS = {"firsthdr-pair": [ATTACKER, "127.0.0.3"], "farhdr-pair": [ATTACKER, "127.0.0.3"]}

# Rows whose forged blocks are well formed (packets of the stream's form with
# send time 0): nothing an honest peer never sends tells them apart, so they
# are held and the player port serves them behind the source's header; the
# stream is not required to decode.
FORGED_PLAYED = {"poison-time0"}

# The fill of the row without an attacker, once it ran.
BASE_FILL = []

RUN = Run("qem-hostile-")
tmp, procs, start, text = RUN.tmp, RUN.procs, RUN.start, RUN.text


def stop_all():
    for p in reversed(procs):
        if p.poll() is None:
            p.kill()
        p.wait()
    del procs[:]


def refusals(log):
    """The last count logged per refusal kind."""
    seen = {}
    for m in re.finditer(r"^refused (.+?) from \S+ \((\d+) so far\)$", log, re.M):
        seen[m.group(1)] = int(m.group(2))
    return seen


def hostile_line():
    """The attacker's last line of totals."""
    lines = [l for l in text("hostile").splitlines() if l.startswith("hostile ")]
    return lines[-1] if lines else ""


def player_check(play_port, header, decode=True):
    s = socket.create_connection(("127.0.0.1", play_port), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
    got = b""
    while len(got) < 19 + 64:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    if not got.startswith(b"HTTP/1.0 200 OK\r\n\r\n") or got[19:19 + 16] != header[:16]:
        return "the player port did not serve the source's header: %r" % got[:40]
    if not decode:
        return None
    url = "http://127.0.0.1:%d/" % play_port
    probe = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name:packet=codec_type", "-of", "csv=p=0", "-read_intervals", "%+3", url],
                           capture_output=True, text=True)
    lines = probe.stdout.splitlines()
    codecs = [l for l in lines if l in ("wmv2", "wmav2")]
    packets = [l for l in lines if l.startswith(("video", "audio"))]
    if "wmv2" not in codecs or "wmav2" not in codecs or len(packets) < 10:
        return "ffprobe did not decode the stream: %s %s" % (probe.stdout[-300:], probe.stderr[-300:])
    return None


def run_row(row, asf, header):
    name, attack, transport, target, when, extra, want, seconds = row
    local_port = free_port_both()
    nat = RUN.start_natd("natd", [TOOLS + "/qem-natd/qem-natd", "-b", "127.0.0.1"])
    if not nat:
        return "qem-natd did not start"
    env = stand_in_env(*nat, "-")
    source_port = free_port_both()
    start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] + BROKER_ARGS.get(name, []) +
          broker_source(source_port) + ["0"], env)
    if not wait_for(lambda: listening_port(text("broker")), 10):
        return "the stand-ins did not start"
    broker_port = listening_port(text("broker"))
    start("source", [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(source_port),
                     "--broker", "127.0.0.1:%d" % broker_port, "--id", "1200.0.0.0",
                     "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", str(RATE), asf], env)
    source_port = RUN.port_of("source")
    if not source_port:
        return "the source did not say its port"
    if not wait_for(lambda: "recv type=20" in text("broker"), 30):
        return "the source did not register"

    def client_port():
        """The client's peer port as it logs it: the one asked for, or a
        fallback when another program took that one first."""
        m = re.search(r"^.*localaddr:\s*[0-9a-f]+:(\d+)", text("peer", "err"), re.M)
        return int(m.group(1)) if m else None

    addresses, settle = MULTI.get(name, (1, 0))
    addrs = ATTACKERS.get(name) or ["127.0.0.%d" % (2 + k) for k in range(addresses)]
    names = ["hostile"] + ["hostile%d" % k for k in range(1, len(addrs))]

    def attacker():
        if attack is None:
            return
        port = source_port
        if target != "source":
            wait_for(lambda: client_port(), 30)
            port = client_port() or local_port
        for k, (who, addr) in enumerate(zip(names, addrs)):
            start(who, [HOSTILE, attack, "-t", "127.0.0.1:%d" % port, "-b", addr, "--id", str(STREAM_ID),
                        "--block-time", str(BLOCK_TIME), "--block-size", str(BLOCK_SIZE), "--nblock", str(NBLOCK),
                        "--seconds", "600"] + extra + (["--udp"] if transport == "udp" else []) +
                  (["--header-file", asf] if attack == "farhdr" else []))

    if when == "before":
        attacker()
        if not wait_for(lambda: not re.search(r"accepted 0 ", hostile_line() or "accepted 0 "), 30):
            return "the attacker was never accepted: %s" % hostile_line()
        time.sleep(settle)
    t0 = time.monotonic()
    _, play_port = RUN.start_peer("peer", lambda port: [
        TOOLS + "/qem-peer/qem-peer", "-t", "300", "-b", "127.0.0.1", "-p", str(port), "-l", str(local_port),
        "dora://127.0.0.1:%d/1200.0.0.0" % broker_port], env)
    if when == "joining":
        wait_for(lambda: "localaddr:" in text("peer", "err"), 30)
        attacker()
    if not wait_for(lambda: any(l.startswith("player ") for l in text("peer").splitlines()), 150):
        return "the client never reached fill 100 within 150 s (%s)" % fill_seen(RUN)
    fill = time.monotonic() - t0
    if when == "playing":
        attacker()
    time.sleep(seconds)
    bad = player_check(play_port, header, name not in FORGED_PLAYED)
    if bad:
        return bad
    who = target if target == "source" else "peer"
    # A loaded machine can take a while over the attacker's hand-shakes: the
    # refusals it must cause are waited for, with a bound.
    if want:
        wait_for(lambda: any(refusals(text(who, "err")).get(k, 0) > 0 for k in want), 30, 0.5)
    counted = refusals(text(who, "err"))
    if want and not any(counted.get(k, 0) > 0 for k in want):
        # The attackers race the source for the first header; where the
        # source's answer came first there was nothing of theirs to undo
        # (the player check above saw the source's header). Where theirs was
        # taken, the source's must have replaced it and dropped them.
        lost_race = attack == "firsthdr" and "header taken from peers is not the listed source's" not in text(who, "err")
        if not lost_race:
            return "none of %s refused; counted %s" % (want, counted)
    if attack == "header" and "hook_sc:MSG_NEW_RESOURCE_HEADE" in text("source", "err"):
        return "the source read a new program from a peer"
    last = hostile_line()
    if attack == "comeback":
        m = re.search(r"^hostile comeback: (dropped|never).*$", text("hostile"), re.M)
        if not m or not re.search(r"in 40 s: reconnects \d+ accepted 0$", m.group(0)):
            return "the forger came back: %s" % (m.group(0) if m else "it never said")
        last = m.group(0)
    if attack == "requests":
        # Per connection an attacker holds, one window, then a few times the
        # stream rate: far below what it asked for (the whole window every
        # 100 ms per connection); from many addresses, two windows and the
        # source's whole bound.
        took = time.monotonic() - t0 + 5 + settle
        served = 0
        held = 0
        for who in names:
            lines = [l for l in text(who).splitlines() if l.startswith("hostile ")]
            m = re.search(r"bytes-in (\d+)", lines[-1]) if lines else None
            if not m:
                return "no totals from %s" % who
            served += int(m.group(1))
            h = re.search(r"accepted (\d+)", lines[-1])
            held = max(held, int(h.group(1)) if h else 1)
        if addresses == 1:
            conns = min(10, max(1, held))  # it opens 10
            limit = 2 * conns * (NBLOCK * BLOCK_SIZE + 4 * RATE * took)
        else:
            limit = 2 * (2 * NBLOCK * BLOCK_SIZE + 8 * RATE * took)
        if served > limit:
            return "the source served the attackers %d bytes in %.0f s (limit %d)" % (served, took, limit)
    if attack is None:
        BASE_FILL.append(fill)
    ratio = " (x%.2f of none)" % (fill / BASE_FILL[0]) if BASE_FILL and attack is not None else ""
    print("%-14s fill 100 after %5.1f s%s; refused %s; %s" % (name, fill, ratio, counted, last))
    return None


def main():
    unknown = [n for n in ONLY if n not in [row[0] for row in ROWS]]
    if unknown:
        print("FAIL: no rows named %s" % " ".join(unknown))
        return 1
    asf = os.path.join(tmp, "stream.asf")
    r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "40",
                        "-c:v", "wmv2", "-b:v", "256k", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf", "-y", asf])
    if r.returncode != 0:
        print("FAIL: ffmpeg could not make the stream")
        return 1
    header = open(asf, "rb").read(200000)
    failed = []
    for row in ROWS:
        if ONLY and row[0] not in ONLY:
            continue
        try:
            bad = run_row(row, asf, header)
        finally:
            stop_all()
        if bad:
            print("FAIL %s: %s" % (row[0], bad))
            for name in ("source", "peer", "hostile"):
                for which in ("out", "err"):
                    lines = text(name, which).splitlines()
                    keep = [l for l in lines if l.startswith(("refused", "hostile", "player", "served", "{"))]
                    if keep:
                        print("---- %s.%s" % (name, which))
                        print("\n".join(keep[-12:]))
            failed.append(row[0])
        for f in os.listdir(tmp):
            if f != "stream.asf":
                os.unlink(os.path.join(tmp, f))
    for f in os.listdir(tmp):
        os.unlink(os.path.join(tmp, f))
    os.rmdir(tmp)
    if failed:
        print("FAILED rows: " + " ".join(failed))
        return 1
    print("PASS")
    return 0


sys.exit(main())
