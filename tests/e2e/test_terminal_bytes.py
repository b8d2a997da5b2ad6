"""The bytes tongen sends its terminal where a terminal in between would swallow them: on a bare
pseudo-terminal, under a small job-control shell of the test's own, the modes it switches on for its run
(bracketed paste, xterm's meta-sends-escape, the cursor's colour) and off again on Ctrl+Z and at the end,
for the terminal types that differ in them, and the terminal's own colours left for the shell."""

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

META_ON, META_OFF = b"\x1b[?1036h", b"\x1b[?1036l"
PASTE_ON, PASTE_OFF = b"\x1b[?2004h", b"\x1b[?2004l"
CURSOR_ON, CURSOR_OFF = b"\x1b]12;rgb:aa/aa/aa\x07", b"\x1b]112\x07"
DEFAULT_COLOURS = b"\x1b[39;49m"
TITLE = screen_rows.TITLE.strip().encode()  # as its bytes come: the title is ASCII

# TERM, and whether its entry has bracketed paste and a cursor colour tongen sets.
TERMS = [("xterm-256color", True, True), ("rxvt-unicode-256color", False, True), ("linux", False, False)]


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


def check_modes_on(data, paste, cursor, what):
    for sequence, wanted in ((PASTE_ON, paste), (META_ON, True), (CURSOR_ON, cursor)):
        assert (sequence in data) == wanted, f"{what}: {sequence!r} {'missing' if wanted else 'sent'}"


def check_handed_back(data, paste, cursor, what):
    """The modes off, and the terminal's own colours the last word on them."""
    for sequence, wanted in ((PASTE_OFF, paste), (META_OFF, True), (CURSOR_OFF, cursor)):
        assert (sequence in data) == wanted, f"{what}: {sequence!r} {'missing' if wanted else 'sent'}"
    at = data.rfind(DEFAULT_COLOURS)
    assert at >= 0, f"{what}: the terminal's default colours are never set"
    after = re.findall(rb"\x1b\[[0-9;]*m", data[at:])
    assert all(sgr in (DEFAULT_COLOURS, b"\x1b[m", b"\x1b[0m") for sgr in after), f"{what}: then {after!r}"


def test_modes_for_the_run_and_back(build):
    for term, paste, cursor in TERMS:
        job = Job(build, term)
        try:
            start = job.read_until(lambda out: TITLE in out, what=f"{term}: the main screen")
            check_modes_on(start[:start.index(TITLE)], paste, cursor, f"{term}, at the start")
            mark = len(job.output)
            job.send(b"\x1a")  # Ctrl+Z
            assert job.report() == f"stopped {signal.SIGTSTP}", f"{term}: not stopped as by SIGTSTP"
            job.read_until(lambda out: META_OFF in out[mark:], what=f"{term}: the hand-back on Ctrl+Z")
            check_handed_back(job.output[mark:], paste, cursor, f"{term}, on Ctrl+Z")
            mark = len(job.output)
            job.fg()
            again = job.read_until(lambda out: TITLE in out[mark:], what=f"{term}: the redraw after fg")[mark:]
            check_modes_on(again[:again.index(TITLE)], paste, cursor, f"{term}, after fg")
            mark = len(job.output)
            job.send(b"q")
            assert job.report() == "exited 0", term
            job.read_until(lambda out: META_OFF in out[mark:], what=f"{term}: the hand-back at the end")
            check_handed_back(job.output[mark:], paste, cursor, f"{term}, at the end")
            print(f"   {term}: modes on for the run, off on Ctrl+Z and at the end", flush=True)
        finally:
            job.close()


if __name__ == "__main__":
    e2e_main.run(globals())
