"""The WAV sink stays a complete, valid file when the program is killed while it writes: tone_play
holds 440 Hz into wav:PATH, is killed with SIGKILL mid-tone, and the file must read back whole (its
header matching its length) with the held tone in it."""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import read_wav, timer_pitch  # noqa: E402
from audio_checks import frequency, gaps, phase_jumps, sounding_stretch  # noqa: E402


def test_wav_complete_after_kill(build):
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder:
        path = os.path.join(folder, "killed.wav")
        env = dict(os.environ, TONGEN_AUDIO="wav:" + path)
        process = subprocess.Popen([os.path.join(build, "tone_play"), "440", "30"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # A second of sound written (48000 frames of 2 bytes), then killed.
            deadline = time.monotonic() + 20
            while not os.path.exists(path) or os.path.getsize(path) < 2 * 48000 + 44:
                assert process.poll() is None, process.stderr.read()
                assert time.monotonic() < deadline, "the WAV file does not grow"
                time.sleep(0.01)
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait()
        samples = read_wav(path)  # checks the RIFF and data lengths against the file's size
        assert len(samples) >= 48000, f"{len(samples)} frames"
        start, end = sounding_stretch(samples)
        tone = samples[start + 480:end - 48]
        expected = timer_pitch(440)
        hz = frequency(tone)
        print(f"{len(samples) / 48000:.2f} s in the killed program's file, {hz:.4f} Hz")
        assert abs(hz - expected) < 0.01, f"{hz:.4f} Hz"
        assert not gaps(tone, hz=expected)
        assert not phase_jumps(tone, expected)


if __name__ == "__main__":
    e2e_main.run(globals())
