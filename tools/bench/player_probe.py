#!/usr/bin/env python3
"""Reads a client's player port the way a media player would, until a number
of seconds have passed since it started, and prints one JSON line (seconds
counting from its first connection): the ASF packets it got, how many of them
are forged (bytes that the source's file does not hold at that place of a
packet), the holes (genuine packets that do not follow one another in the
file's order) and the restarts (the client closing the connection, after
which the probe connects again at once).

    player_probe.py FILE.asf PORT SECONDS

The source restamps send and presentation times, so a packet is taken as
genuine when one of three 16-byte samples of it (at a quarter, a half and
three quarters of the packet) matches the file's packet at the same place.
"""
import json
import signal
import socket
import sys
import time

path, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
data = open(path, "rb").read()
fp = data.find(bytes([0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9]))
P = int.from_bytes(data[fp + 92:fp + 96], "little")
do = data.find(bytes([0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66]))
first = do + 50
spots = (P // 4, P // 2, 3 * P // 4)
index = {}
n = 0
for q in range(first, len(data) - P + 1, P):
    for s in spots:
        index.setdefault((s, data[q + s:q + s + 16]), set()).add(n)
    n += 1

got = forged = holes = restarts = 0
last = None
end = time.time() + seconds
begun = None


def figures(*_):
    print(json.dumps({"packets": got, "forged": forged, "holes": holes, "restarts": restarts,
                      "seconds": time.time() - begun if begun else 0.0}), flush=True)
    if _:
        sys.exit(0)


signal.signal(signal.SIGTERM, figures)
while time.time() < end:
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=2)
        c.sendall(b"GET / HTTP/1.1\r\n\r\n")
    except OSError:
        time.sleep(0.2)
        continue
    buf = b""
    start = -1
    closed = False
    c.settimeout(0.5)
    while time.time() < end:
        try:
            b = c.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            b = b""
        if not b:
            closed = True
            break
        buf += b
        if start < 0:
            at = buf.find(bytes([0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66]))
            if at < 0 or len(buf) < at + 50:
                continue
            buf = buf[at + 50:]
            start = 0
            if begun is None:
                begun = time.time()
        while len(buf) >= P:
            pk, buf = buf[:P], buf[P:]
            got += 1
            hit = set()
            for s in spots:
                hit |= index.get((s, pk[s:s + 16]), set())
            if not hit:
                forged += 1
                continue
            # Packets with the same bytes (silence, a still picture) sit at
            # several places: the one that follows counts.
            if last is not None and not any((i - 1) % n in last for i in hit):
                holes += 1
            last = hit
    c.close()
    if closed and start >= 0:
        restarts += 1
        last = None
figures()
