"""What the measurement tests share: the device under test as sox's biquads (a 100 Hz high-pass, +6 dB at
3 kHz, a 12 kHz low-pass), its true gain from its impulse response through the same sox chain, float WAV
files in and out through sox, the response files tongen writes, and a default sweep measured live through
the loop, with how soon its files are complete.

    from measure_checks import FILTER, true_gain_db, read_response, default_sweep
"""

import csv
import os
import shutil
import subprocess
import time

import numpy as np

from audio import SAMPLE_RATE, PulseServer, Recording, read_wav, rising_crossings
from audio_checks import gaps, sounding_stretch
from screen_rows import END_PROMPT, END_ROW, PROMPT, SPEED_PROMPT, START_PROMPT
from tmux import Session

FILTER = ["highpass", "100", "equalizer", "3000", "1q", "+6", "lowpass", "12000"]
RESPONSE_HEADER = "hz,gain_db,phase_deg,thd_percent"


def raw_float_sox(*args, data=None):
    """sox on raw 32-bit float mono at the sink's rate, in and out: `data` in, the samples out."""
    raw = ["-t", "raw", "-r", str(SAMPLE_RATE), "-e", "float", "-b", "32", "-c", "1"]
    stdin = None if data is None else np.asarray(data, dtype="<f4").tobytes()
    out = subprocess.run(["sox", *raw, "-", *raw, "-", *args], input=stdin, capture_output=True, check=True,
                         timeout=120).stdout
    return np.frombuffer(out, dtype="<f4").astype(np.float64)


def true_gain_db(hz, effects=FILTER):
    """The gain of sox's effect chain at each frequency in `hz`: its impulse response (4 s, long past its
    decay) through the very same chain, transformed at exactly those frequencies."""
    impulse = np.zeros(4 * SAMPLE_RATE)
    impulse[0] = 0.5
    response = raw_float_sox(*effects, data=impulse) / 0.5
    n = np.arange(len(response))
    hz = np.atleast_1d(hz)
    return np.array([20 * np.log10(abs(np.sum(response * np.exp(-2j * np.pi * f * n / SAMPLE_RATE)))) for f in hz])


def read_wav_float(path):
    """Any WAV tongen writes, as float64 samples of its first channel, through sox."""
    raw = subprocess.run(["sox", path, "-t", "f32", "-c", "1", "-"], capture_output=True, check=True,
                         timeout=120).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


def write_wav_float(path, samples, rate=SAMPLE_RATE):
    subprocess.run(["sox", "-t", "raw", "-r", str(rate), "-e", "float", "-b", "32", "-c", "1", "-", path],
                   input=np.asarray(samples, dtype="<f4").tobytes(), check=True, timeout=120)


def read_response(path):
    """The rows of a response CSV as arrays hz, gain_db, phase_deg, thd_percent."""
    with open(path, newline="") as f:
        text = f.read()
    assert text.splitlines()[0] == RESPONSE_HEADER, text[:80]
    rows = list(csv.DictReader(text.splitlines()))
    # An empty distortion (no harmonic in the band) reads as NaN.
    return {key: np.array([float(row[key]) if row[key] else np.nan for row in rows])
            for key in RESPONSE_HEADER.split(",")}


def default_sweep(pane, speed=None, timeout=90):
    """From the main screen: a sweep with the default bounds (and speed, unless given), to its end rows."""
    pane.send_text("M")
    pane.wait_for_text(SPEED_PROMPT)
    if speed is not None:
        pane.send_text(str(speed))
    pane.send_keys("Enter")
    pane.wait_for_text(START_PROMPT)
    pane.send_keys("Enter")
    pane.wait_for_text(END_PROMPT)
    pane.send_keys("Enter")
    return pane.wait_for(lambda r: r[13] == END_ROW, timeout=timeout, what="the end rows")


# The device under test as a program in a pipe: raw float mono at the sink's rate in, the same out.
def sox_filter_command(effects=FILTER):
    raw = ["-t", "raw", "-r", str(SAMPLE_RATE), "-e", "float", "-b", "32", "-c", "1"]
    return ["sox", "--buffer", "4096", *raw, "-", *raw, "-", *effects]


CUBIC_COMMAND = [
    "/usr/bin/python3", "-c",
    "import sys, numpy as np\n"
    "while True:\n"
    "    block = sys.stdin.buffer.read1(4096)\n"
    "    if not block: break\n"
    "    x = np.frombuffer(block[:len(block) // 4 * 4], dtype='<f4').astype(np.float64)\n"
    "    sys.stdout.buffer.write((x + 0.05 * x ** 3).astype('<f4').tobytes()); sys.stdout.buffer.flush()\n"]


class Loop:
    """A private PulseAudio with two null sinks: tongen plays to the server's own sink; the device under
    test reads that sink's monitor (parec), passes it through `command` and plays it to a second sink
    (pacat), whose monitor is the default source, where tongen's --measure listens. With command None
    nothing comes back: the input stays silent. The pipe's three programs run with realtime priority, the
    reader at 100 ms as the recorder of host.md does, so that they drop nothing on a loaded machine."""

    def __init__(self, pulse, command, witnesses=False):
        self.pulse = pulse
        self.back = pulse.sink + "_back"
        self.drop_outs = ""
        self._witnesses = []
        env = pulse.env
        subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={self.back}", f"rate={SAMPLE_RATE}",
                        "channels=1", "norewinds=1"], env=env, check=True, capture_output=True, timeout=10)
        subprocess.run(["pactl", "set-default-sink", pulse.sink], env=env, check=True, timeout=10)
        subprocess.run(["pactl", "set-default-source", self.back + ".monitor"], env=env, check=True, timeout=10)
        self._processes = []
        if command is None:
            return
        raw = [f"--rate={SAMPLE_RATE}", "--channels=1", "--format=float32le", "--raw"]
        chrt = ["chrt", "-f", "70"]
        reader = subprocess.Popen([*chrt, "parec", "-d", pulse.sink + ".monitor", *raw, "--latency-msec=100"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        device = subprocess.Popen([*chrt, *command], stdin=reader.stdout, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        # The reader hands its frames on in pieces of up to 100 ms, later under load: the writer keeps
        # 400 ms, or its stream runs dry and the second sink plays a gap (seen with 100 ms, under make test).
        writer = subprocess.Popen([*chrt, "pacat", "-d", self.back, *raw, "--latency-msec=400"], env=env,
                                  stdin=device.stdout, stderr=subprocess.DEVNULL)
        reader.stdout.close()
        device.stdout.close()
        self._processes = [reader, device, writer]
        if witnesses:
            # Two recorders of their own, for a row that misses: what tongen played (its sink's monitor)
            # and what came back to its input (the second sink's monitor). A drop-out in the first is
            # tongen's stream or its server's; in the second alone, the loop's pipe; in neither, its input.
            # What came back is looked at for breaks of 30 ms: below 100 Hz the filter leaves of a square
            # a spike at each edge, the rest of a half period near silence.
            came_back = Recording(pulse, os.path.join(pulse.folder, "came-back.wav"), sink=self.back)
            self._witnesses = [("played", Recording(pulse, os.path.join(pulse.folder, "played.wav")), 5),
                               ("came back", came_back, 30)]

    def stop_witnesses(self):
        """Ends the witnesses' recordings (once the run is over, before any later tone) and reads them, while
        the server's folder is still there: self.drop_outs, told by the test where a row misses."""
        if not self._witnesses:
            return
        for _, recording, _ in self._witnesses:
            recording.stop()
        told = []
        for what, recording, longest_ms in self._witnesses:
            try:
                told.append(f"{what}: {drop_outs(read_wav(recording.path), longest_ms)}")
            except (OSError, ValueError, AssertionError) as error:  # a failed recorder hides not the test's own
                told.append(f"{what}: not read ({error})")
        self.drop_outs = "; ".join(told)
        self._witnesses = []

    def close(self):
        self.stop_witnesses()
        for process in self._processes:
            process.terminate()
        for process in self._processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def drop_outs(samples, longest_ms=5):
    """Where a recorded sweep breaks off for longer than `longest_ms` inside its sounding stretch, each as
    its time in the recording, its length and the pitch just before it (from the last 50 ms's rising
    crossings); the level is low (2 % of the loudest), as the filter takes much off at either end."""
    start, end = sounding_stretch(samples, level=0.02)
    told = []
    for first, last in gaps(samples[start:end], level=0.02, longest_ms=longest_ms):
        before = samples[start + max(0, first - SAMPLE_RATE // 20):start + first]
        crossings = rising_crossings(before)
        hz = (len(crossings) - 1) * SAMPLE_RATE / (crossings[-1] - crossings[0]) if len(crossings) > 2 else 0
        told.append(f"{(start + first) / SAMPLE_RATE:.3f} s for {(last - first) * 1000 / SAMPLE_RATE:.1f} ms "
                    f"after {hz:.0f} Hz")
    return ", ".join(told) if told else "no drop-out"


def with_stderr(argv, path):
    """argv run with its standard error into `path` (the screen keeps the terminal's)."""
    return ["sh", "-c", 'exec "$@" 2>"$0"', path, *argv]


def measured_sweep(build, options, folder):
    """tongen with `options`, --measure and --log, one default sweep through the filter, then Q: the one
    line it ended with, the response's rows, how long after the sweep's last step stopped sounding (the
    closing row's clock) and after the end rows showed the response's files were complete, and the
    drop-outs the loop's witnesses heard."""
    out = os.path.join(folder, "measured")
    error = os.path.join(folder, "stderr")
    log = os.path.join(folder, "tones.csv")
    with PulseServer() as pulse, Loop(pulse, sox_filter_command(), witnesses=True) as loop, Session() as pane:
        run = pane.run(with_stderr([os.path.join(build, "tongen"), *options, "--measure", out, "--log", log],
                                   error),
                       env={**pulse.client_env(), "TONGEN_PRINTER": "none"})
        pane.wait_for_text(PROMPT)
        default_sweep(pane)
        shown = time.monotonic()
        stem = os.path.join(out, "response-001")
        # The response is written once the input has heard the run's last step: the CSV first, then the
        # plot, complete once cairo has closed its last element.
        pane.wait_until(lambda: files_complete(stem), timeout=30, what="the response's files")
        complete = time.monotonic()
        loop.stop_witnesses()
        pane.send_text("x")
        pane.wait_for_text(PROMPT)
        pane.send_text("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), (run.ending(), open(error).read())
        with open(error) as f:
            line = f.read()
        # The README's picture of a measured response is this test's (TONGEN_RESPONSE_PICTURE=doc/...).
        picture = os.environ.get("TONGEN_RESPONSE_PICTURE")
        if picture and "sine" in options:
            shutil.copyfile(stem + ".svg", picture)
        # The clock of the closing row is CLOCK_MONOTONIC, as time.monotonic() is, at which the closing
        # tone's first frame left the device: where the sweep's last step stopped sounding.
        with open(log, newline="") as f:
            closing = [float(row["clock"]) for row in csv.DictReader(f) if row["kind"] == "closing"]
        assert len(closing) == 1, closing
        timing = {"after the last step": complete - closing[0], "after the end rows": complete - shown}
        response = read_response(stem + ".csv")
    return line, response, stem, timing, loop.drop_outs


def files_complete(stem):
    try:
        with open(stem + ".svg", "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 16))
            return f.read().endswith(b"</svg>\n") and os.path.getsize(stem + ".csv") > 0
    except FileNotFoundError:
        return False
