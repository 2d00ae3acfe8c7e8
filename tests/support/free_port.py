"""free_port: a port on 127.0.0.1 that nothing is bound to right now, for
tests that have to name a port before the program that binds it starts.

Another program may take the port before it is bound again; where a program
can bind port 0 and report its port, prefer that.
"""
import socket


def free_port(kind=socket.SOCK_STREAM):
    """An unused loopback port of the given socket type (SOCK_STREAM or SOCK_DGRAM)."""
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()
