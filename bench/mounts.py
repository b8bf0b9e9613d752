#!/usr/bin/python3
"""Times trickle against cp over rclone and davfs2 mounts of private servers on 127.0.0.1.

Run on demand as root (not a test). Standard library only; needs the Debian packages rclone,
davfs2, samba, openssh-server and fuse3.

    bench/mounts.py --trickle build/release/src/trickle/trickle            # every mount
    bench/mounts.py --trickle /work/bin/trickle-new --trickle-before /work/bin/trickle-baseline
    bench/mounts.py --trickle T --mounts webdav-off,davfs --rounds 7 --size 128M
    bench/mounts.py --trickle T --also 'plain=dd if={src} of={dst} bs=1M status=none'
    bench/mounts.py --trickle T --mounts webdav-off --rclone-args '--vfs-read-chunk-size 16M'
    bench/mounts.py --keep --mounts sftp-full       # mount, print the paths, wait for Ctrl-C

Mounts: sftp-off, sftp-full, smb-off, smb-full, webdav-off, webdav-full (rclone mount of that
remote with that --vfs-cache-mode) and davfs. Each contender (trickle, --trickle-before, every
--also command with {src} and {dst} in it) is timed against cp.

The servers: a private sshd (its own host and client keys, sftp), a private smbd (its own port,
configuration and state folders, one share), and `rclone serve webdav`, all serving one folder of
a temporary directory on the disk. The mounts: `rclone mount` of each of the three remotes with
`--vfs-cache-mode off` and with `--vfs-cache-mode full`, and davfs2 (`mount -t davfs`) of the
WebDAV server with its configuration, secrets and cache in the temporary directory (cache size
as davfs2's default, 50 MiB, unless --davfs-cache says otherwise).

Every timed copy gets a fresh mount (and an empty rclone or davfs2 cache), so no tool finds the
file already fetched by the one before it; the served file stays warm in the server's page cache.
The target is on the disk (--disk-dir), deleted and synced before each run. trickle and cp
alternate pair by pair (trickle first in even rounds); the ratio is the median of the per-pair
ratios. Every copy is compared with the served file. Everything that was started or made (servers,
mounts, firewall tables, folders) is taken down at the end, also on Ctrl-C or an exception.
"""

import argparse
import datetime
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(BENCH, "..", "tests", "lib"))
from links import descendants, free_port, signal_all, wait_until  # noqa: E402
from bench import (  # noqa: E402
    Report, make_source, parse_size, progress, remove, run_checked, same_content,
    size_text, warm,
)
from sshfs import make_ssh_keys, write_sshd_config  # noqa: E402

MiB = 1 << 20
MOUNTS = ("sftp-off", "sftp-full", "smb-off", "smb-full", "webdav-off", "webdav-full", "davfs")
SSHD = "/usr/sbin/sshd"
SMBD = "/usr/sbin/smbd"
USER, PASSWORD = "bench", "bench-secret"  # the WebDAV account; smbd uses root's


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def unmount(path):
    """Lazily detaches whatever is mounted on path (FUSE or davfs2)."""
    for _ in range(5):
        if not os.path.ismount(path):
            return
        subprocess.run(["fusermount3", "-uz", path], stderr=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=30)
        if os.path.ismount(path):
            subprocess.run(["umount", "-l", path], stderr=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=30)


# ---- the servers ------------------------------------------------------------------------------


class Lab:
    """The temporary directory, the three servers and the mounts; close() takes it all down.

    The ways to break a link (kill_server, stop_server, refuse_start) are not used by the timing
    below; they are here for trials of what each mount does when its link breaks:

        lab = Lab("/var/tmp"); lab.start_servers(("webdav",)); point = lab.mount("davfs")
        lab.refuse_start("webdav"); ...; lab.refuse_end(); lab.close()
    """

    def __init__(self, parent, davfs_cache_mib=50):
        self.dir = tempfile.mkdtemp(prefix="trickle-mounts-", dir=parent)
        self.served = self.path("served")
        os.mkdir(self.served)
        os.chmod(self.dir, 0o755)
        os.chmod(self.served, 0o777)
        self.davfs_cache_mib = davfs_cache_mib
        self.processes = {}  # name: Popen of the servers
        self.logs = []
        self.mounts = []  # mount points that may be mounted
        self.rclone_mounts = {}  # mount point: Popen
        self.nft_tables = []
        self.ports = {name: free_port() for name in ("sftp", "smb", "webdav")}
        self.lock = threading.Lock()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def log_file(self, name):
        f = open(self.path(name + ".log"), "ab")
        self.logs.append(f)
        return f

    def log(self, name, tail=3000):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return f.read()[-tail:]
        except OSError:
            return ""

    def spawn(self, name, argv, **kwargs):
        # Their own session: a Ctrl-C on the terminal reaches the benchmark, which takes them
        # down in order, not the servers themselves.
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log_file(name),
                                   stderr=subprocess.STDOUT, start_new_session=True, **kwargs)
        self.processes[name] = process
        return process

    def wait_listening(self, name, port, timeout=20):
        process = self.processes[name]

        def ready():
            if process.poll() is not None:
                raise RuntimeError(f"{name} ended with {process.returncode}: {self.log(name)}")
            return listening(port)

        wait_until(ready, timeout, f"{name} to listen on {port}")

    # sshd, as tests/lib/sshfs.py runs it: own keys, own configuration, internal sftp.
    def start_sshd(self):
        port = self.ports["sftp"]
        make_ssh_keys(self.dir, f"[127.0.0.1]:{port}")
        write_sshd_config(self.path("sshd_config"), f"127.0.0.1:{port}", self.path("host_key"),
                          self.path("authorized_keys"))
        self.spawn("sshd", [SSHD, "-D", "-e", "-f", self.path("sshd_config")])
        self.wait_listening("sshd", port)

    # smbd with its own port, configuration and state folders; one share of the served folder.
    def start_smbd(self):
        port = self.ports["smb"]
        state = self.path("samba")
        for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc", "bind-dns", "log"):
            os.makedirs(os.path.join(state, sub), exist_ok=True)
        config = self.path("smb.conf")
        with open(config, "w") as f:
            f.write(f"""[global]
server role = standalone server
workgroup = WORKGROUP
netbios name = TRICKLEBENCH
interfaces = 127.0.0.1
bind interfaces only = yes
smb ports = {port}
disable netbios = yes
server min protocol = SMB2_02
private dir = {state}/private
lock directory = {state}/lock
state directory = {state}/state
cache directory = {state}/cache
pid directory = {state}/pid
ncalrpc dir = {state}/ncalrpc
binddns dir = {state}/bind-dns
log file = {state}/log/log.%m
passdb backend = tdbsam:{state}/private/passdb.tdb
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
rpc_server:spoolss = disabled
usershare path =
log level = 1

[share]
path = {self.served}
read only = no
force user = root
""")
        # smbd checks passwords against its own passdb (in the state folder above), for an
        # existing Unix account: root's, so no account has to be made.
        subprocess.run(["smbpasswd", "-c", config, "-s", "-a", "root"],
                       input=f"{PASSWORD}\n{PASSWORD}\n".encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.spawn("smbd", [SMBD, "--foreground", "--no-process-group", "--debug-stdout",
                            "--configfile", config])
        self.wait_listening("smbd", port)

    # rclone's WebDAV server of the served folder, with a user and password (for davfs2's
    # secrets file).
    def start_webdav(self):
        port = self.ports["webdav"]
        self.spawn("webdav", ["rclone", "serve", "webdav", self.served,
                              "--addr", f"127.0.0.1:{port}", "--user", USER, "--pass", PASSWORD,
                              "--config", self.rclone_config(), "--log-file",
                              self.path("webdav-server.log"), "-v"])
        self.wait_listening("webdav", port)

    def rclone_config(self):
        config = self.path("rclone.conf")
        if os.path.exists(config):
            return config
        obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True,
                                  text=True, check=True).stdout.strip()
        with open(config, "w") as f:
            f.write(f"""[sftp]
type = sftp
host = 127.0.0.1
port = {self.ports["sftp"]}
user = root
key_file = {self.path("client_key")}
known_hosts_file = {self.path("known_hosts")}
shell_type = none
md5sum_command = none
sha1sum_command = none
disable_hashcheck = true

[smb]
type = smb
host = 127.0.0.1
port = {self.ports["smb"]}
user = root
pass = {obscured}

[webdav]
type = webdav
url = http://127.0.0.1:{self.ports["webdav"]}/
vendor = other
user = {USER}
pass = {obscured}
""")
        return config

    def start_servers(self, which=("sftp", "smb", "webdav")):
        if "sftp" in which:
            self.start_sshd()
        if "smb" in which:
            self.start_smbd()
        if "webdav" in which:
            self.start_webdav()

    # ---- the mounts ---------------------------------------------------------------------------

    def mountpoint(self, name):
        point = self.path("mnt-" + name)
        os.makedirs(point, exist_ok=True)
        if point not in self.mounts:
            self.mounts.append(point)
        return point

    def mount(self, name, extra=()):
        """Mounts `name` (one of MOUNTS) afresh, with an empty cache; returns the mount point."""
        if name == "davfs":
            return self.mount_davfs()
        remote, mode = name.split("-")
        point = self.mountpoint(name)
        self.unmount(name)
        cache = self.path("rclone-cache-" + name)
        shutil.rmtree(cache, ignore_errors=True)
        argv = ["rclone", "mount", f"{remote}:{self.remote_path(remote)}", point,
                "--config", self.rclone_config(), "--cache-dir", cache,
                "--vfs-cache-mode", mode,
                "--log-file", self.path(f"rclone-{name}.log"), "-v", *extra]
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=self.log_file(f"rclone-{name}-stderr"),
                                   start_new_session=True)
        self.rclone_mounts[point] = process

        def mounted():
            if process.poll() is not None:
                raise RuntimeError(f"rclone mount {name} ended with {process.returncode}: "
                                   f"{self.log(f'rclone-{name}')}")
            return os.path.ismount(point)

        wait_until(mounted, 30, f"the rclone mount {name}")
        return point

    def remote_path(self, remote):
        return {"sftp": self.served, "smb": "share", "webdav": ""}[remote]

    def mount_davfs(self):
        point = self.mountpoint("davfs")
        self.unmount("davfs")
        cache = self.path("davfs-cache")
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(cache)
        # As /var/cache/davfs2: root's, writable by davfs2's group (the daemon drops root).
        try:
            import grp
            os.chown(cache, 0, grp.getgrnam("davfs2").gr_gid)
        except KeyError:
            pass
        os.chmod(cache, 0o775)
        secrets = self.path("davfs-secrets")
        url = f"http://127.0.0.1:{self.ports['webdav']}/"
        with open(secrets, "w") as f:
            f.write(f"{url} {USER} {PASSWORD}\n")
        os.chmod(secrets, 0o600)
        config = self.path("davfs2.conf")
        with open(config, "w") as f:
            f.write(f"""secrets {secrets}
cache_dir {cache}
cache_size {self.davfs_cache_mib}
ask_auth 0
use_locks 0
""")
        with self.log_file("davfs-mount") as log:
            result = subprocess.run(["mount", "-t", "davfs", "-o", f"conf={config},ro", url, point],
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"mount -t davfs failed: {self.log('davfs-mount')}")
        return point

    def unmount(self, name):
        point = self.path("mnt-" + name)
        if os.path.exists(point):
            unmount(point)
        process = self.rclone_mounts.pop(point, None)
        if process is not None:
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
        if name == "davfs":
            self.wait_davfs_gone(point)

    def davfs_pids(self):
        """The mount.davfs daemons of this lab's mount point."""
        point = self.path("mnt-davfs")
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and argv[0].endswith(b"mount.davfs") and point.encode() in argv:
                pids.append(int(entry))
        return pids

    def wait_davfs_gone(self, point, timeout=15):
        """A lazily unmounted davfs2 writes its cache back and ends by itself; wait for that."""
        deadline = time.monotonic() + timeout
        while self.davfs_pids() and time.monotonic() < deadline:
            time.sleep(0.1)
        signal_all(self.davfs_pids(), signal.SIGKILL)

    # ---- breaking the link --------------------------------------------------------------------

    def server_of(self, name):
        return "webdav" if name == "davfs" else name.split("-")[0]

    def connection_pids(self, server):
        """Server processes that hold a connection (for sshd and smbd the per-connection
        children; rclone's WebDAV server is one process, listener and all)."""
        process = self.processes.get({"sftp": "sshd", "smb": "smbd"}.get(server, server))
        if process is None:
            return []
        if server == "webdav":
            return [process.pid]
        port = self.ports[server]
        inodes = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = open(table).read().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] == "01":  # ESTABLISHED
                    inodes.add(fields[9])
        pids = []
        for pid in descendants(process.pid):
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    pids.append(pid)
                    break
        return pids

    def kill_server(self, server):
        """Kills the server side of every connection; rclone's WebDAV server is restarted on the
        same port at once (it is one process). Returns the pids killed."""
        pids = self.connection_pids(server)
        signal_all(pids, signal.SIGKILL)
        if server == "webdav" and pids:
            self.processes["webdav"].wait(timeout=10)
            self.start_webdav()
        return pids

    def stop_server(self, server):
        pids = self.connection_pids(server)
        signal_all(pids, signal.SIGSTOP)
        return pids

    def cont_server(self, pids):
        signal_all(pids, signal.SIGCONT)

    def refuse_start(self, server):
        """Every TCP packet to the server's port on loopback is answered with a reset, so the
        open connection breaks and reconnects fail at once."""
        port = self.ports[server]
        table = f"trickle_bench_{port}"
        ruleset = f"""table inet {table} {{
  chain input {{
    type filter hook input priority -10; policy accept;
    iifname "lo" tcp dport {port} tcp flags & rst == rst accept
    iifname "lo" tcp dport {port} reject with tcp reset
  }}
}}
"""
        with self.lock:
            subprocess.run(["nft", "-f", "-"], input=ruleset.encode(), check=True)
            self.nft_tables.append(table)

    def refuse_end(self):
        with self.lock:
            tables, self.nft_tables = self.nft_tables, []
        for table in tables:
            subprocess.run(["nft", "delete", "table", "inet", table], stderr=subprocess.DEVNULL)

    # ---- cleaning up --------------------------------------------------------------------------

    def close(self):
        """Takes everything down; safe to call more than once and after a partial set-up."""
        self.refuse_end()
        for process in self.processes.values():  # a frozen server would hold up the unmounts
            signal_all([process.pid] + descendants(process.pid), signal.SIGCONT)
        for point in list(self.mounts):
            self.unmount(os.path.basename(point)[len("mnt-"):])
        for name, process in self.processes.items():
            if process.poll() is None:
                signal_all(descendants(process.pid), signal.SIGKILL)
                process.kill()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.processes = {}
        for f in self.logs:
            f.close()
        self.logs = []
        if self.dir:
            if any(os.path.ismount(p) for p in self.mounts):
                progress("some mounts are still there; leaving " + self.dir)
            else:
                shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# ---- timing -----------------------------------------------------------------------------------


class Bench:
    """Times the contenders against cp on one mount after another."""

    def __init__(self, lab, args, contenders):
        self.lab = lab
        self.args = args
        self.contenders = contenders  # [(label, argv template with {src} and {dst})]
        self.served = os.path.join(lab.served, "source")
        self.work = tempfile.mkdtemp(prefix="trickle-mounts-target-", dir=args.disk_dir)
        self.dst = os.path.join(self.work, "target")

    def close(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def command(self, template, src):
        return [part.format(src=src, dst=self.dst) for part in template]

    def copy(self, mount, template):
        """Seconds for one copy from a fresh mount; the copy is checked against the source."""
        point = self.lab.mount(mount, self.args.rclone_args)
        src = os.path.join(point, "source")
        os.stat(src)  # the mount's first look-up, not timed
        remove(self.dst)
        os.sync()
        argv = self.command(template, src)
        start = time.perf_counter()
        run_checked(argv)
        elapsed = time.perf_counter() - start
        if not same_content(self.served, self.dst):
            raise RuntimeError(f"{shlex.join(argv)} over {mount} left a wrong copy")
        return elapsed

    def race(self, mount):
        cp = ["cp", "{src}", "{dst}"]
        for label, template in [("cp", cp)] + self.contenders:
            progress(f"{mount}: warm-up {label}")
            self.copy(mount, template)
        times = {label: [] for label, _ in self.contenders}
        cp_times, ratios = [], {label: [] for label, _ in self.contenders}
        for round_number in range(self.args.rounds):
            progress(f"{mount}: round {round_number + 1} of {self.args.rounds}")
            for label, template in self.contenders:
                pair = [lambda t=template: self.copy(mount, t), lambda: self.copy(mount, cp)]
                if round_number % 2:
                    theirs, mine = pair[1](), pair[0]()
                else:
                    mine, theirs = pair[0](), pair[1]()
                times[label].append(mine)
                cp_times.append(theirs)
                ratios[label].append(mine / theirs)
        self.lab.unmount(mount)
        remove(self.dst)
        return cp_times, times, ratios


def describe_mount(name, args):
    if name == "davfs":
        return f"davfs2 of rclone serve webdav (cache {args.davfs_cache} MiB)"
    remote, mode = name.split("-")
    server = {"sftp": "sshd sftp", "smb": "smbd", "webdav": "rclone serve webdav"}[remote]
    return f"rclone mount {remote} ({server}), --vfs-cache-mode {mode}"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trickle", help="the binary to measure (needed unless --keep)")
    parser.add_argument("--trickle-before", help="an earlier build, timed against cp as well")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=COMMAND",
                        help="a further contender, e.g. 'direct=/tmp/reader -d {src} {dst}'")
    parser.add_argument("--mounts", default=",".join(MOUNTS),
                        help="comma-separated, from " + ",".join(MOUNTS) +
                             " (default: %(default)s)")
    parser.add_argument("--size", type=parse_size, default=256 * MiB, help="the source's size")
    parser.add_argument("--rounds", type=int, default=5, help="pairs per contender and mount")
    parser.add_argument("--davfs-cache", type=int, default=50,
                        help="davfs2's cache_size in MiB (default: davfs2's own, 50)")
    parser.add_argument("--rclone-args", default="",
                        help="extra options for every rclone mount, e.g. "
                             "'--vfs-read-chunk-size 32M'")
    parser.add_argument("--disk-dir", default="/var/tmp", help="a folder on the disk")
    parser.add_argument("--results", help="also write the report to this Markdown file")
    parser.add_argument("--keep", action="store_true",
                        help="only mount, print the paths, and wait for Ctrl-C")
    args = parser.parse_args()
    if not args.trickle and not args.keep:
        parser.error("--trickle is needed (the binary to measure)")
    args.mounts = [m for m in args.mounts.split(",") if m]
    unknown = set(args.mounts) - set(MOUNTS)
    if unknown:
        parser.error(f"unknown mount: {', '.join(sorted(unknown))}")
    args.rclone_args = shlex.split(args.rclone_args)
    contenders = [("trickle", [os.path.abspath(args.trickle or "trickle"), "{src}", "{dst}"])]
    if args.trickle_before:
        contenders.append(("trickle-before",
                           [os.path.abspath(args.trickle_before), "{src}", "{dst}"]))
    for item in args.also:
        label, _, command = item.partition("=")
        if not command or "{src}" not in command or "{dst}" not in command:
            parser.error(f"--also wants NAME=COMMAND with {{src}} and {{dst}}: {item!r}")
        contenders.append((label, shlex.split(command)))
    for label, template in contenders if not args.keep else []:
        if label.startswith("trickle") and not os.access(template[0], os.X_OK):
            parser.error(f"no program at {template[0]}")
    return args, contenders


def missing_tools(mounts):
    needed = {"rclone", "fusermount3", "nft"}
    if any(m.startswith("sftp") for m in mounts):
        needed |= {SSHD, "ssh-keygen"}
    if any(m.startswith("smb") for m in mounts):
        needed |= {SMBD, "smbpasswd"}
    if "davfs" in mounts:
        needed |= {"mount.davfs"}
    return sorted(t for t in needed if shutil.which(t) is None)


def keep_mounted(lab, args):
    for name in args.mounts:
        print(f"{name}: {lab.mount(name, args.rclone_args)}", flush=True)
    print(f"served folder: {lab.served}; ports: {lab.ports}. Ctrl-C to take it all down.",
          flush=True)
    while True:
        time.sleep(3600)


def main():
    args, contenders = parse_arguments()
    if os.geteuid() != 0:
        sys.exit("mounts: needs root (sshd, smbd, FUSE and davfs2 mounts)")
    missing = missing_tools(args.mounts)
    if missing:
        sys.exit("mounts: missing " + ", ".join(missing) +
                 " (apt-get install rclone davfs2 samba openssh-server fuse3 nftables)")
    if not os.path.exists("/dev/fuse"):
        sys.exit("mounts: /dev/fuse is missing")

    # SIGTERM and SIGHUP end the run through the same clean-up as Ctrl-C.
    def stop(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    davfs_run_dir = "/run/mount.davfs"
    had_davfs_run_dir = os.path.exists(davfs_run_dir)
    report = Report()
    lab = bench = None
    try:
        lab = Lab(args.disk_dir, args.davfs_cache)
        servers = sorted({lab.server_of(m) for m in args.mounts})
        progress("starting " + ", ".join(servers))
        lab.start_servers(servers)
        if args.keep:
            make_source(os.path.join(lab.served, "source"), args.size)
            keep_mounted(lab, args)
        bench = Bench(lab, args, contenders)
        progress(f"writing a {size_text(args.size)} source")
        make_source(bench.served, args.size)
        warm(bench.served)
        command = shlex.join(["bench/mounts.py"] + sys.argv[1:])
        report(f"Made by `{command}` on {datetime.date.today()}; {os.cpu_count()} CPUs, "
               f"Linux {os.uname().release}; rclone {rclone_version()}; "
               f"load average at the start {os.getloadavg()[0]:.2f}.")
        report()
        for label, template in contenders:
            report(f"- {label}: `{' '.join(template)}`")
        report()
        header = ["mount", "cp s"]
        for label, _ in contenders:
            header += [f"{label} s", f"{label}/cp"]
        rows = []
        for name in args.mounts:
            cp_times, times, ratios = bench.race(name)
            row = [describe_mount(name, args), f"{statistics.median(cp_times):.3f}"]
            for label, _ in contenders:
                row += [f"{statistics.median(times[label]):.3f}",
                        f"{statistics.median(ratios[label]):.2f}"]
            rows.append(row)
            progress(f"{name}: " + " ".join(row[1:]))
        report(f"### {size_text(args.size)} from each mount to the disk ({args.disk_dir})")
        report()
        report(f"Median of {args.rounds} alternating pairs per contender against cp; every copy "
               f"from a fresh mount with an empty cache, checked byte for byte; ratio = median of "
               f"the per-pair ratios (below 1: faster than cp).")
        report()
        report.table(header, rows)
        report(f"Load average at the end: {os.getloadavg()[0]:.2f}.")
    except KeyboardInterrupt as stopped:
        progress(f"stopped ({str(stopped) or 'Ctrl-C'}); cleaning up")
        sys.exit(130)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not cut the clean-up
        if bench:
            bench.close()
        if lab:
            lab.close()
        if not had_davfs_run_dir:
            try:
                os.rmdir(davfs_run_dir)
            except OSError:
                pass
    if args.results:
        with open(args.results, "w") as f:
            f.write("# Network mounts\n\n" + "\n".join(report.lines).rstrip() + "\n")


def rclone_version():
    result = subprocess.run(["rclone", "version"], capture_output=True, text=True)
    return result.stdout.split("\n", 1)[0].split()[-1] if result.returncode == 0 else "?"


if __name__ == "__main__":
    main()
