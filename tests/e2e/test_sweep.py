"""The measurement sweep end to end: tongen in a real terminal (tmux) writing what its speaker plays to a
WAV file. M, speed 100 and the default bounds: the live row ends at count 625, and the file holds one
unbroken glide whose frequency follows 1193182 / floor(1193182 / f) step by step, 625 step tones of
5 queue units long, then the closing tone."""

import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import read_wav  # noqa: E402
from screen_rows import END_PROMPT, END_ROW, HINT_ROW, PROMPT, SPEED_PROMPT, START_PROMPT, live_row  # noqa: E402
from tmux import Session  # noqa: E402

TIMER_HZ = 1193182
UNIT_PERIODS = 2048
UNITS_PER_TICK = 32
STEP_UNITS = 5
CLOSING_UNITS = 64
STEPS = 625
RATE = 48000  # the WAV sink's rate

STEP_SECONDS = STEP_UNITS * UNIT_PERIODS / TIMER_HZ
CLOSING_SECONDS = CLOSING_UNITS * UNIT_PERIODS / TIMER_HZ


def sweep_divisors():
    """The divisor of every step: the frequency is multiplied in double and stored in single precision
    at every step, and sent to the speaker rounded half to even."""
    factor = np.float32(np.float32(100) / np.float32(10000))
    hz = np.float32(40)
    divisors = []
    while True:
        hz = np.float32(np.float64(hz) * (np.float64(factor) + 1.0))
        divisors.append(TIMER_HZ // round(float(hz)))
        if hz >= np.float32(20000) or hz <= np.float32(40):
            return divisors, hz


def samples_of(path):
    """The WAV file's samples; audio.read_wav checks that the file is whole."""
    return read_wav(path)


def sound_spans(x, level, gap_seconds=0.02):
    """(first, last) sample indices of the stretches louder than level, joined across gaps shorter than
    gap_seconds."""
    loud = np.flatnonzero(np.abs(x) > level)
    if loud.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(loud) > gap_seconds * RATE)
    starts = np.concatenate(([loud[0]], loud[breaks + 1]))
    ends = np.concatenate((loud[breaks], [loud[-1]]))
    return list(zip(starts, ends))


def crossings(x, first, last):
    """Times (in samples, interpolated) where the signal crosses zero between first and last, and
    whether each is rising."""
    seg = x[first:last + 1]
    sign = seg >= 0
    idx = np.flatnonzero(sign[1:] != sign[:-1])
    a, b = seg[idx], seg[idx + 1]
    times = first + idx + a / (a - b)
    return times, b > a


def check_glide(x, onset, divisors):
    """Every half period of the square wave lasts what the divisor of the step it begins in gives (mode 3
    of the timer: an odd divisor is high for (D + 1) / 2 periods, low for (D - 1) / 2); at high pitches,
    where a half period is only a few samples, the mean period over each step is compared instead."""
    glide_end = onset + STEPS * STEP_SECONDS * RATE
    times, rising = crossings(x, int(onset), int(glide_end + CLOSING_SECONDS * RATE * 0.5))
    step_samples = STEP_SECONDS * RATE
    problems = []

    def step_at(t):
        return int((t - onset) // step_samples)

    # Half periods, where they span at least a dozen samples.
    for i in range(len(times) - 1):
        start, end = times[i], times[i + 1]
        k = step_at(start)
        if k >= STEPS or divisors[k] < 1200:
            continue
        # The onset is known to a fraction of a millisecond: near a step boundary either step may rule.
        candidates = {divisors[j] for j in (step_at(start - 0.002 * RATE), k, step_at(start + 0.002 * RATE))
                      if 0 <= j < STEPS}
        half = (end - start) / RATE * TIMER_HZ  # in timer periods
        high = rising[i]
        expected = [(d + 1) // 2 if high else d // 2 for d in candidates]
        # Interpolating a band-limited edge's zero crossing is off by about a tenth of a sample (some 2.5
        # timer periods); a neighbouring step differs by 1 %.
        if not any(abs(half - e) <= 6 + 0.002 * e for e in expected):
            problems.append(f"step {k + 1}: a half period of {half:.1f} timer periods, expected {expected}")

    # Mean periods within each step, from rising crossing to rising crossing, away from its boundaries.
    up = times[rising]
    checked = 0
    for k in range(STEPS):
        if divisors[k] >= 1200:
            continue
        lo = onset + k * step_samples + 0.001 * RATE
        hi = onset + (k + 1) * step_samples - 0.001 * RATE
        inside = up[(up >= lo) & (up <= hi)]
        if len(inside) < 4:
            problems.append(f"step {k + 1}: only {len(inside)} periods")
            continue
        # A period that straddles the change of divisor is left out by the 1 ms margins.
        period = (inside[-1] - inside[0]) / (len(inside) - 1) / RATE * TIMER_HZ
        # Within 0.4 %, where a step changes the pitch by 1 %.
        if abs(period - divisors[k]) > 0.004 * divisors[k]:
            problems.append(f"step {k + 1}: a mean period of {period:.2f} timer periods, expected {divisors[k]}")
        checked += 1
    assert checked > 100, checked
    return problems


def sweep_at_speed_100(pane):
    """From the main screen: the default sweep at speed 100, to its end rows; returns the screen then."""
    pane.send_text("M")
    pane.wait_for_text(SPEED_PROMPT)
    pane.send_text("100")
    pane.send_keys("Enter")
    pane.wait_for_text(START_PROMPT)
    pane.send_keys("Enter")
    pane.wait_for_text(END_PROMPT)
    pane.send_keys("Enter")
    return pane.wait_for(lambda r: r[13] == END_ROW, timeout=30, what="the end rows")


def test_sweep_glides_through_every_step_at_its_divisor(build):
    tongen = os.path.join(build, "tongen")

    with tempfile.TemporaryDirectory(prefix="tongen-sweep-") as folder, Session() as pane:
        wav_path = os.path.join(folder, "sweep.wav")
        run = pane.run([tongen], env={"TONGEN_AUDIO": "wav:" + wav_path})
        pane.wait_for_text(PROMPT)
        rows = sweep_at_speed_100(pane)
        assert rows[11] == live_row(" 20087.16", " 625"), pane.dump()
        assert rows[14] == HINT_ROW, pane.dump()

        # The queued step tones and the closing tone sound after the end rows appear. The file is written
        # as the speaker plays and rests while the player is idle: the silence meanwhile is written when
        # the next tone comes. Leave only once the file has stopped growing with the sweep in it, so the
        # exit tones come after a silence of their own.
        growth = {"size": -1, "since": time.monotonic()}

        def sound_over():
            size = os.path.getsize(wav_path)
            if size != growth["size"]:
                growth.update(size=size, since=time.monotonic())
                return False
            if time.monotonic() - growth["since"] < 0.3:
                return False
            try:
                x = samples_of(wav_path)
            except AssertionError:  # caught before the header's rewrite
                return False
            return len(sound_spans(x, 0.02)) >= 1

        pane.wait_until(sound_over, timeout=10, what="the end of the sweep's sound")
        pane.send_text("x")
        pane.wait_for_text(PROMPT)
        pane.send_keys("Escape")
        assert run.wait_exit(timeout=10) == ("exited", 0), run.ending()

        x = samples_of(wav_path)

    spans = sound_spans(x, 0.02)
    assert len(spans) >= 2, f"expected the sweep and the exit tones, found {len(spans)} sounds"
    first, last = spans[0]
    # The raised-cosine ramp: sound begins a little before the level passes 0.02.
    onset = first - 0.0005 * RATE
    # After the closing tone the speaker holds its pitch up to the next clock-tick boundary; the player
    # started on one, a unit before the first step tone.
    sound_units = 1 + STEPS * STEP_UNITS + CLOSING_UNITS
    hold_units = -sound_units % UNITS_PER_TICK
    glide_seconds = (last - first) / RATE - (CLOSING_UNITS + hold_units) * UNIT_PERIODS / TIMER_HZ
    model_seconds = STEPS * STEP_SECONDS
    assert abs(glide_seconds / model_seconds - 1) < 0.01, (glide_seconds, model_seconds)

    # No break inside: every 2 ms stretch of the glide and the closing tone is loud.
    block = int(0.002 * RATE)
    for at in range(first + block, last - 2 * block, block):
        peak = np.max(np.abs(x[at:at + block]))
        assert peak > 0.15, f"the sound drops to {peak:.3f} at {at / RATE:.3f} s"

    divisors, last_hz = sweep_divisors()
    assert len(divisors) == STEPS and round(float(last_hz)) == 20087, (len(divisors), last_hz)
    problems = check_glide(x, onset, divisors)
    assert not problems, "\n".join(problems[:20]) + f"\n({len(problems)} in all)"
    print(f"glide of {glide_seconds:.4f} s against {model_seconds:.4f} s; every step at its divisor")


if __name__ == "__main__":
    e2e_main.run(globals())
