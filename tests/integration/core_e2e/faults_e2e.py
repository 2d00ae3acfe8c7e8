#!/usr/bin/env python3
"""Faults a channel must ride out, end to end on loopback with the stand-ins
(qem-natd, qem-broker, qem-source on an ffmpeg-made ASF file) and one
headless client (qem-peer). Each mode prints "figure NAME VALUE" lines that
tools/bench/faults.sh collects.

    faults_e2e.py TOOLS_DIR SUPPORT_DIR cut|idle|timeoffset|reason|brokerrestart|latebroker

cut: after fill 100 the client's TCP connection to its only source is cut
(ss -K); the client must dial the source again and keep its fill.
idle: after fill 100, sixteen clients take the player port, eight never
reading and eight reading 2 kB/s; ffprobe, the media library's reader, must
still get packets, and the sixteen are closed.
timeoffset: of the client's three time servers the first runs 30 s ahead;
the client must not follow it and must fill to 100.
reason: a refusing and a quitting broker; the client's closing line names
the reason.
brokerrestart: with the source and a client filled, the broker is killed
(SIGKILL) and started again on its port; the source must join the new
broker again, and once the first client has left, a new client must fill
from the source the new broker lists.
latebroker: the broker sends every answer 4.6 s after its request, later
than the 4.5 s after which a channel without peers asks again; the client
must still take the answer and fill.
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time

TOOLS, SUPPORT, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, SUPPORT)
from e2e_run import PORT_TRIES, TAKEN, Run, broker_source, fill_seen, stand_in_env, wait_for  # noqa: E402
from free_port import free_port, free_port_both, listening_port  # noqa: E402

BLOCK_TIME = 250
NBLOCK = 100
RUN = Run("qem-faults-")
tmp, procs, start, text = RUN.tmp, RUN.procs, RUN.start, RUN.text


def fail(msg):
    print("FAIL:", msg)
    RUN.dump(kinds=("out", "err"))
    sys.exit(1)


cleanup = RUN.end


def figure(name, value):
    print("figure %s %s" % (name, value))


class Rig:
    """The stand-ins and one client, every link over TCP."""

    def __init__(self, time_servers=None, lying_time=False, broker_opts=()):
        self.local_port = free_port_both()
        natd = [TOOLS + "/qem-natd/qem-natd", "-s", "a,b"]
        if lying_time:
            # 127.0.0.1 runs 30 s ahead; 127.0.0.2 and 127.0.0.3 tell the
            # time, on the ports the first took.
            nat = RUN.start_natd("natd-liar", natd + ["-b", "127.0.0.1", "-o", "30000"])
            if not nat:
                fail("qem-natd did not start")
            ports = ["-p", str(nat[0]), "-u", "%d,%d" % nat[1:]]
            start("natd", natd + ["-b", "127.0.0.2"] + ports)
            start("natd-3", natd + ["-b", "127.0.0.3"] + ports)
        else:
            nat = RUN.start_natd("natd", natd + ["-b", "127.0.0.1"])
        if not nat:
            fail("qem-natd did not start")
        self.nat_tcp = nat[0]
        # The core's lines on standard error, where the checks read them.
        self.env = stand_in_env(*nat, "-")
        if lying_time:
            self.env.update({"QEM_NAT_SERVERS": "127.0.0.2", "QEM_TIME_SERVERS": "127.0.0.2"})
        self.client_env = dict(self.env)
        if time_servers:
            self.client_env["QEM_TIME_SERVERS"] = time_servers
        # The source's port: the broker is told it at its start.
        self.source_port = free_port_both()
        self.broker_opts = list(broker_opts) + broker_source(self.source_port)
        start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] + self.broker_opts + ["0"])
        if not wait_for(lambda: listening_port(text("broker")) and "qem-natd: tcp" in text("natd"), 10):
            fail("the stand-ins did not start")
        self.broker_port = listening_port(text("broker"))
        self.url = "dora://127.0.0.1:%d/1200.0.0.0" % self.broker_port

    def source(self, seconds=40):
        # The source starts its file again at the end, which the player port
        # answers with a restart: a run that must not see one takes a longer
        # file.
        asf = os.path.join(tmp, "stream.asf")
        r = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", str(seconds),
                            "-c:v", "wmv2", "-b:v", "256k", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf", "-y", asf])
        if r.returncode != 0:
            fail("ffmpeg could not make the stream")
        start("source", [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(self.source_port),
                         "--broker", "127.0.0.1:%d" % self.broker_port, "--id", "1200.0.0.0",
                         "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", "40000", asf],
              self.env)
        self.source_port = RUN.port_of("source")
        if not self.source_port:
            fail("the source did not say its port")
        if not wait_for(lambda: "recv type=20" in text("broker"), 30):
            fail("the source did not register")

    def client(self, name="peer", seconds=0):
        def args(port):
            return [TOOLS + "/qem-peer/qem-peer", "-b", "127.0.0.1", "-p", str(port), "-l", str(self.local_port)] + \
                (["-t", str(seconds)] if seconds else []) + [self.url]
        self.peer, self.play_port = RUN.start_peer(name, args, self.client_env)
        return self.peer

    def player_url(self, limit=120):
        return wait_for(lambda: next((l.split(" ", 1)[1] for l in text("peer").splitlines()
                                      if l.startswith("player ")), None), limit)

    def fills(self):
        return [int(l.split()[1]) for l in text("peer", "err").splitlines()
                if l.startswith("fill ") and l.split()[1].isdigit()]

    def finish(self):
        """Quits the client; its closing line."""
        if self.peer.poll() is None:
            self.peer.send_signal(2)
        try:
            self.peer.wait(20)
        except subprocess.TimeoutExpired:
            fail("the client did not end")
        lines = [l for l in text("peer").splitlines() if l.startswith("{")]
        if not lines:
            fail("no closing line from the client")
        return json.loads(lines[-1])


def probe_packets(url, seconds=3):
    probe = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-show_entries", "packet=codec_type",
                            "-of", "csv=p=0", "-read_intervals", "%%+%d" % seconds, url],
                           capture_output=True, text=True)
    return len([l for l in probe.stdout.splitlines() if l.startswith(("video", "audio"))])


def mode_cut():
    rig = Rig()
    rig.source()
    rig.client()
    if not rig.player_url():
        fail("the client never reached fill 100 (%s)" % fill_seen(RUN))
    dials = text("peer", "err").count("check_peers:")
    t_cut = time.monotonic()
    r = subprocess.run(["ss", "-K", "dst", "127.0.0.1", "dport", "=", ":%d" % rig.source_port],
                       capture_output=True, text=True)
    if r.returncode != 0 or ":%d" % rig.source_port not in r.stdout:
        fail("ss -K did not cut the connection: %s %s" % (r.stdout, r.stderr))
    if not wait_for(lambda: "sio->hook:" in text("peer", "err"), 10):
        fail("the client did not see its connection end")
    if not wait_for(lambda: text("peer", "err").count("check_peers:") > dials or rig.peer.poll() is not None, 60):
        figure("redial_s", "never")
        fail("the client never dialled its source again")
    if rig.peer.poll() is not None:
        figure("redial_s", "never")
        figure("run_ended_after_cut_s", "%.1f" % (time.monotonic() - t_cut))
        fail("the run ended after the cut: %s" % text("peer").splitlines()[-1:])
    redial = time.monotonic() - t_cut
    figure("redial_s", "%.1f" % redial)
    n_fills = len(rig.fills())
    # Blocks flow again: the fill comes back to 100 and holds past the 40 s
    # after which a channel without peers used to end.
    if not wait_for(lambda: 100 in rig.fills()[n_fills:], 60):
        fail("the fill did not come back to 100")
    figure("refill_s", "%.1f" % (time.monotonic() - t_cut))
    wait_for(lambda: rig.peer.poll() is not None, max(0.0, 45 - (time.monotonic() - t_cut)), 0.5)
    if rig.peer.poll() is not None:
        fail("the run ended: %s" % text("peer").splitlines()[-1:])
    res = rig.finish()
    print("closing line:", json.dumps(res))
    if res["result"] != 0 or min(rig.fills()[-10:]) < 90:
        fail("the client did not keep its fill: %s" % rig.fills()[-10:])


def mode_idle():
    rig = Rig()
    rig.source(180)
    rig.client()
    url = rig.player_url()
    if not url:
        fail("the client never reached fill 100 (%s)" % fill_seen(RUN))
    # Eight clients that never read and eight that read 2 kB/s, with the
    # system's default buffers, as local programs would.
    idle = []
    for _ in range(16):
        s = socket.socket()
        s.connect(("127.0.0.1", rig.play_port))
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        idle.append(s)
    stop = threading.Event()

    def trickle(socks):
        while not stop.is_set():
            for s in socks:
                try:
                    s.recv(2000, socket.MSG_DONTWAIT)
                except OSError:
                    pass
            time.sleep(1)
    reader = threading.Thread(target=trickle, args=(idle[8:],), daemon=True)
    reader.start()
    time.sleep(4)
    t0 = time.monotonic()
    packets = probe_packets(url)
    figure("player_packets", packets)
    figure("probe_s", "%.1f" % (time.monotonic() - t0))
    if packets < 10:
        fail("the real player got %d packets past the idle clients" % packets)

    # Readers that stopped or read slowly are not closed for it: they only
    # pause. At the cap one of them gave way to the real player; after the
    # old idle time-out (15 s) and more, the rest are still there. The
    # client's closing lines count the closes (every close but the
    # evictions, and ffprobe's own close).
    stop.set()
    reader.join()

    def closes():
        err = text("peer", "err")
        return err.count("sply->hook:") + err.count(" gives way")
    time.sleep(20)
    figure("closes_after_20s", closes())
    if closes() > 2:
        fail("paused readers were closed: %d closes (at most the eviction and the player's own)" % closes())
    for s in idle:
        s.close()
    res = rig.finish()
    if res["result"] != 0:
        fail("the run ended badly: %s" % res)


def mode_timeoffset():
    rig = Rig(time_servers="127.0.0.1,127.0.0.2,127.0.0.3", lying_time=True)
    rig.source()
    rig.client()
    t0 = time.monotonic()
    if not rig.player_url(90):
        fail("the client never reached fill 100 (%s)" % fill_seen(RUN))
    figure("fill100_s", "%.1f" % (time.monotonic() - t0))
    if "Time server 127.0.0.1 disagrees" not in text("peer", "err"):
        fail("the disagreeing time server was not logged")
    res = rig.finish()
    if res["result"] != 0:
        fail("the run ended badly: %s" % res)


def mode_reason():
    cases = [(["-r", "5"], "broker refused", 5), (["-q"], "stream ended", -31)]
    for opts, reason, sperrno in cases:
        rig = Rig(broker_opts=opts)
        rig.client("peer")
        if not wait_for(lambda: rig.peer.poll() is not None, 60):
            fail("the client did not end against broker %s" % opts)
        res = rig.finish()
        print("broker %s: %s" % (" ".join(opts), json.dumps(res)))
        if res.get("reason") != reason or res["sperrno"] != sperrno:
            fail("broker %s: closing line %s, expected reason %r" % (opts, res, reason))
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        procs.clear()

    # The ends that need no broker option, side by side against one rig:
    # nothing listening at the broker's port, the player port taken, no NAT
    # or time server answering, a broker without peers to offer. Each
    # client's standard output is its closing line alone.
    rig = Rig()
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("0.0.0.0", 0))
    held.listen(1)
    dead_tcp, dead_udp = free_port(), free_port(socket.SOCK_DGRAM)
    no_servers = {"QEM_NAT_TCP_PORT": str(dead_tcp), "QEM_TIME_PORT": str(dead_tcp),
                  "QEM_NAT_UDP_PORT_A": str(dead_udp), "QEM_NAT_UDP_PORT_B": str(dead_udp)}
    runs = [("broker unreachable", "dora://127.0.0.1:%d/1200.0.0.0" % free_port(), free_port(), {}),
            ("player port taken", rig.url, held.getsockname()[1], {}),
            ("no NAT or time server", rig.url, free_port(), no_servers),
            ("no peers", rig.url, free_port(), {})]
    clients = []

    def client(i, url, play, extra):
        env = dict(rig.client_env)
        env.update(extra)
        name = "end%d" % i
        return name, start(name, [TOOLS + "/qem-peer/qem-peer", "-b", "127.0.0.1", "-p", str(play),
                                  "-l", str(free_port()), url], env)
    for i, (reason, url, play, extra) in enumerate(runs):
        clients.append((i, reason, url, extra) + client(i, url, play, extra))
    for i, reason, url, extra, name, p in clients:
        for _ in range(PORT_TRIES):
            if not wait_for(lambda: p.poll() is not None, 120):
                fail("%s: the client did not end" % reason)
            # A player port picked free that another program took first
            # ends the run before what it waits for: again on a new pick.
            if reason == "player port taken" or TAKEN not in text(name):
                break
            name, p = client(i, url, free_port(), extra)
        out = text(name).splitlines()
        print("%s: %s" % (reason, out))
        if len(out) != 1 or not out[0].startswith("{"):
            fail("%s: standard output is not the closing line alone: %s" % (reason, out))
        res = json.loads(out[0])
        if res.get("reason") != reason:
            fail("%s: closing line %s" % (reason, res))
    held.close()


def mode_brokerrestart():
    rig = Rig()
    rig.source(180)
    rig.client()
    if not rig.player_url():
        fail("the first client never reached fill 100")
    broker = next(p for p in procs if p.args[0].endswith("qem-broker"))
    broker.kill()
    broker.wait()
    t_restart = time.monotonic()
    start("broker2", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] + broker_source(rig.source_port) +
          [str(rig.broker_port)])
    if not wait_for(lambda: "listening" in text("broker2"), 10):
        fail("the broker did not start again on its port")
    # The source's report reaches the new broker, which does not know it and
    # tells it to join again.
    if not wait_for(lambda: "recv type=20" in text("broker2"), 60):
        figure("source_rejoin_s", "never")
        fail("the source never joined the restarted broker")
    figure("source_rejoin_s", "%.1f" % (time.monotonic() - t_restart))
    res = rig.finish()
    if res["result"] != 0:
        fail("the first client's run ended badly: %s" % res)
    # A new client, on ports of its own, knows only what the new broker lists.
    rig.local_port = free_port_both()
    t0 = time.monotonic()
    rig.client("peer2")

    def filled():
        return any(l.startswith("player ") for l in text("peer2").splitlines())
    if not wait_for(lambda: filled() or rig.peer.poll() is not None, 90):
        fail("the new client did not fill in 90 s")
    if not filled():
        figure("new_client_fill100_s", "never")
        fail("the new client's run ended without filling: %s" % text("peer2").splitlines()[-1:])
    figure("new_client_fill100_s", "%.1f" % (time.monotonic() - t0))
    rig.peer.send_signal(2)
    rig.peer.wait(20)


def mode_latebroker():
    rig = Rig(broker_opts=["-d", "4600"])
    rig.source()
    t0 = time.monotonic()
    rig.client()
    if not wait_for(lambda: rig.player_url(0.1) or rig.peer.poll() is not None, 90):
        fail("the client did not fill in 90 s")
    if rig.peer.poll() is not None:
        figure("fill100_s", "never")
        fail("the run ended without filling: %s" % text("peer").splitlines()[-1:])
    figure("fill100_s", "%.1f" % (time.monotonic() - t0))
    res = rig.finish()
    if res["result"] != 0:
        fail("the run ended badly: %s" % res)


try:
    {"cut": mode_cut, "idle": mode_idle, "timeoffset": mode_timeoffset, "reason": mode_reason,
     "brokerrestart": mode_brokerrestart, "latebroker": mode_latebroker}[MODE]()
    print("PASS")
finally:
    cleanup()
