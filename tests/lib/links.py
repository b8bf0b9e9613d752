"""What the test network drives share: free ports, process trees, and the ways to break the link
to a server on 127.0.0.1.

A drive class derives from BreakableLink, sets `port` and `nft_prefix`, and says which of its
server's processes serve the client (`session_pids()`):

    m.cut_session()          # kill the server side of the link; the client reconnects
    m.refuse(3)              # cut, and reset every reconnect attempt for 3 s
    m.stop_session()         # freeze the server side: reads hang until the client gives up
    m.cont_session()
"""

import os
import shutil
import signal
import socket
import subprocess
import threading
import time


def nft_available():
    return shutil.which("nft") is not None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _children_map():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may contain spaces and parentheses; fields follow the last ")".
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    return children


def descendants(pid):
    """All processes below pid, parents before their children."""
    children = _children_map()
    found, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop(0)
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def signal_all(pids, sig):
    for p in pids:
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise TimeoutError(f"timed out after {timeout} s waiting for {what}")


class BreakableLink:
    """The link to a server on 127.0.0.1:`port`, and the ways to break it."""

    nft_prefix = "trickle_link"

    def __init__(self):
        self.port = None
        self._nft_tables = []
        self._frozen = set()
        self._lock = threading.Lock()

    def session_pids(self):
        """The server processes serving the client's connections."""
        raise NotImplementedError

    def cut_session(self):
        """Kill the server side of every open connection. Returns how many processes died."""
        pids = self.session_pids()
        signal_all(pids, signal.SIGKILL)
        return len(pids)

    def stop_session(self):
        """Freeze the server side: the link stays up but nothing answers."""
        pids = self.session_pids()
        with self._lock:
            self._frozen.update(pids)
        signal_all(pids, signal.SIGSTOP)
        return len(pids)

    def cont_session(self):
        with self._lock:
            frozen, self._frozen = self._frozen, set()
        signal_all(frozen, signal.SIGCONT)

    def refuse_start(self, cut=True):
        """Reset every packet to the server's port on loopback (so the open link breaks and
        reconnects fail at once); with cut, also kill the server side so the break does not
        depend on traffic."""
        table = f"{self.nft_prefix}_{self.port}"
        # The reset that the reject rule sends is itself a TCP packet on lo; without the
        # first rule it could be caught by the second on its way in.
        ruleset = f"""table inet {table} {{
  chain input {{
    type filter hook input priority -10; policy accept;
    iifname "lo" tcp dport {self.port} tcp flags & rst == rst accept
    iifname "lo" tcp dport {self.port} reject with tcp reset
  }}
}}
"""
        with self._lock:
            subprocess.run(["nft", "-f", "-"], input=ruleset.encode(), check=True)
            self._nft_tables.append(table)
        if cut:
            self.cut_session()

    def refuse_end(self):
        with self._lock:
            tables, self._nft_tables = self._nft_tables, []
        for table in tables:
            subprocess.run(["nft", "delete", "table", "inet", table], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=10)

    def refuse(self, seconds, cut=True):
        """Break the link and refuse reconnects for the given time (blocks that long)."""
        self.refuse_start(cut)
        try:
            time.sleep(seconds)
        finally:
            self.refuse_end()
