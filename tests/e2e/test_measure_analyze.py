"""--analyze end to end: tongen plays the default sweep (sine, exact pitch) into a WAV file with its tone log
beside it; the recording is made "elsewhere" from that file: through sox's filter (the device under test),
then delayed 0.7 s, its clock 100 ppm fast (sox's speed 0.9999: 100 ppm more frames for the same sound)
and noise 80 dB below the sweep added. tongen --analyze, without a terminal, finds the sweep, measures
the drift and writes a response within 0.25 dB of the filter's true gain from 50 Hz to 15 kHz."""

import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE  # noqa: E402
from measure_checks import FILTER, default_sweep, raw_float_sox, read_response, read_wav_float, true_gain_db, \
    write_wav_float  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402


def test_a_recording_made_elsewhere_measures_true(build):
    tongen = os.path.join(build, "tongen")
    with tempfile.TemporaryDirectory(prefix="tongen-analyze-") as folder:
        wav = os.path.join(folder, "played.wav")
        log = os.path.join(folder, "tones.csv")
        with Session() as pane:
            run = pane.run([tongen, "--audio", "wav:" + wav, "--log", log, "--wave", "sine", "--pitch", "exact"],
                           env={"TONGEN_PRINTER": "none"})
            pane.wait_for_text(PROMPT)
            default_sweep(pane)
            pane.wait_until(lambda: ",closing," in open(log).read(), timeout=10, what="the closing row")
            pane.send_text("x")
            pane.wait_for_text(PROMPT)
            pane.send_text("q")
            assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()

        played = read_wav_float(wav)
        through = raw_float_sox(*FILTER, data=played)
        slower = raw_float_sox("speed", "0.9999", data=through)  # a recorder 100 ppm fast
        recording = np.concatenate((np.zeros(int(0.7 * SAMPLE_RATE)), slower, np.zeros(SAMPLE_RATE)))
        sweep_rms = np.sqrt(np.mean(played[played != 0] ** 2))
        recording += np.random.default_rng(19).normal(0, sweep_rms * 1e-4, len(recording))
        rec = os.path.join(folder, "recorder.wav")
        write_wav_float(rec, recording)

        out = os.path.join(folder, "measured")
        # No terminal: standard input and output are not one.
        done = subprocess.run([tongen, "--analyze", log, "--input", "wav:" + rec, "--measure", out, "--wave", "sine"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        stem = os.path.join(out, "response-001")
        line = done.stderr.strip()
        figures = re.fullmatch(re.escape(f"tongen: measured {stem}.csv, {stem}.svg") +
                               r" \(delay (\S+) s, the recorder's clock (\S+) ppm\)", line)
        assert figures, line
        delay, drift = float(figures.group(1)), float(figures.group(2))
        response = read_response(stem + ".csv")
        with open(stem + ".svg") as f:
            svg = f.read()
        assert svg.startswith("<?xml") and "<svg" in svg and "</svg>" in svg, svg[:200]

    band = (response["hz"] >= 50) & (response["hz"] <= 15000)
    error = response["gain_db"][band] - true_gain_db(response["hz"][band])
    worst = np.max(np.abs(error))
    print(f"{len(response['hz'])} rows, {band.sum()} from 50 Hz to 15 kHz; worst {worst:.4f} dB from the filter's "
          f"true gain; delay {delay:.6f} s, drift {drift:+.2f} ppm; median distortion "
          f"{np.nanmedian(response['thd_percent'][band]):.4f} %")
    assert len(response["hz"]) == 6218, len(response["hz"])
    assert worst <= 0.25, (worst, response["hz"][band][np.argmax(np.abs(error))])
    assert abs(delay - 0.7) < 0.001, delay
    assert abs(drift - 100) < 1, drift


if __name__ == "__main__":
    e2e_main.run(globals())
