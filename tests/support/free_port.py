"""free_port: a port on 127.0.0.1 that nothing is bound to right now, for
tests that have to name a port before the program that binds it starts.

Another program may take the port before it is bound again; where a program
can bind port 0 and report its port, prefer that (listening_port reads the
port a stand-in reports).
"""
import re
import socket

TRIES = 20


def free_port(kind=socket.SOCK_STREAM):
    """An unused loopback port of the given socket type (SOCK_STREAM or SOCK_DGRAM)."""
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


def free_port_both():
    """An unused loopback port free for TCP and for UDP alike, for a program
    that binds both on one port (a peer port, the source's port). Each try
    starts from a new pick of the system; a pick whose UDP port is taken is
    held until the end, so that the next pick differs."""
    held = []
    try:
        for _ in range(TRIES):
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            t.bind(("127.0.0.1", 0))
            held.append(t)
            port = t.getsockname()[1]
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                u.close()
                continue
            u.close()
            return port
        raise OSError("no loopback port free for both TCP and UDP in %d tries" % TRIES)
    finally:
        for s in held:
            s.close()


def listening_port(text):
    """The port of the first "listening on ADDR:PORT" line of a stand-in's
    output (qem-broker started on port 0), None before that line."""
    m = re.search(r"listening on [0-9.]+:([0-9]+)\n", text)
    return int(m.group(1)) if m else None
