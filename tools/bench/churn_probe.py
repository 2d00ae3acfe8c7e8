#!/usr/bin/env python3
"""A media player at a client's player port, for the churn benchmark. It
waits for the client's "player URL" line in the client's standard output
(OUT), reads the stream at that URL as a player would (connecting again when
the client closes it), and when it gets SIGTERM, or the client's closing JSON
line appears in OUT, writes one JSON object to RESULT: wall-clock times (time
since the epoch, s) of the URL line and the first packet; the packets; the
stream seconds got before the first stall; the stalls (no byte for more than
1 s: start and length); the holes (packets that do not follow one another in
the file's order: arrival time, the jump in send times in ms); the restarts;
and the least lead after the first 5 s (stream time received, from the send
times, minus the wall time since the first packet).

    churn_probe.py FILE.asf OUT RESULT
"""
import json
import re
import signal
import socket
import sys
import time

path, outpath, result, gap = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(path, "rb").read()
fp = data.find(bytes([0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9]))
P = int.from_bytes(data[fp + 92:fp + 96], "little")
DATA_GUID = bytes([0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66])

STALL = 1.0  # seconds without a byte that a player shows as a stall


def vlen(t):
    return 4 if t == 3 else t


def send_time(pk):
    """The packet's send time (ms), or None when its layout is not one we read."""
    if len(pk) < 16 or pk[0] != 0x82:
        return None
    lt = pk[3]
    at = 5 + vlen((lt >> 5) & 3) + vlen((lt >> 1) & 3) + vlen((lt >> 3) & 3)
    return int.from_bytes(pk[at:at + 4], "little")


st = {"url_at": None, "first_at": None, "packets": 0, "restarts": 0, "stalls": [],
      "holes": [], "before_stall_s": None, "least_lead_s": None, "stream_s": 0.0, "ended": None}
first_send = None   # send time of the first packet (ms)
top_send = None     # the highest send time so far, counted on from first_send (ms, unwrapped)
prev_send = None
prev_u = None
last_byte = None    # arrival of the last byte


def lead(now):
    return (top_send - first_send) / 1000.0 - (now - st["first_at"])


def note_lead(now):
    if st["first_at"] is not None and now - st["first_at"] >= 5.0:
        v = lead(now)
        if st["least_lead_s"] is None or v < st["least_lead_s"]:
            st["least_lead_s"] = round(v, 3)


def stall_seen(now):
    """A byte arrives at now: a gap of more than STALL before it is a stall."""
    global last_byte
    if last_byte is not None and now - last_byte > STALL:
        note_lead(now)
        if st["before_stall_s"] is None:
            st["before_stall_s"] = round((top_send - first_send) / 1000.0, 3)
        st["stalls"].append([round(last_byte, 3), round(now - last_byte, 3), round(lead(now), 3)])
    last_byte = now


def finish(*_):
    now = time.time()
    st["ended"] = now
    if last_byte is not None and now - last_byte > STALL:
        # Stalled when the session ended: counted up to the end.
        note_lead(now)
        if st["before_stall_s"] is None:
            st["before_stall_s"] = round((top_send - first_send) / 1000.0, 3)
        st["stalls"].append([round(last_byte, 3), round(now - last_byte, 3), round(lead(now), 3), "open"])
    if top_send is not None:
        st["stream_s"] = round((top_send - first_send) / 1000.0, 3)
        if st["before_stall_s"] is None:
            st["before_stall_s"] = st["stream_s"]
    with open(result, "w") as f:
        json.dump(st, f)
    sys.exit(0)


signal.signal(signal.SIGTERM, finish)


def client_line(pat):
    try:
        with open(outpath) as f:
            for line in f:
                m = re.match(pat, line)
                if m:
                    return m
    except OSError:
        pass
    return None


url = None
while url is None:
    if client_line(r"^\{"):
        finish()
    m = client_line(r"^player http://([0-9.]+):([0-9]+)(\S*)")
    if m:
        url = (m.group(1), int(m.group(2)), m.group(3) or "/")
        st["url_at"] = time.time()
        break
    time.sleep(0.05)

while True:
    if client_line(r"^\{"):
        finish()
    try:
        c = socket.create_connection(url[:2], timeout=2)
        c.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url[2], url[0])).encode())
    except OSError:
        time.sleep(0.2)
        continue
    buf = b""
    started = False
    c.settimeout(0.2)
    while True:
        try:
            b = c.recv(65536)
        except socket.timeout:
            if client_line(r"^\{"):
                finish()
            continue
        except OSError:
            b = b""
        if not b:
            break
        now = time.time()
        if first_send is not None:
            note_lead(now)
        if started:
            stall_seen(now)
        buf += b
        if not started:
            at = buf.find(DATA_GUID)
            if at < 0 or len(buf) < at + 50:
                continue
            buf = buf[at + 50:]
            started = True
            stall_seen(now)
        while len(buf) >= P:
            pk, buf = buf[:P], buf[P:]
            st["packets"] += 1
            t = send_time(pk)
            jump = None
            if t is not None:
                if first_send is None:
                    first_send = top_send = prev_send = t
                    prev_u = t
                    st["first_at"] = now
                else:
                    jump = (t - prev_send + 2**31) % 2**32 - 2**31
                    prev_send = t
                    prev_u += jump
                    top_send = max(top_send, prev_u)
            if jump is not None and (jump > gap or jump < -gap):
                st["holes"].append([round(now, 3), jump])
        if first_send is not None:
            note_lead(now)
    c.close()
    st["restarts"] += 1
