#!/usr/bin/env python3
"""End to end: the tuning mode of build/tongen in a real terminal (tmux on a private socket).

Types 440 and Enter, holds it 3 s, presses Up, holds 1 s, presses Q, and checks the screen, the exit
status and the sound: once written to a WAV file by the program itself (TONGEN_AUDIO=wav:FILE), and once
played through the default SDL sink into a private PulseAudio null sink, recorded from its monitor.
The sound is measured from the rising zero crossings of the square wave: every period of a held pitch
must be there (no gap) and lie on one straight line of crossing times (no phase jump).
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE, TIMER_HZ, PulseServer, read_wav, rising_crossings, timer_pitch  # noqa: E402
from screen_files import screen as screen_file  # noqa: E402
from screen_rows import PROMPT, TITLE  # noqa: E402
from tmux import Session  # noqa: E402

HELD = timer_pitch(440)        # 440.13 Hz
STEPPED = timer_pitch(466)     # 466.09 Hz, one semitone up: 466.16 held as 466
CLOSING = [timer_pitch(500), timer_pitch(1000), timer_pitch(1500)]
TICK_SECONDS = 65536 / TIMER_HZ


def runs_of(times):
    """Stretches of crossings with a steady period: (crossing times) for each, at least 10 crossings."""
    intervals = np.diff(times)
    runs, start = [], 0
    for k in range(1, len(intervals)):
        if abs(intervals[k] - intervals[k - 1]) > 0.01 * intervals[k - 1]:
            if k + 1 - start >= 10:
                runs.append(times[start:k + 1])
            start = k
    if len(times) - start >= 10:
        runs.append(times[start:])
    return runs


def measure(run):
    """Pitch in Hz from a straight-line fit of the crossing times; the largest deviation from the line
    and from the fitted period, in samples; the length in seconds."""
    inner = run[1:-1]  # the first and last edge lie in the ramps where sound starts or stops
    k = np.arange(len(inner))
    period, offset = np.polyfit(k, inner, 1)
    line_error = np.max(np.abs(inner - (offset + period * k)))
    period_error = np.max(np.abs(np.diff(inner) - period))
    return SAMPLE_RATE / period, line_error, period_error, (run[-1] - run[0]) / SAMPLE_RATE


def check_held(run, expected_hz, min_seconds, what):
    hz, line_error, period_error, seconds = measure(run)
    print(f"{what}: {hz:.4f} Hz over {seconds:.3f} s, line error {line_error:.3f}, "
          f"period error {period_error:.3f} samples")
    assert abs(hz - expected_hz) < 0.01, f"{what}: {hz:.4f} Hz, expected {expected_hz:.4f}"
    assert seconds >= min_seconds, f"{what}: only {seconds:.3f} s unbroken, expected {min_seconds}"
    # A lost period or a restarted wave moves later crossings by far more than the 0.05 samples the
    # interpolated crossings of the band-limited edges scatter by.
    assert line_error < 0.15 and period_error < 0.15, f"{what}: gap or phase jump"


def check_sound(samples, with_closing):
    runs = runs_of(rising_crossings(samples))
    pitches = [measure(run)[0] for run in runs]
    print("runs:", ", ".join(f"{hz:.2f} Hz x {len(run)}" for hz, run in zip(pitches, runs)))
    held = [run for run, hz in zip(runs, pitches) if abs(hz - HELD) < 0.5]
    assert len(held) == 1, f"the held 440 Hz is not one unbroken run: {pitches}"
    check_held(held[0], HELD, 2.9, "440 held")
    if not with_closing:
        return
    expected = [HELD, STEPPED] + CLOSING
    assert len(runs) == len(expected), f"runs {pitches}, expected {expected}"
    for hz, want in zip(pitches, expected):
        assert abs(hz - want) < 0.05, f"runs {pitches}, expected {expected}"
    check_held(runs[1], STEPPED, 0.9, "466 held")
    for index, (run, hz) in enumerate(zip(runs[2:], CLOSING)):
        seconds = (run[-1] - run[0]) / SAMPLE_RATE
        # One clockTick each; the last one sounds on until the next tick boundary, when the player stops.
        longest = TICK_SECONDS * (2 if index == len(CLOSING) - 1 else 1)
        assert TICK_SECONDS - 2.5 / hz < seconds < longest + 2.5 / hz, \
            f"closing tone {hz:.2f} Hz lasted {seconds:.4f} s"
    # The tones follow one another without a break: each run starts where the one before ended.
    for before, after in zip(runs, runs[1:]):
        gap = after[0] - before[-1]
        assert gap < 1.5 * np.mean(np.diff(before)), f"break of {gap:.1f} samples between runs"


def tuning_session(pane, build, env):
    """The scripted run; returns the screen rows after the program ended and its exit status."""
    run = pane.run([os.path.abspath(os.path.join(build, "tongen"))], env=env)
    pane.wait_for_row(6, PROMPT)
    pane.send_text("440")
    pane.send_keys("Enter")
    pane.wait_for_row(6, PROMPT + " 440 Hz")
    pane.wait_until(lambda: pane.cursor() == (10, 6), what="the cursor behind the new prompt")
    cells = pane.cells()
    for row in (0, 1, 5, 22):  # the credit, the title, the confirmed pitch, the key line
        written = [cell for cell in cells[row] if cell.char != " "]
        assert written and all((cell.fg, cell.bg) == (2, 0) for cell in written), f"row {row + 1}: {written}"
    time.sleep(3)  # the hold itself, not a wait for the program
    pane.send_keys("Up")
    pane.wait_for_row(7, PROMPT + "  466.16 Hz")
    time.sleep(1)
    pane.send_text("Q")
    status = run.wait_exit(timeout=15)
    # The shell takes the terminal back: its prompt follows below the screen the program left.
    pane.wait_for(lambda rows: rows[-1].startswith("$") or rows[-2].startswith("$"), what="the shell prompt")
    return pane.rows(history=25), status


def check_screen(rows):
    """The main screen stays in the terminal after the end, the shell prompt below it."""
    title = [i for i, row in enumerate(rows) if row == TITLE]
    assert len(title) == 1, "title row not found:\n" + "\n".join(rows)
    top = title[0] - 1
    screen = rows[top:top + 25]
    main = screen_file("main_screen")
    expected = {
        0: " " * 54 + "tongen ",
        2: main.rows[2],
        3: main.rows[3],
        4: "",
        5: PROMPT + " 440 Hz",
        6: PROMPT + "  466.16 Hz",
        7: PROMPT,
        8: "",
        22: main.rows[22],
    }
    for index, text in expected.items():
        if index == 0:
            assert screen[0].startswith(text) and len(screen[0]) <= 79, f"row 1: {screen[0]!r}"
        else:
            assert screen[index] == text, f"row {index + 1}: {screen[index]!r}, expected {text!r}"
    assert any(row.startswith("$") for row in rows[top + 8:]), "no shell prompt below the screen"


def test_wav_sink(build):
    folder = tempfile.mkdtemp(prefix="tongen-tuning-")
    path = os.path.join(folder, "tuning.wav")
    with Session() as pane:
        rows, status = tuning_session(pane, build, {"TONGEN_AUDIO": "wav:" + path})
    assert status == ("exited", 0), f"ended {status}"
    check_screen(rows)
    check_sound(read_wav(path), with_closing=True)
    subprocess.run(["rm", "-rf", folder])
    print("wav sink: ok")


def test_pulseaudio_sink(build):
    with PulseServer() as pulse:
        with pulse.record() as recording:
            with Session() as pane:
                rows, status = tuning_session(pane, build, pulse.client_env())
        assert status == ("exited", 0), f"ended {status}"
        check_screen(rows)
        check_sound(read_wav(recording.path), with_closing=False)
    print("PulseAudio sink: ok")


if __name__ == "__main__":
    e2e_main.run(globals())
