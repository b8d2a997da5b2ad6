"""--measure end to end, the default sweep at its default speed (53 s) through a private PulseAudio: the
output's monitor carried through sox's filter (a 100 Hz high-pass, +6 dB at 3 kHz, a 12 kHz low-pass) back
to the default source. With --wave sine --pitch exact the response lies within 0.25 dB of the filter's
true gain at every row from 50 Hz to 15 kHz and the loop's median distortion is under 0.1 %; the default
square within 0.5 dB. The two sweeps run one after the other in this script, the longest of the
measurement's tests; the shorter cases at speed 100 stand in test_measure_runs.py."""

import os
import re
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from measure_checks import measured_sweep, true_gain_db  # noqa: E402


def check_against_the_filter(response, tolerance, drop_outs):
    band = (response["hz"] >= 50) & (response["hz"] <= 15000)
    error = response["gain_db"][band] - true_gain_db(response["hz"][band])
    worst = np.max(np.abs(error))
    # Which rows miss tells what was lost: a row or two, a glitch in one step; every row from some pitch
    # on, frames lost or late from there on (the loop's pipe ran dry, or the input lost some).
    beyond = response["hz"][band][np.abs(error) > tolerance]
    assert worst <= tolerance, (f"{worst:.3f} dB off at {response['hz'][band][np.argmax(np.abs(error))]} Hz; "
                                f"{len(beyond)} rows beyond {tolerance} dB, from {beyond.min()} to {beyond.max()} Hz; "
                                f"{drop_outs}")
    return worst, band


def test_a_sine_sweep_measures_the_filter_and_a_clean_loop(build):
    with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder:
        line, response, stem, timing, drop_outs = measured_sweep(build, ["--wave", "sine", "--pitch", "exact"], folder)
    match = re.fullmatch(re.escape(f"tongen: measured {stem}.csv, {stem}.svg") + r" \(the loop's delay (\S+) ms\)\n",
                         line)
    assert match, line
    assert len(response["hz"]) == 6218, len(response["hz"])
    worst, band = check_against_the_filter(response, 0.25, drop_outs)
    distortion = np.nanmedian(response["thd_percent"][band])
    print(f"sine: worst {worst:.4f} dB from the filter's true gain over {band.sum()} rows from 50 Hz to 15 kHz; "
          f"median distortion {distortion:.4f} %; loop delay {match.group(1)} ms; the files complete "
          f"{timing['after the last step']:.3f} s after the last step sounded, {timing['after the end rows']:.3f} s "
          f"after the end rows; {drop_outs}")
    assert distortion < 0.1, distortion


def test_the_default_square_measures_the_filter(build):
    with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder:
        line, response, stem, timing, drop_outs = measured_sweep(build, [], folder)
    assert line.startswith(f"tongen: measured {stem}.csv, {stem}.svg (the loop's delay "), line
    assert len(response["hz"]) == 6218, len(response["hz"])
    worst, band = check_against_the_filter(response, 0.5, drop_outs)
    print(f"square: worst {worst:.4f} dB from the filter's true gain over {band.sum()} rows; median distortion "
          f"{np.nanmedian(response['thd_percent'][band]):.4f} %; the files complete "
          f"{timing['after the last step']:.3f} s after the last step sounded, {timing['after the end rows']:.3f} s "
          f"after the end rows; {drop_outs}")


if __name__ == "__main__":
    e2e_main.run(globals())
