"""A terminal that stops reading, as a stalled ssh link or a frozen emulator does: tmux's server stopped
for 8 s while tongen runs the default sweep into a WAV file. The terminal's buffer fills, and the program
thread must not wait for it: the sweep's sound has no gap (so its steps were queued at their pace), and
once the terminal reads again it shows the sweep screen as it is then, whole, at the step the pace has
reached, not a backlog of the screens in between. Both where tongen writes through a description of the
terminal of its own and where the terminal is not its own to open (another user's, as after su), and the
shell's description is made non-blocking for the run."""

import math
import os
import shutil
import signal
import sys
import tempfile
import time
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
import numpy as np  # noqa: E402
from audio import SAMPLE_RATE, read_wav  # noqa: E402
from audio_checks import gaps  # noqa: E402
from screen_files import screen  # noqa: E402
from screen_rows import HINT_ROW, PROMPT, SPEED_ENTRY, live_row  # noqa: E402
from screens import sweep_count  # noqa: E402
from tmux import Session  # noqa: E402

STALL_SECONDS = 8
TIMER_HZ = 1193182
STEP_SAMPLES = 5 * 2048 * SAMPLE_RATE / TIMER_HZ  # a step tone: 5 queue units of 2048 timer periods
SWEEP = screen("sweep_end").rows  # the sweep screen; rows 14 and 15 are the end rows, not yet there


def live_number(count):
    """The live row's number text at step `count` of the default sweep: 40 Hz times 1.001 each step in
    single precision, shown floored to hundredths, without trailing zeros, behind its sign position."""
    hz = np.float32(40)
    factor = np.float64(np.float32(0.001)) + 1.0
    for _ in range(count):
        hz = np.float32(np.float64(hz) * factor)
    hundredths = math.floor(Fraction(float(hz)) * 100)
    return " " + f"{hundredths // 100}.{hundredths % 100:02d}".rstrip("0").rstrip(".")


def main_thread_written(pid):
    """Bytes tongen's program thread has written so far: its terminal output (the sinks and the tone log
    write on threads of their own)."""
    with open(f"/proc/{pid}/task/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


def sweep_screen_whole(rows):
    """The running sweep's screen, every row, with a live row that is the one of the step it shows."""
    count = sweep_count(rows)
    if count == 0 or rows[11] != live_row(live_number(count), f" {count}"):
        return False
    return all(rows[i] == SWEEP[i] for i in range(25) if i not in (11, 13, 14)) and rows[13] == rows[14] == ""


def as_another_user():
    """The command prefix that runs a program as nobody, to whom the test's terminal (root's, mode 620) is
    not open; None where the test cannot switch users."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_a_terminal_that_stops_reading_holds_up_neither_sound_nor_pace(build):
    cases = [("the terminal opened anew", []), ("the shell's description, as another user", as_another_user())]
    for what, prefix in cases:
        if prefix is None:
            print(f"   skipped {what}: the test runs without the right to switch users", flush=True)
            continue
        check_stall(build, what, prefix)


def check_stall(build, what, prefix):
    with tempfile.TemporaryDirectory(prefix="tongen-stall-") as folder, Session() as pane:
        os.chmod(folder, 0o777)
        wav = os.path.join(folder, "sweep.wav")
        # --no-config: the tests' private configuration folder is not open to another user.
        run = pane.run([*prefix, os.path.join(build, "tongen"), "--no-config"],
                       env={"TONGEN_AUDIO": "wav:" + wav, "TONGEN_PRINTER": "none"})
        pane.wait_for_row(6, PROMPT)
        pane.send_keys("m")
        pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
        pane.send_keys("Enter", "Enter", "Enter")
        before = sweep_count(pane.wait_for(lambda rows: sweep_count(rows) >= 100, what="the 100th step"))
        before_at = time.monotonic()
        pid, server = run.pid(), pane.server_pid()

        # The terminal stops reading. The program's output stops once the terminal's buffer is full;
        # without that the stall would prove nothing.
        os.kill(server, signal.SIGSTOP)
        stalled = time.monotonic()
        try:
            written = []
            while time.monotonic() < stalled + STALL_SECONDS:
                written.append((time.monotonic(), main_thread_written(pid)))
                time.sleep(0.05)
        finally:
            os.kill(server, signal.SIGCONT)
        resumed = time.monotonic()
        # Full: no byte for longer than the program goes between its looks at a paced sink's queue (it
        # updates the screen when the pacer hands it room, at most 100 ms apart).
        def quiet_from(i):
            return all(n == written[i][1] for t, n in written[i:] if t <= written[i][0] + 0.3)

        full_at = next((t for i, (t, _) in enumerate(written) if written[-1][0] - t >= 0.3 and quiet_from(i)),
                       resumed)
        assert all(later == n for (t, n), (_, later) in zip(written, written[1:]) if t >= full_at), \
            f"{what}: output went on after the terminal's buffer was full"
        assert resumed - full_at >= 1.0, f"{what}: the terminal's buffer was full for only {resumed - full_at:.1f} s"

        # Reading again, the terminal shows first what its buffer held (frames of the stall's first
        # seconds, written before it was full), then the screen as it stands: the sweep at the step its
        # pace has reached (the screen leads the sound by the same queue as before the stall). A capture
        # takes a few polls of the pane: 0.2 s of steps either way.
        slack = 0.2 * SAMPLE_RATE / STEP_SAMPLES

        def paced():
            return before + (time.monotonic() - before_at) * SAMPLE_RATE / STEP_SAMPLES

        def current(rows):
            return sweep_screen_whole(rows) and abs(sweep_count(rows) - paced()) <= slack

        rows = pane.wait_for(current, timeout=2, what=f"{what}: the whole sweep screen at its step after the stall")
        shown, seen = sweep_count(rows), time.monotonic() - resumed
        pane.send_keys("Escape")
        pane.wait_for(lambda r: HINT_ROW in r, what="the end-of-sweep menu")
        pane.send_keys("x")
        pane.wait_for_row(6, PROMPT)
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), (what, run.ending())
        sound = read_wav(wav)

    # The sound: one unbroken glide from its first step to the closing tone, which fades into the
    # silence of the menu.
    loud = np.flatnonzero(np.abs(sound) > 0.3 * np.max(np.abs(sound)))
    glide = sound[loud[0]:loud[np.argmax(np.diff(loud) > SAMPLE_RATE // 2)] if np.any(np.diff(loud) > SAMPLE_RATE // 2)
                  else loud[-1]]
    found = gaps(glide, longest_ms=20)
    seconds = len(glide) / SAMPLE_RATE
    assert seconds > STALL_SECONDS + 1, f"{what}: the glide lasts only {seconds:.1f} s"
    assert not found, f"{what}: silences over 20 ms in the glide: {[(a / SAMPLE_RATE, b / SAMPLE_RATE) for a, b in found[:5]]}"
    print(f"   {what}: output held back for {resumed - full_at:.1f} s of the {STALL_SECONDS} s stall; {seconds:.1f} s of "
          f"glide without a gap; step {shown} shown {seen:.2f} s after it, at its pace", flush=True)


if __name__ == "__main__":
    e2e_main.run(globals())
