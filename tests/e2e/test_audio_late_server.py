"""A sound server that is not there, or does not answer, when tongen starts is looked for again as a lost one
is. PulseAudio (SDL's driver order) and PipeWire (through SDL's pulseaudio and its pipewire driver):
- started 3 s after tongen, with 440 Hz held meanwhile: the held tone is heard through it within a second of
  the server answering, and the end says it was silent until the device opened;
- stopped (SIGSTOP) before tongen starts and continued once the main screen stands (the start's open left
  behind by its 2 s limit finishes then): the pitch typed next is heard through it within a second of its
  key, and the end says nothing, since nothing was lost.
"Heard within" is timed in the recording of the sink's monitor, from the moment the server answered (or the
key was sent) to the tone's onset at the latest: the recorder started after that moment, and the onset
sounded no later than the end of the recording less what follows it (onset_bounds); the tone then holds
to the end of the recording, with no drop-out that both of two recordings at once have."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE, PulseServer, pitch_runs, read_wav, timer_pitch  # noqa: E402
from audio_checks import held_tone  # noqa: E402
from holds import confirmed, kind_of_event, onset_bounds, onset_of  # noqa: E402
from pipewire import PipeWireServer  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402

HELD = timer_pitch(440)
RECORDED_SECONDS = 3.0
# While a tone sounds silent the watcher sees a server's socket appear within a tenth of a second, opens
# the device, and hands it the tone once its stream flows (50 to 200 ms later); then the stream's buffer.
FOUND_WITHIN_SECONDS = 1.0
# The held tone, from its onset to the end of the recording, is one run within this much (a few periods
# at either end of it fall outside the run's steady periods).
HELD_TO_THE_END_SECONDS = 0.05


class Pulse:
    """A private PulseAudio, as its tests make it, named to tongen by PULSE_SERVER (unix:PATH)."""
    name = "PulseAudio"
    drivers = (None,)  # SDL's driver order
    channels = 1

    def __init__(self):
        self.server = PulseServer(start=False)

    def tongen_env(self):
        return self.server.client_env()

    def pids(self):
        return [self.server.pid()]


class PipeWire:
    """A private PipeWire with its pulse side; its sink is stereo. tongen finds it as a desktop session's
    programs do, by XDG_RUNTIME_DIR alone (both sockets lie in that folder)."""
    name = "PipeWire"
    drivers = ("pulseaudio", "pipewire")
    channels = 2

    def __init__(self):
        self.server = PipeWireServer(start=False)

    def tongen_env(self):
        return dict({key: self.server.env[key] for key in ("XDG_RUNTIME_DIR", "HOME")}, PULSE_SERVER=None,
                    PIPEWIRE_RUNTIME_DIR=None, PIPEWIRE_REMOTE=None)

    def pids(self):
        return list(self.server.pids().values())


def for_each_server(case, build):
    """case(build, server, driver, what) on a fresh server of each kind, through each of its drivers."""
    for kind in (Pulse, PipeWire):
        for driver in kind.drivers:
            server = kind()
            try:
                case(build, server, driver, f"{server.name}, driver {driver or 'order'}")
            finally:
                server.server.close()


def start_tongen(pane, build, server, driver):
    env = dict(server.tongen_env(), TONGEN_PRINTER="none", TONGEN_AUDIO="auto")
    if driver:
        env["SDL_AUDIODRIVER"] = driver
    errors = os.path.join(pane.folder, "stderr")
    run = pane.run(["sh", "-c", 'exec "$@" 2>"$0"', errors, os.path.join(build, "tongen")], env=env)
    pane.wait_for_row(6, PROMPT, timeout=10)
    return run, errors


def breaks_of(x):
    """Each drop-out of the held 440 Hz in x after its onset, as (seconds into x, holds.kind_of_event)."""
    onset = int(onset_of(x, HELD)) + 480
    held = x[onset:len(x) - 480]
    return [((onset + at) / SAMPLE_RATE, kind_of_event(held, at)) for at in held_tone(held, HELD)["dropouts"]]


def heard_since(server, since, what):
    """Records RECORDED_SECONDS of the server's sink twice at once, started after `since`
    (time.monotonic()): asserts that the held 440 Hz began to sound there within FOUND_WITHIN_SECONDS of
    `since` at the latest, and held from then to the end of the recording with no drop-out both
    recordings have (each recorder may lose frames of its own on a loaded machine: holds.py); returns the
    onset's bounds, in seconds after `since`, the tightest of the two recordings'."""
    started_at = time.monotonic()
    recordings = [server.server.record() for _ in range(2)]
    try:
        time.sleep(RECORDED_SECONDS)
    finally:
        stopped_at = time.monotonic()
        for recording in recordings:
            recording.stop()
    found = []
    for recording in recordings:
        samples = read_wav(recording.path, channels=server.channels)
        x = samples if server.channels == 1 else samples[:, 0]
        runs = pitch_runs(x)
        bounds = onset_bounds(x, HELD, started_at, stopped_at)
        assert bounds is not None, f"{what}: no 440 Hz recorded: {runs}"
        after_onset = (len(x) - onset_of(x, HELD)) / SAMPLE_RATE
        held = max((seconds for hz, seconds in runs if abs(hz - HELD) < 0.05), default=0.0)
        found.append({"bounds": bounds, "runs": runs, "to_the_end": held >= after_onset - HELD_TO_THE_END_SECONDS,
                      "held": f"{held:.3f} s of the {after_onset:.3f} s after its onset", "breaks": breaks_of(x)})
    earliest = max(f["bounds"][0] for f in found) - since
    latest = min(f["bounds"][1] for f in found) - since
    heard = f"{earliest:.3f} to {latest:.3f} s after" if earliest > float("-inf") else \
        f"by {latest:.3f} s after (sounding as the recorder joined)"
    print(f"{what}: 440 Hz heard {heard} (limit {FOUND_WITHIN_SECONDS:.1f} s)")
    assert latest <= FOUND_WITHIN_SECONDS, f"{what}: heard only {heard}: {found[0]['runs']}"
    for n, f in enumerate(found, 1):
        if f["breaks"] or not f["to_the_end"]:
            print(f"{what}: recording {n} alone: 440 Hz held {f['held']}, drop-outs {f['breaks']}")
    both = confirmed([at for at, _ in found[0]["breaks"]], [at for at, _ in found[1]["breaks"]])
    kinds = dict(found[0]["breaks"])
    assert not both, f"{what}: drop-outs both recordings heard: " + ", ".join(
        f"{at:.3f} s ({kinds[at]})" for at in both)
    assert any(f["to_the_end"] for f in found), \
        f"{what}: 440 Hz held only " + "; ".join(f"{f['held']}: {f['runs']}" for f in found)
    return earliest, latest


def hold_440(pane):
    """Types 440 Hz and holds it; returns the moment Enter was sent."""
    pane.send_text("440")
    pane.wait_for(lambda rows: PROMPT + " 440" in rows, what="440 typed")
    sent = time.monotonic()
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[5] == PROMPT + " 440 Hz" and rows[6] == PROMPT, what="440 Hz held")
    return sent


def quit_and_errors(pane, run, errors):
    pane.send_text("q")
    assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
    with open(errors) as f:
        return f.read()


def late_case(build, server, driver, what):
    with Session() as pane:
        started = time.monotonic()
        run, errors = start_tongen(pane, build, server, driver)
        hold_440(pane)  # silent: there is no server yet
        while time.monotonic() < started + 3.0:
            time.sleep(0.05)
        server.server.start()  # returns once the server answers
        heard_since(server, time.monotonic(), f"{what}, from the server's answer")
        said = quit_and_errors(pane, run, errors)
        # The held tone sounded silent before the server came: told, and not as a lost device.
        assert "silent until one opened" in said and "lost" not in said, f"{what}: {said!r}"


def stopped_case(build, server, driver, what):
    server.server.start()
    stopped = server.pids()
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        with Session() as pane:
            run, errors = start_tongen(pane, build, server, driver)  # after the start's 2 s limit
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
            stopped = []
            heard_since(server, hold_440(pane), f"{what}, from the key")
            said = quit_and_errors(pane, run, errors)
            assert said == "", f"{what}: nothing was lost, yet the end says {said!r}"
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)


def test_server_started_after_tongen(build):
    for_each_server(late_case, build)


def test_server_stopped_at_the_start(build):
    for_each_server(stopped_case, build)


if __name__ == "__main__":
    e2e_main.run(globals())
