"""tongen through a PulseAudio null sink as PulseAudio makes it by default (rewinds on, timer-based: it renders
up to 2 s ahead while no client asks for less, and a stream that joins is played only once that block is
over). Its monitor is recorded with a buffer as large (2 s), so that the recorder does not shorten the
sink's blocks as a low-latency client would. The device is starting, not lost, while the server holds a
new stream back:
- the sweep at speed 10 from 40 to 1000 Hz keeps the model's pace on the screen (from the 100th step to the
  end rows) and as heard (one unbroken glide of 3221 step tones), and the stream goes once it is over;
- the repetition over the default range runs by itself through three runs, each gliding up from 40 Hz, back
  to back, the first at the model's pace on the screen: at speed 100 here, at speed 10 (53 s a run) in
  make soak (TONGEN_REPEAT_SPEED=10);
- Q with a tone held ends within 0.6 s, and the end says nothing of a lost device."""

import csv
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE, TIMER_HZ, PulseServer, Recording, read_wav, rising_crossings  # noqa: E402
from screen_rows import END_ROW, HINT_ROW, PROMPT, SPEED_ENTRY, START_ENTRY  # noqa: E402
from screens import sweep_count  # noqa: E402
from test_sweep import sound_spans  # noqa: E402
from test_sweep_repeat import stop_and_quit  # noqa: E402
from tmux import Session  # noqa: E402

STEP_SECONDS = 5 * 2048 / TIMER_HZ
CLOSING_SECONDS = 64 * 2048 / TIMER_HZ


def step_count(speed, start, end):
    """Steps of an upward run: the frequency multiplied in double, stored in single precision."""
    factor = np.float32(np.float32(speed) / np.float32(10000))
    hz, steps = np.float32(start), 0
    while True:
        hz = np.float32(np.float64(hz) * (np.float64(factor) + 1.0))
        steps += 1
        if hz >= np.float32(end) or hz <= np.float32(start):
            return steps


def record(pulse):
    """The sink's monitor with a 2 s buffer: the recorder leaves the sink's own blocks as they are."""
    pulse._recordings += 1
    return Recording(pulse, os.path.join(pulse.folder, f"monitor{pulse._recordings}.wav"), latency_ms=2000)


def running_streams(pulse):
    text = subprocess.run(["pactl", "list", "sink-inputs"], env=pulse.env, capture_output=True, text=True,
                          timeout=10).stdout
    return [part for part in text.split("Sink Input #")[1:] if "Corked: yes" not in part]


def start_tongen(pane, build, pulse, options=()):
    errors = os.path.join(pane.folder, "stderr")
    run = pane.run(["sh", "-c", 'exec "$@" 2>"$0"', errors, os.path.join(build, "tongen"), *options],
                   env=dict(pulse.client_env(), TONGEN_PRINTER="none", SDL_AUDIODRIVER="pulseaudio"))
    pane.wait_for_row(6, PROMPT)
    return run, errors


def set_up_sweep(pane, speed, start, end):
    """From the main screen to the sweep's last entry, its value typed; Enter starts the run."""
    pane.send_text("M")
    pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
    pane.send_text(speed)
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[4].startswith(START_ENTRY), what="the start entry")
    pane.send_text(start)
    pane.send_keys("Enter")
    pane.send_text(end)


def quit_with_a_tone_held(pane, run, errors):
    """440 Hz held on the main screen, then Q: the seconds the end took, and what it said."""
    pane.send_text("440")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: PROMPT + " 440 Hz" in rows, what="440 Hz held")
    time.sleep(2.5)  # past the sink's start of the new stream: Q then waits only for what is queued
    start = time.monotonic()
    pane.send_text("q")
    assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
    took = time.monotonic() - start
    with open(errors) as f:
        return took, f.read()


REPEAT_SPEED = int(os.environ.get("TONGEN_REPEAT_SPEED", "100"))


def steps_to_the_end_rows(pane, run, timeout):
    """Watches the live row until the end rows stand: the seconds from the 100th step to them."""
    seen_at = None
    deadline = time.monotonic() + timeout
    while True:
        rows = pane.rows()
        if seen_at is None and sweep_count(rows) >= 100:
            seen_at = time.monotonic()
        if rows[13] == END_ROW:
            return time.monotonic() - seen_at
        assert run.ending() is None and time.monotonic() < deadline, pane.dump()


def callbacks_late(log):
    """From the tone log: how late the device's callbacks ran at worst while the sweep's steps sounded, as
    the step rows' clock (the callback's own time, the buffers' latency added) against their frame count,
    their median the reference (the server holds a new stream back before that); and where in tongen's
    output. A drop-out the sink played while tongen kept its pace is the server's."""
    with open(log, newline="") as f:
        rows = [(float(row["seconds"]), float(row["clock"])) for row in csv.DictReader(f) if row["kind"] == "step"]
    offsets = np.array([clock - seconds for seconds, clock in rows])
    late = offsets - np.median(offsets)
    worst = int(np.argmax(late))
    return f"tongen's callbacks at most {1000 * late[worst]:.1f} ms late (at {rows[worst][0]:.3f} s of its output)"


def test_sweep_keeps_the_pace_and_nothing_is_lost(build):
    steps = step_count(10, 40, 1000)
    with PulseServer(stock=True) as pulse, Session() as pane:
        # What tongen hands the device is kept beside it, so a break in what the sink played is told from
        # one in what tongen gave it.
        # The tone log's clock tells whether tongen's callbacks kept their pace.
        handed, log = os.path.join(pane.folder, "handed.wav"), os.path.join(pane.folder, "tones.csv")
        run, errors = start_tongen(pane, build, pulse, ("--record", handed, "--log", log))
        set_up_sweep(pane, "", "40", "1000")
        with record(pulse) as recording:
            time.sleep(2.5)  # the recorder joined, past the block the sink rendered before it
            pane.send_keys("Enter")
            screen = steps_to_the_end_rows(pane, run, 60)
            time.sleep(2.5)  # the queue's lead, then the grace after which the stream goes
            assert not running_streams(pulse), "a stream runs 2.5 s after the sweep's sound"
            time.sleep(2.0)  # the recorder's 2 s buffer written out
        # The end rows come once the last step is queued, the live row's 100th step once the 100th is:
        # both with the queue's 32 step tones ahead of them, so the steps between sound in that time.
        model = (steps - 100) * STEP_SECONDS
        print(f"screen: {steps - 100} steps in {screen:.3f} s, the model's {model:.3f} s "
              f"({100 * (screen / model - 1):+.2f} %)")
        assert abs(screen / model - 1) < 0.01, (screen, model)
        x = read_wav(recording.path)
        spans = sound_spans(x, 0.02)
        assert spans, "no sound recorded"
        first, last = spans[0]
        heard = (last - first) / SAMPLE_RATE
        glide = steps * STEP_SECONDS + CLOSING_SECONDS
        late = callbacks_late(log)
        print(f"heard: one glide of {heard:.3f} s, the model's {glide:.3f} s and the hold to the next tick; {late}")
        handed_spans = [(a / SAMPLE_RATE, b / SAMPLE_RATE) for a, b in sound_spans(read_wav(handed, whole=False), 0.02)]
        # After the closing tone the speaker holds its pitch up to the next clock tick.
        assert glide - 0.01 < heard < glide * 1.01 + 0.055, \
            (heard, glide, spans[:5], f"what tongen handed the device: {handed_spans[:5]} (s); {late}")
        block = int(0.002 * SAMPLE_RATE)
        quiet = [at for at in range(first + block, last - 2 * block, block) if np.max(np.abs(x[at:at + block])) <= 0.15]
        assert not quiet, "the sound drops at " + ", ".join(f"{at / SAMPLE_RATE:.3f} s" for at in quiet[:10]) + \
                          f"; {late}"
        pane.send_text("x")
        pane.wait_for_row(6, PROMPT)
        took, said = quit_with_a_tone_held(pane, run, errors)
        print(f"Q with 440 Hz held ended tongen in {took:.2f} s; the end said {said!r}")
        assert took < 0.6, took
        assert said == "", said


def run_starts(x):
    """Where each repeated run of an upward sweep begins, and its first whole period's pitch: the pitch
    falls from the top, the last crossing of the closing tone's wave standing where the next run begins."""
    times = rising_crossings(x)
    hz = SAMPLE_RATE / np.diff(times)
    falls = np.flatnonzero(hz[1:-1] < 0.1 * hz[:-2]) + 1
    return times[falls], hz[falls + 1]


def test_repetition_runs_by_itself(build):
    steps = step_count(REPEAT_SPEED, 40, 20000)
    run_seconds = steps * STEP_SECONDS + CLOSING_SECONDS
    with PulseServer(stock=True) as pulse, Session() as pane:
        run, errors = start_tongen(pane, build, pulse)
        set_up_sweep(pane, str(REPEAT_SPEED), "", "")
        with record(pulse) as recording:
            time.sleep(2.5)
            pane.send_keys("Enter")
            screen = steps_to_the_end_rows(pane, run, 2 * run_seconds)
            model = (steps - 100) * STEP_SECONDS
            print(f"speed {REPEAT_SPEED}, the single run on the screen: {steps - 100} steps in {screen:.3f} s, the "
                  f"model's {model:.3f} s ({100 * (screen / model - 1):+.2f} %)")
            # Within 0.5 % (at speed 100 a run lasts 5 s: 1 %, two looks at the screen in it).
            assert abs(screen / model - 1) < (0.005 if REPEAT_SPEED <= 10 else 0.01), (screen, model)
            pane.wait_for(lambda rows: rows[14] == HINT_ROW, what="the menu")
            pane.send_text("W")
            counts = []
            deadline = time.monotonic() + 3 * run_seconds + 1.0
            while time.monotonic() < deadline:
                counts.append(sweep_count(pane.rows()))
                assert run.ending() is None, pane.dump()
            wraps = sum(1 for a, b in zip(counts, counts[1:]) if b < a)
            stop_and_quit(pane, run, early=300)  # of 625 steps a run
            time.sleep(2.5)
        assert wraps >= 3, f"the live row wrapped {wraps} times in three runs' time"
        x = read_wav(recording.path)
        with open(errors) as f:
            said = f.read()
    starts, first_hz = run_starts(x)
    # The single run's start is no fall; those W started are, each from the lower bound: its first whole
    # period (25 ms) spans the first steps: 40 Hz at the timer (speed 10), or 40.4 up to 41.6 Hz (speed 100).
    print(f"{len(starts)} repeated runs heard, starting at " + ", ".join(f"{hz:.1f} Hz" for hz in first_hz))
    assert len(starts) >= 3, len(starts)
    assert np.all((first_hz > 39.9) & (first_hz < 41.7)), first_hz
    apart = np.diff(starts) / SAMPLE_RATE
    # Back to back: a run begins as the closing tone before it ends.
    assert np.all(np.abs(apart - run_seconds) < 0.005), (list(apart), run_seconds)
    print("the repeated runs " + ", ".join(f"{a:.4f}" for a in apart) + f" s apart, the model's {run_seconds:.4f} s")
    spans = sound_spans(x, 0.02)
    assert any(a <= starts[0] and starts[-1] <= b for a, b in spans), \
        f"the sound breaks between the repeated runs: {[(a / SAMPLE_RATE, b / SAMPLE_RATE) for a, b in spans]}"
    assert said == "", said


if __name__ == "__main__":
    e2e_main.run(globals())
