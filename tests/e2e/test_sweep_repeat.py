"""The sweep's endless repetition running by itself in a real terminal (tmux): after W, each run that reaches
its bound starts the next at once, with no key. W at speed 100 from 1000 to 1200 Hz (19 steps a run): on the
null sink the live row wraps at least five times in 3 s; on the WAV sink the file holds one glide per run,
each from the first step above the lower bound through every step at its divisor, the runs after W back to
back (159 queue units apart: 19 step tones of 5 units and the closing tone of 64)."""

import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE, TIMER_HZ, read_wav, rising_crossings  # noqa: E402
from screen_rows import END_ROW, HINT_ROW, PROMPT, SPEED_ENTRY, START_ENTRY  # noqa: E402
from screens import sweep_count  # noqa: E402
from tmux import Session  # noqa: E402

UNIT_SECONDS = 2048 / TIMER_HZ
STEP_UNITS = 5
CLOSING_UNITS = 64


def step_pitches(speed, start, end):
    """The pitch the speaker sounds for every step of an upward run: the frequency multiplied in double and
    stored in single precision at every step, rounded half to even, 1193182 / floor(1193182 / f)."""
    factor = np.float32(np.float32(speed) / np.float32(10000))
    hz = np.float32(start)
    pitches = []
    while True:
        hz = np.float32(np.float64(hz) * (np.float64(factor) + 1.0))
        pitches.append(TIMER_HZ / (TIMER_HZ // round(float(hz))))
        if hz >= np.float32(end) or hz <= np.float32(start):
            return pitches


PITCHES = step_pitches(100, 1000, 1200)
RUN_SECONDS = (len(PITCHES) * STEP_UNITS + CLOSING_UNITS) * UNIT_SECONDS


def start_repeating(pane, build, env):
    """tongen at the sweep setup: speed 100, 1000 to 1200 Hz; the single run's menu, then W."""
    run = pane.run([os.path.join(build, "tongen")], env=dict(env, TONGEN_PRINTER="none"))
    pane.wait_for_row(6, PROMPT)
    pane.send_text("M")
    pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
    pane.send_text("100")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[4].startswith(START_ENTRY), what="the start entry")
    pane.send_text("1000")
    pane.send_keys("Enter")
    pane.send_text("1200")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[13] == END_ROW and rows[14] == HINT_ROW, what="the end-of-sweep menu")
    pane.send_text("W")
    return run


def wraps_within(pane, seconds):
    """How often the live row's count went back to a smaller one (a new run) while watched for `seconds`,
    and the counts seen."""
    seen, wraps = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        count = sweep_count(pane.rows())
        if seen and count < seen[-1]:
            wraps += 1
        seen.append(count)
    return wraps, seen


def stop_and_quit(pane, run, early=8):
    """Escape in the middle of a run, then the main screen and Q. In repeat mode the end-of-sweep menu goes
    on to the next run whatever key it reads, so an Escape that reaches the program just as a run ends is
    taken by the menu's one poll and starts the next run like no key. The program takes a key a few steps
    after it comes (a lone Escape is told from a sequence after 30 ms of silence), so it is sent once the
    live row shows no more than `early` steps of the run (of 19 from 1000 to 1200 Hz). Sent at a fixed
    time instead, it came back at the same place of a run each time (3 s are 11 runs of 272.9 ms), the
    menu took it, and so the next one."""
    for _ in range(3):
        pane.wait_for(lambda rows: 0 < sweep_count(rows) <= early, what=f"the first {early} steps of a run")
        pane.send_keys("Escape")
        sent = time.monotonic()
        counts = set()

        def menu_or_running_on(rows):
            if rows[13] == END_ROW and rows[14] == HINT_ROW:
                return True
            if time.monotonic() > sent + 0.5:
                counts.add(sweep_count(rows))
            return len(counts) > 2  # still stepping well after the Escape: the menu took it

        rows = pane.wait_for(menu_or_running_on, what="the menu after Escape, or the run going on")
        if rows[13] == END_ROW:
            break
    else:
        raise AssertionError("three Escapes did not end the repetition\n" + pane.dump())
    pane.send_text("x")
    pane.wait_for_row(6, PROMPT)
    pane.send_text("q")
    assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()


def test_repeats_by_itself_on_the_null_sink(build):
    with Session() as pane:
        run = start_repeating(pane, build, {"TONGEN_AUDIO": "null"})
        wraps, seen = wraps_within(pane, 3.0)
        print(f"null sink: the live row wrapped {wraps} times in 3 s (runs of {RUN_SECONDS * 1000:.1f} ms); "
              f"{len(seen)} looks")
        assert wraps >= 5, f"{wraps} wraps in 3 s; counts seen: {seen[:40]} ...\n{pane.dump()}"
        stop_and_quit(pane, run)


def glides(samples):
    """The sound as glides: each a list of (sample, Hz) for every period from one rising crossing to the
    next; a glide ends where the pitch falls by more than 5 % (the next run, back at the lower bound) or
    the sound stops (a period of more than 10 ms)."""
    times = rising_crossings(samples)
    runs = [[]]
    for start, end in zip(times[:-1], times[1:]):
        hz = SAMPLE_RATE / (end - start)
        if hz < 100 or (runs[-1] and hz < runs[-1][-1][1] * 0.95):
            runs.append([])
        if hz >= 100:
            runs[-1].append((start, hz))
    # A period across the change from one run's closing tone to the next run's first step lies between the
    # two pitches and stands alone.
    return [run for run in runs if len(run) > 2]


def steps_heard(glide, pitches, tolerance=0.0045, shortest=4):
    """The glide's periods named by the step pitch they lie within `tolerance` of (the steps are 1 % apart;
    a single period, crossing to crossing, reads up to 0.2 % off, and one across a change of pitch lies
    between two and is passed over): the step numbers in the order heard, each once for every stretch of
    at least `shortest` periods, and what else was heard."""
    named = []
    for _, hz in glide:
        nearest = min(range(len(pitches)), key=lambda k: abs(hz / pitches[k] - 1))
        named.append(nearest if abs(hz / pitches[nearest] - 1) <= tolerance else None)
    heard, other, k = [], [], 0
    while k < len(named):
        j = k
        while j < len(named) and named[j] == named[k]:
            j += 1
        if named[k] is None:
            if j - k > 2:
                other.append(f"{j - k} periods at {glide[k][1]:.2f} Hz")
        elif j - k >= shortest:
            heard.append(named[k])
        else:
            other.append(f"{j - k} periods of step {named[k] + 1}")
        k = j
    return heard, other


def test_repeats_by_itself_into_a_wav_file(build):
    with tempfile.TemporaryDirectory(prefix="tongen-repeat-") as folder, Session() as pane:
        path = os.path.join(folder, "repeat.wav")
        run = start_repeating(pane, build, {"TONGEN_AUDIO": "wav:" + path})
        wraps, _ = wraps_within(pane, 2.0)
        assert wraps >= 3, f"{wraps} wraps in 2 s\n{pane.dump()}"
        stop_and_quit(pane, run)
        x = read_wav(path)

    # The single run, those W started, the one Escape cut short, then the exit tones (500, 1000, 1500 Hz).
    whole = glides(x)[:-2]
    assert len(whole) >= max(3, wraps), f"{len(whole)} whole glides for {wraps} wraps"
    problems = []
    starts = []
    for number, glide in enumerate(whole):
        # Every step in order, each long enough to be its own (about 8 periods); the closing tone has the
        # last step's divisor and joins it.
        heard, other = steps_heard(glide, PITCHES)
        if heard != list(range(len(PITCHES))) or other:
            problems.append(f"glide {number + 1}: steps {[k + 1 for k in heard]}, besides {other[:5]}")
        starts.append(glide[0][0])
    assert not problems, f"expected every glide through {len(PITCHES)} steps from {PITCHES[0]:.2f} Hz\n" + \
        "\n".join(problems[:5])
    # From the first repeated run on, each begins where the one before ended: no wait at the menu.
    apart = np.diff(starts[1:]) / SAMPLE_RATE
    assert len(apart) >= 2 and np.all(np.abs(apart - RUN_SECONDS) < 0.002), \
        f"runs {list(np.round(apart, 4))} s apart, expected {RUN_SECONDS:.4f} s"
    print(f"WAV: {len(whole)} whole glides of {len(PITCHES)} steps from {PITCHES[0]:.2f} Hz, the repeated ones "
          f"{RUN_SECONDS * 1000:.1f} ms apart")


if __name__ == "__main__":
    e2e_main.run(globals())
