"""--measure end to end at speed 100 (625 steps, 5.4 s a run) through a private PulseAudio, the cases
that need no default sweep: a cubic nonlinearity in the loop gives its third harmonic; one session with a
pause in its first run, then the endless repetition (W) ended by Escape in the middle of a run gives
response-001 (whole, the pause costing no row), -002 (whole) and -003 (partial), all named on the one line
at the end; an input that stays silent and one that does not exist are told, exit 1."""

import os
import re
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import PulseServer  # noqa: E402
from measure_checks import CUBIC_COMMAND, Loop, default_sweep, read_response, with_stderr  # noqa: E402
from screen_rows import END_ROW, HINT_ROW, PROMPT  # noqa: E402
from screens import sweep_count  # noqa: E402
from tmux import Session  # noqa: E402

SINE = ["--wave", "sine", "--pitch", "exact"]


def start(build, pane, pulse, folder, options):
    error = os.path.join(folder, "stderr")
    out = os.path.join(folder, "measured")
    run = pane.run(with_stderr([os.path.join(build, "tongen"), *options, "--measure", out], error),
                   env={**pulse.client_env(), "TONGEN_PRINTER": "none"})
    pane.wait_for_text(PROMPT)
    return run, out, error


def leave(pane, run, error, status=0):
    pane.send_text("x")
    pane.wait_for_text(PROMPT)
    pane.send_text("q")
    ended = run.wait_exit(timeout=30)
    with open(error) as f:
        told = f.read()
    assert ended == ("exited", status), (ended, told)
    return told


def test_a_cubic_nonlinearity_gives_its_third_harmonic(build):
    # y = x + 0.05 x³ on a sine of amplitude A (−12 dBFS): the fundamental A + 0.0375 A³, the third 0.0125 A³.
    a = 10 ** (-12 / 20)
    expected = 100 * 0.0125 * a ** 3 / (a + 0.0375 * a ** 3)
    with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder, PulseServer() as pulse, \
            Loop(pulse, CUBIC_COMMAND, witnesses=True) as loop, Session() as pane:
        run, out, error = start(build, pane, pulse, folder, SINE)
        default_sweep(pane, speed=100)
        stem = os.path.join(out, "response-001")
        pane.wait_until(lambda: os.path.exists(stem + ".svg"), timeout=30, what="the response")
        loop.stop_witnesses()
        line = leave(pane, run, error)
        response = read_response(stem + ".csv")
    assert line.startswith(f"tongen: measured {stem}.csv, {stem}.svg (the loop's delay "), line
    band = (response["hz"] >= 100) & (response["hz"] <= 7000)  # the third harmonic inside the band
    db = 20 * np.log10(response["thd_percent"][band] / expected)
    print(f"third harmonic: {expected:.4f} % computed, measured {np.min(response['thd_percent'][band]):.4f} .. "
          f"{np.max(response['thd_percent'][band]):.4f} % over {band.sum()} rows ({np.max(np.abs(db)):.3f} dB at worst); "
          f"{loop.drop_outs}")
    assert band.sum() > 300, band.sum()
    assert np.max(np.abs(db)) <= 1, (np.max(np.abs(db)), response["hz"][band][np.argmax(np.abs(db))], loop.drop_outs)


def flat_within(response, db, lowest=100):
    band = (response["hz"] >= lowest) & (response["hz"] <= 15000)
    worst = np.max(np.abs(response["gain_db"][band]))
    assert worst <= db, (worst, response["hz"][band][np.argmax(np.abs(response["gain_db"][band]))])
    return worst


def test_a_pause_the_repetition_and_escape(build):
    with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder, PulseServer() as pulse, \
            Loop(pulse, ["cat"]), Session() as pane:
        run, out, error = start(build, pane, pulse, folder, SINE)
        pane.send_text("M")
        pane.wait_for(lambda rows: "?" in rows[3], what="the speed entry")
        pane.send_text("100")
        pane.send_keys("Enter", "Enter", "Enter")
        pane.wait_for(lambda rows: sweep_count(rows) >= 300, what="step 300")
        pane.send_text("p")  # a pause of 2 s: the device closes after a second of silence
        time.sleep(2)
        pane.send_text("p")
        pane.wait_for(lambda rows: rows[13] == END_ROW and rows[14] == HINT_ROW, timeout=30, what="the end rows")
        pane.send_text("w")
        # Repeated runs follow by themselves; Escape in the middle of the third.
        count = {"runs": 1, "last": 625}  # the first run ended on its last step

        def third_run_under_way(rows):
            now = sweep_count(rows)
            if now < count["last"]:
                count["runs"] += 1
            count["last"] = now
            return count["runs"] >= 3 and now >= 200

        pane.wait_for(third_run_under_way, timeout=60, what="the third run at step 200")
        pane.send_keys("Escape")
        pane.wait_for(lambda rows: rows[14] == HINT_ROW, timeout=30, what="the menu after Escape")
        stems = [os.path.join(out, f"response-00{n}") for n in (1, 2, 3)]
        pane.wait_until(lambda: os.path.exists(stems[2] + ".svg"), timeout=30, what="the third response")
        line = leave(pane, run, error)
        responses = [read_response(stem + ".csv") for stem in stems]
        assert not os.path.exists(os.path.join(out, "response-004.csv"))

    parts = line.removeprefix("tongen: measured ").rstrip("\n").split("; ")
    assert len(parts) == 3 and line.startswith("tongen: measured "), line
    for stem, part in zip(stems, parts):
        assert re.fullmatch(re.escape(f"{stem}.csv, {stem}.svg") + r" \(the loop's delay \S+ ms\)", part), part
    first, second, third = responses
    assert len(first["hz"]) == 625 and len(second["hz"]) == 625, (len(first["hz"]), len(second["hz"]))
    # Escape in the third run's live row at step 200 or later: the queued steps still sound, then it ends.
    assert 150 < len(third["hz"]) < 625, len(third["hz"])
    figures = [flat_within(response, 0.1) for response in responses]
    print(f"rows {len(first['hz'])}, {len(second['hz'])}, {len(third['hz'])}; a wire flat within "
          f"{', '.join(f'{f:.4f}' for f in figures)} dB from 100 Hz; {line.strip()}")


def test_a_silent_input_and_a_missing_one_are_told(build):
    cases = [([], None, r"tongen: run 1: the input stayed silent"),
             (["--input", "tongen-no-such-source"], ["cat"],
              r"tongen: the sound input tongen-no-such-source could not be opened.*, so no sweep run was measured")]
    for options, command, told in cases:
        with tempfile.TemporaryDirectory(prefix="tongen-measure-") as folder, PulseServer() as pulse, \
                Loop(pulse, command), Session() as pane:
            run, out, error = start(build, pane, pulse, folder, SINE + options)
            default_sweep(pane, speed=100)
            time.sleep(1)
            line = leave(pane, run, error, status=1)
            assert re.fullmatch(told + "\n", line), line
            assert not os.path.exists(os.path.join(out, "response-001.csv"))
            print(line.strip())


if __name__ == "__main__":
    e2e_main.run(globals())
