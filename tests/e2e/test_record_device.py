"""--record beside the sound device, end to end on a private PulseAudio: what tongen hands the device (a held
tone, a sweep at speed 100, the exit tones) against what the server's monitor recorded (host.md's
recorder: realtime, 100 ms): once aligned, the two differ by less than −60 dB of the sound; the device
closed for a while (idle) is silence of about its true length in the file, so what follows lies where
the monitor has it, within a few milliseconds. The tone log's samples are the file's frames."""

import csv
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE, PulseServer  # noqa: E402
from measure_checks import default_sweep, read_wav_float  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from screens import main_holding_a_tone  # noqa: E402
from tmux import Session  # noqa: E402


def monitor_recorder(pulse, path):
    return subprocess.Popen(["chrt", "-f", "70", "parecord", "--latency-msec=100", "-d", pulse.sink + ".monitor",
                             f"--rate={SAMPLE_RATE}", "--channels=1", "--format=float32le", "--file-format=wav", path],
                            env=pulse.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def lag_of(reference, other):
    """Where `reference`'s frame 0 lies in `other`, by FFT correlation."""
    n = 1 << int(np.ceil(np.log2(len(reference) + len(other))))
    c = np.fft.irfft(np.conj(np.fft.rfft(reference, n)) * np.fft.rfft(other, n), n)
    return int(np.argmax(np.abs(c[:len(other)])))


def residual_db(part, monitor):
    lag = lag_of(part, monitor)
    seen = monitor[lag:lag + len(part)]
    loud = np.abs(part) > 1e-3
    return lag, 20 * np.log10(np.sqrt(np.mean((seen - part[:len(seen)]) ** 2)) / np.sqrt(np.mean(part[loud] ** 2)))


def test_the_recording_is_what_the_device_played(build):
    with tempfile.TemporaryDirectory(prefix="tongen-record-") as folder, PulseServer() as pulse, Session() as pane:
        record = os.path.join(folder, "handed.wav")
        monitor = os.path.join(folder, "monitor.wav")
        log = os.path.join(folder, "tones.csv")
        recorder = monitor_recorder(pulse, monitor)
        time.sleep(0.5)
        run = pane.run([os.path.join(build, "tongen"), "--record", record, "--log", log],
                       env={**pulse.client_env(), "TONGEN_PRINTER": "none"})
        main_holding_a_tone(pane)
        time.sleep(0.5)
        pane.send_keys("Enter")  # the held tone stops: the device closes after a second of silence
        time.sleep(2.5)
        default_sweep(pane, speed=100)
        time.sleep(1)
        pane.send_text("x")
        pane.wait_for_text(PROMPT)
        pane.send_text("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        time.sleep(0.5)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        handed = read_wav_float(record)
        heard = read_wav_float(monitor)
        with open(log, newline="") as f:
            rows = list(csv.DictReader(f))

    # The two passages: the held tone, and after the device's rest the sweep with its exit tones.
    sweep_start = next(int(row["sample"]) for row in rows if row["kind"] == "step")
    held = handed[:sweep_start - SAMPLE_RATE // 2]
    swept = handed[sweep_start - 2000:]
    held_lag, held_db = residual_db(held, heard)
    swept_lag, swept_db = residual_db(swept, heard)
    # Where the file puts the sweep against where the monitor heard it, after the rest.
    moved_ms = 1000 * ((swept_lag - held_lag) - (sweep_start - 2000)) / SAMPLE_RATE
    print(f"held tone {held_db:.1f} dB, sweep {swept_db:.1f} dB apart from the monitor; the rest's silence "
          f"{moved_ms:+.1f} ms off its true length ({len(handed) / SAMPLE_RATE:.2f} s kept)")
    assert held_db < -60 and swept_db < -60, (held_db, swept_db)
    assert abs(moved_ms) < 50, moved_ms
    # The log's samples on the file's frames: its first step's pitch begins there.
    assert np.max(np.abs(handed[sweep_start - 200:sweep_start - 100])) == 0, "sound before the first step"
    assert np.max(np.abs(handed[sweep_start + 200:sweep_start + 300])) > 0.1, "no sound at the first step"


if __name__ == "__main__":
    e2e_main.run(globals())
