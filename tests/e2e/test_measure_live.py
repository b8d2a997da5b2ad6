"""--measure end to end, the default sweep at its default speed (53 s) through a private PulseAudio: the
output's monitor carried through sox's filter (a 100 Hz high-pass, +6 dB at 3 kHz, a 12 kHz low-pass) back
to the default source. With --wave sine --pitch exact the response lies within 0.25 dB of the filter's
true gain at every row from 50 Hz to 15 kHz and the loop's median distortion is under 0.1 %; the default
square within 0.5 dB. The two sweeps run one after the other in this script, the longest of the
measurement's tests; the shorter cases at speed 100 stand in test_measure_runs.py."""

import os
import re
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import PulseServer  # noqa: E402
from measure_checks import Loop, default_sweep, read_response, sox_filter_command, true_gain_db, \
    with_stderr  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402


def measured_sweep(build, options, folder):
    """tongen with `options` and --measure, one default sweep through the filter, then Q: the one line
    it ended with, and the response's rows."""
    out = os.path.join(folder, "measured")
    error = os.path.join(folder, "stderr")
    with PulseServer() as pulse, Loop(pulse, sox_filter_command()), Session() as pane:
        run = pane.run(with_stderr([os.path.join(build, "tongen"), *options, "--measure", out], error),
                       env={**pulse.client_env(), "TONGEN_PRINTER": "none"})
        pane.wait_for_text(PROMPT)
        default_sweep(pane)
        ended = time.monotonic()
        stem = os.path.join(out, "response-001")
        # The response is written once the input has caught up with the run's end.
        pane.wait_until(lambda: os.path.exists(stem + ".svg"), timeout=30, what="the response's files")
        written = time.monotonic() - ended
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
        return line, read_response(stem + ".csv"), stem, written


def check_against_the_filter(response, tolerance):
    band = (response["hz"] >= 50) & (response["hz"] <= 15000)
    error = response["gain_db"][band] - true_gain_db(response["hz"][band])
    worst = np.max(np.abs(error))
    assert worst <= tolerance, (worst, response["hz"][band][np.argmax(np.abs(error))])
    return worst, band


def test_a_sine_sweep_measures_the_filter_and_a_clean_loop(build):
    with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder:
        line, response, stem, written = measured_sweep(build, ["--wave", "sine", "--pitch", "exact"], folder)
    match = re.fullmatch(re.escape(f"tongen: measured {stem}.csv, {stem}.svg") + r" \(the loop's delay (\S+) ms\)\n",
                         line)
    assert match, line
    assert len(response["hz"]) == 6218, len(response["hz"])
    worst, band = check_against_the_filter(response, 0.25)
    distortion = np.nanmedian(response["thd_percent"][band])
    print(f"sine: worst {worst:.4f} dB from the filter's true gain over {band.sum()} rows from 50 Hz to 15 kHz; "
          f"median distortion {distortion:.4f} %; loop delay {match.group(1)} ms; files {written:.1f} s after the end "
          f"rows")
    assert distortion < 0.1, distortion


def test_the_default_square_measures_the_filter(build):
    with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder:
        line, response, stem, written = measured_sweep(build, [], folder)
    assert line.startswith(f"tongen: measured {stem}.csv, {stem}.svg (the loop's delay "), line
    assert len(response["hz"]) == 6218, len(response["hz"])
    worst, band = check_against_the_filter(response, 0.5)
    print(f"square: worst {worst:.4f} dB from the filter's true gain over {band.sum()} rows; median distortion "
          f"{np.nanmedian(response['thd_percent'][band]):.4f} %")


if __name__ == "__main__":
    e2e_main.run(globals())
