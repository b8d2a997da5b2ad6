"""The command-line options of build/tongen end to end, in a real terminal (tmux): --help lists every
option; each wrong value ends the program with status 2, its line and the usage line on standard error
and nothing on the screen; and through the WAV sink a typed 41.2 sounds as a sine of 41.2000 Hz with its
harmonics more than 100 dB down (--wave sine --pitch exact), and --level -30 --channel right writes a
stereo file whose left side is silent and whose right side holds its plateau at -30 dBFS. The options
file under the command line: read from $XDG_CONFIG_HOME or ~/.config, the command line winning,
--no-config, a bad line refused with its file and line, -h and -V."""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import QUIET, tongen  # noqa: E402
from audio import SAMPLE_RATE, TIMER_HZ, read_wav, wav_format  # noqa: E402
from audio_checks import frequency, gaps, harmonic_distortion_db, sine_fit, sounding_stretch, \
    worst_other_component_db  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402
# Each option as the usage line and as its row of the help show it.
OPTIONS = [("--wave", "--wave"), ("--pitch", "--pitch"), ("--level", "--level"), ("--channel", "--channel"),
           ("--audio", "--audio"), ("--sample-format", "--sample-format"), ("--printer", "--printer"),
           ("--no-config", "--no-config"), ("-h|--help", "-h, --help"), ("-V|--version", "-V, --version")]


def test_help_lists_every_option(build):
    result = subprocess.run([tongen(build), "--help"], capture_output=True, text=True, timeout=20,
                            env=dict(os.environ, **QUIET))
    assert result.returncode == 0 and result.stderr == "", result
    lines = result.stdout.split("\n")
    usage = lines[0]
    assert usage.startswith("usage: tongen "), usage
    for in_usage, in_help in OPTIONS:
        assert f"[{in_usage}" in usage, (in_usage, usage)
        assert any(line.startswith(f"  {in_help} ") for line in lines), (in_help, result.stdout)
    for text in ("square|sine|triangle", "timer|exact", "both|left|right", "float|24|16", "TONGEN_AUDIO",
                 "TONGEN_PRINTER"):
        assert text in result.stdout, text


def test_wrong_values_end_with_a_line_on_standard_error(build):
    usage = subprocess.run([tongen(build), "--help"], capture_output=True, text=True, timeout=20).stdout.split("\n")[0]
    cases = [
        (["--wave", "saw"], '--wave takes square, sine or triangle, not "saw"'),
        # Each waveform's peaks need their headroom below full scale, the square's band-limited ringing
        # most: the level is checked against the waveform however the two are ordered.
        (["--level", "0", "--wave", "square"], '--level takes a number of dB from -60 to -3.7 with --wave square '
         '(its peaks rise up to 3.7 dB above the level and need that headroom below full scale), not "0"'),
        (["--wave=sine", "--level=-0.5"], '--level takes a number of dB from -60 to -0.6 with --wave sine '
         '(its peaks rise up to 0.6 dB above the level and need that headroom below full scale), not "-0.5"'),
        (["--level", "-0.7", "--wave", "triangle"], '--level takes a number of dB from -60 to -0.9 with --wave '
         'triangle (its peaks rise up to 0.9 dB above the level and need that headroom below full scale), '
         'not "-0.7"'),
        (["--level", "-61"], '--level takes a number of dB from -60 to 0 less the waveform\'s headroom, not "-61"'),
        (["--level", "x"], '--level takes a number of dB from -60 to 0 less the waveform\'s headroom, not "x"'),
        (["--sample-format", "32"], '--sample-format takes float, 24 or 16, not "32"'),
        (["--channel"], "--channel needs a value: both, left or right"),
        (["--pitch="], "--pitch needs a value: timer or exact"),
    ]
    with Session() as pane, tempfile.TemporaryDirectory(prefix="tongen-options-") as folder:
        for number, (arguments, line) in enumerate(cases):
            errors = os.path.join(folder, f"stderr{number}")
            # Standard error to a file, standard output and input the terminal's, as a user runs it.
            run = pane.run(["sh", "-c", 'exec "$@" 2>"$ERRORS"', "sh", tongen(build), *arguments],
                           env=dict(QUIET, ERRORS=errors))
            assert run.wait_exit() == ("exited", 2), (arguments, run.ending())
            with open(errors) as f:
                assert f.read() == f"tongen: {line}\n{usage}\n", arguments
            assert run.stty_before() == run.stty_after(), f"{arguments}: the terminal modes changed"
            # Nothing on the screen: the shell's prompts and the typed commands only.
            pane.wait_for(lambda rows: rows[number + 1] == "$", what="the shell's next prompt")
            rows = pane.rows()
            for index, row in enumerate(rows[:number + 1]):
                assert row == f"$ ./r{index}", f"{arguments}: row {index + 1} is {row!r}\n{pane.dump()}"
            assert all(row == "" for row in rows[number + 2:]), f"{arguments}: output on the screen\n{pane.dump()}"


def hold(pane, build, arguments, typed, seconds):
    """tongen with `arguments`; `typed` and Enter held `seconds`, then Escape; the exit status. The pane
    is cleared after it for the next one."""
    run = pane.run([tongen(build), *arguments], env={"TONGEN_PRINTER": "none"})
    pane.wait_for_row(6, PROMPT)
    pane.send_text(typed)
    pane.send_keys("Enter")
    pane.wait_for_row(6, f"{PROMPT} {typed} Hz")
    time.sleep(seconds)  # the hold itself, not a wait for the program
    pane.send_keys("Escape")
    status = run.wait_exit(timeout=20)
    pane.send_keys("C-l")
    pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")
    return status


def test_sine_at_the_exact_pitch(build):
    with Session() as pane, tempfile.TemporaryDirectory(prefix="tongen-sine-") as folder:
        path = os.path.join(folder, "sine.wav")
        status = hold(pane, build, ["--audio", "wav:" + path, "--wave", "sine", "--pitch", "exact"], "41.2", 4)
        assert status == ("exited", 0), status
        samples = read_wav(path)
    start, _ = sounding_stretch(samples)
    # Three seconds of the held tone, clear of its start ramp and of the exit tones after it.
    tone = samples[start + SAMPLE_RATE // 4:start + SAMPLE_RATE // 4 + 3 * SAMPLE_RATE]
    hz = frequency(tone)
    thd = harmonic_distortion_db(tone, hz)
    print(f"--wave sine --pitch exact, 41.2 typed: {hz:.6f} Hz, THD (2nd to 10th) {thd:.1f} dB")
    assert abs(hz - 41.2) < 0.001, f"{hz:.5f} Hz"
    assert thd < -100, f"THD {thd:.1f} dB"
    assert not gaps(tone, hz=hz)


def test_each_sample_format_of_a_held_sine(build):
    """1000 Hz typed, held as a sine at its highest level into a WAV file of each format: the default
    32-bit float and 24-bit PCM keep the renderer's purity (THD+N far below -100 dB), 16-bit PCM its
    step's dither (about -93 dB); none has an offset."""
    cases = [("float", ("float", 32), -200, -100), ("24", ("pcm", 24), -150, -100), ("16", ("pcm", 16), -94, -92)]
    with Session() as pane, tempfile.TemporaryDirectory(prefix="tongen-formats-") as folder:
        for sample_format, stored, lowest, highest in cases:
            path = os.path.join(folder, f"sine-{sample_format}.wav")
            arguments = ["--audio", "wav:" + path, "--wave", "sine", "--pitch", "exact", "--level", "-0.6"]
            if sample_format != "float":
                arguments += ["--sample-format", sample_format]
            status = hold(pane, build, arguments, "1000", 2)
            assert status == ("exited", 0), status
            assert wav_format(path) == stored, (sample_format, wav_format(path))
            samples = read_wav(path)
            start, _ = sounding_stretch(samples)
            # A second of the held tone, whole periods, clear of its start ramp and the exit tones.
            fit = sine_fit(samples[start + SAMPLE_RATE // 4:start + SAMPLE_RATE // 4 + SAMPLE_RATE], 1000)
            level = 20 * np.log10(fit["amplitude"])
            print(f"--sample-format {sample_format}: 1000 Hz at {level:.3f} dBFS, THD+N {fit['thd_n_db']:.1f} dB, "
                  f"offset {fit['offset']:.2e}")
            assert lowest <= fit["thd_n_db"] <= highest, (sample_format, fit)
            assert abs(fit["offset"]) < 1e-6, (sample_format, fit)
            assert abs(level - -0.6) < 0.01, (sample_format, level)


def test_the_square_at_its_highest_level(build):
    """The square at the highest level its ringing leaves room for (-3.7 dB), held low, in the middle and
    at 20000 Hz (divisor 59, 20223.4 Hz, where the band-limited square is most nearly its fundamental
    alone): no sample reaches full scale, and nothing that is not a harmonic of the pitch comes within
    100 dB of the ideal square's fundamental."""
    with Session() as pane, tempfile.TemporaryDirectory(prefix="tongen-square-") as folder:
        for typed in ("440", "5000", "20000"):
            path = os.path.join(folder, f"square-{typed}.wav")
            status = hold(pane, build, ["--audio", "wav:" + path, "--level", "-3.7"], typed, 2)
            assert status == ("exited", 0), status
            samples = read_wav(path)
            hz = TIMER_HZ / (TIMER_HZ // int(typed))
            start, _ = sounding_stretch(samples)
            tone = samples[start + SAMPLE_RATE // 4:start + SAMPLE_RATE // 4 + 2 ** 16]
            peak = np.max(np.abs(samples))
            alias = worst_other_component_db(tone, hz, 4 / np.pi * 10 ** (-3.7 / 20))
            print(f"square at -3.7 dB, {hz:.2f} Hz: peak {20 * np.log10(peak):.3f} dBFS, worst non-harmonic "
                  f"{alias:.1f} dB below the fundamental")
            assert peak < 1.0, (typed, peak)
            assert alias >= 100, (typed, alias)


def test_one_side_at_its_level(build):
    with Session() as pane, tempfile.TemporaryDirectory(prefix="tongen-right-") as folder:
        path = os.path.join(folder, "right.wav")
        status = hold(pane, build, ["--audio=wav:" + path, "--level", "-30", "--channel=right"], "100", 2)
        assert status == ("exited", 0), status
        frames = read_wav(path, channels=2)
    left, right = frames[:, 0], frames[:, 1]
    assert np.all(left == 0), f"{np.count_nonzero(left)} samples on the left"
    start, _ = sounding_stretch(right)
    held = right[start + SAMPLE_RATE // 4:start + SAMPLE_RATE + SAMPLE_RATE // 4]
    # The square's plateau: most samples of a 100 Hz square lie on it, its edges' ringing a few only.
    plateau = np.median(np.abs(held))
    level = 20 * np.log10(plateau)
    print(f"--level -30 --channel right: {len(frames)} stereo frames, left silent, plateau {plateau:.1f} "
          f"({level:.3f} dBFS)")
    assert abs(level - -30) < 0.05, f"{level:.3f} dBFS"


def test_options_file_under_the_command_line(build):
    # One table of cases: where the file is looked for, what it says, the command line over it, and
    # what the run gives: its status, what standard error says, and the WAV file its --audio writes
    # (left and right sides told apart by --channel), or none.
    usage = subprocess.run([tongen(build), "-h"], capture_output=True, text=True, timeout=20).stdout.split("\n")[0]
    with Session() as pane, tempfile.TemporaryDirectory(prefix="tongen-config-") as folder:
        wav = os.path.join(folder, "out.wav")
        xdg, home = os.path.join(folder, "xdg"), os.path.join(folder, "home")
        in_xdg = os.path.join(xdg, "tongen", "options")
        in_home = os.path.join(home, ".config", "tongen", "options")
        left_file = f"# where the sound goes\n--audio wav:{wav}\n\n--channel=left\n"
        cases = [
            ("the file in XDG_CONFIG_HOME", in_xdg, left_file, [], 0, "", "left"),
            ("the command line wins", in_xdg, left_file, ["--channel", "right"], 0, "", "right"),
            ("--no-config skips the file", in_xdg, left_file, ["--no-config"], 0, "", None),
            ("else the file in ~/.config", in_home, f"--audio=wav:{wav}  # mono\n", [], 0, "", "both"),
            ("a bad line", in_xdg, f"--audio wav:{wav}\n--level 3\n", [], 2,
             f'tongen: {in_xdg}:2: --level takes a number of dB from -60 to 0 less the waveform\'s headroom, '
             f'not "3"\n{usage}\n', None),
        ]
        for number, (what, path, text, arguments, status, errors, sounding) in enumerate(cases):
            for stale in (wav, in_xdg, in_home):
                if os.path.exists(stale):
                    os.remove(stale)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            # XDG_CONFIG_HOME only where the case's file lies there; standard error to a file.
            env = dict(QUIET, HOME=home, XDG_CONFIG_HOME=xdg if path == in_xdg else None,
                       ERRORS=os.path.join(folder, f"stderr{number}"))
            pane.send_keys("C-l")
            run = pane.run(["sh", "-c", 'exec "$@" 2>"$ERRORS"', "sh", tongen(build), *arguments], env=env)
            if status == 0:
                pane.wait_for_row(6, PROMPT)
                pane.send_keys("Escape")  # the exit tones go to the WAV file, if one is written
            assert run.wait_exit(timeout=20) == ("exited", status), (what, run.ending())
            with open(env["ERRORS"]) as f:
                assert f.read() == errors, what
            if sounding is None:
                assert not os.path.exists(wav), f"{what}: a WAV file was written"
            elif sounding == "both":
                assert np.max(np.abs(read_wav(wav))) > 0.03, f"{what}: the mono file is silent"
            else:
                frames = read_wav(wav, channels=2)
                side, other = (0, 1) if sounding == "left" else (1, 0)
                assert np.max(np.abs(frames[:, side])) > 0.03, f"{what}: the {sounding} side is silent"
                assert np.all(frames[:, other] == 0), f"{what}: sound on the other side"
            print(f"{what}: exit {status}, {'no WAV' if sounding is None else sounding}")
        # -h and -V print and end before the file is read: a bad file does not stop them.
        for option, starts in (("-h", usage + "\n"), ("-V", "tongen ")):
            result = subprocess.run([tongen(build), option], capture_output=True, text=True, timeout=20,
                                    env=dict(os.environ, XDG_CONFIG_HOME=xdg))
            assert (result.returncode, result.stderr) == (0, ""), (option, result)
            assert result.stdout.startswith(starts), (option, result.stdout)


if __name__ == "__main__":
    e2e_main.run(globals())
