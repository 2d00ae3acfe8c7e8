#!/usr/bin/env python3
"""Writes the seed corpus of the datagram-reader fuzz target into corpus/.

Every seed is one well-formed datagram for the connection the target sets up
(slot index 0 on both sides and the challenge bytes "QEM1"), or a sequence of
them ("QSEQ" records, see reader_fuzz.cpp). Run it again after changing the
seeds; the files are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
CHALLENGE = b"QEM1"
SENT = 0x00010000


def header(count, peer=0, sent=SENT, challenge=CHALLENGE):
    return struct.pack(">HBBI", peer, 0, count, sent) + challenge


def cmd(code, channel, flags, seq, body=b"", payload=b""):
    length = 12 + len(body) + len(payload)
    return struct.pack(">BBBBII", code, channel, flags, 0, length, seq) + body + payload


def connect_body(peer_id=0, mtu=1300, window=4096, channels=2, thr=(5000, 2, 2)):
    return struct.pack(">HHIIIIIII", peer_id, mtu, window, channels, 0, 0, *thr)


def ip(a, b, c, d):
    return bytes([a, b, c, d])


def relay_body(code_connect, relay, source, dest):
    # The 44-byte CONNECT part has its own command header (code 11 or 12, length 62).
    c = struct.pack(">BBBBII", code_connect, 0xFF, 1, 0, 62, 1) + connect_body(peer_id=1)
    return c + relay[0] + struct.pack(">H", relay[1]) + source[0] + struct.pack(">H", source[1]) + \
        dest[0] + struct.pack(">H", dest[1])


def reliable(seq, data, channel=1):
    return cmd(6, channel, 1, seq, payload=data)


def unreliable(rseq, useq, data, channel=1):
    return cmd(7, channel, 0, rseq, struct.pack(">I", useq), data)


def fragment(seq, start, count, number, total, offset, data, channel=1):
    return cmd(8, channel, 1, seq, struct.pack(">IIIII", start, count, number, total, offset), data)


def ack(seq, sent, channel=0xFF):
    return cmd(1, channel, 0, 0, struct.pack(">II", seq, sent))


def datagram(*commands, **kw):
    return header(len(commands), **kw) + b"".join(commands)


RELAY = (ip(203, 0, 113, 10), 5000)
SRC = (ip(203, 0, 113, 1), 4000)
DST = (ip(203, 0, 113, 2), 4000)

seeds = {
    "ack": datagram(ack(1, SENT)),
    "connect": datagram(cmd(2, 0xFF, 1, 2, connect_body(peer_id=3))),
    "verify_connect": datagram(cmd(3, 0xFF, 1, 1, connect_body() + ip(203, 0, 113, 1) + struct.pack(">H", 4000))),
    "disconnect": datagram(cmd(4, 0xFF, 1, 2)),
    "ping": datagram(cmd(5, 0xFF, 1, 2)),
    "send_reliable": datagram(reliable(1, b"hello")),
    "send_unreliable": datagram(unreliable(0, 1, b"unreliable")),
    "send_fragment_pair": datagram(fragment(1, 1, 2, 0, 10, 0, b"01234"), fragment(2, 1, 2, 1, 10, 5, b"56789")),
    "send_fragment_second": datagram(fragment(2, 1, 2, 1, 10, 5, b"56789")),
    "bandwidth_limit": datagram(cmd(9, 0xFF, 0, 2, struct.pack(">II", 100000, 200000))),
    "throttle_configure": datagram(cmd(10, 0xFF, 0, 2, struct.pack(">III", 1000, 3, 4))),
    "relay_connect": datagram(relay_body(11, RELAY, SRC, DST), peer=0xFFFF),
    "relay_connect_fw": datagram(relay_body(12, RELAY, (ip(0, 0, 0, 0), 0), DST), peer=0xFFFF),
    "sync_time": datagram(cmd(13, 0, 0, 0, struct.pack(">III", 123456, 0, 0))),
    "none_code": datagram(cmd(0, 0xFF, 1, 2)),
    "connectionless_ping": datagram(cmd(5, 0xFF, 1, 0), peer=0xFFFF, challenge=b"\0\0\0\0"),
    "connectionless_connect": datagram(cmd(2, 0xFF, 1, 1, connect_body(peer_id=5)), peer=0xFFFF,
                                       challenge=b"ZZZZ"),
    "multi_reliable_in_order": datagram(reliable(1, b"one"), reliable(2, b"two"), reliable(3, b"three")),
    "multi_reliable_reversed": datagram(reliable(3, b"three"), reliable(2, b"two"), reliable(1, b"one")),
    "multi_ack_ping_data": datagram(ack(1, SENT), cmd(5, 0xFF, 1, 2), reliable(1, b"data"),
                                    unreliable(1, 1, b"more")),
    "multi_channel0_and_1": datagram(reliable(1, b"zero", channel=0), reliable(1, b"one", channel=1)),
    "multi_data_then_disconnect": datagram(reliable(1, b"last words"), cmd(4, 0xFF, 1, 2)),
    "multi_fragments_and_reliable": datagram(
        fragment(3, 1, 3, 2, 9, 6, b"ghi"), fragment(1, 1, 3, 0, 9, 0, b"abc"),
        fragment(2, 1, 3, 1, 9, 3, b"def"), reliable(4, b"after")),
}



def sequence(*records):
    # records: (to_connecting_side, wait_steps_of_5_ms, datagram)
    out = b"QSEQ"
    for to_a, wait, dgram in records:
        out += bytes([(wait << 1) | (1 if to_a else 0)]) + struct.pack(">H", len(dgram)) + dgram
    return out


seeds.update({
    "seq_fragments_over_datagrams": sequence(
        (False, 0, datagram(fragment(2, 1, 3, 1, 3000, 1256, b"b" * 1256))),
        (False, 2, datagram(fragment(1, 1, 3, 0, 3000, 0, b"a" * 1256))),
        (False, 1, datagram(fragment(3, 1, 3, 2, 3000, 2512, b"c" * 488)))),
    "seq_data_disconnect_data": sequence(
        (False, 0, datagram(reliable(1, b"first"))),
        (False, 1, datagram(cmd(4, 0xFF, 1, 2))),
        (False, 1, datagram(reliable(2, b"after the end")))),
    "seq_both_sides_and_gap": sequence(
        (True, 0, datagram(reliable(2, b"gap first"))),
        (False, 4, datagram(reliable(1, b"to b"))),
        (True, 20, datagram(reliable(1, b"fills the gap")))),
    "seq_duplicate_reliable": sequence(
        (False, 0, datagram(reliable(1, b"dup"))),
        (False, 0, datagram(reliable(1, b"dup")))),
})

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print("wrote %d seeds to %s" % (len(seeds), OUT))
