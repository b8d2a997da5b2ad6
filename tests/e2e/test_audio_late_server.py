"""A sound server that is not there, or does not answer, when tongen starts is looked for again as a lost one
is. PulseAudio (SDL's driver order) and PipeWire (through SDL's pulseaudio and its pipewire driver):
- started 3 s after tongen, with 440 Hz held meanwhile: once the server answers, the held tone is heard
  through it within a second, and the end says it was silent until the device opened;
- stopped (SIGSTOP) before tongen starts and continued once the main screen stands (the start's open left
  behind by its 2 s limit finishes then): the pitch typed next is heard through it, and the end says
  nothing, since nothing was lost."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import PulseServer, pitch_runs, read_wav, timer_pitch  # noqa: E402
from pipewire import PipeWireServer  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402

HELD = timer_pitch(440)
RECORDED_SECONDS = 3.0
# The watcher looks for the device once a second while a tone sounds; the recorder takes a moment to join.
FOUND_WITHIN_SECONDS = 1.0


class Pulse:
    """A private PulseAudio, as its tests make it."""
    name = "PulseAudio"
    drivers = (None,)  # SDL's driver order
    channels = 1

    def __init__(self):
        self.server = PulseServer(start=False)

    def pids(self):
        return [self.server.pid()]


class PipeWire:
    """A private PipeWire with its pulse side; its sink is stereo."""
    name = "PipeWire"
    drivers = ("pulseaudio", "pipewire")
    channels = 2

    def __init__(self):
        self.server = PipeWireServer(start=False)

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
    env = dict(server.server.client_env(), TONGEN_PRINTER="none", TONGEN_AUDIO="auto")
    if driver:
        env["SDL_AUDIODRIVER"] = driver
    errors = os.path.join(pane.folder, "stderr")
    run = pane.run(["sh", "-c", 'exec "$@" 2>"$0"', errors, os.path.join(build, "tongen")], env=env)
    pane.wait_for_row(6, PROMPT, timeout=10)
    return run, errors


def held_seconds(server):
    """The longest stretch of the held 440 Hz in RECORDED_SECONDS of the server's sink, and every run."""
    with server.server.record() as recording:
        time.sleep(RECORDED_SECONDS)
    samples = read_wav(recording.path, channels=server.channels)
    runs = pitch_runs(samples if server.channels == 1 else samples[:, 0])
    return max((seconds for hz, seconds in runs if abs(hz - HELD) < 0.05), default=0.0), runs


def hold_440(pane):
    pane.send_text("440")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[5] == PROMPT + " 440 Hz" and rows[6] == PROMPT, what="440 Hz held")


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
        held, runs = held_seconds(server)
        print(f"{what}: 440 Hz held {held:.2f} s of the {RECORDED_SECONDS:.0f} s recorded once the server answered")
        assert held > RECORDED_SECONDS - FOUND_WITHIN_SECONDS, f"{what}: {runs}"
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
            hold_440(pane)
            held, runs = held_seconds(server)
            print(f"{what}: 440 Hz held {held:.2f} s of the {RECORDED_SECONDS:.0f} s recorded after it was typed")
            assert held > RECORDED_SECONDS - FOUND_WITHIN_SECONDS, f"{what}: {runs}"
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
