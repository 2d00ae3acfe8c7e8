"""The programs of one end-to-end run: each started with its standard output
and standard error in files of the run's work folder (NAME.out, NAME.err),
read back while it runs, waited on with a bound, and ended with the run."""
import os
import re
import shutil
import subprocess
import tempfile
import time

from free_port import free_port, listening_port

# Starts of a program on a port picked free just before, before giving up.
PORT_TRIES = 20
# What the closing line of qem-peer says when its player port was taken.
TAKEN = '"reason":"player port taken"'


class Run:
    def __init__(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def start(self, name, args, env=None, stdin=None):
        out = open(os.path.join(self.tmp, name + ".out"), "wb")
        err = open(os.path.join(self.tmp, name + ".err"), "wb")
        p = subprocess.Popen(args, stdout=out, stderr=err, env=env, stdin=stdin)
        self.procs.append(p)
        return p

    def start_peer(self, name, args, env=None, limit=60):
        """qem-peer on a player port picked free just before: args(port) is
        its command line. Another program may take the port first; the
        client then ends at once, its set-up failed (TAKEN in its closing
        line), and it is started again on a new pick. Returns the
        process and its player port once the process listens there (or has
        ended otherwise, or limit seconds passed)."""
        for _ in range(PORT_TRIES):
            port = free_port()
            p = self.start(name, args(port), env)

            def state():
                if p.poll() is not None:
                    return "ended"
                return "up" if listens(p.pid, port) else None
            if wait_for(state, limit) == "ended" and TAKEN in self.text(name):
                continue
            return p, port
        return p, port

    def start_natd(self, name, args, env=None, limit=10):
        """qem-natd (args its command line up to its ports) on ports the
        system picks (-p 0 -u 0,0); its TCP port and two UDP ports from its
        line "qem-natd: tcp T udp A,B", None when it has not said within
        limit seconds."""
        self.start(name, args + ["-p", "0", "-u", "0,0"], env)

        def ports():
            m = re.search(r"^qem-natd: tcp ([0-9]+) udp ([0-9]+),([0-9]+)$", self.text(name), re.M)
            return tuple(int(x) for x in m.groups()) if m else None
        return wait_for(ports, limit)

    def port_of(self, name, limit=30):
        """The port of a program started on port 0, from the first "listening
        on ADDR:PORT" line of its standard output; None when it has not said
        within limit seconds."""
        return wait_for(lambda: listening_port(self.text(name)), limit)

    def text(self, name, which="out"):
        """What NAME.WHICH holds so far ("" before the file exists)."""
        try:
            with open(os.path.join(self.tmp, name + "." + which), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def dump(self, names=None, kinds=("out", "err", "log"), last=25, keep=None):
        """Prints the last lines of each program's files (names: all in the
        work folder when None); keep(kind, line) picks the lines shown."""
        if names is None:
            names = sorted({os.path.splitext(f)[0] for f in os.listdir(self.tmp)
                            if f.endswith(tuple("." + k for k in kinds))})
        for name in names:
            for kind in kinds:
                lines = [l for l in self.text(name, kind).splitlines() if keep is None or keep(kind, l)]
                if lines:
                    print("---- %s.%s (last %d of %d lines)" % (name, kind, min(last, len(lines)), len(lines)))
                    print("\n".join(lines[-last:]))

    def end(self, keep=False):
        """Kills what still runs, in the reverse order of starting; removes the
        work folder unless keep."""
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        if not keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


def fill_seen(run, name="peer"):
    """What a qem-peer run has shown of its fill, for a check that waited for
    fill 100: whether its standard output has the "player" line (what the
    checks wait for) and the last "fill N" lines of its standard error."""
    fills = [l.split()[1] for l in run.text(name, "err").splitlines()
             if l.startswith("fill ") and len(l.split()) == 2]
    player = [l for l in run.text(name).splitlines() if l.startswith("player ")]
    return "waited for a \"player\" line on its standard output, saw %s; its last fills: %s" % (
        repr(player[-1]) if player else "none", " ".join(fills[-8:]) or "none")


def listens(pid, port):
    """Process pid holds a TCP socket listening on port (any address)."""
    mine = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            mine.add(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            if len(f) > 9 and f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port and \
                    "socket:[%s]" % f[9] in mine:
                return True
    return False


def wait_for(cond, limit, step=0.05):
    """cond's first true value within limit seconds, else None."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return None


def stand_in_env(nat_tcp, nat_a, nat_b, log):
    """This process's environment with the settings that point a client at
    the NAT-probe and time stand-in on loopback (its TCP port and two UDP
    ports); log is where qem-peer writes the core's lines ("-": standard
    error)."""
    env = dict(os.environ)
    env.update({
        "QEM_NAT_SERVERS": "127.0.0.1", "QEM_TIME_SERVERS": "127.0.0.1",
        "QEM_NAT_TCP_PORT": str(nat_tcp), "QEM_TIME_PORT": str(nat_tcp),
        "QEM_NAT_UDP_PORT_A": str(nat_a), "QEM_NAT_UDP_PORT_B": str(nat_b),
        "QEM_LOCAL_TARGET": "127.0.0.1",
        "QEM_LOG": log,
    })
    return env


def broker_source(port):
    """qem-broker's option naming the stream's source: a qem-source on
    127.0.0.1 with the peer port port (picked with free_port_both before the
    broker starts, since the broker is told it at its start)."""
    return ["-o", "127.0.0.1:%d" % port]
