"""The speaker through the real SDL sink into a PulseAudio null sink: tone_play holds 440 Hz the way the
tuning screen does (0.1-tick tones whenever there is room), the sink's monitor is recorded, and the
recording must be 440.13 Hz (the timer's 1193182 / 2711) without a gap or a jump of phase. The thread that
renders for the device runs round-robin realtime where the process may have it, and plays as well where not."""

import os
import shutil
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import PulseServer, read_wav, timer_pitch  # noqa: E402
from audio_checks import frequency, gaps, phase_jumps, sounding_stretch  # noqa: E402

# make soak holds for a minute (TONGEN_HOLD_SECONDS=60); make test for 3 s.
HELD_SECONDS = float(os.environ.get("TONGEN_HOLD_SECONDS", "3"))
RAMP_SAMPLES = 96  # the raised-cosine fade of 2 ms at 48 kHz


def ends_on_the_ramp(samples, end, peak):
    """The samples before `end` (one past the last audible one) stay under the raised-cosine envelope
    falling from peak to 0 over RAMP_SAMPLES, with 10 % of peak for the band limit's ripple and its spread: the end of the
    program let the device play the fade out instead of stopping at full level."""
    over = []
    for k in range(RAMP_SAMPLES):
        i = end - RAMP_SAMPLES + k
        envelope = peak * 0.5 * (1 + np.cos(np.pi * (k + 1) / RAMP_SAMPLES))
        if abs(samples[i]) > envelope + 0.1 * peak:
            over.append((k, round(float(samples[i]), 6), round(float(envelope), 6)))
    return over


def player_env(pulse, **extra):
    """tone_play's environment on `pulse`: the sink and driver left to SDL's own choice, no PipeWire."""
    env = dict(os.environ, **pulse.client_env())
    for name in ("TONGEN_AUDIO", "SDL_AUDIODRIVER", "PIPEWIRE_RUNTIME_DIR"):
        env.pop(name, None)
    env.update(extra)
    return env


def play(build, pulse, hz, seconds, *arguments, **extra):
    env = player_env(pulse, **extra)
    return subprocess.run([os.path.join(build, "tone_play"), str(hz), str(seconds), *arguments], env=env,
                          capture_output=True, text=True, timeout=seconds + 60)


def test_held_tone_through_pulseaudio(build):
    # The end after the queue has played out, and the end with the tone still sounding (a signal's).
    for ending in ("played out", "cut"):
        with PulseServer() as pulse:
            held_tone_case(build, pulse, ending)


def held_tone_case(build, pulse, ending):
    with pulse.record() as recording:
        result = play(build, pulse, 440, HELD_SECONDS, *(["cut"] if ending == "cut" else []))
    assert result.returncode == 0, result.stderr
    # The device opened: nothing said about running silent, and SDL printed nothing.
    assert result.stdout == "" and result.stderr == "", (result.stdout, result.stderr)
    samples = read_wav(recording.path)
    start, end = sounding_stretch(samples)
    seconds = (end - start) / 48000
    assert seconds > HELD_SECONDS - 0.1, f"only {seconds:.2f} s of tone recorded"
    # Leave out the ramps at either end.
    tone = samples[start + 480:end - 480]
    expected = timer_pitch(440)
    hz = frequency(tone)
    print(f"{ending}: recorded {seconds:.3f} s at {hz:.4f} Hz (timer pitch {expected:.4f} Hz)")
    assert abs(hz - expected) < 0.01, f"{hz:.4f} Hz, not {expected:.4f} Hz"
    assert abs(hz - 440.13) < 0.01
    found = gaps(tone, hz=expected)
    assert not found, f"gaps at samples {found[:5]}"
    jumps = phase_jumps(tone, expected)
    assert not jumps, f"phase jumps at {jumps[:5]}"
    peak = np.max(np.abs(tone))
    audible = np.nonzero(np.abs(samples) > 0.002 * peak)[0]
    over = ends_on_the_ramp(samples, int(audible[-1]) + 1, peak)
    assert not over, f"{ending}: the end stops above the fade (sample, level, envelope): {over[:5]}"


def test_server_lost_while_playing(build):
    # The server dies under a held tone: the program goes on, paced by the clock, ends as usual and
    # says at the end that the device was lost.
    with PulseServer() as pulse:
        process = subprocess.Popen([os.path.join(build, "tone_play"), "440", "3"], env=player_env(pulse),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 10
            while not subprocess.run(["pactl", "list", "short", "sink-inputs"], env=pulse.env,
                                     capture_output=True, text=True).stdout.strip():
                assert process.poll() is None, process.communicate()
                assert time.monotonic() < deadline, "the tone never reached the server"
                time.sleep(0.02)
            pulse.kill()
            out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        assert process.returncode == 0, err
        assert "lost" in err, err


def test_no_device_runs_silent_and_says_why(build):
    # No sound server and no sound card: the program runs paced by the clock and says at the end why,
    # a line for each driver it tried with that driver's own error, whichever was tried last.
    cases = [({}, ["pulseaudio", "pipewire", "alsa"]), ({"SDL_AUDIODRIVER": "pulseaudio"}, ["pulseaudio"]),
             ({"SDL_AUDIODRIVER": "pipewire"}, ["pipewire"])]
    with PulseServer(start=False) as pulse:
        for extra, drivers in cases:
            result = play(build, pulse, 440, 0.3, **extra)
            assert result.returncode == 0, (extra, result.stderr)
            lines = result.stderr.splitlines()
            assert lines[0] == "tone_play: no sound device could be opened, so tongen ran silent; " \
                               "the drivers tried:", (extra, result.stderr)
            assert [line.split(":")[0] for line in lines[1:]] == [f"  {d}" for d in drivers], (extra, result.stderr)
            for line in lines[1:]:
                driver, error = line.strip().split(": ", 1)
                # SDL's own text, short, and the driver not named twice ("alsa: ALSA: ...").
                assert error and len(line) < 80 and not error.lower().startswith(driver), line


def realtime_threads(pid):
    """(name, policy, priority) of each thread of `pid` that runs under a realtime policy (/proc's stat:
    the priority is field 40, the policy 41; 1 is SCHED_FIFO, 2 SCHED_RR)."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()  # from field 3 on
        priority, policy = int(fields[37]), int(fields[38])
        if policy in (1, 2):
            found.append((name, {1: "FIFO", 2: "RR"}[policy], priority))
    return found


def test_the_device_thread_runs_realtime_where_it_may(build):
    # Root's rights (CAP_SYS_NICE), and none, as most users have them (no CAP_SYS_NICE, an RLIMIT_RTPRIO
    # of 0): without the right the thread stays as it was (no RR), and the tone plays the same.
    if os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit"):
        print("skipped: needs root, setpriv and prlimit to run without CAP_SYS_NICE")
        return
    no_right = ["setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", "--"]
    cases = [("CAP_SYS_NICE", [], [("SDLAudioP2", "RR", 4)]),
             ("no right", ["prlimit", "--rtprio=0", "--", *no_right], [])]
    for what, prefix, expected in cases:
        with PulseServer() as pulse:
            with pulse.record() as recording:
                process = subprocess.Popen([*prefix, os.path.join(build, "tone_play"), "440", "2"],
                                           env=player_env(pulse),
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    time.sleep(1.2)  # the device open and its thread calling back
                    seen = realtime_threads(process.pid)
                    out, err = process.communicate(timeout=30)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
            samples = read_wav(recording.path)
        assert process.returncode == 0 and out == "" and err == "", (what, process.returncode, out, err)
        print(f"{what}: realtime threads {seen}")
        assert seen == expected, (what, seen)
        start, end = sounding_stretch(samples)
        tone = samples[start + 480:end - 480]
        assert (end - start) / 48000 > 1.9, (what, (end - start) / 48000)
        assert not gaps(tone, hz=timer_pitch(440)) and not phase_jumps(tone, timer_pitch(440)), what

if __name__ == "__main__":
    e2e_main.run(globals())
