#!/usr/bin/env python3
"""Completed hand-shakes, then silence, against a reliable-UDP port.

A burst is COUNT hand-shakes from ADDRS loopback addresses (127.66.0.1 and
up, COUNT / ADDRS ports each): a CONNECT each, the acknowledgement of each
VERIFY_CONNECT that comes back, and nothing more (no data, no answer to
pings, no DISCONNECT). Bursts repeat every EVERY seconds for SECONDS; a
fresh newcomer (a real `rudpcat HOST PORT`, nothing to send) is started every
STEP seconds from 127.0.0.1 and counts as answered when its connect
completes (its own connect gives up after about 19 s). Prints one line per
burst and one summary line:

  figure answered N/M (P %) median S s worst S s

Usage: handshake_flood.py RUDPCAT PORT [--seconds S] [--every S] [--step S]
       [--count N] [--addrs N] [--host H] [--once]
--once: one burst, then one newcomer started --step seconds later; exit 0
when it was answered, 1 when not.
"""
import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import time

CONNECT_BODY = struct.pack(">HHIIIIIII", 0, 1300, 1300, 2, 0, 0, 5000, 2, 2)


def connect_datagram(challenge, peer_index):
    command = struct.pack(">BBBBII", 2, 0xFF, 1, 0, 44, 1) + struct.pack(">H", peer_index) + CONNECT_BODY[2:]
    return struct.pack(">HBBI", 0xFFFF, 0, 1, int(time.monotonic() * 1000) & 0xFFFFFFFF) + challenge + command


def verify_in(data):
    """(their slot, VERIFY's sequence number, datagram sentTime) or None."""
    if len(data) < 12:
        return None
    sent_time = struct.unpack(">I", data[4:8])[0]
    count = data[3]
    at = 12
    for _ in range(count):
        if len(data) - at < 12:
            return None
        code, length, seq = data[at], struct.unpack(">I", data[at + 4:at + 8])[0], struct.unpack(">I", data[at + 8:at + 12])[0]
        if length < 12 or at + length > len(data):
            return None
        if code == 3 and length >= 50:
            return struct.unpack(">H", data[at + 12:at + 14])[0], seq, sent_time
        at += length
    return None


def burst(host, port, count, addrs, wait=3.0):
    """Sends the burst; returns the CONNECTs answered with a VERIFY_CONNECT
    (each acknowledged; a slot taken over before the acknowledgement came
    still counts)."""
    socks = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        src = "127.66.%d.%d" % (i % addrs // 250, 1 + i % addrs % 250)
        try:
            s.bind((src, 0))
        except OSError:
            s.close()
            continue
        challenge = os.urandom(4)
        socks.append((s, challenge))
        try:
            s.sendto(connect_datagram(challenge, i), (host, port))
        except OSError:
            pass
    done = set()
    end = time.monotonic() + wait
    by_fd = {s.fileno(): (s, c) for s, c in socks}
    index = {s.fileno(): i for i, (s, _) in enumerate(socks)}
    resend = time.monotonic() + 0.05
    while time.monotonic() < end and len(done) < len(socks):
        if time.monotonic() >= resend:
            # A host takes a few half-open slots per address at a time: the
            # CONNECTs not answered yet go again, as a connecting side's
            # retransmissions would.
            for fd, (s, challenge) in by_fd.items():
                if fd not in done:
                    try:
                        s.sendto(connect_datagram(challenge, index[fd]), (host, port))
                    except OSError:
                        pass
            resend = time.monotonic() + 0.05
        ready, _, _ = select.select(list(by_fd), [], [], 0.02)
        for fd in ready:
            s, challenge = by_fd[fd]
            try:
                data = s.recv(4096)
            except OSError:
                continue
            v = verify_in(data)
            if v is None:
                continue
            slot, seq, sent_time = v
            ack = struct.pack(">BBBBII", 1, 0xFF, 0, 0, 20, 0) + struct.pack(">II", seq, sent_time)
            head = struct.pack(">HBBI", slot, 0, 1, int(time.monotonic() * 1000) & 0xFFFFFFFF) + challenge
            try:
                s.sendto(head + ack, (host, port))
            except OSError:
                pass
            done.add(fd)
    for s, _ in socks:
        s.close()
    return len(done)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("rudpcat")
    p.add_argument("port", type=int)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--seconds", type=float, default=120)
    p.add_argument("--every", type=float, default=30)
    p.add_argument("--step", type=float, default=2)
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--addrs", type=int, default=20)
    p.add_argument("--once", action="store_true")
    a = p.parse_args()

    newcomers = []  # (started, process)
    results = []    # (answered, seconds)
    null = open(os.devnull, "rb")

    def start_newcomer():
        err = open(os.devnull, "wb")
        proc = subprocess.Popen([a.rudpcat, a.host, str(a.port)], stdin=null, stdout=subprocess.DEVNULL, stderr=err)
        newcomers.append((time.monotonic(), proc))

    def reap(block=False):
        for item in list(newcomers):
            started, proc = item
            code = proc.wait() if block else proc.poll()
            if code is None:
                continue
            newcomers.remove(item)
            results.append((code == 0, time.monotonic() - started))

    if a.once:
        n = burst(a.host, a.port, a.count, a.addrs)
        print("burst: %d of %d CONNECTs answered" % (n, a.count))
        time.sleep(a.step)
        start_newcomer()
        reap(block=True)
        ok, took = results[0]
        print("newcomer %s after %.1f s" % ("answered" if ok else "refused", took))
        return 0 if ok else 1

    start = time.monotonic()
    next_burst = start
    next_newcomer = start + 0.5
    while time.monotonic() - start < a.seconds:
        now = time.monotonic()
        if now >= next_burst:
            n = burst(a.host, a.port, a.count, a.addrs, wait=min(3.0, a.every / 2))
            print("burst at %.0f s: %d of %d CONNECTs answered" % (now - start, n, a.count), flush=True)
            next_burst += a.every
        elif now >= next_newcomer:
            start_newcomer()
            next_newcomer += a.step
        else:
            time.sleep(min(next_burst, next_newcomer) - now)
        reap()
    reap(block=True)
    answered = sorted(t for ok, t in results if ok)
    total = len(results)
    median = answered[len(answered) // 2] if answered else 0
    worst = answered[-1] if answered else 0
    print("figure answered %d/%d (%.0f %%) median %.1f s worst %.1f s" %
          (len(answered), total, 100.0 * len(answered) / max(total, 1), median, worst))
    return 0


if __name__ == "__main__":
    sys.exit(main())
