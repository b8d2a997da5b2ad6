"""Quiet while idle, through a private PulseAudio server (the tests' norewinds sink and a stock one, as
PulseAudio makes a null sink by default): after two seconds with no tone tongen has no
running stream on the server (none, or corked); the first tone after that opens the device again and is
heard no more than one clock tick and 20 ms later, from the key, than a tone typed while the stream still
runs (both found in one recording of the sink's monitor, so the recorder's own delay cancels); the
model's lead for a new pitch and the latency the server reports for the stream come to no more than
210 ms; and a
server stopped (SIGSTOP) before tongen starts neither keeps the main screen from coming nor Ctrl+C from
ending the program."""

import os
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import SAMPLE_RATE, TIMER_HZ, PulseServer, read_wav  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402
TICK_SECONDS = 65536 / TIMER_HZ
MODEL_LEAD_SECONDS = (32 + 1) * 3 * 2048 / TIMER_HZ
# The start of a tone is found within this much (a level of 0.05 of the tone's is crossed early in its
# ramp of about 2 ms).
ONSET_LEVEL = 0.05


def running_streams(pulse):
    """The server's sink inputs that are not corked."""
    text = subprocess.run(["pactl", "list", "sink-inputs"], env=pulse.env, capture_output=True, text=True,
                          timeout=10).stdout
    inputs = [part for part in text.split("Sink Input #")[1:]]
    return [part for part in inputs if "Corked: yes" not in part]


def stream_latency_seconds(pulse):
    """What the server says tongen's stream holds: its buffer and the sink's own latency."""
    text = subprocess.run(["pactl", "list", "sink-inputs"], env=pulse.env, capture_output=True, text=True,
                          timeout=10).stdout
    values = {}
    for line in text.splitlines():
        name, _, value = line.strip().partition(": ")
        if name in ("Buffer Latency", "Sink Latency"):
            values[name] = int(value.split()[0]) / 1e6
    assert len(values) == 2, f"no latency of the stream in:\n{text}"
    return values["Buffer Latency"] + values["Sink Latency"]


def onsets(samples, quiet_seconds=0.1):
    """Sample indices where sound begins after at least quiet_seconds of silence."""
    loud = np.nonzero(np.abs(samples) > ONSET_LEVEL * np.max(np.abs(samples)))[0]
    found, last = [], None
    for i in loud:
        if last is None or i - last > quiet_seconds * SAMPLE_RATE:
            found.append(int(i))
        last = i
    return found


def start_main_screen(pane, build, pulse):
    run = pane.run([os.path.join(build, "tongen")], env=dict(pulse.client_env(), TONGEN_PRINTER="none"))
    pane.wait_for_row(6, PROMPT)
    return run


def type_pitch(pane, text):
    """Types the pitch, then Enter; returns the moment Enter was sent."""
    pane.send_text(text)
    pane.wait_for(lambda rows: PROMPT + " " + text in rows, what=f"{text} typed on the prompt row")
    sent = time.monotonic()
    pane.send_keys("Enter")
    return sent


SERVERS = (("norewinds sink", False), ("stock sink", True))


def test_idle_stream_goes_and_the_first_tone_comes_soon(build):
    for name, stock in SERVERS:
        idle_and_first_tone(build, name, stock)


def first_tone_after_idle(pane, pulse, recording):
    """With tongen on its main screen, idle for 2 s (no stream), and the recorder running: 440 Hz typed,
    then silence (an empty entry) and 440 Hz again while the stream still runs. Returns the seconds the
    first tone came later from its key than the second from its (the recording's own offset cancels in
    the difference), and the model's lead for a new pitch with the latency the server reports for the
    stream (the median of five looks: the figure moves with where the sink is in its block)."""
    assert not running_streams(pulse), "a stream runs after 2 s of silence"
    after_idle = type_pitch(pane, "440")
    time.sleep(0.3)
    # A new pitch typed while one is held sounds once the queue's lead has played (32 waiting entries of 3
    # units and the sounding one: 170 ms on the model's clock), and then once the stream has carried it
    # through the server.
    latencies = []
    for _ in range(5):
        latencies.append(stream_latency_seconds(pulse))
        time.sleep(0.05)
    key_to_pitch = MODEL_LEAD_SECONDS + sorted(latencies)[2]
    pane.send_keys("Enter")  # an empty entry: silence
    time.sleep(0.4)  # within the grace: the stream still runs
    assert running_streams(pulse), "the stream went before its grace was over"
    while_running = type_pitch(pane, "440")
    time.sleep(0.6)
    pane.send_keys("Enter")
    time.sleep(0.3)
    recording.stop()
    found = onsets(read_wav(recording.path))
    assert len(found) == 2, f"expected two tones in the recording, found onsets at {found}"
    return (found[0] - found[1]) / SAMPLE_RATE - (after_idle - while_running), key_to_pitch


def idle_and_first_tone(build, name, stock):
    with PulseServer(stock=stock) as pulse, Session() as pane:
        run = start_main_screen(pane, build, pulse)
        time.sleep(2.0)
        assert not running_streams(pulse), "a stream runs after 2 s of silence"
        with pulse.record() as recording:
            # The recorder connected, and the block a stock sink rendered ahead before it came (up to 2 s,
            # which a stream that joins meanwhile waits for) is over: the sink renders in the recorder's
            # short blocks from then on.
            time.sleep(2.5)
            extra, key_to_pitch = first_tone_after_idle(pane, pulse, recording)
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        print(f"{name}: key to pitch through PulseAudio: {key_to_pitch * 1000:.1f} ms (the model's "
              f"{MODEL_LEAD_SECONDS * 1000:.1f} ms and the stream's latency; limit 210 ms)")
        assert key_to_pitch <= 0.210, f"key to pitch {key_to_pitch * 1000:.1f} ms"
        print(f"{name}: the first tone after idle came {extra * 1000:.1f} ms later than one with the stream "
              f"running (limit: one tick and 20 ms, {(TICK_SECONDS + 0.02) * 1000:.0f} ms)")
        assert extra <= TICK_SECONDS + 0.020, f"{extra * 1000:.1f} ms later than with the stream running"


def test_stopped_server_at_start(build):
    """A server that does not answer (stopped) at the start: the main screen within 3 s, and Ctrl+C
    ends the program with 130."""
    for name, stock in SERVERS:
        stopped_server_case(build, name, stock)


def stopped_server_case(build, name, stock):
    with PulseServer(stock=stock) as pulse, Session() as pane:
        server = pulse.pid()
        os.kill(server, signal.SIGSTOP)
        try:
            started = time.monotonic()
            run = pane.run([os.path.join(build, "tongen")],
                           env=dict(pulse.client_env(), TONGEN_PRINTER="none", SDL_AUDIODRIVER="pulseaudio"))
            pane.wait_for_row(6, PROMPT, timeout=10)
            took = time.monotonic() - started
            print(f"{name}: the main screen {took:.2f} s after the start, the server stopped")
            assert took < 3.0, f"the main screen came {took:.2f} s after the start"
            pane.send_keys("C-c")
            assert run.wait_exit(timeout=10) == ("exited", 130), run.ending()
            assert run.stty_before() == run.stty_after(), "the terminal modes differ after the end"
        finally:
            os.kill(server, signal.SIGCONT)


if __name__ == "__main__":
    e2e_main.run(globals())
