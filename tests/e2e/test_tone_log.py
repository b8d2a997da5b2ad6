"""The tone log (--log) end to end: tongen in tmux writing its sound to a WAV file and its log beside it.
The default sweep at speed 100 with the sine at the exact pitch: 625 step rows counting 1..625, 411.94
frames apart, each row's sample the frame at which the file's pitch changes to that step's; the closing
row and the silence after it; then Q: the three exit rows. `tail -f` sees each row within 100 ms of its
clock while the sweep runs."""

import csv
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE  # noqa: E402
from screen_rows import END_ROW, PROMPT  # noqa: E402
from test_sweep import sweep_at_speed_100  # noqa: E402
from tmux import Session  # noqa: E402

HEADER = "sample,seconds,clock,screen_hz,sounding_hz,divisor,units,kind,step"
TIMER_HZ = 1193182
STEP_FRAMES = 5 * 2048 * SAMPLE_RATE / TIMER_HZ  # 411.94


def read_float_wav(path):
    """The samples of a WAV file in any of the formats tongen writes, as float64, through sox."""
    raw = subprocess.run(["sox", path, "-t", "f32", "-"], capture_output=True, check=True, timeout=60).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


class Tail:
    """`tail -f` of a file from its start: each line with the CLOCK_MONOTONIC time it arrived."""

    def __init__(self, path):
        self.lines = []
        self._process = subprocess.Popen(["tail", "-n", "+1", "-F", "-s", "0.005", path], stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self._process.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def stop(self):
        self._process.terminate()
        self._process.wait()
        self._thread.join(timeout=5)


def pitch_changes(x, rows):
    """For each step row from 500 Hz to 15 kHz: the frame at which the file's instantaneous frequency
    (from its analytic signal, by FFT) changes from the step before to this one's."""
    spectrum = np.fft.rfft(x)
    spectrum[1:] *= 2
    analytic = np.fft.irfft(spectrum, len(x)) + 1j * np.fft.irfft(-1j * spectrum, len(x))
    phase = np.unwrap(np.angle(analytic))
    hz = np.diff(phase) * SAMPLE_RATE / (2 * np.pi)
    found = []
    for before, row in zip(rows, rows[1:]):
        low, high = float(before["sounding_hz"]), float(row["sounding_hz"])
        if low < 500 or high > 15000:
            continue
        at = int(row["sample"])
        window = hz[at - 150:at + 150]
        # The frame from which a step from the one pitch to the other fits the frequency best (least
        # squares): the band-limited bend spreads the change evenly about it.
        below = np.cumsum((window - low) ** 2)
        above = np.cumsum(((window - high) ** 2)[::-1])[::-1]
        errors = np.concatenate(([0.0], below[:-1])) + above
        found.append((at, at - 150 + int(np.argmin(errors))))
    return found


def test_the_log_lists_every_tone_where_the_file_sounds_it(build):
    with tempfile.TemporaryDirectory(prefix="tongen-log-") as folder, Session() as pane:
        wav = os.path.join(folder, "sweep.wav")
        log = os.path.join(folder, "tones.csv")
        tail = Tail(log)
        run = pane.run([os.path.join(build, "tongen"), "--audio", "wav:" + wav, "--log", log, "--wave", "sine",
                        "--pitch", "exact"], env={"TONGEN_PRINTER": "none"})
        pane.wait_for_text(PROMPT)
        rows = sweep_at_speed_100(pane)
        assert rows[13] == END_ROW, pane.dump()
        # The queued steps and the closing tone sound after the end rows: their rows follow.
        pane.wait_until(lambda: any(",closing," in line for _, line in tail.lines), timeout=10,
                        what="the closing row")
        time.sleep(0.3)
        pane.send_text("x")
        pane.wait_for_text(PROMPT)
        pane.send_text("q")
        assert run.wait_exit(timeout=10) == ("exited", 0), run.ending()
        time.sleep(0.2)
        tail.stop()
        with open(log, newline="") as f:
            text = f.read()
        x = read_float_wav(wav)

    lines = text.splitlines()
    assert lines[0] == HEADER, lines[0]
    table = list(csv.DictReader(lines))
    steps = [row for row in table if row["kind"] == "step"]
    assert [int(row["step"]) for row in steps] == list(range(1, 626)), [row["step"] for row in steps][:5]
    apart = np.diff([int(row["sample"]) for row in steps])
    assert np.all(np.abs(apart - STEP_FRAMES) <= 1), apart[np.abs(apart - STEP_FRAMES) > 1][:10]
    assert all(int(row["units"]) == 5 and float(row["sounding_hz"]) == float(row["screen_hz"]) for row in steps)
    kinds = [row["kind"] for row in table]
    after = kinds[kinds.index("closing"):]
    assert after == ["closing", "silence", "exit", "exit", "exit", "silence"], after
    closing = table[kinds.index("closing")]
    assert int(closing["sample"]) - int(steps[-1]["sample"]) in (411, 412), closing
    assert int(closing["units"]) == 64 and closing["sounding_hz"] == steps[-1]["sounding_hz"], closing
    # Each row's sample and seconds on one timeline; the clock the time it was rendered.
    for row in table:
        assert abs(float(row["seconds"]) - int(row["sample"]) / SAMPLE_RATE) < 1e-6, row

    changes = pitch_changes(x, steps)
    assert len(changes) > 300, len(changes)
    # Within 2 frames: the 16-bit file's noise moves the fitted frame by a frame now and then.
    off = [(at, seen) for at, seen in changes if abs(seen - at) > 2]
    assert not off, off[:10]

    # tail -f saw every row, each within 100 ms of the clock its tone was rendered at.
    seen = {line: arrived for arrived, line in tail.lines}
    late = []
    for line in lines[1:]:
        assert line in seen, f"tail -f never showed {line}"
        clock = float(line.split(",")[2])
        if seen[line] - clock > 0.1:
            late.append((line, seen[line] - clock))
    assert not late, late[:5]
    print(f"{len(steps)} step rows, apart {apart.min()}..{apart.max()} frames; every pitch change within 2 frames "
          f"of its row ({len(changes)} checked); tail -f at most "
          f"{max(seen[line] - float(line.split(',')[2]) for line in lines[1:]) * 1000:.1f} ms behind")


if __name__ == "__main__":
    e2e_main.run(globals())
