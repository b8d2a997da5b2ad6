"""tongen on a real PipeWire (a private server, ../pipewire.py) through each of SDL's drivers for it: the
pulseaudio driver (pipewire-pulse) and the native pipewire driver. The sweep at speed 100 reaches the
sink's monitor as one unbroken glide, step for step at its divisor; the server killed under a held tone
and started again: the tone comes back on the new server, and Q ends tongen with 0; a key that steps the held
pitch is heard at the sink within 250 ms. (The held tone under load is test_audio_hold.py's.)"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import LiveRecording, pitch_runs, read_wav  # noqa: E402
from audio_checks import sink_channel  # noqa: E402
from holds import STEPPED, onset_of  # noqa: E402
from pipewire import HELD, PipeWireServer  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from screens import main_holding_a_tone  # noqa: E402
from test_sweep import CLOSING_SECONDS, STEP_SECONDS, STEPS, check_glide, sound_spans, sweep_at_speed_100, sweep_divisors  # noqa: E402
from tmux import Session  # noqa: E402

DRIVERS = ("pulseaudio", "pipewire")


def start(pane, build, pw, driver):
    return pane.run([os.path.join(build, "tongen")],
                    env=dict(pw.client_env(), TONGEN_PRINTER="none", TONGEN_AUDIO="auto", SDL_AUDIODRIVER=driver))


def recorded(recording):
    """The monitor's left channel (tongen's mono stream is the same on both)."""
    return sink_channel(read_wav(recording.path, channels=2))


def test_sweep_at_speed_100_is_gapless(build):
    for driver in DRIVERS:
        with PipeWireServer() as pw, Session() as pane:
            run = start(pane, build, pw, driver)
            pane.wait_for_text(PROMPT)
            with pw.record() as recording:
                time.sleep(0.3)  # the recorder connected before the first step
                sweep_at_speed_100(pane)
                # The queue's lead and the server's buffers still hold the end of the glide.
                time.sleep(1.0)
            pane.send_text("x")
            pane.wait_for_text(PROMPT)
            pane.send_keys("Escape")
            assert run.wait_exit(timeout=20) == ("exited", 0), (driver, run.ending())
            x = recorded(recording)
        spans = sound_spans(x, 0.02)
        assert spans, f"{driver}: no sound recorded"
        first, last = spans[0]
        glide_seconds = (last - first) / 48000
        # The glide and the closing tone; the hold to the next tick after it is at most a tick.
        assert STEPS * STEP_SECONDS + CLOSING_SECONDS - 0.01 < glide_seconds < \
            STEPS * STEP_SECONDS + CLOSING_SECONDS + 0.07, (driver, glide_seconds, spans[:5])
        # No break inside: every 2 ms of it is loud.
        block = 96
        quiet = [at for at in range(first + block, last - 2 * block, block) if max(abs(x[at:at + block])) <= 0.15]
        assert not quiet, f"{driver}: the sound drops at " + ", ".join(f"{at / 48000:.3f} s" for at in quiet[:10])
        divisors, _ = sweep_divisors()
        problems = check_glide(x, first - 0.0005 * 48000, divisors)
        assert not problems, f"{driver}:\n" + "\n".join(problems[:20]) + f"\n({len(problems)} in all)"
        print(f"{driver}: a glide of {glide_seconds:.4f} s without a break, every step at its divisor")


def held_seconds(recording):
    return max((seconds for hz, seconds in pitch_runs(recorded(recording)) if abs(hz - HELD) < 0.05),
               default=0.0)


def test_server_killed_and_started_again_under_a_held_tone(build):
    for driver in DRIVERS:
        with PipeWireServer() as pw, Session() as pane:
            run = start(pane, build, pw, driver)
            main_holding_a_tone(pane)
            with pw.record() as before:
                time.sleep(1.5)
            assert held_seconds(before) > 0.5, f"{driver}: 440 Hz is not heard before the server goes"
            pw.kill()
            time.sleep(2.0)  # longer than the device's reopening interval
            assert run.ending() is None, f"{driver}: tongen ended with the server: {run.ending()}"
            pw.start()
            back = time.monotonic()
            with pw.record() as after:
                time.sleep(4.0)
            seconds = held_seconds(after)
            print(f"{driver}: 440 Hz held for {seconds:.2f} s of the {time.monotonic() - back:.1f} s after the "
                  "new server came up")
            assert seconds > 1.5, f"{driver}: 440 Hz is not held again on the new server"
            pane.send_keys("q")
            assert run.wait_exit(timeout=20) == ("exited", 0), (driver, run.ending())
            assert run.stty_before() == run.stty_after(), f"{driver}: the terminal modes differ after the end"


# Up a semitone from 440 (466.16, typed as 466) and Down again: each key's new pitch, timed at the sink.
KEY_STEPS = (("Up", STEPPED), ("Down", HELD)) * 3
KEY_TO_PITCH_LIMIT = 0.250


def test_key_to_new_pitch_within_a_quarter_second(build):
    """Each of six keys that step the held pitch is heard at the sink's monitor within 250 ms: from the
    moment the key was handed to a running tmux client (Session.key_sender), bounded from above by when
    the recorder got the first period of the new pitch (LiveRecording, 10 ms)."""
    for driver in DRIVERS:
        with PipeWireServer() as pw, Session() as pane:
            run = start(pane, build, pw, driver)
            main_holding_a_tone(pane)
            live = LiveRecording(pw, channels=2)
            try:
                with pane.key_sender() as sender:
                    time.sleep(1.0)
                    keys = []
                    for key, hz in KEY_STEPS:
                        keys.append((time.monotonic(), hz))
                        sender.send(key)
                        time.sleep(0.7)
            finally:
                x = live.stop()
            upper = []
            for key_at, hz in keys:
                # Nothing that arrived before the key can hold its pitch.
                before = next((sample for sample in range(0, len(x), 240) if live.arrived_at(sample) > key_at), None)
                assert before is not None, f"{driver}: nothing arrived after the key at {key_at:.3f}"
                onset = onset_of(x[before:], hz)
                assert onset is not None, f"{driver}: {hz:.2f} Hz never sounded after its key"
                upper.append(live.arrived_at(before + int(onset)) - key_at)
            print(f"{driver}: key to new pitch at most " + ", ".join(f"{u * 1000:.0f}" for u in upper) +
                  f" ms (limit {KEY_TO_PITCH_LIMIT * 1000:.0f} ms)")
            assert max(upper) <= KEY_TO_PITCH_LIMIT, f"{driver}: key to new pitch up to {max(upper) * 1000:.0f} ms"
            pane.send_keys("q")
            assert run.wait_exit(timeout=20) == ("exited", 0), (driver, run.ending())


if __name__ == "__main__":
    e2e_main.run(globals())
