"""A real network drive for tests: a private sshd on 127.0.0.1 and an sshfs mount of one of
its folders, with ways to break the link.

    with SshfsMount() as m:
        write_file(os.path.join(m.served, "src"))      # straight into the served folder
        run(trickle, os.path.join(m.mountpoint, "src"), target)
        m.cut_session()          # kill the server side of the link; sshfs reconnects on next open
        m.refuse(3)              # cut, and reset every reconnect attempt for 3 s
        m.stop_session()         # freeze the server side: reads hang until the keepalive gives up
        m.cont_session()

What sshfs 3.7.3 does when the link breaks: the read in flight returns 0 bytes early, the close
that follows fails with EIO, later reads on that descriptor fail with EIO for ever, opens fail with
EIO until the link is back, and the next open after that reconnects. A frozen server stalls a read
for about ServerAliveInterval x ServerAliveCountMax seconds.

Needs root (sshd as root, nftables, FUSE). Call available() first; tests exit 77 when it says no.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

SSHD = "/usr/sbin/sshd"
HOST_ALIAS = "trickle-test-server"


def available():
    """(True, "") when this machine can run an sshfs mount, else (False, reason)."""
    if os.geteuid() != 0:
        return False, "needs root (sshd, FUSE mount, nftables)"
    for tool in (SSHD, "sshfs", "ssh", "ssh-keygen", "fusermount3"):
        if shutil.which(tool) is None:
            return False, f"{tool} not installed"
    if not os.path.exists("/dev/fuse"):
        return False, "/dev/fuse missing"
    return True, ""


def nft_available():
    return shutil.which("nft") is not None


def _free_port():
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


def _signal_all(pids, sig):
    for p in pids:
        try:
            os.kill(p, sig)
        except ProcessLookupError:
            pass


def _wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise TimeoutError(f"timed out after {timeout} s waiting for {what}")


class SshfsMount:
    """Context manager: serves a temporary folder over sshd and mounts it with sshfs."""

    def __init__(self, alive_interval=1, alive_count=3, direct_io=True):
        self.alive_interval = alive_interval
        self.alive_count = alive_count
        self.direct_io = direct_io
        self.port = None
        self.dir = None
        self.served = None
        self.mountpoint = None
        self._sshd = None
        self._sshfs = None
        self._nft_tables = []
        self._lock = threading.Lock()

    @property
    def keepalive_seconds(self):
        """How long a read stalls on a silent link before ssh gives up."""
        return self.alive_interval * self.alive_count

    # ---- setting up -------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        self.dir = tempfile.mkdtemp(prefix="trickle-sshfs-")
        self.served = os.path.join(self.dir, "served")
        self.mountpoint = os.path.join(self.dir, "mnt")
        os.mkdir(self.served)
        os.mkdir(self.mountpoint)
        self.port = _free_port()
        self._make_keys()
        self._start_sshd()
        self._mount()

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _make_keys(self):
        for name in ("host_key", "client_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                            "-f", self._path(name)], check=True, stdin=subprocess.DEVNULL)
        shutil.copy(self._path("client_key.pub"), self._path("authorized_keys"))
        with open(self._path("host_key.pub")) as f:
            key_type, key = f.read().split()[:2]
        with open(self._path("known_hosts"), "w") as f:
            f.write(f"{HOST_ALIAS} {key_type} {key}\n")

    def _start_sshd(self):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation directory
        config = self._path("sshd_config")
        with open(config, "w") as f:
            f.write(f"""ListenAddress 127.0.0.1:{self.port}
HostKey {self._path("host_key")}
AuthorizedKeysFile {self._path("authorized_keys")}
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
ClientAliveInterval 0
MaxStartups 100
LogLevel ERROR
Subsystem sftp internal-sftp
""")
        self._sshd_log = open(self._path("sshd.log"), "wb")
        self._sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                      stdin=subprocess.DEVNULL, stdout=self._sshd_log,
                                      stderr=subprocess.STDOUT)
        _wait_until(self._listening, 10, "sshd to listen")

    def _listening(self):
        if self._sshd.poll() is not None:
            raise RuntimeError(f"sshd ended with {self._sshd.returncode}: {self.log('sshd.log')}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _mount(self):
        options = [
            "reconnect",
            f"ServerAliveInterval={self.alive_interval}",
            f"ServerAliveCountMax={self.alive_count}",
            "BatchMode=yes",
            f"IdentityFile={self._path('client_key')}",
            "IdentitiesOnly=yes",
            f"UserKnownHostsFile={self._path('known_hosts')}",
            f"HostKeyAlias={HOST_ALIAS}",
            "StrictHostKeyChecking=yes",
            "ConnectTimeout=5",
        ]
        if self.direct_io:
            options.append("direct_io")
        cmd = ["sshfs", "-f", "-F", "/dev/null", "-p", str(self.port)]
        for opt in options:
            cmd += ["-o", opt]
        cmd += [f"root@127.0.0.1:{self.served}", self.mountpoint]
        self._sshfs_log = open(self._path("sshfs.log"), "wb")
        self._sshfs = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._sshfs_log,
                                       stderr=subprocess.STDOUT)
        _wait_until(self._mounted, 15, "the sshfs mount")

    def _mounted(self):
        if self._sshfs.poll() is not None:
            raise RuntimeError(f"sshfs ended with {self._sshfs.returncode}: "
                               f"{self.log('sshfs.log')}")
        return os.path.ismount(self.mountpoint)

    def log(self, name):
        """The text of sshd.log or sshfs.log, for failure messages."""
        try:
            with open(self._path(name), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # ---- breaking the link ------------------------------------------------------------------

    @property
    def listener_pid(self):
        return self._sshd.pid if self._sshd else None

    def session_pids(self):
        """The server processes serving connections (the listener excluded)."""
        return descendants(self._sshd.pid) if self._sshd else []

    def cut_session(self):
        """Kill the server side of every open connection. Returns how many processes died."""
        pids = self.session_pids()
        _signal_all(pids, signal.SIGKILL)
        return len(pids)

    def stop_session(self):
        """Freeze the server side: the link stays up but nothing answers."""
        pids = self.session_pids()
        _signal_all(pids, signal.SIGSTOP)
        return len(pids)

    def cont_session(self):
        _signal_all(self.session_pids(), signal.SIGCONT)

    def refuse_start(self, cut=True):
        """Reset every packet to the server's port on loopback (so the open link breaks and
        reconnects fail at once); with cut, also kill the server side so the break does not
        depend on traffic."""
        table = f"trickle_sshfs_{self.port}"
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
            subprocess.run(["nft", "delete", "table", "inet", table],
                           stderr=subprocess.DEVNULL)

    def refuse(self, seconds, cut=True):
        """Break the link and refuse reconnects for the given time (blocks that long)."""
        self.refuse_start(cut)
        try:
            time.sleep(seconds)
        finally:
            self.refuse_end()

    # ---- cleaning up ------------------------------------------------------------------------

    def close(self):
        """Unmount and stop everything; safe to call more than once and after partial setup."""
        self.refuse_end()
        if self._sshd:
            self.cont_session()  # a frozen session would keep the unmount waiting
        if self.mountpoint and os.path.ismount(self.mountpoint):
            r = subprocess.run(["fusermount3", "-u", self.mountpoint], stderr=subprocess.DEVNULL,
                               timeout=10)
            if r.returncode != 0:
                subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL,
                               timeout=10)
        for proc in (self._sshfs, self._sshd):
            if proc is None:
                continue
            if proc is self._sshd:
                _signal_all(self.session_pids(), signal.SIGKILL)
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        self._sshfs = self._sshd = None
        for log in ("_sshd_log", "_sshfs_log"):
            if hasattr(self, log):
                getattr(self, log).close()
        if self.dir:
            if self.mountpoint and os.path.ismount(self.mountpoint):
                subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL)
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
