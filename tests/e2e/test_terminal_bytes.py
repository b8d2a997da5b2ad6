"""The bytes tongen sends its terminal where a terminal in between would swallow them: on a bare
pseudo-terminal, under a small job-control shell of the test's own, the modes it switches on for its run
(bracketed paste, xterm's meta-sends-escape, the keypad's transmit mode, the cursor's colour) and off again
on Ctrl+Z and at the end, for the terminal types that differ in them, and the terminal's own colours left
for the shell; and what each step of the sweep costs: the cells that changed and the cursor's moves, no
colour sent again that the terminal already has."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
import screen_rows  # noqa: E402
from screens import sweep_count  # noqa: E402

META_ON, META_OFF = b"\x1b[?1036h", b"\x1b[?1036l"
PASTE_ON, PASTE_OFF = b"\x1b[?2004h", b"\x1b[?2004l"
CURSOR_ON, CURSOR_OFF = b"\x1b]12;rgb:aa/aa/aa\x07", b"\x1b]112\x07"
DEFAULT_COLOURS = b"\x1b[39;49m"
TITLE = screen_rows.TITLE.strip().encode()  # as its bytes come: the title is ASCII

# TERM; whether its entry has bracketed paste and a cursor colour tongen sets; its keypad transmit mode
# on and off (the linux console's entry has none).
TERMS = [("xterm-256color", True, True, (b"\x1b[?1h\x1b=", b"\x1b[?1l\x1b>")),
         ("rxvt-unicode-256color", False, True, (b"\x1b=", b"\x1b>")),
         ("linux", False, False, None)]


class Job:
    """tongen as a shell's foreground job on a pseudo-terminal: the child of a session leader that acts
    as the shell (its own process group, the terminal handed to it and back), so Ctrl+Z stops it as a
    job and the test continues it as fg would."""

    def __init__(self, build, term):
        self.output = b""
        report_read, report_write = os.pipe()
        command_read, command_write = os.pipe()
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.close(report_read)
            os.close(command_write)
            self._shell(build, term, report_write, command_read)
        os.close(report_write)
        os.close(command_read)
        self.reports = os.fdopen(report_read, "r")
        self.commands = command_write
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 27, 80, 0, 0))

    @staticmethod
    def _shell(build, term, report, command):
        try:
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            env = dict(os.environ, TERM=term, LANG="C.UTF-8", TONGEN_AUDIO="null", TONGEN_PRINTER="none")
            env.pop("LC_ALL", None)
            env.pop("LC_CTYPE", None)
            # The window size is set by the test once the terminal exists; wait for it.
            while struct.unpack("HHHH", fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8))[0] == 0:
                time.sleep(0.005)
            job = os.fork()
            if job == 0:
                os.setpgid(0, 0)
                os.tcsetpgrp(0, os.getpgrp())
                for number in (signal.SIGTTOU, signal.SIGTSTP, signal.SIGINT, signal.SIGQUIT):
                    signal.signal(number, signal.SIG_DFL)
                os.execve(os.path.join(build, "tongen"), ["tongen"], env)
            try:
                os.setpgid(job, job)
            except OSError:
                pass  # the job has done it already
            os.tcsetpgrp(0, job)
            while True:
                _, status = os.waitpid(job, os.WUNTRACED)
                if os.WIFSTOPPED(status):
                    os.tcsetpgrp(0, os.getpgrp())
                    os.write(report, f"stopped {os.WSTOPSIG(status)}\n".encode())
                    os.read(command, 1)  # fg
                    os.tcsetpgrp(0, job)
                    os.killpg(job, signal.SIGCONT)
                    continue
                kind = "exited" if os.WIFEXITED(status) else "signal"
                value = os.WEXITSTATUS(status) if os.WIFEXITED(status) else os.WTERMSIG(status)
                os.write(report, f"{kind} {value}\n".encode())
                break
        finally:
            os._exit(0)

    def read_until(self, predicate, timeout=10, what="the expected output"):
        """Reads the terminal until predicate(output) holds; returns the output so far."""
        deadline = time.monotonic() + timeout
        while not predicate(self.output):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"timed out waiting for {what}; the last output: {self.output[-400:]!r}")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.05))
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:  # the terminal's last user has gone
                    time.sleep(0.01)
        return self.output

    def report(self, timeout=10):
        """The shell's next line about its job: "stopped N", "exited N" or "signal N"."""
        deadline = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self.reports], [], [], 0.05)
            if ready:
                return self.reports.readline().strip()
            self.read_until(lambda _: True)  # keep the terminal drained meanwhile
            if time.monotonic() > deadline:
                raise TimeoutError("the shell reported nothing")

    def send(self, data):
        os.write(self.master, data)

    def fg(self):
        os.write(self.commands, b"f")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)
        os.close(self.commands)
        self.reports.close()


def check_modes_on(data, paste, cursor, keypad, what):
    for sequence, wanted in ((PASTE_ON, paste), (META_ON, True), (CURSOR_ON, cursor)):
        assert (sequence in data) == wanted, f"{what}: {sequence!r} {'missing' if wanted else 'sent'}"
    assert keypad is None or keypad[0] in data, f"{what}: the keypad's transmit mode is not switched on"
    assert b"\x1b=" not in data or keypad is not None, f"{what}: a keypad mode the entry does not have"


def check_handed_back(data, paste, cursor, keypad, what):
    """The modes off, and the terminal's own colours the last word on them."""
    for sequence, wanted in ((PASTE_OFF, paste), (META_OFF, True), (CURSOR_OFF, cursor)):
        assert (sequence in data) == wanted, f"{what}: {sequence!r} {'missing' if wanted else 'sent'}"
    if keypad is not None:
        at = data.rfind(keypad[1])
        assert at >= 0 and keypad[0] not in data[at:], f"{what}: the keypad's transmit mode is left on"
    at = data.rfind(DEFAULT_COLOURS)
    assert at >= 0, f"{what}: the terminal's default colours are never set"
    after = re.findall(rb"\x1b\[[0-9;]*m", data[at:])
    assert all(sgr in (DEFAULT_COLOURS, b"\x1b[m", b"\x1b[0m") for sgr in after), f"{what}: then {after!r}"


def test_modes_for_the_run_and_back(build):
    for term, paste, cursor, keypad in TERMS:
        job = Job(build, term)
        try:
            start = job.read_until(lambda out: TITLE in out, what=f"{term}: the main screen")
            check_modes_on(start[:start.index(TITLE)], paste, cursor, keypad, f"{term}, at the start")
            mark = len(job.output)
            job.send(b"\x1a")  # Ctrl+Z
            assert job.report() == f"stopped {signal.SIGTSTP}", f"{term}: not stopped as by SIGTSTP"
            job.read_until(lambda out: META_OFF in out[mark:], what=f"{term}: the hand-back on Ctrl+Z")
            check_handed_back(job.output[mark:], paste, cursor, keypad, f"{term}, on Ctrl+Z")
            mark = len(job.output)
            job.fg()
            again = job.read_until(lambda out: TITLE in out[mark:], what=f"{term}: the redraw after fg")[mark:]
            check_modes_on(again[:again.index(TITLE)], paste, cursor, keypad, f"{term}, after fg")
            mark = len(job.output)
            job.send(b"q")
            assert job.report() == "exited 0", term
            job.read_until(lambda out: META_OFF in out[mark:], what=f"{term}: the hand-back at the end")
            check_handed_back(job.output[mark:], paste, cursor, keypad, f"{term}, at the end")
            print(f"   {term}: modes on for the run, off on Ctrl+Z and at the end", flush=True)
        finally:
            job.close()


class Grid:
    """What a terminal shows of what tongen sends, as far as the 80 x 25 text and the cursor go (the xterm
    family's cursor movements, clearing and erasing, the deferred wrap); colours and modes are passed
    over. A control the test does not know fails it."""

    TOKEN = re.compile(rb"\x1b\[([?]?)([0-9;]*)([@-~])|\x1b\][^\x07]*\x07|\x1b[()][0-9A-Za-z]|\x1b[=>]|"
                       rb"[\x00-\x1f\x7f]|[^\x00-\x1f\x7f]+")

    def __init__(self):
        self.rows = [[" "] * 80 for _ in range(25)]
        self.row = self.column = 0
        self.wrap = False

    def _moved(self, row, column):
        self.row, self.column = min(max(row, 0), 24), min(max(column, 0), 79)
        return ("move", self.row + 1, self.column + 1)

    def feed(self, token):
        """One token as TOKEN splits the output; returns ("move", row, column) where the cursor was moved
        (from 1), ("sgr",) for an attribute or colour, else None."""
        match = Grid.TOKEN.fullmatch(token)
        assert match, token
        if match.group(3) is not None:
            private, parameters, final = match.group(1), match.group(2).decode(), match.group(3).decode()
            values = [int(v) if v else 0 for v in parameters.split(";")]
            if private or final in "hltr":  # modes, xterm's window operations, the scrolling region
                return None
            self.wrap = False
            count = max(values[0], 1)
            moves = {"H": lambda: (max(values[0], 1) - 1, max(values[1] if len(values) > 1 else 1, 1) - 1),
                     "d": lambda: (count - 1, self.column), "G": lambda: (self.row, count - 1),
                     "A": lambda: (self.row - count, self.column), "B": lambda: (self.row + count, self.column),
                     "C": lambda: (self.row, self.column + count), "D": lambda: (self.row, self.column - count)}
            if final in moves:
                return self._moved(*moves[final]())
            if final == "m":
                return ("sgr",)
            if final == "J":
                start = 0 if values[0] == 2 else self.row * 80 + self.column
                for cell in range(start, 25 * 80):
                    self.rows[cell // 80][cell % 80] = " "
                return None
            if final in "XK":
                width = count if final == "X" else 80
                for column in range(self.column, min(self.column + width, 80)):
                    self.rows[self.row][column] = " "
                return None
            raise AssertionError(f"unknown control sequence {token!r}")
        if token[:1] in (b"\x1b", b"\x0e", b"\x0f"):
            return None  # OSC, character sets, keypad modes
        if token in (b"\r", b"\n", b"\x08"):
            self.wrap = False
            return self._moved(*{b"\r": (self.row, 0), b"\n": (self.row + 1, self.column),
                                 b"\x08": (self.row, self.column - 1)}[token])
        if len(token) == 1 and token[0] < 0x20:
            raise AssertionError(f"control byte {token!r}")
        for ch in token.decode("utf-8"):
            if self.wrap:
                self.row, self.column, self.wrap = self.row + 1, 0, False
            self.rows[self.row][self.column] = ch
            if self.column == 79:
                self.wrap = True
            else:
                self.column += 1
        return None

    def text(self, row):
        return "".join(self.rows[row - 1]).rstrip()


def cup(row, column):
    return f"\x1b[{row};{column}H".encode()


REST = ("move", 13, 1)  # the cursor behind the live row, where each step of the sweep leaves it


def rests(output):
    """How often the output leaves the cursor behind the live row."""
    grid = Grid()
    return sum(grid.feed(match.group(0)) == REST for match in Grid.TOKEN.finditer(output))


def test_a_sweep_step_sends_the_changed_cells_and_the_cursor_moves(build):
    """Each update of the live row during the default sweep: its bytes against the bytes of the cells
    that changed, plus an address to each run of them and the cursor's move back behind the live row
    (13, 1). At most 1.2 times that, which leaves no room for a colour sent again each step."""
    for term in ("xterm-256color", "tmux-256color"):
        job = Job(build, term)
        try:
            job.read_until(lambda out: TITLE in out, what=f"{term}: the main screen")
            job.send(b"m")
            job.read_until(lambda out: screen_rows.SPEED_PROMPT.strip().encode() in out, what=f"{term}: the speed entry")
            job.send(b"\r\r\r")
            # Every step leaves the cursor behind the live row.
            job.read_until(lambda out: rests(out) > 300, what=f"{term}: 300 steps")
            job.send(b"\x1b")  # the run ends, the menu waits
            job.read_until(lambda out: screen_rows.HINT_ROW.strip().encode() in out, what=f"{term}: the menu")
            job.send(b"x")  # the main screen again, then the end
            job.read_until(lambda out: out.count(TITLE) == 2, what=f"{term}: the main screen after the sweep")
            job.send(b"q")
            assert job.report() == "exited 0", term
        finally:
            job.close()

        grid = Grid()
        updates, over, coloured = [], [], 0
        # From the end of the frame that shows the first step (it draws the whole sweep screen) on, each
        # frame up to the cursor's move behind the live row is one update.
        phase, before, sent, coloured_here = "setup", None, 0, False
        for match in Grid.TOKEN.finditer(job.output):
            token = match.group(0)
            if phase == "measuring" and before is None:
                before = [list(row) for row in grid.rows]
                sent, coloured_here = 0, False
            event = grid.feed(token)
            if phase == "setup":
                if sweep_count([grid.text(r) for r in range(1, 26)]) == 1:
                    phase = "first step"
                continue
            if phase == "first step":
                if event == REST:
                    phase = "measuring"
                continue
            sent += len(token)
            coloured_here = coloured_here or event == ("sgr",)
            if screen_rows.END_ROW.strip() in grid.text(14):
                break  # the end rows: no step of the run any more
            if event != REST:
                continue
            changed = [(r, c) for r in range(25) for c in range(80) if grid.rows[r][c] != before[r][c]]
            assert all(r == 11 for r, _ in changed), f"{term}: a step changed a row but the live row: {changed[:5]}"
            runs = [c for c in range(80) if (11, c) in changed and (11, c - 1) not in changed]
            allowed = sum(len(grid.rows[11][c].encode()) for _, c in changed) + \
                sum(len(cup(12, c + 1)) for c in runs) + len(cup(13, 1))
            updates.append((sent, allowed))
            coloured += coloured_here
            if sent > 1.2 * allowed:
                over.append((sent, allowed, "".join(grid.rows[11]).rstrip()))
            before = None
        steps = len(updates)
        mean_sent = sum(u[0] for u in updates) / steps
        mean_allowed = sum(u[1] for u in updates) / steps
        print(f"   {term}: {steps} live-row updates, {mean_sent:.1f} bytes each for {mean_allowed:.1f} of changed "
              f"cells and cursor moves (x{mean_sent / mean_allowed:.2f}); {coloured} with an attribute or colour",
              flush=True)
        assert steps >= 250, f"{term}: only {steps} updates of the live row read"
        assert not over, f"{term}: {len(over)} updates over 1.2 times their cells and moves, the first {over[:3]}"


if __name__ == "__main__":
    e2e_main.run(globals())
