#!/usr/bin/env python3
"""Time-server figures of one headless client (qem-peer) on loopback with the
stand-ins (qem-natd, qem-broker, qem-source). Prints "figure NAME VALUE"
lines and asserts nothing; tools/bench/timesync.sh runs it.

    timesync_run.py TOOLS_DIR SUPPORT_DIR startup|fill

startup: seconds from starting the client to its first message at the
broker (the start-up: NAT probe and first time synchronisation), with one
time server (startup_one_s) and with a second one listed after it that
accepts and never answers (startup_silent_second_s).
fill: seconds from starting the client to its fill 100, every link over TCP,
with one honest time server (fill100_honest_s) and with one 30 s ahead
listed first and the honest one second (fill100_ahead_first_s); then the
same with the honest server 10 s ahead of the local clock and the other 40 s
ahead (fill100_honest_10s_s, fill100_ahead_first_10s_s). The source asks
the honest one only.
"""
import os
import subprocess
import sys
import time

TOOLS, SUPPORT, MODE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, SUPPORT)
from e2e_run import Run, broker_source, stand_in_env, wait_for  # noqa: E402
from free_port import free_port, free_port_both  # noqa: E402

BLOCK_TIME = 250
NBLOCK = 100


def figure(name, value):
    print("figure %s %s" % (name, value), flush=True)


class Rig:
    """Stand-ins on 127.0.0.1 (the honest one), 127.0.0.2 and the broker."""

    def __init__(self, second_opts, udp=True, first_opts=()):
        self.run = Run("qem-timesync-")
        natd = [TOOLS + "/qem-natd/qem-natd"]
        if not udp:
            natd += ["-s", "a,b"]
        nat = self.run.start_natd("natd", natd + ["-b", "127.0.0.1"] + list(first_opts), limit=30)
        if not nat:
            raise RuntimeError("the stand-ins did not start")
        self.nat_tcp = nat[0]
        self.env = stand_in_env(*nat, "-")
        if second_opts is not None:
            # The second server on the first one's ports, on its own address.
            self.run.start("natd2", natd + ["-p", str(nat[0]), "-u", "%d,%d" % nat[1:], "-b", "127.0.0.2"] +
                           second_opts)
        self.source_port = free_port_both()  # the broker is told it at its start
        self.run.start("broker", [TOOLS + "/qem-broker/qem-broker", "-b", "127.0.0.1"] +
                       broker_source(self.source_port) + ["0"])
        self.broker_port = self.run.port_of("broker")
        if not self.broker_port:
            raise RuntimeError("the stand-ins did not start")
        self.url = "dora://127.0.0.1:%d/1200.0.0.0" % self.broker_port

    def source(self):
        asf = os.path.join(self.run.tmp, "stream.asf")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                        "-f", "lavfi", "-i", "testsrc=size=320x240:rate=15",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "60",
                        "-c:v", "wmv2", "-b:v", "256k", "-c:a", "wmav2", "-b:a", "64k", "-f", "asf", "-y", asf],
                       check=True)
        self.run.start("source", [TOOLS + "/qem-source/qem-source", "-b", "127.0.0.1", "-p", str(self.source_port),
                                  "--broker", "127.0.0.1:%d" % self.broker_port, "--id", "1200.0.0.0",
                                  "--block-time", str(BLOCK_TIME), "--nblock", str(NBLOCK), "--rate", "40000", asf],
                       self.env)
        if not wait_for(lambda: "recv type=20" in self.run.text("broker"), 30):
            raise RuntimeError("the source did not register")

    def client(self, time_servers):
        env = dict(self.env)
        env["QEM_TIME_SERVERS"] = time_servers
        local = free_port()
        self.broker_lines = self.run.text("broker").count("recv type=")
        t0 = time.monotonic()
        self.run.start_peer("peer", lambda port: [TOOLS + "/qem-peer/qem-peer", "-b", "127.0.0.1", "-p", str(port),
                                                  "-l", str(local), self.url], env)
        return t0

    def end(self):
        self.run.end()


def startup(name, second_opts, servers):
    rig = Rig(second_opts)
    try:
        t0 = rig.client(servers)
        seen = wait_for(lambda: rig.run.text("broker").count("recv type=") > rig.broker_lines, 60, 0.01)
        figure(name, "%.2f" % (time.monotonic() - t0) if seen else "never")
    finally:
        rig.end()


def fill(name, second_opts, servers, first_opts=()):
    rig = Rig(second_opts, udp=False, first_opts=first_opts)
    try:
        rig.source()
        t0 = rig.client(servers)
        seen = wait_for(lambda: any(l.startswith("player ") for l in rig.run.text("peer").splitlines()), 120)
        figure(name, "%.1f" % (time.monotonic() - t0) if seen else "never")
    finally:
        rig.end()


if MODE == "startup":
    startup("startup_one_s", None, "127.0.0.1")
    startup("startup_silent_second_s", ["-s", "70"], "127.0.0.1,127.0.0.2")
elif MODE == "fill":
    fill("fill100_honest_s", None, "127.0.0.1")
    # 127.0.0.2 runs 30 s ahead and is listed first.
    fill("fill100_ahead_first_s", ["-o", "30000"], "127.0.0.2,127.0.0.1")
    # The same with the honest one (and so the source) 10 s ahead of the
    # local clock, the other 40 s ahead.
    fill("fill100_honest_10s_s", None, "127.0.0.1", ["-o", "10000"])
    fill("fill100_ahead_first_10s_s", ["-o", "40000"], "127.0.0.2,127.0.0.1", ["-o", "10000"])
else:
    sys.exit("mode: startup or fill")
