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

# The scripts ask this module, not links, whether nftables is there.
from links import (  # noqa: F401
    BreakableLink, descendants, free_port, nft_available, signal_all, wait_until,
)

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


def make_ssh_keys(folder, host):
    """A throwaway host key and client key in `folder` (host_key, client_key), the client key
    authorized (authorized_keys), and the host key known to the client as `host` (known_hosts).
    Returns the host's public key (base64)."""
    def path(name):
        return os.path.join(folder, name)
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                        "-f", path(name)], check=True, stdin=subprocess.DEVNULL)
    shutil.copy(path("client_key.pub"), path("authorized_keys"))
    with open(path("host_key.pub")) as f:
        key_type, key = f.read().split()[:2]
    with open(path("known_hosts"), "w") as f:
        f.write(f"{host} {key_type} {key}\n")
    return key


def write_sshd_config(path, listen, host_key, authorized_keys, log_level="ERROR"):
    """The configuration of a private sshd: its own host key, key logins only, internal sftp."""
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation directory
    with open(path, "w") as f:
        f.write(f"""ListenAddress {listen}
HostKey {host_key}
AuthorizedKeysFile {authorized_keys}
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
UseDNS no
ClientAliveInterval 0
MaxStartups 100
MaxSessions 100
LogLevel {log_level}
Subsystem sftp internal-sftp
""")


class SshfsMount(BreakableLink):
    """Context manager: serves a temporary folder over sshd and mounts it with sshfs."""

    nft_prefix = "trickle_sshfs"

    def __init__(self, alive_interval=1, alive_count=3, direct_io=True):
        super().__init__()
        self.alive_interval = alive_interval
        self.alive_count = alive_count
        self.direct_io = direct_io
        self.dir = None
        self.served = None
        self.mountpoint = None
        self._sshd = None
        self._sshfs = None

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
        self.port = free_port()
        make_ssh_keys(self.dir, HOST_ALIAS)
        self._start_sshd()
        self._mount()

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _start_sshd(self):
        config = self._path("sshd_config")
        write_sshd_config(config, f"127.0.0.1:{self.port}", self._path("host_key"),
                          self._path("authorized_keys"))
        self._sshd_log = open(self._path("sshd.log"), "wb")
        self._sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config],
                                      stdin=subprocess.DEVNULL, stdout=self._sshd_log,
                                      stderr=subprocess.STDOUT)
        wait_until(self._listening, 10, "sshd to listen")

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
        wait_until(self._mounted, 15, "the sshfs mount")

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
                signal_all(self.session_pids(), signal.SIGKILL)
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
