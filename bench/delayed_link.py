#!/usr/bin/python3
"""Times trickle against cp, rsync, sftp and curl over a network link with real delay and a rate
limit, as shares of what plain TCP gets through the same link.

Run on demand (not a test), as root. Each profile builds its own lab, measures and takes it down
again; select profiles to run them alone.

    sudo bench/delayed_link.py                                   # every profile, release build
    sudo bench/delayed_link.py --profiles 20ms --trickle build/release/src/trickle/trickle
    sudo bench/delayed_link.py --trickle NEW --trickle-before OLD   # before and after, one run
    sudo bench/delayed_link.py --results bench/RESULTS-delayed-link.md

Profiles (round trip, rate of the link, size of the copied file):

    20ms   20 ms, 100 Mbit/s, 256 MiB      (also the link-cut measurement)
    50ms   50 ms,  20 Mbit/s,  64 MiB
    2ms     2 ms,   1 Gbit/s, 256 MiB

A full run takes about 26 minutes, 29 with --trickle-before (20ms and 50ms about 12 each, 2ms
about 2); most of it is the slow tools (cp, rsync on the mount) at the lower rates.

The lab: two network namespaces, a server and a client, each with a tap device. A vde_switch
(hub mode) holds the server's tap, and a wirefilter plugs the switch into the client's tap and
delays each packet by half the round trip in each direction (this kernel has no netem). tc tbf
on both taps sets the rate. In the server namespace a private sshd (its own host key, a throwaway
client key, its own config, internal-sftp) serves a folder; sshfs (-o direct_io, reconnect,
ServerAliveInterval=15) runs in the client namespace and mounts that folder in the root mount
namespace, so every program here can read it while its traffic crosses the link. Before
measuring, ping gives the round trip and iperf3 (reversed: the server sends) moves the file's size
of plain TCP; both are printed, and a profile whose link is far off (round trip by more than 20 %
or 1 ms, rate below 70 % or above 105 % of the profile) is refused unless --force is given.

Measured, in alternating order (forward, backward, forward ...) over --runs rounds, medians:

    trickle          trickle MOUNT/source TARGET (and --trickle-before, the same way)
    cp               cp MOUNT/source TARGET
    rsync-append     rsync --append MOUNT/source TARGET
    sftp             sftp get straight from the server (no mount)
    rsync-ssh        rsync -e ssh straight from the server
    curl             curl sftp:// straight from the server (when curl speaks sftp)
    tcp              plain TCP, iperf3 -R -n SIZE: the reference for "of link"

Every copy goes to a deleted target on the disk (deletion and sync untimed) and is compared with
cmp: a wrong copy ends the benchmark. "of link" is the tool's rate over the median plain-TCP rate.
Peak memory is the maximum resident set that wait4 reports, taken through /usr/bin/time. Mount
tools get the mount with its session up (an untimed one-byte read first); the others pay their ssh
login, as they would in use.

The link cut (20ms profile, each trickle binary): pairs of copies of one file (--cut-size), one
without a break and one where the server side of the sshfs session is killed when the target is
half done, so sshfs reconnects on trickle's next open. The cost is the median difference. The
reconnect is timed from sshd's own log (LogLevel VERBOSE, lines stamped as they arrive): from
the cut to the new connection, and from there to the started sftp session (the ssh login); the
rest is what the copy loses besides, such as the requests in flight and the restart of the rate.

Packages (Debian): vde2, iproute2, iputils-ping, iperf3, openssh-server, openssh-client, sshfs
(with fuse3), rsync, curl, time (/usr/bin/time), util-linux (nsenter), diffutils (cmp):

    sudo apt-get install vde2 iperf3 openssh-server sshfs rsync curl iputils-ping time

Cleaning up: every namespace, tap device, process and mount the lab made is removed at the end
of each profile, also after an error, Ctrl-C, SIGTERM or SIGHUP (signals are held off while it
cleans). Processes are ended by their PID: the ones started here, and whatever else still runs in
the lab's namespaces (ssh, which sshfs starts and which may outlive the mount). Mounts are taken
down lazily, since another mount namespace may still hold them.
"""

import argparse
import base64
import collections
import datetime
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
from links import descendants, signal_all, wait_until  # noqa: E402
from sshfs import make_ssh_keys, write_sshd_config  # noqa: E402
from bench import (MiB, Report, default_trickle, load_average, machine_line, make_source,
                   parse_size, progress, remove, size_text, tree_state)

TIMEOUT = 900  # seconds for any one run: a hung program ends the benchmark, not the machine
SERVER_IP, CLIENT_IP = "10.77.0.1", "10.77.0.2"
SERVER_TAP, CLIENT_TAP = "tdl-srv", "tdl-cli"
IPERF_PORT = 5201

Profile = collections.namedtuple("Profile", "name rtt_ms mbit size")
PROFILES = {p.name: p for p in (Profile("20ms", 20, 100, 256 * MiB),
                                Profile("50ms", 50, 20, 64 * MiB),
                                Profile("2ms", 2, 1000, 256 * MiB))}
CUT_PROFILE = "20ms"
TOOLS = ("trickle", "before", "cp", "rsync-append", "sftp", "rsync-ssh", "curl", "tcp")
LABELS = {"trickle": "trickle", "before": "trickle (before)", "cp": "cp",
          "rsync-append": "rsync --append (mount)", "sftp": "sftp get", "rsync-ssh": "rsync -e ssh",
          "curl": "curl sftp://", "tcp": "plain TCP (iperf3)"}
MOUNT_TOOLS = ("trickle", "before", "cp", "rsync-append")


# ---- processes --------------------------------------------------------------------------------


def process_ids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def mounted(path):
    """True while path is a mount point in this mount namespace (also a dead FUSE mount, which
    os.path.ismount cannot stat)."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    escaped = path.replace("\\", "\\134").replace(" ", "\\040").replace("\t", "\\011")
    return escaped in points


class SignalsHeld:
    """Ctrl-C, SIGTERM and SIGHUP are set aside while the lab is taken down, so a second Ctrl-C
    does not leave half of it behind; one that came in is raised afterwards."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __enter__(self):
        self.caught = []
        self.saved = {s: signal.signal(s, lambda number, frame: self.caught.append(number))
                      for s in self.SIGNALS if signal.getsignal(s) is not signal.SIG_IGN}
        return self

    def __exit__(self, *exc):
        for s, handler in self.saved.items():
            signal.signal(s, handler)
        if self.caught and exc[0] is None:
            raise KeyboardInterrupt
        return False


def interrupt(number, frame):
    raise KeyboardInterrupt


# ---- the lab ----------------------------------------------------------------------------------


class Lab:
    """Context manager: two namespaces joined by a delaying, rate-limited link, an sshd on the
    server side and an sshfs mount of its folder read through the client side."""

    def __init__(self, profile, work_dir):
        self.profile = profile
        self.work_dir = work_dir
        tag = f"{os.getpid()}-{profile.name}"
        self.server_ns, self.client_ns = f"trickle-dl-srv-{tag}", f"trickle-dl-cli-{tag}"
        self.namespaces = []
        self.taps = []
        self.processes = []  # every Popen started here and not yet reaped
        self.daemons = []  # those of them that make up the lab
        self.dir = self.served = self.mountpoint = None
        self.sshd = self.sshfs = None
        self.sshd_lines = []  # (monotonic time, line) as sshd wrote them
        self.fifo_fd = None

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

    def path(self, *names):
        return os.path.join(self.dir, *names)

    # ---- setting up -------------------------------------------------------------------------

    def _start(self):
        self.dir = tempfile.mkdtemp(prefix="trickle-delayed-link-", dir=self.work_dir)
        self.served, self.mountpoint = self.path("served"), self.path("mnt")
        for name in ("served", "mnt", "logs"):
            os.mkdir(self.path(name))
        progress(f"{self.profile.name}: building the link")
        self._make_link()
        self._make_keys()
        self._start_sshd()
        self._start_iperf()
        self._mount()

    def spawn(self, argv, log=None, stdin=subprocess.DEVNULL, daemon=False):
        """Starts argv in a session of its own (Ctrl-C on the terminal reaches only this
        script, which then takes everything down in order) and keeps track of it."""
        out = open(self.path("logs", log), "ab") if log else subprocess.DEVNULL
        try:
            process = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        finally:
            if log:
                out.close()
        self.processes.append(process)
        if daemon:
            self.daemons.append(process)
        return process

    def kill(self, process):
        """Kills process and everything below it (a copy runs under /usr/bin/time)."""
        if process.returncode is None:
            signal_all(descendants(process.pid) + [process.pid], signal.SIGKILL)

    def reap(self, process):
        if process in self.processes:
            self.processes.remove(process)

    def in_server(self, argv):
        return ["nsenter", f"--net=/run/netns/{self.server_ns}", "--"] + argv

    def in_client(self, argv):
        return ["nsenter", f"--net=/run/netns/{self.client_ns}", "--"] + argv

    def ip(self, namespace, *args):
        subprocess.run(["ip", "-n", namespace, *args], check=True, stdin=subprocess.DEVNULL)

    def _make_link(self):
        p = self.profile
        for ns, tap, address in ((self.server_ns, SERVER_TAP, SERVER_IP),
                                 (self.client_ns, CLIENT_TAP, CLIENT_IP)):
            subprocess.run(["ip", "netns", "add", ns], check=True)
            self.namespaces.append(ns)
            self.ip(ns, "link", "set", "lo", "up")
            self.ip(ns, "tuntap", "add", "dev", tap, "mode", "tap")
            self.taps.append((ns, tap))
            self.ip(ns, "addr", "add", f"{address}/24", "dev", tap)
            self.ip(ns, "link", "set", tap, "up")
            # The rate, in both directions. The bucket holds 2 ms of the rate (at least 64 KiB,
            # less starves a fast link on timer granularity); the queue a round trip.
            burst = max(64 * 1024, p.mbit * 1_000_000 // 8 // 500)
            subprocess.run(["tc", "-n", ns, "qdisc", "replace", "dev", tap, "root", "tbf",
                            "rate", f"{p.mbit}mbit", "burst", str(burst),
                            "latency", f"{max(5, p.rtt_ms)}ms"], check=True)
        # Both daemons keep reading their standard input as a console: a FIFO that this process
        # holds open for writing and never writes to keeps them waiting (at the end of
        # /dev/null they would quit, on /dev/zero spin).
        fifo = self.path("console")
        os.mkfifo(fifo)
        self.fifo_fd = os.open(fifo, os.O_RDWR)
        switch = self.path("switch")
        self.spawn(self.in_server(["vde_switch", "--hub", "--tap", SERVER_TAP, "--sock", switch]),
                   log="vde_switch.log", stdin=self.fifo_fd, daemon=True)
        wait_until(lambda: os.path.exists(os.path.join(switch, "ctl")), 10, "the vde switch")
        delay = p.rtt_ms / 2
        self.spawn(self.in_client(["wirefilter", "-v", f"{switch}:tap://{CLIENT_TAP}",
                                   "-d", f"{delay:g}"]),
                   log="wirefilter.log", stdin=self.fifo_fd, daemon=True)
        ping = self.in_client(["ping", "-c", "1", "-W", "1", SERVER_IP])
        wait_until(lambda: subprocess.run(ping, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL).returncode == 0,
                   15, "the first ping across the link")

    def _make_keys(self):
        key = make_ssh_keys(self.dir, SERVER_IP)
        digest = hashlib.sha256(base64.b64decode(key)).digest()
        self.host_key_sha256 = base64.b64encode(digest).decode().rstrip("=")

    def ssh_options(self):
        options = ["BatchMode=yes", f"IdentityFile={self.path('client_key')}", "IdentitiesOnly=yes",
                   f"UserKnownHostsFile={self.path('known_hosts')}", "StrictHostKeyChecking=yes",
                   "ConnectTimeout=10"]
        return ["-F", "/dev/null"] + [word for option in options for word in ("-o", option)]

    def _start_sshd(self):
        config = self.path("sshd_config")
        write_sshd_config(config, f"{SERVER_IP}:22", self.path("host_key"),
                          self.path("authorized_keys"), log_level="VERBOSE")
        # sshd's log is read line by line and stamped on arrival: the cut measurement reads
        # the reconnect off it.
        self.sshd = subprocess.Popen(self.in_server(["/usr/sbin/sshd", "-D", "-e", "-f", config]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.processes.append(self.sshd)
        self.daemons.append(self.sshd)
        threading.Thread(target=self._read_sshd_log, args=(self.sshd.stdout,),
                         daemon=True).start()
        wait_until(lambda: self._alive(self.sshd, "sshd") and self._listening(22), 15,
                   "sshd to listen")

    def _listening(self, port):
        result = subprocess.run(self.in_server(["ss", "-Hltn", f"sport = :{port}"]),
                                capture_output=True, text=True, stdin=subprocess.DEVNULL)
        return result.returncode == 0 and result.stdout.strip() != ""

    def _read_sshd_log(self, pipe):
        with open(self.path("logs", "sshd.log"), "wb") as log:
            for line in pipe:
                self.sshd_lines.append((time.monotonic(), line.decode(errors="replace")))
                log.write(line)
                log.flush()

    def _alive(self, process, name):
        if process.poll() is not None:
            self.reap(process)
            raise RuntimeError(f"{name} ended with {process.returncode}")
        return True

    def _start_iperf(self):
        self.iperf = self.spawn(self.in_server(["iperf3", "-s", "-p", str(IPERF_PORT)]),
                                log="iperf3-server.log", daemon=True)
        wait_until(lambda: self._alive(self.iperf, "iperf3 -s") and self._listening(IPERF_PORT),
                   15, "iperf3 to listen")

    def _mount(self):
        options = ["direct_io", "reconnect", "ServerAliveInterval=15"]
        argv = ["sshfs", "-f"] + self.ssh_options()
        for option in options:
            argv += ["-o", option]
        argv += [f"root@{SERVER_IP}:{self.served}", self.mountpoint]
        # Only the network namespace is entered: the mount lands in this mount namespace.
        self.sshfs = self.spawn(self.in_client(argv), log="sshfs.log", daemon=True)
        wait_until(lambda: self._alive(self.sshfs, "sshfs") and mounted(self.mountpoint), 20,
                   "the sshfs mount")

    # ---- breaking the link ------------------------------------------------------------------

    def cut_session(self):
        """Kills the server side of every open ssh connection (the listener stays)."""
        pids = descendants(self.sshd.pid)
        signal_all(pids, signal.SIGKILL)
        return len(pids)

    def touch_mount(self, name):
        """One byte read through the mount, so a session that was cut is up again."""
        with open(os.path.join(self.mountpoint, name), "rb") as f:
            f.read(1)

    # ---- cleaning up ------------------------------------------------------------------------

    def _namespace_pids(self):
        """Processes whose network namespace is one of the lab's."""
        inodes = set()
        for ns in self.namespaces:
            try:
                inodes.add(os.stat(f"/run/netns/{ns}").st_ino)
            except OSError:
                pass
        found = []
        for pid in process_ids():
            try:
                if pid != os.getpid() and os.stat(f"/proc/{pid}/ns/net").st_ino in inodes:
                    found.append(pid)
            except OSError:
                pass
        return found

    def close(self):
        """Takes down everything made so far; safe after a partial set-up and more than once."""
        with SignalsHeld():
            problems = []

            def step(what, action):
                try:
                    action()
                except Exception as error:  # one failed step must not keep the others from running
                    problems.append(f"{what}: {error}")

            # Copies first (one may be inside the mount), then the mount, then the rest.
            for process in list(self.processes):
                if process not in self.daemons:
                    step("a copy", lambda p=process: self.kill(p))
            if self.dir and mounted(self.mountpoint):
                for argv in (["fusermount3", "-uz", self.mountpoint],
                             ["umount", "-l", self.mountpoint]):
                    if mounted(self.mountpoint):
                        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, timeout=20)
                if mounted(self.mountpoint):
                    problems.append(f"{self.mountpoint} is still mounted")
            for process in list(self.processes):
                step("a process", lambda p=process: self.kill(p))
            # ssh (sshfs's child, forked away on reconnects) and sshd's sessions, by PID.
            for _ in range(50):
                stray = self._namespace_pids()
                if not stray:
                    break
                signal_all(stray, signal.SIGKILL)
                time.sleep(0.02)
            else:
                problems.append(f"processes left in the namespaces: {stray}")
            for process in list(self.processes):
                try:
                    process.wait(timeout=10)
                    self.reap(process)
                    if process in self.daemons:
                        self.daemons.remove(process)
                except subprocess.TimeoutExpired:
                    problems.append(f"process {process.pid} does not end")
            if self.sshd and self.sshd.stdout:
                self.sshd.stdout.close()
            if self.fifo_fd is not None:
                os.close(self.fifo_fd)
                self.fifo_fd = None
            for ns, tap in reversed(self.taps):
                step(f"tap {tap}", lambda n=ns, t=tap: self.ip(n, "tuntap", "del", "dev", t,
                                                               "mode", "tap"))
            self.taps = []
            for ns in reversed(self.namespaces):
                step(f"namespace {ns}", lambda n=ns: subprocess.run(["ip", "netns", "delete", n],
                                                                    check=True))
            self.namespaces = []
            if self.dir:
                if os.path.isdir(self.mountpoint) and mounted(self.mountpoint):
                    problems.append(f"{self.dir} kept: its mount is still there")
                else:
                    shutil.rmtree(self.dir, ignore_errors=True)
                self.dir = None
            for problem in problems:
                print(f"delayed_link: cleaning up: {problem}", file=sys.stderr)


# ---- running ----------------------------------------------------------------------------------


Run = collections.namedtuple("Run", "seconds peak_kib output")


def run_timed(lab, argv, log, during=None):
    """Runs argv to its end: seconds, peak resident set (KiB) and its output. during(), when
    given, is called over and over while argv runs until it returns True.

    The peak comes from /usr/bin/time, which takes it from wait4: the same figure from this
    script's own wait4 would be at least the script's size, which a child started from here
    carries until its exec (the kernel keeps the larger of the two)."""
    log_path, peak_path = lab.path("logs", log), lab.path("logs", log + ".peak")
    remove(log_path)
    remove(peak_path)
    wrapped = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_path, "--"] + argv
    start = time.perf_counter()
    process = lab.spawn(wrapped, log=log)
    watchdog = threading.Timer(TIMEOUT, lab.kill, args=(process,))
    watchdog.start()
    try:
        # wait4 itself, not Popen.wait with a timeout, which polls with sleeps.
        ended, status = (os.waitpid(process.pid, os.WNOHANG) if during else (0, 0))
        while during and not ended and not during():
            time.sleep(0.005)
            ended, status = os.waitpid(process.pid, os.WNOHANG)
        if not ended:
            _, status, _ = os.wait4(process.pid, 0)
    finally:
        watchdog.cancel()
    elapsed = time.perf_counter() - start
    code = process.returncode = os.waitstatus_to_exitcode(status)
    lab.reap(process)
    with open(log_path, errors="replace") as f:
        output = f.read()
    if code != 0:
        raise RuntimeError(f"{shlex.join(argv)} exited {code}: {output[-2000:]}")
    with open(peak_path) as f:
        peak = int(f.read().split()[-1])
    return Run(elapsed, peak, output)


def tool_command(lab, name, binaries, source, dst):
    """The command line with which tool `name` copies the served file `source` to dst."""
    served = os.path.join(lab.served, source)
    on_mount = os.path.join(lab.mountpoint, source)
    ssh = lab.ssh_options()
    key = lab.path("client_key")
    commands = {
        "trickle": lambda: [binaries["trickle"], on_mount, dst],
        "before": lambda: [binaries["before"], on_mount, dst],
        "cp": lambda: ["cp", on_mount, dst],
        "rsync-append": lambda: ["rsync", "--append", on_mount, dst],
        "sftp": lambda: lab.in_client(["sftp", "-q", *ssh, f"root@{SERVER_IP}:{served}", dst]),
        "rsync-ssh": lambda: lab.in_client(["rsync", "-e", shlex.join(["ssh", *ssh]),
                                            f"root@{SERVER_IP}:{served}", dst]),
        "curl": lambda: lab.in_client(["curl", "-sS", "--key", key, "--pubkey", key + ".pub",
                                       "--hostpubsha256", lab.host_key_sha256, "-o", dst,
                                       f"sftp://root@{SERVER_IP}{served}"]),
    }
    return commands[name]()


def copy_once(lab, name, binaries, source, dst, during=None):
    """One timed copy, checked byte for byte against the served file."""
    remove(dst)
    os.sync()
    if name in MOUNT_TOOLS:
        lab.touch_mount(source)
    run = run_timed(lab, tool_command(lab, name, binaries, source, dst), f"{name}.log", during)
    served = os.path.join(lab.served, source)
    compared = subprocess.run(["cmp", served, dst], capture_output=True, text=True)
    if compared.returncode != 0:
        raise RuntimeError(f"{LABELS[name]} made a wrong copy: "
                           f"{(compared.stdout + compared.stderr).strip()}")
    remove(dst)
    return run


def tcp_once(lab, size):
    """Plain TCP from the server to the client, size bytes: (seconds, bytes per second)."""
    argv = lab.in_client(["iperf3", "-c", SERVER_IP, "-p", str(IPERF_PORT), "-R", "-n", str(size),
                          "-J"])
    result = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            timeout=TIMEOUT)
    try:
        data = json.loads(result.stdout)
        received = data["end"]["sum_received"]
    except (ValueError, KeyError):
        raise RuntimeError(f"iperf3 exited {result.returncode}: {result.stdout[-2000:]}"
                           f"{result.stderr[-2000:]}") from None
    return received["seconds"], received["bytes"] / received["seconds"]


def ping_summary(text):
    """(min, avg, max) in ms from ping's summary line."""
    match = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/[\d.]+ ms", text)
    if not match:
        raise RuntimeError(f"no round trip in ping's output: {text[-500:]}")
    return tuple(float(v) for v in match.groups())


# ---- measuring --------------------------------------------------------------------------------


class LinkOffProfile(Exception):
    pass


def check_link(lab, profile, size, force):
    """Round trip and plain TCP rate of the link, printed; refuses a link far off the profile."""
    progress(f"{profile.name}: round trip and plain TCP rate")
    idle = subprocess.run(lab.in_client(["ping", "-q", "-c", "20", "-i", "0.05", SERVER_IP]),
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    rtt = ping_summary(idle.stdout)
    pinger = lab.spawn(lab.in_client(["ping", "-q", "-i", "0.1", SERVER_IP]), log="ping-load.log")
    try:
        seconds, rate = tcp_once(lab, size)
    finally:
        pinger.send_signal(signal.SIGINT)  # ping prints its summary on SIGINT
        pinger.wait(timeout=10)
        lab.reap(pinger)
    with open(lab.path("logs", "ping-load.log")) as f:
        loaded = ping_summary(f.read())
    mbit = rate * 8 / 1e6
    print(f"{profile.name}: round trip {rtt[1]:.2f} ms idle (min {rtt[0]:.2f}), {loaded[1]:.1f} ms "
          f"under plain TCP; plain TCP {mbit:.1f} Mbit/s over {size_text(size)} "
          f"({mbit / profile.mbit * 100:.0f} % of {profile.mbit} Mbit/s)", flush=True)
    problems = []
    if abs(rtt[1] - profile.rtt_ms) > max(1.0, 0.2 * profile.rtt_ms):
        problems.append(f"round trip {rtt[1]:.2f} ms, not {profile.rtt_ms} ms")
    if not 0.70 <= mbit / profile.mbit <= 1.05:
        problems.append(f"plain TCP {mbit:.1f} Mbit/s, not {profile.mbit} Mbit/s")
    if problems and not force:
        raise LinkOffProfile("; ".join(problems))
    return rtt, loaded, (seconds, rate), problems


def measure_tools(lab, profile, args, binaries, tools, size, first_tcp):
    """Medians over args.runs rounds; every round runs the tools in the order opposite to the
    round before. The link check's plain-TCP transfer stands in for the first round's."""
    runs = {name: [] for name in tools}
    runs["tcp"] = [Run(first_tcp[0], 0, "")]
    for round_number in range(args.runs):
        order = tools if round_number % 2 == 0 else tools[::-1]
        for name in order:
            if name == "tcp" and round_number == 0:
                continue
            progress(f"{profile.name}: round {round_number + 1} of {args.runs}: {LABELS[name]}")
            if name == "tcp":
                seconds, _ = tcp_once(lab, size)
                runs["tcp"].append(Run(seconds, 0, ""))
            else:
                runs[name].append(copy_once(lab, name, binaries, "source", lab.path("target")))
    return runs


def copy_with_cut(lab, name, binaries, source, dst):
    """One timed copy during which the server side of the sshfs session is killed once the
    target holds half of the source; also returns reconnect_times()."""
    half = os.path.getsize(os.path.join(lab.served, source)) // 2
    cut_at = []

    def cut_when_half_done():
        try:
            if os.stat(dst).st_size < half:
                return False
        except FileNotFoundError:
            return False
        cut_at.append(time.monotonic())
        lab.cut_session()
        return True

    run = copy_once(lab, name, binaries, source, dst, cut_when_half_done)
    if not cut_at:
        raise RuntimeError(f"{LABELS[name]} ended before the cut")
    return run, reconnect_times(lab, cut_at[0])


def measure_cut(lab, profile, args, binaries, names):
    """Copies of one file without a break and with the session killed half-way, in pairs (the
    copy with the cut first in every other pair)."""
    make_source(os.path.join(lab.served, "cut-source"), args.cut_size)
    dst = lab.path("target")
    results = {}
    for name in names:
        clean, cut, splits, resumes = [], [], [], []
        for turn in range(args.cut_pairs):
            progress(f"{profile.name}: link cut, {LABELS[name]}, pair {turn + 1} of "
                     f"{args.cut_pairs}")
            if turn % 2 == 0:
                plain = copy_once(lab, name, binaries, "cut-source", dst)
                broken, split = copy_with_cut(lab, name, binaries, "cut-source", dst)
            else:
                broken, split = copy_with_cut(lab, name, binaries, "cut-source", dst)
                plain = copy_once(lab, name, binaries, "cut-source", dst)
            clean.append(plain)
            cut.append(broken)
            splits.append(split)
            resumes.append(broken.output.count("Resume because IO"))
        results[name] = (clean, cut, splits, resumes)
    remove(os.path.join(lab.served, "cut-source"))
    return results


def reconnect_times(lab, cut_at):
    """From sshd's log after a cut: (cut -> new connection, connection -> sftp session) in s."""
    deadline = time.monotonic() + 5
    while True:
        lines = [(t, line) for t, line in list(lab.sshd_lines) if t >= cut_at]
        connected = next((t for t, line in lines if "Connection from" in line), None)
        session = next((t for t, line in lines if connected is not None and t >= connected
                        and "Starting session: subsystem 'sftp'" in line), None)
        if session is not None:
            return connected - cut_at, session - connected
        if time.monotonic() > deadline:
            raise RuntimeError("no reconnect in sshd's log after the cut: "
                               + "".join(line for _, line in lines)[-1000:])
        time.sleep(0.05)


# ---- reporting --------------------------------------------------------------------------------


def profile_title(profile):
    rate = f"{profile.mbit // 1000} Gbit/s" if profile.mbit >= 1000 else f"{profile.mbit} Mbit/s"
    return f"{profile.rtt_ms} ms, {rate}"


def median(values):
    return statistics.median(values)


Measured = collections.namedtuple("Measured", "profile size link runs")


def tcp_rate(measured):
    """Bytes per second of plain TCP over the link: the median of its transfers."""
    return measured.size / median(r.seconds for r in measured.runs["tcp"])


def share(measured, name):
    return measured.size / median(r.seconds for r in measured.runs[name]) / tcp_rate(measured)


def report_profile(report, measured, tools, binaries):
    profile, size, (rtt, loaded, _, problems), runs = measured
    rate = tcp_rate(measured)
    report(f"### {profile_title(profile)}: {size_text(size)}")
    report()
    report(f"Round trip (ping) {rtt[1]:.2f} ms idle (min {rtt[0]:.2f}, max {rtt[2]:.2f}), "
           f"{loaded[1]:.1f} ms under plain TCP. Plain TCP (iperf3 -R, {size_text(size)}, median "
           f"of {len(runs['tcp'])}): {rate * 8 / 1e6:.1f} Mbit/s, "
           f"{rate * 8 / 1e6 / profile.mbit * 100:.0f} % of the profile's rate."
           + (f" Off the profile, measured anyway (--force): {'; '.join(problems)}."
              if problems else ""))
    report()
    rows = []
    for name in tools:
        samples = runs[name]
        seconds = median(r.seconds for r in samples)
        peak = max(r.peak_kib for r in samples)
        rows.append([LABELS[name], f"{seconds:.2f}", f"{min(r.seconds for r in samples):.2f}",
                     f"{size / seconds / MiB:.2f}", f"{share(measured, name) * 100:.0f} %",
                     f"{peak / 1024:.1f}" if peak else ""])
    report.table(["tool", "median s", "best s", "MiB/s", "of link", "peak RSS MiB"], rows)
    notes = [f"`{LABELS[name]}` is `{binaries[name]}`" for name in ("trickle", "before")
             if name in tools]
    report(f"{len(runs[tools[0]])} runs per tool in alternating order, every copy compared with "
           f"cmp. \"of link\" = the tool's rate over the plain-TCP rate. Peak RSS: the largest "
           f"maximum resident set (wait4, by /usr/bin/time) of the tool and the processes it "
           f"waited for (not sshfs). " + "; ".join(notes) + ".")
    report()


def report_cut(report, profile, args, results):
    report(f"### A link cut ({profile_title(profile)}; {size_text(args.cut_size)}, "
           f"{args.cut_pairs} pairs)")
    report()
    report("Each pair: one copy without a break and one in which the server side of the sshfs "
           "session is killed when half of the target is written (sshfs reconnects on the next "
           "open). Medians; cost = median of the differences within the pairs. Reconnect = from "
           "the cut until sshd starts the new sftp session (its log, stamped on arrival): first "
           "until the new connection reaches sshd, then the ssh login. Rest = cost - reconnect: "
           "the requests lost in flight, the reopen and the restart of the rate.")
    report()
    rows = []
    for name, (clean, cut, splits, resumes) in results.items():
        cost = median(b.seconds - a.seconds for a, b in zip(clean, cut))
        reach = median(s[0] for s in splits)
        login = median(s[1] for s in splits)
        reconnect = median(s[0] + s[1] for s in splits)
        rows.append([LABELS[name], f"{median(a.seconds for a in clean):.2f}",
                     f"{median(b.seconds for b in cut):.2f}", f"{cost:.2f}", f"{reconnect:.2f}",
                     f"{reach:.2f}", f"{login:.2f}", f"{cost - reconnect:.2f}",
                     "/".join(str(r) for r in resumes)])
    report.table(["binary", "no cut s", "one cut s", "cost s", "reconnect s", "to sshd s",
                  "ssh login s", "rest s", "resumes"], rows)


def report_summary(report, done, tools):
    if len(done) < 2:
        return
    report("### All profiles: share of the plain-TCP rate")
    report()
    header = ["tool"] + [f"{profile_title(m.profile)}, {size_text(m.size)}" for m in done]
    rows = [["round trip (ping, idle)"] + [f"{m.link[0][1]:.2f} ms" for m in done],
            ["plain TCP"] + [f"{tcp_rate(m) * 8 / 1e6:.1f} Mbit/s" for m in done]]
    rows += [[LABELS[name]] + [f"{share(m, name) * 100:.0f} %" for m in done]
             for name in tools if name != "tcp"]
    for name in ("trickle", "before"):
        if name in tools:
            rows.append([f"{LABELS[name]}: peak RSS"]
                        + [f"{max(r.peak_kib for r in m.runs[name]) / 1024:.1f} MiB"
                           for m in done])
    report.table(header, rows)


# ---- setting up -------------------------------------------------------------------------------


NEEDED = {"vde_switch": "vde2", "wirefilter": "vde2", "iperf3": "iperf3",
          "/usr/sbin/sshd": "openssh-server", "ssh": "openssh-client", "sftp": "openssh-client",
          "ssh-keygen": "openssh-client", "sshfs": "sshfs", "fusermount3": "fuse3",
          "rsync": "rsync", "ping": "iputils-ping", "ip": "iproute2", "tc": "iproute2",
          "ss": "iproute2", "nsenter": "util-linux", "cmp": "diffutils", "/usr/bin/time": "time"}


def curl_speaks_sftp():
    if shutil.which("curl") is None:
        return False
    result = subprocess.run(["curl", "--version"], capture_output=True, text=True)
    protocols = next((line for line in result.stdout.splitlines()
                      if line.startswith("Protocols:")), "")
    return "sftp" in protocols.split()


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trickle", default=default_trickle(),
                        help="the binary to measure (default: %(default)s)")
    parser.add_argument("--trickle-before",
                        help="a second binary, measured the same way (before/after in one run)")
    parser.add_argument("--profiles", default=",".join(PROFILES),
                        help="comma-separated, from " + ",".join(PROFILES) + " (default: all)")
    parser.add_argument("--tools", default=",".join(TOOLS),
                        help="comma-separated, from %(default)s ('before' needs "
                             "--trickle-before; 'tcp' is the reference and always runs)")
    parser.add_argument("--runs", type=int, default=3, help="rounds per profile (default: 3)")
    parser.add_argument("--size", type=parse_size,
                        help="copy this much in every profile instead of the profile's size")
    parser.add_argument("--cut-size", type=parse_size, default=64 * MiB,
                        help="the file of the link-cut measurement (default: 64M)")
    parser.add_argument("--cut-pairs", type=int, default=3,
                        help="pairs of copies with and without a cut (default: 3)")
    parser.add_argument("--no-cut", action="store_true", help="leave out the link cut")
    parser.add_argument("--force", action="store_true",
                        help="measure even when the link is far off the profile")
    parser.add_argument("--work-dir", default="/var/tmp",
                        help="a folder on the disk for the served files and the targets")
    parser.add_argument("--results", help="also write the report to this Markdown file "
                                           "(e.g. bench/RESULTS-delayed-link.md)")
    args = parser.parse_args()
    args.profiles = [p for p in args.profiles.split(",") if p]
    args.tools = [t for t in args.tools.split(",") if t]
    for value, known, what in ((args.profiles, PROFILES, "profile"), (args.tools, TOOLS, "tool")):
        unknown = set(value) - set(known)
        if unknown:
            parser.error(f"unknown {what}: {', '.join(sorted(unknown))}")
    if "before" in args.tools and not args.trickle_before:
        args.tools.remove("before")
    if "tcp" not in args.tools:
        args.tools.append("tcp")
    if args.runs < 1 or args.cut_pairs < 1:
        parser.error("--runs and --cut-pairs must be at least 1")
    return args


def main():
    args = parse_arguments()
    if os.geteuid() != 0:
        sys.exit("delayed_link: needs root (network namespaces, tap devices, sshd, FUSE)")
    missing = sorted({package for tool, package in NEEDED.items() if shutil.which(tool) is None})
    if missing:
        sys.exit(f"delayed_link: missing programs; apt-get install {' '.join(missing)}")
    binaries = {"trickle": os.path.abspath(args.trickle)}
    if args.trickle_before:
        binaries["before"] = os.path.abspath(args.trickle_before)
    for name, binary in binaries.items():
        if not os.access(binary, os.X_OK):
            sys.exit(f"delayed_link: no trickle binary at {binary}")
    tools = [t for t in TOOLS if t in args.tools]
    skipped = []
    if "curl" in tools and not curl_speaks_sftp():
        tools.remove("curl")
        skipped.append("curl (the installed curl does not speak sftp)")
    for s in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(s) is not signal.SIG_IGN:  # left ignored under nohup
            signal.signal(s, interrupt)

    report = Report()
    command = shlex.join(["bench/delayed_link.py"] + sys.argv[1:])
    report(f"Made by `{command}` on {datetime.date.today()}.")
    report(f"Machine: {machine_line()}; source tree: {tree_state()}; load average at the start: "
           f"{load_average()}.")
    report()
    report("The link: two network namespaces, vde_switch and wirefilter between their tap "
           "devices (wirefilter delays each direction by half the round trip), tc tbf on both "
           "taps for the rate. sshd in the server namespace; sshfs -o direct_io,reconnect,"
           "ServerAliveInterval=15 through the client namespace. Source warm in the server's "
           "page cache, target on the disk.")
    report()
    if skipped:
        report("Not measured: " + "; ".join(skipped) + ".")
        report()
    done, refused, cut_names = [], [], [n for n in ("trickle", "before") if n in tools]
    try:
        for name in args.profiles:
            profile = PROFILES[name]
            size = args.size or profile.size
            with Lab(profile, args.work_dir) as lab:
                make_source(os.path.join(lab.served, "source"), size)
                try:
                    link = check_link(lab, profile, size, args.force)
                except LinkOffProfile as why:
                    refused.append(profile.name)
                    report(f"### {profile_title(profile)}: refused, the link is off the profile "
                           f"({why})")
                    report()
                    continue
                runs = measure_tools(lab, profile, args, binaries, tools, size, link[2])
                done.append(Measured(profile, size, link, runs))
                report_profile(report, done[-1], tools, binaries)
                if profile.name == CUT_PROFILE and not args.no_cut and cut_names:
                    results = measure_cut(lab, profile, args, binaries, cut_names)
                    report_cut(report, profile, args, results)
        report_summary(report, done, tools)
    except KeyboardInterrupt:
        print("delayed_link: interrupted; the lab is taken down", file=sys.stderr)
        sys.exit(130)
    except (RuntimeError, TimeoutError) as error:  # a failed or wrong copy, a lab that won't start
        sys.exit(f"delayed_link: {error}")
    minutes = (time.monotonic() - STARTED_AT) / 60
    report(f"Run time {minutes:.1f} min. Load average (1, 5, 15 min) at the end: "
           f"{load_average()}.")
    if args.results:
        with open(args.results, "w") as f:
            f.write("# Benchmark results: a link with real delay\n\n"
                    + "\n".join(report.lines).rstrip() + "\n")
    if refused:
        sys.exit(f"delayed_link: refused {', '.join(refused)}: the link was off the profile")


STARTED_AT = time.monotonic()

if __name__ == "__main__":
    main()
