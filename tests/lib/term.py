"""Run a command in a real terminal emulator (tmux) and read its screen.

The command runs under a small shell wrapper inside a detached tmux pane on a private server.
The wrapper writes `stty -g` before and after the command and the command's exit status into
files, then keeps the pane alive so the final screen can still be read. Exit statuses are taken
from those files, not from tmux, which now and then loses a pane's status.

    with Terminal(width=80, height=25) as t:
        t.start([trickle, "a", "b"], cwd=tmp)
        t.wait_for("COPYING")
        t.send_keys("Escape")
        status = t.wait_exit()
        rows, (column, row) = t.screen(), t.cursor()
"""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

TMUX = "tmux"
COMMAND_TIMEOUT = 10  # seconds for one tmux command
POLL = 0.02

_WRAPPER = r"""
dir=$1; cd "$2" || exit 127; shift 2
# Wait until the harness has opened the pipe-pane (and sent any type-ahead).
n=0
while [ ! -e "$dir/go" ]; do
  n=$((n + 1)); [ $n -gt 2000 ] && exit 126
  sleep 0.005
done
stty -g >"$dir/stty.before" 2>/dev/null
# A caught signal is reset to its default in the child, so the command still sees Ctrl-C,
# while this shell lives on to record the status.
trap : INT QUIT TSTP
"$@"
echo $? >"$dir/status.tmp"
stty -g >"$dir/stty.after" 2>/dev/null
mv "$dir/status.tmp" "$dir/status"
# Invisible marker: once tmux shows this title, it has taken in all output written before it.
printf '\033]2;%s\033\\' "exited-$$"
exec sleep 3600
"""


def available():
    """(True, "") when a tmux server can be started here, else (False, reason)."""
    if shutil.which(TMUX) is None:
        return False, "tmux is not installed"
    try:
        with Terminal(width=20, height=5) as term:
            term.start(["true"])
            term.wait_exit(timeout=10)
    except (OSError, subprocess.SubprocessError, TimeoutError, RuntimeError) as error:
        return False, f"tmux does not work here: {error}"
    return True, ""


def skip_unless_available():
    """Exit 77 (skipped) with the reason when no tmux can be used."""
    ok, reason = available()
    if not ok:
        print(f"SKIP: {reason}")
        raise SystemExit(77)


class Terminal:
    """One tmux pane of the given size running one command."""

    def __init__(self, width=80, height=25):
        self.width = width
        self.height = height
        self.dir = tempfile.mkdtemp(prefix="trickle-term-")
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.pane_pid = None
        self.server_pid = None

    # -- lifecycle ------------------------------------------------------------------------

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Stop the tmux server and everything running in the pane; remove the temp dir."""
        stopped = False
        if os.path.exists(self.socket):
            try:
                self._tmux("kill-server", timeout=5)
                stopped = True
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
        if not stopped and self.server_pid:
            _kill(self.server_pid, signal.SIGKILL)
        if self.pane_pid:
            self._end_session()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _end_session(self):
        """The pane's shell leads a session of its own; end whatever is still left in it."""
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            left = _session_members(self.pane_pid)
            if not left:
                return
            for pid in left:
                _kill(pid, signal.SIGKILL)
            time.sleep(POLL)

    # -- starting -------------------------------------------------------------------------

    def start(self, cmd, cwd=None, env=None, type_ahead=()):
        """Start cmd (a list of arguments) in the pane.

        env adds to or replaces variables of a small base environment (PATH, HOME,
        LANG=C.UTF-8, TERM as tmux sets it); a value of None removes a variable.
        type_ahead: tmux key names or ("text", s) pairs sent before the command starts. They
        wait in the terminal's input queue and are echoed there by the line discipline, as
        keys typed at a shell prompt would be.
        """
        base = {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": os.environ.get("HOME", "/root"),
            "LANG": "C.UTF-8",
        }
        base.update(env or {})
        assignments = [f"{k}={v}" for k, v in base.items() if v is not None]
        wrapper = os.path.join(self.dir, "wrapper.sh")
        with open(wrapper, "w") as f:
            f.write(_WRAPPER)
        cwd = os.path.abspath(cwd or os.getcwd())
        q = shlex.quote
        # TERM is the one value expanded inside the pane: the one tmux sets there.
        line = (f"exec /bin/sh {q(wrapper)} {q(self.dir)} {q(cwd)} env -i \"TERM=$TERM\" "
                + " ".join(q(a) for a in assignments + list(cmd)))
        with open(os.path.join(self.dir, "run.sh"), "w") as f:
            f.write(line + "\n")
        self._start_server()
        for key in type_ahead:
            if isinstance(key, tuple):
                self.send_text(key[1])
            else:
                self.send_keys(key)
        if type_ahead:
            self._settle()
        open(os.path.join(self.dir, "go"), "w").close()

    def _start_server(self):
        self._tmux(
            "new-session", "-d", "-s", "t", "-x", str(self.width), "-y", str(self.height),
            "--", "/bin/sh", os.path.join(self.dir, "run.sh"),
            ";", "set-option", "-g", "status", "off",
            ";", "set-option", "-g", "remain-on-exit", "on",
            ";", "set-option", "-g", "window-size", "manual",
        )
        info = self._tmux("display-message", "-p", "-t", "t", "#{pane_pid} #{pid}").split()
        self.pane_pid, self.server_pid = int(info[0]), int(info[1])
        log = os.path.join(self.dir, "pane.log")
        self._tmux("pipe-pane", "-t", "t", "-o", f"cat >> {shlex.quote(log)}")

    def _settle(self, quiet=0.1, timeout=3):
        """Wait until the screen has not changed for `quiet` seconds (echo of type-ahead)."""
        last, since = None, time.monotonic()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now = self.screen()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            time.sleep(POLL)

    # -- keys -----------------------------------------------------------------------------

    def send_keys(self, *keys):
        """Send tmux key names (Escape, Up, C-c, Enter ...)."""
        if keys:
            self._tmux("send-keys", "-t", "t", *keys)

    def send_text(self, text):
        """Send text literally."""
        self._tmux("send-keys", "-t", "t", "-l", text)

    # -- reading --------------------------------------------------------------------------

    def screen(self):
        """The visible screen: `height` strings, each padded to `width` with blanks."""
        out = self._tmux("capture-pane", "-p", "-N", "-t", "t")
        rows = out.split("\n")[: self.height]
        rows += [""] * (self.height - len(rows))
        return [r.ljust(self.width) for r in rows]

    def cursor(self):
        """(column, row), 1-based."""
        x, y = self._tmux("display-message", "-p", "-t", "t", "#{cursor_x} #{cursor_y}").split()
        return int(x) + 1, int(y) + 1

    def dump(self):
        """The screen as text for failure messages, rows numbered from 1."""
        rows = self.screen()
        col, row = self.cursor()
        lines = [f"{i + 1:2}|{r.rstrip()}" for i, r in enumerate(rows)]
        return "\n".join(lines) + f"\ncursor at column {col}, row {row}"

    def raw_output(self):
        """Everything the pane received, as bytes (from the pipe-pane log)."""
        try:
            with open(os.path.join(self.dir, "pane.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def wait_for(self, what, timeout=10):
        """Wait until `what` holds; returns the screen.

        what: a text that some row must contain, or a predicate taking the screen rows.
        Raises TimeoutError with the screen when it does not hold in time.
        """
        test = (lambda rows: any(what in r for r in rows)) if isinstance(what, str) else what
        deadline = time.monotonic() + timeout
        while True:
            rows = self.screen()
            if test(rows):
                return rows
            if time.monotonic() > deadline:
                raise TimeoutError(f"waited {timeout}s for {what!r}; screen:\n{self.dump()}")
            time.sleep(POLL)

    def exited(self):
        return os.path.exists(os.path.join(self.dir, "status"))

    def wait_exit(self, timeout=30):
        """Wait for the command to end; returns its exit status (128+n after signal n).

        Returns only once tmux has taken in all the output, so screen() then shows the end.
        """
        deadline = time.monotonic() + timeout
        path = os.path.join(self.dir, "status")
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise TimeoutError(f"still running after {timeout}s; screen:\n{self.dump()}")
            time.sleep(POLL)
        with open(path) as f:
            status = int(f.read())
        marker = f"exited-{self.pane_pid}"
        while self._tmux("display-message", "-p", "-t", "t", "#{pane_title}").strip() != marker:
            if time.monotonic() > deadline:
                raise TimeoutError("tmux did not take in the command's last output")
            time.sleep(POLL)
        return status

    def stty(self):
        """(before, after): `stty -g` of the pane's terminal around the command."""
        return tuple(self._read(f"stty.{w}") for w in ("before", "after"))

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    # -- tmux -----------------------------------------------------------------------------

    def _tmux(self, *args, timeout=COMMAND_TIMEOUT):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "LC_ALL": "C.UTF-8", "HOME": os.environ.get("HOME", "/root")}
        proc = subprocess.run(
            [TMUX, "-u", "-S", self.socket, "-f", "/dev/null", *args],
            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
        )
        if proc.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode("utf-8", errors="replace")


def _kill(pid, sig):
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _session_members(sid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the command name: state, ppid, pgrp, session ...
        if int(fields[3]) == sid and fields[0] != "Z":
            members.append(int(entry))
    return members
