"""A real terminal for end-to-end tests: tmux on a private socket, driven from Python.

    from tmux import Session
    with Session(term="tmux-256color") as pane:          # an interactive bash in an 80 x 25 pane
        run = pane.run([build + "/tongen"], env={"TONGEN_AUDIO": "null"})
        pane.wait_for_text("Tonhöhe")
        pane.send_text("440")                             # literal text (send-keys -l)
        pane.send_keys("Enter")                           # keys by tmux name: Up, F1, S-F1, M-q, BTab, C-c
        rows = pane.rows()                                # the screen as 25 strings, trailing blanks cut
        cells = pane.cells()                              # the screen with colours (capture-pane -e)
        run.signal(signal.SIGTERM)
        assert run.wait_exit() == ("exited", 143)

Every Session has its own tmux server (`tmux -L NAME -f /dev/null`, NAME unique to the process) and its
own temporary folder, so tests run in parallel. Waits poll the pane until a deadline and raise
TimeoutError with the last screen; nothing sleeps and hopes.

Run as a program (`tmux.py --wrap DIR -- COMMAND ...`) this file is the wrapper that runs a command under
test: it records `stty -a` before and after, whether the terminal's file description is non-blocking
after, the command's pid, the signal of each stop ("stopped N", one line each, with the description's
state then), and how it ended ("exited N" or "signal N") in DIR.

    with Session(run=[build + "/tongen"]) as pane:      # the wrapped command as the pane's own command,
        run = pane.first_run                             # under sh -c: no shell job control above it
"""

import fcntl
import itertools
import os
import re
import resource
import shlex
import signal
import subprocess
import sys
import tempfile
import time

TMUX = "tmux"
PYTHON = "/usr/bin/python3"
_counter = itertools.count()


class Cell:
    """One character cell as tmux holds it: fg and bg are terminal colour numbers (0..255) or None for
    the default colour."""

    __slots__ = ("char", "fg", "bg", "bold", "blink", "reverse", "underline")

    def __init__(self, char=" ", fg=None, bg=None, bold=False, blink=False, reverse=False, underline=False):
        self.char, self.fg, self.bg = char, fg, bg
        self.bold, self.blink, self.reverse, self.underline = bold, blink, reverse, underline

    def __eq__(self, other):
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    def __repr__(self):
        flags = "".join(flag for flag, on in (("B", self.bold), ("K", self.blink), ("R", self.reverse),
                                               ("U", self.underline)) if on)
        return f"Cell({self.char!r} {self.fg}/{self.bg} {flags})"


def _parse_sgr(params, state):
    """Applies one SGR parameter list to state (a Cell used as the pen)."""
    values = [int(p) if p else 0 for p in params.split(";")] if params else [0]
    i = 0
    while i < len(values):
        v = values[i]
        if v == 0:
            state.fg = state.bg = None
            state.bold = state.blink = state.reverse = state.underline = False
        elif v == 1:
            state.bold = True
        elif v == 4:
            state.underline = True
        elif v == 5:
            state.blink = True
        elif v == 7:
            state.reverse = True
        elif v == 22:
            state.bold = False
        elif v == 24:
            state.underline = False
        elif v == 25:
            state.blink = False
        elif v == 27:
            state.reverse = False
        elif 30 <= v <= 37:
            state.fg = v - 30
        elif v == 39:
            state.fg = None
        elif 40 <= v <= 47:
            state.bg = v - 40
        elif v == 49:
            state.bg = None
        elif 90 <= v <= 97:
            state.fg = v - 90 + 8
        elif 100 <= v <= 107:
            state.bg = v - 100 + 8
        elif v in (38, 48) and i + 2 < len(values) and values[i + 1] == 5:
            if v == 38:
                state.fg = values[i + 2]
            else:
                state.bg = values[i + 2]
            i += 2
        i += 1


_ESCAPE = re.compile(r"\x1b\[([0-9;]*)m|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]")


def parse_capture(text, width, height):
    """capture-pane -p -e output to height rows of width Cells. The pen carries over from row to row,
    as tmux writes each change only once."""
    pen = Cell()
    grid = []
    for line in text.split("\n")[:height]:
        row = []
        pos = 0
        for match in _ESCAPE.finditer(line):
            for ch in line[pos:match.start()]:
                row.append(Cell(ch, pen.fg, pen.bg, pen.bold, pen.blink, pen.reverse, pen.underline))
            if match.group(0).endswith("m") and match.group(0).startswith("\x1b["):
                _parse_sgr(match.group(1), pen)
            pos = match.end()
        for ch in line[pos:]:
            row.append(Cell(ch, pen.fg, pen.bg, pen.bold, pen.blink, pen.reverse, pen.underline))
        row = row[:width]
        row += [Cell() for _ in range(width - len(row))]
        grid.append(row)
    while len(grid) < height:
        grid.append([Cell() for _ in range(width)])
    return grid


class Run:
    """A command started in the pane through the wrapper."""

    def __init__(self, session, folder):
        self.session = session
        self.folder = folder

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def pid(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            text = self._read("pid")
            if text:
                return int(text)
            if time.monotonic() > deadline:
                raise TimeoutError("the command never started\n" + self.session.dump())
            time.sleep(0.01)

    def signal(self, number):
        os.kill(self.pid(), number)

    def ending(self):
        """("exited", status), ("signal", number), or None while it runs."""
        text = self._read("status")
        if not text:
            return None
        kind, value = text.split()
        return kind, int(value)

    def wait_exit(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            result = self.ending()
            if result is not None:
                return result
            if time.monotonic() > deadline:
                raise TimeoutError("the command did not end\n" + self.session.dump())
            time.sleep(0.01)

    def ended_at(self):
        """time.monotonic() when the command ended, as the wrapper saw it (before it read the modes after),
        or None while it runs."""
        text = self._read("ended")
        return float(text) if text else None

    def stops(self):
        """The signal numbers of the command's stops so far, in order."""
        text = self._read("stops") or ""
        return [int(line.split()[1]) for line in text.splitlines() if line.startswith("stopped ")]

    def stty_before(self):
        return self._read("stty.before")

    def stty_after(self):
        return self._read("stty.after")

    def non_blocking(self):
        """Whether the terminal's file description (shared with the shell) was non-blocking after each
        stop and after the end, in order: what the shell would get back."""
        stops = [line.split()[2] == "non-blocking" for line in (self._read("stops") or "").splitlines()]
        after = self._read("flags.after")
        return stops + ([after.strip() == "non-blocking"] if after is not None else [])


class KeySender:
    """tmux -C attached to a Session (no output, the pane's size ignored): send(key) hands send-keys to the
    running client, so the key leaves for the pane at once; for timing a key's way through the program."""

    def __init__(self, session):
        self._target = session.target
        self._process = subprocess.Popen(
            [TMUX, "-L", session.name, "-f", "/dev/null", "-C", "attach", "-t", "main", "-f", "ignore-size,no-output"],
            env=session.environment, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def send(self, key):
        self._process.stdin.write(f"send-keys -t {self._target} {key}\n".encode())
        self._process.stdin.flush()

    def close(self):
        if self._process.poll() is None:
            self._process.stdin.close()  # the client detaches at the end of its input
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Session:
    """A tmux server with one pane running an interactive bash (or `command`, a list, directly)."""

    def __init__(self, width=80, height=25, term="tmux-256color", lang="C.UTF-8", command=None, env=None, run=None,
                 run_env=None):
        self.width, self.height = width, height
        self.folder = tempfile.mkdtemp(prefix="tongen-e2e-")
        self.name = f"tongen-{os.getpid()}-{next(_counter)}-{os.path.basename(self.folder)}"
        self._runs = itertools.count()
        self.first_run = None
        if run is not None:
            # The wrapper as the pane's own command, as a terminal's -e or sh -c starts a program.
            script, self.first_run = self._prepare(run, run_env)
            command = ["sh", "-c", script]
        self.environment = dict(os.environ)
        self.environment.pop("TMUX", None)
        for key in [k for k in self.environment if k.startswith("LC_")]:
            del self.environment[key]  # the pane's locale is LANG alone
        self.environment["LANG"] = "C.UTF-8"  # tmux itself must read and write UTF-8
        if command is None:
            command = ["bash", "--norc", "--noprofile", "-i"]
        self.interactive = "bash" in command
        pane_env = {"LANG": lang, "PS1": "$ ", "HISTFILE": "/dev/null"}
        pane_env.update(env or {})
        # Also through env(1): the shell tmux starts the pane with drops some variables (PS1).
        env_args = ["-e", f"LANG={lang}"]
        # tmux puts its own LC_CTYPE into new panes; the pane's locale is to be LANG alone.
        command = ["env", "-u", "LC_CTYPE", "-u", "LC_ALL", *[f"{key}={value}" for key, value in pane_env.items()],
                   *command]
        # One command list, so the options hold before the pane (and its TERM) exists.
        self._tmux("start-server", ";", "set", "-g", "exit-empty", "off", ";",
                   "set", "-g", "default-terminal", term, ";", "set", "-g", "status", "off", ";",
                   "set", "-g", "remain-on-exit", "on", ";", "set", "-g", "history-limit", "1000", ";",
                   "new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height), *env_args,
                   "-c", self.folder, shlex.join(command))
        self.target = "main:0.0"
        if self.interactive:
            self.wait_for(lambda rows: rows[0].startswith("$"), what="the shell prompt")

    # --- tmux itself
    def _tmux(self, *args, check=True):
        result = subprocess.run([TMUX, "-L", self.name, "-f", "/dev/null", *args], env=self.environment,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        if check and result.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def server_pid(self):
        return int(self._tmux("display", "-p", "#{pid}").strip())

    def close(self):
        self._tmux("kill-server", check=False)
        subprocess.run(["rm", "-rf", self.folder])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- input
    def send_text(self, text):
        """Literal text, as if typed."""
        self._tmux("send-keys", "-t", self.target, "-l", text)

    def send_keys(self, *names):
        """Keys by tmux name: Enter, Escape, Up, F1, S-F1, C-F1, M-F1, M-q, BTab, C-c, ..."""
        self._tmux("send-keys", "-t", self.target, *names)

    def key_sender(self):
        """A tmux client in control mode attached to the pane's session (KeySender): its keys reach the pane
        without a tmux process started for each, whose start a loaded machine holds up by tens of ms."""
        return KeySender(self)

    def send_bytes(self, data):
        """Raw bytes straight to the program (send-keys -H)."""
        self._tmux("send-keys", "-t", self.target, "-H", *[f"{b:02x}" for b in data])

    def paste(self, text):
        """Text pasted from a tmux buffer at once (paste-buffer -p: in bracketed-paste markers when the
        program has asked for them)."""
        name = f"paste{next(_counter)}"
        self._tmux("set-buffer", "-b", name, text)
        self._tmux("paste-buffer", "-p", "-d", "-b", name, "-t", self.target)

    def resize(self, width, height):
        self._tmux("resize-window", "-t", "main:0", "-x", str(width), "-y", str(height))
        self.width, self.height = width, height

    # --- running a command in the shell
    def _prepare(self, argv, env):
        """A script that runs argv through the wrapper, and the Run that reads its records. In env a value
        of None unsets the variable."""
        number = next(self._runs)
        folder = os.path.join(self.folder, f"run{number}")
        os.mkdir(folder)
        # A short line to type: the command itself waits in a script beside the run's records.
        script = os.path.join(self.folder, f"r{number}")
        with open(script, "w") as f:
            unset = [word for k, v in (env or {}).items() if v is None for word in ("-u", k)]
            words = [f"{k}={v}" for k, v in (env or {}).items() if v is not None]
            # PYTHONCOERCECLOCALE=0: under LANG=C Python would set LC_CTYPE=C.UTF-8 for the command.
            f.write("exec " + shlex.join(["env", *unset, *words, "PYTHONCOERCECLOCALE=0", PYTHON,
                                          os.path.abspath(__file__), "--wrap", folder, "--", *argv]) + "\n")
        os.chmod(script, 0o755)
        return script, Run(self, folder)

    def run(self, argv, env=None):
        """Types a command into the pane's shell, wrapped so its pid, ending and the terminal modes
        before and after are recorded. Returns a Run."""
        script, run = self._prepare(argv, env)
        self.send_text("./" + os.path.basename(script))
        self.send_keys("Enter")
        return run

    # --- job control of the command run in the pane's shell
    def stop_job(self):
        """Ctrl+Z: waits for the shell's "Stopped", then clears the pane to the shell's prompt."""
        self.send_keys("C-z")
        self.wait_for_text("Stopped")
        self.send_keys("C-l")
        self.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the shell")

    def resume_job(self, screen, what="the screen redrawn after fg"):
        """fg, then waits until the pane shows `screen` (rows as rows() gives them) again."""
        self.send_text("fg")
        self.send_keys("Enter")
        return self.wait_for(lambda rows: rows == screen, what=what)

    # --- output
    def rows(self, history=0):
        """The pane as text rows (trailing blanks cut); with history, that many rows from above first."""
        args = ["capture-pane", "-p", "-t", self.target]
        if history:
            args += ["-S", str(-history)]
        text = self._tmux(*args)
        lines = text.split("\n")
        count = self.height + history
        lines = [line.rstrip() for line in lines[:count]]
        return lines + [""] * (count - len(lines))

    def text(self):
        return "\n".join(self.rows())

    def lines(self, history=0):
        """The pane's text with every wrapped line joined into one (capture-pane -J), trailing blanks cut:
        a message longer than a row reads whole."""
        args = ["capture-pane", "-p", "-J", "-t", self.target]
        if history:
            args += ["-S", str(-history)]
        return [line.rstrip() for line in self._tmux(*args).split("\n")]

    def cells(self):
        text = self._tmux("capture-pane", "-p", "-e", "-N", "-t", self.target)
        return parse_capture(text, self.width, self.height)

    def cursor(self):
        """(column, row), both from 0."""
        x, y = self._tmux("display", "-p", "-t", self.target, "#{cursor_x},#{cursor_y}").strip().split(",")
        return int(x), int(y)

    def history_size(self):
        """Rows scrolled off the top of the pane so far."""
        return int(self._tmux("display", "-p", "-t", self.target, "#{history_size}").strip())

    def dump(self):
        try:
            rows = self.rows()
        except RuntimeError as e:  # the tmux server itself is gone
            return f"(no screen: {e})"
        return "\n".join(f"{i + 1:2}|{row}" for i, row in enumerate(rows))

    # --- waiting
    def wait_for(self, predicate, timeout=10, what="the expected screen"):
        """Polls until predicate(rows) is true; returns the rows."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.rows()
            if predicate(rows):
                return rows
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}; the screen:\n{self.dump()}")
            time.sleep(0.01)

    def wait_for_text(self, text, timeout=10):
        return self.wait_for(lambda rows: any(text in row for row in rows), timeout, repr(text))

    def wait_for_row(self, row, text, timeout=10):
        """Row (from 1) reads exactly text, trailing blanks aside."""
        return self.wait_for(lambda rows: rows[row - 1] == text.rstrip(), timeout, f"row {row} = {text!r}")

    def wait_until(self, condition, timeout=10, what="a condition"):
        """Polls any condition (no screen involved)."""
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out waiting for {what}; the screen:\n{self.dump()}")
            time.sleep(0.01)


def _wrap(folder, argv):
    """Runs argv as a child in the foreground of the terminal and records how it went."""

    def stty(name):
        with open(os.path.join(folder, name), "w") as out:
            subprocess.run(["stty", "-a"], stdin=0, stdout=out, stderr=subprocess.STDOUT)

    def write(name, text):
        path = os.path.join(folder, name)
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.rename(path + ".tmp", path)

    def blocking():
        return "non-blocking" if fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK else "blocking"

    stty("stty.before")
    pid = os.fork()
    if pid == 0:
        # Python ignores SIGPIPE and SIGXFSZ; the command starts with every signal as the shell gives it.
        for number in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP):
            signal.signal(number, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # a fault's end leaves no core file behind
        os.environ.pop("PYTHONCOERCECLOCALE", None)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    # Like a shell waiting for its command: keyboard signals are the command's business, and the
    # wrapper stops only once the command has stopped (after it gave the terminal back), as the job
    # the shell watches.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGQUIT, signal.SIG_IGN)
    signal.signal(signal.SIGTSTP, signal.SIG_IGN)
    write("pid", str(pid))
    while True:
        try:
            _, status = os.waitpid(pid, os.WUNTRACED)
        except InterruptedError:
            continue
        ended = time.monotonic()
        if os.WIFSTOPPED(status):
            # Stopped as the command was, so the shell reports the same stop; its fg continues us and
            # the command alike.
            number = os.WSTOPSIG(status)
            with open(os.path.join(folder, "stops"), "a") as f:
                f.write(f"stopped {number} {blocking()}\n")
            previous = signal.signal(number, signal.SIG_DFL) if number != signal.SIGSTOP else None
            os.kill(os.getpid(), number)
            if previous is not None:
                signal.signal(number, previous)
            continue
        break
    write("ended", repr(ended))
    stty("stty.after")
    write("flags.after", blocking())
    if os.WIFEXITED(status):
        write("status", f"exited {os.WEXITSTATUS(status)}")
        return os.WEXITSTATUS(status)
    write("status", f"signal {os.WTERMSIG(status)}")
    return 128 + os.WTERMSIG(status)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--wrap" and sys.argv[3] == "--":
        sys.exit(_wrap(sys.argv[2], sys.argv[4:]))
    sys.exit("usage: tmux.py --wrap FOLDER -- COMMAND ...")
