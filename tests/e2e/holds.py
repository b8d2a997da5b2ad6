"""A tone held through a real sound server under load, measured by two recorders: tongen holds 440 Hz on its
main screen through PulseAudio ("pulse", the tests' private server), pipewire-pulse or native PipeWire (a
private PipeWire of its own), while busy loops compete for every core, and the sink's monitor is recorded
twice at once (100 ms, realtime priority, audio.Recording). A drop-out counts only where both recorders
hear it, a gap or a jump of phase at the same time: a recorder held up by the load loses frames of its own,
and those are the test's, not tongen's.

    from holds import DRIVERS, hold, busy_loops
    with busy_loops(2 * os.cpu_count()):
        figures = hold(build, "pipewire-pulse", 10)      # the held tone's figures, both recordings'
    assert not figures["dropouts"], figures
"""

import contextlib
import os
import subprocess
import time

import numpy as np

from audio import SAMPLE_RATE, PulseServer, Recording, read_wav, rising_crossings, timer_pitch
from audio_checks import gaps, held_tone, phase_jumps, sink_channel, sounding_stretch
from pipewire import PipeWireServer
from screen_rows import END_ROW, PROMPT, SPEED_ENTRY
from screens import main_holding_a_tone
from tmux import Session

HELD = timer_pitch(440)
DRIVERS = ("pulse", "pipewire-pulse", "pipewire")
# Events of the two recordings closer than this are the same event: they start within some tens of
# milliseconds of each other.
SAME_EVENT_SECONDS = 0.25


@contextlib.contextmanager
def busy_loops(count):
    """`count` shell busy loops at the default priority for as long as the block runs."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(count)]
    try:
        yield loops
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def server_for(driver):
    """A private server for `driver`, the SDL driver tongen uses on it, and its sink's channels."""
    if driver == "pulse":
        return PulseServer(), "pulseaudio", 1
    return PipeWireServer(), ("pulseaudio" if driver == "pipewire-pulse" else "pipewire"), 2


def recorded(path, channels):
    """A recording's one channel, less its first half second (the recorder joining)."""
    x = read_wav(path, channels=channels)
    if channels == 2:
        x = sink_channel(x)
    return x[SAMPLE_RATE // 2:]


def kind_of_event(x, at, hz=HELD):
    """What a drop-out at sample `at` of x looks like, which tells whose frames were lost: silence inside
    the wave (the sink mixed nothing of tongen's stream: the stream had no frames when the server
    needed them) or a step of the wave's phase without silence (frames that were mixed went missing on
    their way to the recording, or a stretch of the tone was skipped)."""
    near = int(0.05 * SAMPLE_RATE)
    for a, b in gaps(x, hz=hz):
        if abs(a - at) <= near:
            return f"silence of {1000.0 * (b - a) / SAMPLE_RATE:.1f} ms"
    jumps = [(abs(t - at), error) for t, error in phase_jumps(x, hz) if abs(t - at) <= near]
    if jumps:
        error = min(jumps)[1]
        return f"a phase step of {error:+.2f} periods without silence"
    return "no gap or step found"


def tone_figures(x):
    """held_tone's figures of the held stretch of a recording, and its seconds; `kinds`, each drop-out's
    kind_of_event."""
    start, stop = sounding_stretch(x)
    held = x[start + 480:stop - 480]
    figures = held_tone(held, HELD)
    figures["seconds"] = (stop - start) / SAMPLE_RATE
    figures["events"] = [at / SAMPLE_RATE for at in figures["dropouts"]]
    figures["kinds"] = [kind_of_event(held, at) for at in figures["dropouts"]]
    return figures


def confirmed(first, second):
    """The events (seconds into a recording) of `first` that `second` has too, within SAME_EVENT_SECONDS."""
    return [at for at in first if any(abs(at - other) <= SAME_EVENT_SECONDS for other in second)]


STEPPED = timer_pitch(466)  # Up from 440: 466.16 typed as 466, the timer's 466.09 Hz


def onset_of(x, hz, periods=10):
    """The sample where a steady run of `periods` periods of `hz` begins (within 1 %), or None."""
    start = sounding_stretch(x)[0]
    times = rising_crossings(x[start:])
    if len(times) < periods + 1:
        return None
    ok = np.abs(np.diff(times) - SAMPLE_RATE / hz) < 0.01 * SAMPLE_RATE / hz
    run = np.convolve(ok.astype(int), np.ones(periods, dtype=int), mode="valid")
    found = np.flatnonzero(run == periods)
    return start + float(times[found[0]]) if len(found) else None


def onset_bounds(x, hz, started_at, stopped_at):
    """When a steady run of `hz` began to sound in the recording x, on the clock of time.monotonic(), bounded
    from both sides by when the recorder was started and when it was told to stop: its first sample
    sounded no earlier than the recorder started, its last no later than it was told to stop (a recorder
    loses what it still holds at its end, never the future). A run there from the recording's first
    periods may have begun before the recorder started: its lower bound is -inf. None if x holds no such
    run."""
    onset = onset_of(x, hz)
    if onset is None:
        return None
    lower = started_at + onset / SAMPLE_RATE if onset > 2 * SAMPLE_RATE / hz else float("-inf")
    return lower, stopped_at - (len(x) - onset) / SAMPLE_RATE


def key_to_pitch_bounds(x, key_at, started_at, stopped_at):
    """When the stepped pitch began to sound after the key, in seconds, bounded from both sides (onset_bounds)."""
    bounds = onset_bounds(x, STEPPED, started_at, stopped_at)
    return None if bounds is None else (bounds[0] - key_at, bounds[1] - key_at)


def lost_by_the_recorders(result):
    """Whether the drop-outs both recorders heard are the recorders' own, as the graph counts them: their nodes
    missed cycles, no other node did (tongen's stream, the sink, the drivers), and what tongen handed the device
    has none of them. Both recorders read through the one pipewire-pulse, so a stall there loses the same frames
    in both; on PipeWire a stream that was late for its cycle is counted, so tongen's lateness would show."""
    errors = result["node_errors"]
    if not errors or result["handed_dropouts"]:
        return False
    recorders = sum(n for name, n in errors.items() if name.startswith("parecord"))
    others = sum(n for name, n in errors.items() if not name.startswith("parecord"))
    return recorders > 0 and others == 0


def hold(build, driver, seconds, extra_env=None):
    """tongen holding 440 Hz for `seconds` through `driver` on a server of its own, recorded twice; Q at the
    end must exit 0. Returns the figures of the recording that heard fewer events of its own (held_tone's,
    `seconds` of tone; a recorder's own lost frames would bend its frequency), each recording's own events
    (`heard`), `dropouts`, those both heard, and `handed_dropouts` and `handed_frequency`, the drop-outs'
    kinds and the pitch in what tongen handed the device (--record)."""
    server, sdl_driver, channels = server_for(driver)
    with server, Session() as pane:
        env = dict(server.client_env(), TONGEN_PRINTER="none", TONGEN_AUDIO="auto", SDL_AUDIODRIVER=sdl_driver,
                   **(extra_env or {}))
        # What tongen handed the device, beside the sound: a drop-out both recorders hear but this has not
        # was lost after tongen (in SDL, the server or on the way to the recorders).
        handed = os.path.join(pane.folder, "handed.wav")
        run = pane.run([os.path.join(build, "tongen"), "--record", handed], env=env)
        main_holding_a_tone(pane)
        paths = [os.path.join(pane.folder, f"monitor-{n}.wav") for n in (1, 2)]
        watch = server.watch_nodes() if hasattr(server, "watch_nodes") else None
        started_at = time.monotonic()
        recordings = [Recording(server, path, channels=channels) for path in paths]
        node_errors = None
        try:
            end = time.monotonic() + seconds + 0.5
            while time.monotonic() < end:
                assert run.ending() is None, f"{driver}: tongen ended: {run.ending()}\n{pane.dump()}"
                time.sleep(0.25)
            # Up, a semitone: the key's way to the sink's ear.
            key_at = time.monotonic()
            pane.send_keys("Up")
            time.sleep(1.0)
            # Before the recorders stop: pw-top lists only running nodes.
            node_errors = watch.errors() if watch else None
        finally:
            for recording in recordings:
                recording.stop()
            stopped_at = time.monotonic()
            if watch:
                watch.close()
        pane.send_keys("q")
        ending = run.wait_exit(timeout=20)
        full = [read_wav(path, channels=channels) for path in paths]
        full = [x[:, 0] if channels == 2 else x for x in full]
        # The held stretch of what was handed, up to the key's new pitch, as the recordings are cut.
        x = read_wav(handed)  # tongen's stream is mono, whatever the sink's channels
        cut = onset_of(x, STEPPED)
        handed_figures = tone_figures(x[:int(cut) - SAMPLE_RATE // 100] if cut else x)
        figures = []
        for path, x in zip(paths, full):
            held = recorded(path, channels)
            # The held 440 Hz, up to the key.
            cut = onset_of(held, STEPPED)
            figures.append(tone_figures(held[:int(cut) - SAMPLE_RATE // 100] if cut else held))
    assert ending == ("exited", 0), (driver, ending)
    result = dict(min(figures, key=lambda f: len(f["events"])))
    result["heard"] = [f["events"] for f in figures]
    result["dropouts"] = confirmed(figures[0]["events"], figures[1]["events"])
    kinds = dict(zip(figures[0]["events"], figures[0]["kinds"]))
    result["dropout_kinds"] = [kinds[at] for at in result["dropouts"]]
    result["node_errors"] = node_errors
    result["handed_dropouts"] = handed_figures["kinds"]
    result["handed_frequency"] = handed_figures["frequency"]
    bounds = [key_to_pitch_bounds(x, key_at, started_at, stopped_at) for x in full]
    bounds = [b for b in bounds if b]
    # The tightest of the two recorders' bounds.
    result["key_to_pitch"] = (max(b[0] for b in bounds), min(b[1] for b in bounds)) if bounds else None
    return result


def quiet_blocks(x, level=0.15, block=96):
    """The times (seconds) of every 2 ms block inside the loud stretch of x whose loudest sample stays at or
    below `level`: where a glide (at -12 dBFS, its square above 0.2) broke off."""
    start, stop = sounding_stretch(x, 0.3)
    found = []
    for at in range(start + block, stop - 2 * block, block):
        if np.max(np.abs(x[at:at + block])) <= level:
            if not found or at / SAMPLE_RATE - found[-1] > 0.05:
                found.append(at / SAMPLE_RATE)
    return found


def sweep(build, driver, timeout=120):
    """The default sweep (speed 10, 40 to 20000 Hz, 53 s) through `driver` on a server of its own, recorded
    twice from before its first step to after its closing tone. Returns the glide's seconds in the first
    recording, each recording's breaks (`heard`) and `dropouts`, those both heard."""
    server, sdl_driver, channels = server_for(driver)
    with server, Session() as pane:
        env = dict(server.client_env(), TONGEN_PRINTER="none", TONGEN_AUDIO="auto", SDL_AUDIODRIVER=sdl_driver)
        run = pane.run([os.path.join(build, "tongen")], env=env)
        pane.wait_for_row(6, PROMPT)
        paths = [os.path.join(pane.folder, f"sweep-{n}.wav") for n in (1, 2)]
        recordings = [Recording(server, path, channels=channels) for path in paths]
        try:
            time.sleep(0.5)
            pane.send_keys("m")
            pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
            pane.send_keys("Enter", "Enter", "Enter")
            pane.wait_for(lambda rows: rows[13] == END_ROW, timeout=timeout, what="the end rows")
            time.sleep(1.5)  # the queue's lead and the closing tone
        finally:
            for recording in recordings:
                recording.stop()
        pane.send_text("x")
        pane.wait_for_row(6, PROMPT)
        pane.send_keys("q")
        ending = run.wait_exit(timeout=20)
        heard = []
        for path in paths:
            x = read_wav(path, channels=channels)
            heard.append(quiet_blocks(x[:, 0] if channels == 2 else x))
        x = read_wav(paths[0], channels=channels)
        start, stop = sounding_stretch(x[:, 0] if channels == 2 else x, 0.3)
    assert ending == ("exited", 0), (driver, ending)
    return {"seconds": (stop - start) / SAMPLE_RATE, "heard": heard, "dropouts": confirmed(heard[0], heard[1])}
