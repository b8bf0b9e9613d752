"""A real SMB network drive for tests: a private smbd on 127.0.0.1 serving a share from a tmpfs of
its own, mounted through FUSE with smbnetfs, with ways to break the link.

    with SmbMount(share_mib=96) as m:
        write_file(os.path.join(m.served, "src"))      # straight into the share's folder
        run(trickle, m.path("src"), target)            # the file as the client sees it
        m.cut_session()          # kill the smbd serving the client; smbnetfs reconnects
        m.refuse(3)              # cut, and reset every reconnect attempt for 3 s
        m.stop_session()         # freeze the serving smbd: reads stall for smb_timeout
        m.cont_session()

What smbnetfs 0.6.3 (libsmbclient 4.17) does when the link breaks: it hides a cut from its
readers. The read in flight stalls for about 2 s while smbnetfs starts a new connection and
reopens the file, then completes in full with the right bytes. A frozen smbd stalls the read for
smb_timeout, then smbnetfs connects afresh the same way. Only when the new connection fails too
(a refusal) does a reader see the break: after those 2 s the read in flight fails with EIO or
comes back short with what arrived before the break (whole 128 KiB requests, the right bytes),
and later reads and opens fail with EIO until the link is back and smbnetfs's negative cache (3 s from
the last failed connection) has expired. Descriptors opened before the break work again after
that. Opens with O_DIRECT work.

Nothing of the system's samba is used or touched: smbd runs on a port of its own with a private
smb.conf whose lock, state, cache, pid, private and log directories all lie in the temporary
folder, and the throwaway account (samba user root with a random password) lives in a passdb
there. smbnetfs gets a HOME of its own, so libsmbclient reads only $HOME/.smb/smb.conf, and its
own smbnetfs.conf (mode 0600, holding the password) through -o config=. libsmbclient dials port
445 unless the URL names one, and smbnetfs passes a host component such as "127.0.0.1:PORT"
through into the URL: that is how the mount reaches the private port.

Needs root (smbd as root, mounting the tmpfs and FUSE, nftables). Call available() first; tests
exit 77 when it says no.
"""

import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile

# The scripts ask this module, not links, whether nftables is there.
from links import (  # noqa: F401
    BreakableLink, descendants, free_port, nft_available, signal_all, wait_until,
)

SMBD = "/usr/sbin/smbd"
SHARE = "share"
USER = "root"  # smbd needs a Unix account behind every samba user; root owns the tmpfs
TCP_ESTABLISHED = "01"


def available():
    """(True, "") when this machine can run an SMB mount, else (False, reason)."""
    if os.geteuid() != 0:
        return False, "needs root (smbd, tmpfs and FUSE mounts, nftables)"
    for tool in (SMBD, "pdbedit", "smbnetfs", "fusermount3"):
        if shutil.which(tool) is None:
            return False, f"{tool} not installed (Debian packages samba, smbnetfs, fuse3)"
    if not os.path.exists("/dev/fuse"):
        return False, "/dev/fuse missing"
    return True, ""


def _mounted(path):
    """True when path is in this process's mount table. Unlike os.path.ismount this asks no
    file system, so a hung mount cannot block it."""
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == path for line in table)


def _run_quietly(command):
    """Run a clean-up command; True when it worked. A hung one must not stop the rest of the
    clean-up."""
    try:
        return subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def _connection_inodes(port):
    """Socket inodes of the established TCP connections whose local port is port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == port and fields[3] == TCP_ESTABLISHED:
                inodes.add(fields[9])
    return inodes


def _holds_socket(pid, inodes):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


class SmbMount(BreakableLink):
    """Context manager: serves a tmpfs over a private smbd and mounts it with smbnetfs."""

    nft_prefix = "trickle_smb"

    def __init__(self, share_mib=64, smb_timeout_ms=20000, reply_timeout=30):
        super().__init__()
        self.share_mib = share_mib
        # smbnetfs gives up on a silent server after smb_timeout (at least 1000 ms) and
        # kills a child that has not answered for reply_timeout seconds (at least 10).
        self.smb_timeout_ms = smb_timeout_ms
        self.reply_timeout = reply_timeout
        self.dir = None
        self.served = None
        self.mountpoint = None
        self.share_root = None
        self._password = None
        self._smbd = None
        self._smbnetfs = None
        self._logs = []
        self._tmpfs_mounted = False

    @property
    def stall_seconds(self):
        """How long a read waits on a frozen server before smbnetfs gives up."""
        return self.smb_timeout_ms / 1000

    def path(self, name):
        """The file name as the client sees it on the mount."""
        return os.path.join(self.share_root, name)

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
        # Mode 0700: it holds the password. The real path, as the mount table shows it.
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="trickle-smb-"))
        self.served = self._path("served")
        self.mountpoint = self._path("mnt")
        for name in ("served", "mnt", "server", "client", "home", "home/.smb"):
            os.mkdir(self._path(name))
        self.port = free_port()
        self.share_root = os.path.join(self.mountpoint, f"127.0.0.1:{self.port}", SHARE)
        self._mount_tmpfs()
        self._write_server_config()
        self._add_account()
        self._start_smbd()
        self._write_client_config()
        self._mount()

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _mount_tmpfs(self):
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.share_mib}m,mode=0755",
                        "trickle-smb", self.served], check=True)
        self._tmpfs_mounted = True

    @staticmethod
    def _state_directories(folder):
        """smb.conf lines that keep every file samba writes inside folder."""
        names = ("lock directory", "state directory", "cache directory", "pid directory",
                 "private dir", "ncalrpc dir", "binddns dir")
        return "".join(f"  {name} = {folder}\n" for name in names)

    def _write_server_config(self):
        with open(self._path("smb.conf"), "w") as f:
            f.write(f"""[global]
  server role = standalone server
  workgroup = TRICKLE
  netbios name = TRICKLE-TEST
  smb ports = {self.port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  passdb backend = tdbsam:{self._path("server/passdb.tdb")}
{self._state_directories(self._path("server"))}\
  log file = {self._path("smbd.log")}
  log level = 1
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  rpc start on demand helpers = no
  registry shares = no
  usershare max shares = 0
  include system krb5 conf = no

[{SHARE}]
  path = {self.served}
  read only = no
  valid users = {USER}
""")

    def _add_account(self):
        """The throwaway account, in this mount's own passdb only."""
        self._password = secrets.token_hex(16)
        subprocess.run(["pdbedit", "-s", self._path("smb.conf"), "-a", "-t", "-u", USER],
                       input=f"{self._password}\n{self._password}\n".encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _open_log(self, name):
        log = open(self._path(name), "wb")
        self._logs.append(log)
        return log

    def _start_smbd(self):
        log = self._open_log("smbd.out")
        self._smbd = subprocess.Popen(
            [SMBD, "--foreground", "--no-process-group", "--debug-stdout",
             "-s", self._path("smb.conf")],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_until(self._listening, 15, "smbd to listen")

    def _listening(self):
        if self._smbd.poll() is not None:
            raise RuntimeError(f"smbd ended with {self._smbd.returncode}: {self.log('smbd.out')}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _write_client_config(self):
        """libsmbclient's smb.conf in the private HOME, and smbnetfs's own config."""
        with open(self._path("home/.smb/smb.conf"), "w") as f:
            f.write(f"""[global]
  workgroup = TRICKLE
  client min protocol = SMB2
  disable netbios = yes
{self._state_directories(self._path("client"))}\
  log file = {self._path("client.log")}
  include system krb5 conf = no
""")
        config = self._path("home/.smb/smbnetfs.conf")
        fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"""use_libsecret "false"
smb_query_browsers "false"
smb_timeout {self.smb_timeout_ms}
reply_timeout {self.reply_timeout}
auth "127.0.0.1" "{USER}" "{self._password}"
""")

    def _mount(self):
        env = dict(os.environ, HOME=self._path("home"))
        log = self._open_log("smbnetfs.log")
        config = self._path("home/.smb/smbnetfs.conf")
        self._smbnetfs = subprocess.Popen(
            ["smbnetfs", self.mountpoint, "-f", "-o", f"config={config}"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_until(self._mounted, 15, "the smbnetfs mount")
        # The first look at the share logs in; a failure there shows here, not in the test.
        wait_until(self._share_reachable, 15, "the share to answer through the mount")

    def _mounted(self):
        if self._smbnetfs.poll() is not None:
            raise RuntimeError(f"smbnetfs ended with {self._smbnetfs.returncode}: "
                               f"{self.log('smbnetfs.log')}")
        return _mounted(self.mountpoint)

    def _share_reachable(self):
        try:
            os.listdir(self.share_root)
            return True
        except OSError:
            return False

    def log(self, name):
        """The text of smbd.out, smbd.log or smbnetfs.log, for failure messages."""
        try:
            with open(self._path(name), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # ---- breaking the link ------------------------------------------------------------------

    @property
    def listener_pid(self):
        return self._smbd.pid if self._smbd else None

    def session_pids(self):
        """The smbd processes serving a client connection (listener and helpers excluded)."""
        if not self._smbd:
            return []
        inodes = _connection_inodes(self.port)
        return [p for p in descendants(self._smbd.pid) if _holds_socket(p, inodes)]

    # ---- cleaning up ------------------------------------------------------------------------

    def close(self):
        """Unmount and stop everything; safe to call more than once and after partial setup."""
        self.refuse_end()
        self.cont_session()  # a frozen smbd would keep the unmount and the kills waiting
        self._unmount_fuse()
        self._end(self._smbnetfs)
        self._end(self._smbd)
        self._smbnetfs = self._smbd = None
        for log in self._logs:
            log.close()
        self._logs = []
        self._unmount_tmpfs()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def _unmount_fuse(self):
        if self.mountpoint and _mounted(self.mountpoint):
            if not _run_quietly(["fusermount3", "-uz", self.mountpoint]):
                _run_quietly(["umount", "-l", self.mountpoint])

    @staticmethod
    def _end(proc):
        """Kill proc and every process below it (smbd's per-client children and helpers,
        smbnetfs's per-server children)."""
        if proc is None:
            return
        below = descendants(proc.pid)
        signal_all(below, signal.SIGCONT)
        signal_all(below, signal.SIGKILL)
        if proc.poll() is None:
            proc.kill()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:  # stuck in the kernel; nothing more to be done
            pass

    def _unmount_tmpfs(self):
        if self._tmpfs_mounted and _mounted(self.served):
            if not _run_quietly(["umount", self.served]):
                _run_quietly(["umount", "-l", self.served])
        self._tmpfs_mounted = False
