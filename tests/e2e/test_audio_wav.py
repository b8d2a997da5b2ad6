"""The WAV sink keeps what it is given or says what it lost. tone_play killed with SIGKILL mid-tone leaves
a valid file whose header counts all but at most the last second it holds; tongen ending every way (Q, Escape, SIGTERM, Ctrl+C) leaves a file whose sound fades over
its ramp and ends in silence; a disk that fills up (a 64 KiB tmpfs) stops the recording with a message
and exit 1 and leaves a file sox reads whole; a second tongen on the same path and a FIFO are refused
with exit 2 before the screen starts, the first tongen's file intact; a held pitch lets tongen sleep, the
file unbroken; a stop of the process is left out of the file."""

import contextlib
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import context_switches, process_state, tongen  # noqa: E402
from audio import SAMPLE_RATE, read_wav, timer_pitch, wav_chunks, wav_format  # noqa: E402
from audio_checks import end_fade_faults, frequency, gaps, phase_jumps, sounding_stretch  # noqa: E402
from screen_rows import HINT_ROW, PROMPT  # noqa: E402
from screens import main_holding_a_tone, sweep_count, sweep_run  # noqa: E402
from tmux import Session  # noqa: E402

HELD = timer_pitch(440)
FULL_DISK_BYTES = 64 * 1024


def with_stderr(argv, path):
    """argv run with its standard error into `path` (the screen keeps the terminal's)."""
    return ["sh", "-c", 'exec "$@" 2>"$0"', path, *argv]


def held_tone_faults(samples):
    """The held 440 Hz in a file: the timer's pitch, no gap, no jump of phase."""
    start, end = sounding_stretch(samples)
    tone = samples[start + 480:end - 480]
    hz = frequency(tone)
    faults = [] if abs(hz - HELD) < 0.01 else [f"{hz:.4f} Hz, not {HELD:.4f} Hz"]
    found = gaps(tone, hz=HELD)
    jumps = phase_jumps(tone, HELD)
    return faults + ([f"gaps at {found[:3]}"] if found else []) + ([f"phase jumps at {jumps[:3]}"] if jumps else [])


def test_wav_complete_after_kill(build):
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder:
        path = os.path.join(folder, "killed.wav")
        env = dict(os.environ, TONGEN_AUDIO="wav:" + path)
        process = subprocess.Popen([os.path.join(build, "tone_play"), "440", "30"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        frame_bytes = 4  # mono float, the default
        try:
            # Two and a half seconds of sound written, then killed.
            deadline = time.monotonic() + 20
            while not os.path.exists(path) or os.path.getsize(path) < 2.5 * SAMPLE_RATE * frame_bytes:
                assert process.poll() is None, process.stderr.read()
                assert time.monotonic() < deadline, "the WAV file does not grow"
                time.sleep(0.01)
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait()
        # A valid file: its RIFF length the file's, its data chunk within it, counting all the file holds
        # but at most the last second (the header is rewritten once a second, not with every write).
        samples = read_wav(path, whole=False)
        data_at, _ = wav_chunks(path, whole=False)["data"]
        held = (os.path.getsize(path) - data_at) // frame_bytes
        print(f"{held / SAMPLE_RATE:.2f} s in the killed program's file, {len(samples) / SAMPLE_RATE:.2f} s counted")
        assert 0 <= held - len(samples) <= SAMPLE_RATE + 1024, (held, len(samples))
        assert len(samples) >= 1.5 * SAMPLE_RATE, f"{len(samples)} frames"
        start, end = sounding_stretch(samples)
        tone = samples[start + 480:end - 48]
        hz = frequency(tone)
        print(f"{hz:.4f} Hz")
        assert abs(hz - HELD) < 0.01, f"{hz:.4f} Hz"
        assert not gaps(tone, hz=HELD)
        assert not phase_jumps(tone, HELD)


def test_every_end_fades_out(build):
    # Each way out while 440 Hz is held: the tone (or the exit sequence after it) fades over its ramp,
    # the file's last sample is silence, and the tone before it is whole.
    cases = [("q", ("exited", 0)), ("Escape", ("exited", 0)), (signal.SIGTERM, ("exited", 128 + signal.SIGTERM)),
             ("C-c", ("exited", 128 + signal.SIGINT))]
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder, Session() as pane:
        for number, (end, status) in enumerate(cases):
            path = os.path.join(folder, f"end{number}.wav")
            run = pane.run([tongen(build)], env={"TONGEN_AUDIO": "wav:" + path, "TONGEN_PRINTER": "none"})
            main_holding_a_tone(pane)
            time.sleep(0.5)  # half a second of the held tone in the file
            if isinstance(end, str):
                pane.send_keys(end)
            else:
                run.signal(end)
            assert run.wait_exit(timeout=20) == status, (end, run.ending())
            samples = read_wav(path)
            faults = end_fade_faults(samples)
            assert not faults, f"{end!r}: {faults[:5]}"
            faults = held_tone_faults(samples[:int(0.45 * SAMPLE_RATE) + sounding_stretch(samples)[0]])
            assert not faults, f"{end!r}: {faults}"
            pane.send_keys("C-l")
            pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")


# sox's one remark on every float WAV file libsndfile writes: its fmt chunk has no cbSize field (which
# the file's format does not need). It says nothing of the lengths a full disk might leave wrong.
SOX_FLOAT_FMT_REMARK = "sox WARN wav: wave header missing extended part of fmt chunk"


def test_a_full_disk_stops_the_recording_and_says_so(build):
    """A 64 KiB tmpfs, mounted in a mount namespace of the test's own (a user namespace where the test
    is not root), fills within a second of the held tone: tongen goes on, and at the end says what
    happened and how much the file keeps, and exits 1; the file holds whole frames, its header says
    so, and sox reads it without a complaint. In the default float format and in 16-bit PCM."""
    for sample_format in ("float", "16"):
        with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder, Session() as pane:
            full_disk_case(build, pane, folder, sample_format)


def full_disk_case(build, pane, folder, sample_format):
    disk = os.path.join(folder, "disk")
    os.mkdir(disk)
    path = os.path.join(disk, "full.wav")
    kept = os.path.join(folder, "kept.wav")
    error = os.path.join(folder, "stderr")
    # The file is copied out before the namespace, and its tmpfs, go.
    command = [tongen(build), "--sample-format", sample_format]
    script = (f"mount -t tmpfs -o size={FULL_DISK_BYTES} tongen-full {shlex.quote(disk)} || exit 99; "
              f"{shlex.join(with_stderr(command, error))}; status=$?; "
              f"cp {shlex.quote(path)} {shlex.quote(kept)}; exit $status")
    run = pane.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script],
                   env={"TONGEN_AUDIO": "wav:" + path, "TONGEN_PRINTER": "none"})
    main_holding_a_tone(pane)
    # 64 KiB hold about 0.34 s of float, 0.68 s of 16-bit; the screen goes on after that as before.
    time.sleep(1.5)
    pane.send_keys("q")
    assert run.wait_exit(timeout=20) == ("exited", 1), (run.ending(), pane.dump())
    assert wav_format(kept) == (("float", 32) if sample_format == "float" else ("pcm", 16)), wav_format(kept)
    samples = read_wav(kept)  # the header's lengths against the file's
    assert os.path.getsize(kept) > FULL_DISK_BYTES - 4096, os.path.getsize(kept)
    with open(error) as f:
        message = f.read()
    seconds = len(samples) / SAMPLE_RATE
    assert message == (f"tongen: writing the WAV file {path} failed (No space left on device), so the "
                       f"recording stopped there; the file keeps {seconds:.2f} s\n"), message
    sox = subprocess.run(["sox", kept, "-n", "stat"], capture_output=True, text=True, timeout=20)
    remarks = [line for line in sox.stderr.splitlines() if "WARN" in line and line != SOX_FLOAT_FMT_REMARK]
    assert sox.returncode == 0 and not remarks, sox.stderr
    read = re.search(r"^Samples read: +(\d+)$", sox.stderr, re.MULTILINE)
    assert read and int(read.group(1)) == len(samples), sox.stderr
    faults = held_tone_faults(samples)
    assert not faults, faults
    print(f"full disk, {sample_format}: {os.path.getsize(kept)} bytes, {seconds:.3f} s kept; {message.strip()}")


def test_a_second_tongen_on_the_same_path_is_refused(build):
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder, Session() as first, Session() as second:
        path = os.path.join(folder, "shared.wav")
        error = os.path.join(folder, "stderr")
        env = {"TONGEN_AUDIO": "wav:" + path, "TONGEN_PRINTER": "none"}
        run = first.run([tongen(build)], env=env)
        main_holding_a_tone(first)
        other = second.run(with_stderr([tongen(build)], error), env=env)
        assert other.wait_exit(timeout=5) == ("exited", 2), other.ending()
        with open(error) as f:
            assert f.read() == f"tongen: another tongen is writing the WAV file {path}\n"
        # Refused before its screen: the terminal never left the shell's modes.
        assert other.stty_before() == other.stty_after()
        time.sleep(0.5)
        first.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        samples = read_wav(path)
        faults = held_tone_faults(samples[:sounding_stretch(samples)[0] + int(0.6 * SAMPLE_RATE)])
        assert not faults, faults
        assert not end_fade_faults(samples)


def test_a_fifo_is_refused_at_once(build):
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder, Session() as pane:
        path = os.path.join(folder, "fifo")
        os.mkfifo(path)
        error = os.path.join(folder, "stderr")
        started = time.monotonic()
        run = pane.run(with_stderr([tongen(build)], error), env={"TONGEN_AUDIO": "wav:" + path})
        assert run.wait_exit(timeout=5) == ("exited", 2), run.ending()
        print(f"refused in {time.monotonic() - started:.2f} s, typing the command included")
        with open(error) as f:
            assert f.read() == f"tongen: the WAV path {path} is a FIFO that nobody reads\n"


@contextlib.contextmanager
def holding_440_into(build, path):
    """tongen on the main screen holding 440 Hz into wav:PATH: its pane and its run."""
    env = {"TONGEN_AUDIO": "wav:" + path, "TONGEN_PRINTER": "none"}
    with Session(run=[tongen(build)], run_env=env) as pane:
        main_holding_a_tone(pane)
        yield pane, pane.first_run


def test_a_held_pitch_lets_the_program_sleep(build):
    """Holding 440 Hz into wav:, tongen sleeps: the held tone renews itself in the player while the program
    thread waits for a key and the pacer writes twice a second (at ten passes a second, and the program
    thread woken for each, the two seconds counted here held some 40 wake-ups). The file holds the pitch
    unbroken, and O (an octave up) and Q are answered as ever: 880 Hz follows, then the exit tones."""
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder:
        path = os.path.join(folder, "held.wav")
        with holding_440_into(build, path) as (pane, run):
            time.sleep(0.5)  # the queue full of the held tone
            before = context_switches(run.pid(), "tongen")
            time.sleep(2.0)
            woke = context_switches(run.pid(), "tongen") - before
            pane.send_keys("o")
            pane.wait_for(lambda rows: "880 Hz" in rows[6], what="880 Hz held")
            time.sleep(1.0)
            pane.send_keys("q")
            assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        print(f"{woke} wake-ups of tongen's threads in 2 s of a held pitch")
        assert woke <= 8, f"{woke} wake-ups in 2 s"
        samples = read_wav(path)
        start, end = sounding_stretch(samples)
        held = samples[:start + int(2.3 * SAMPLE_RATE)]  # the 2.5 s before O, less the wait for the screen
        assert not held_tone_faults(held), held_tone_faults(held)
        # The octave up, held for a second up to Q, then three ticks of exit tones.
        exit_tones = int(3 * 65536 / 1193182 * SAMPLE_RATE)
        octave = samples[end - exit_tones - int(0.6 * SAMPLE_RATE):end - exit_tones - int(0.1 * SAMPLE_RATE)]
        hz = frequency(octave)
        assert abs(hz - timer_pitch(880)) < 0.05, f"{hz:.3f} Hz after O"
        assert not gaps(octave, hz=timer_pitch(880))


STOPPED_SECONDS = 3.0
RENEWING_PASS_SECONDS = 0.5  # the pacer's pass while a held pitch renews itself
STEP_SECONDS = 5 * 2048 / 1193182  # a step of the default sweep, 5 queue units


def stop_for_a_while(run):
    """SIGSTOP to tongen, and SIGCONT after STOPPED_SECONDS to it and to the wrapper that stopped with it
    (they share a process group; no shell above them takes the terminal meanwhile)."""
    group = os.getpgid(run.pid())
    run.signal(signal.SIGSTOP)
    time.sleep(STOPPED_SECONDS)
    os.killpg(group, signal.SIGCONT)
    return time.monotonic()


def check_held_around_a_stop(samples, held_for, stopped_for, least_extra, what):
    """A file of 440 Hz held for `held_for` s, `stopped_for` of them with tongen stopped, then Q: it holds
    the held time less the stop, and the queue's lead of held tone (33 tones of 5.15 ms) played out after
    Q, up to a tick before the exit tones (tone for the stopped time would add three seconds), less at
    most -least_extra s; the wave unbroken."""
    start, end = sounding_stretch(samples)
    # The held tone and the exit tones after it (three ticks, and a tick at most to the boundary).
    sounded = (end - start) / SAMPLE_RATE - 3 * 65536 / 1193182
    print(f"{what}: held for {held_for:.2f} s with {stopped_for:.2f} s stopped: {sounded:.2f} s of it in the file")
    extra = sounded - (held_for - stopped_for)
    assert least_extra - 0.05 < extra < 0.17 + 0.06 + 0.05, (what, sounded, held_for, stopped_for)
    # The held tone up to a tick before it may end (its end, not the exit tones after it).
    checked = min(held_for - stopped_for, sounded) - 0.1 - 65536 / 1193182
    faults = held_tone_faults(samples[:start + int(checked * SAMPLE_RATE)])
    assert not faults, (what, faults)


def when_state(pid, wanted, timeout=10):
    """time.monotonic() when the process's state is first seen as `wanted` takes it (looked at every ms)."""
    deadline = time.monotonic() + timeout
    while not wanted(process_state(pid)):
        assert time.monotonic() < deadline, f"tongen's state stayed {process_state(pid)}"
        time.sleep(0.001)
    return time.monotonic()


def test_ctrl_z_keeps_what_was_held_before_it(build):
    """Ctrl+Z under a shell while tongen holds 440 Hz into wav: (the pitch renewing itself, the pacer writing
    every half second), fg 3 s later: the stop ends the renewal first, so the file holds the pitch up to
    the key, nothing of the stopped time, and the held pitch goes on after fg."""
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder, Session() as pane:
        path = os.path.join(folder, "held.wav")
        run = pane.run([tongen(build)], env={"TONGEN_AUDIO": "wav:" + path, "TONGEN_PRINTER": "none"})
        main_holding_a_tone(pane)
        screen = pane.rows()
        held_from = time.monotonic()
        time.sleep(1.0)
        # The stop's length as the process had it: from the moment it is seen stopped to the moment it runs.
        pane.send_keys("C-z")
        stopped = when_state(run.pid(), lambda state: state == "T")
        pane.wait_for_text("Stopped")
        time.sleep(STOPPED_SECONDS)
        pane.send_text("fg")
        pane.send_keys("Enter")
        resumed = when_state(run.pid(), lambda state: state != "T")
        pane.wait_for(lambda rows: rows == screen, what="the screen redrawn after fg")
        time.sleep(1.0)
        held_for = time.monotonic() - held_from
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        check_held_around_a_stop(read_wav(path), held_for, resumed - stopped, 0, "Ctrl+Z")


def test_a_stop_of_the_process_is_left_out_of_the_file(build):
    """tongen stopped with SIGSTOP for 3 s while it holds 440 Hz into wav:, and again in the middle of the
    default sweep: the pacer leaves the stopped time out (nothing played while the process stood still,
    so no tone may be written for it, and the wave goes on unbroken where it stopped), and the sweep goes
    on at the model's pace at once, without racing to catch up (the screen's step count over the five
    seconds after the stop within 1 % of one step per 8.58 ms)."""
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder:
        path = os.path.join(folder, "held.wav")
        with holding_440_into(build, path) as (pane, run):
            held_from = time.monotonic()
            time.sleep(1.0)
            stop_for_a_while(run)
            time.sleep(1.0)
            held_for = time.monotonic() - held_from
            pane.send_keys("q")
            assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        # While the pitch renews itself the pacer writes every half second, and sees the stop only at the
        # pass after it: what that pass had not yet written goes with the stopped time, never more.
        check_held_around_a_stop(read_wav(path), held_for, STOPPED_SECONDS, -RENEWING_PASS_SECONDS, "SIGSTOP")

        path = os.path.join(folder, "sweep.wav")
        env = {"TONGEN_AUDIO": "wav:" + path, "TONGEN_PRINTER": "none"}
        with Session(run=[tongen(build)], run_env=env) as pane:
            run = pane.first_run
            sweep_run(pane)  # the default sweep, past its 30th step
            time.sleep(1.0)
            resumed = stop_for_a_while(run)
            counts = []
            while time.monotonic() < resumed + 5.2:
                counts.append((time.monotonic(), sweep_count(pane.rows())))
                time.sleep(0.05)
            pane.send_keys("Escape")
            pane.wait_for_row(15, HINT_ROW)
            pane.send_keys("x")  # the end-of-sweep menu: any other key, the main screen
            pane.wait_for_row(6, PROMPT)
            pane.send_keys("Escape")
            assert run.wait_exit(timeout=20) == ("exited", 0), (run.ending(), pane.dump())
        # From a fifth of a second after the resume (the screen redrawn), over five seconds: a line through
        # the counts seen (the pacer hands the program its room about ten times a second, so the count
        # moves in steps of a dozen).
        window = np.array([c for c in counts if c[0] >= resumed + 0.2])
        rate = np.polyfit(window[:, 0], window[:, 1], 1)[0]
        print(f"sweep after the stop: {rate:.2f} steps/s, the model {1 / STEP_SECONDS:.2f}")
        assert abs(rate * STEP_SECONDS - 1) < 0.01, (rate, counts[:5])
        # The glide in the file, unbroken through the stop.
        x = read_wav(path)
        first, last = sounding_stretch(x, level=0.1)
        assert not gaps(x[first + 480:last - 480], hz=40, longest_ms=5), "the sweep's sound breaks off"


def test_a_path_that_takes_no_file_is_refused_with_its_cause(build):
    """A device that takes no bytes and a folder: refused before the screen, exit 2, with the system's cause
    in tongen's own words (libsndfile's own text, "System error : ...", never reaches the user)."""
    with tempfile.TemporaryDirectory(prefix="tongen-wav-") as folder, Session() as pane:
        error = os.path.join(folder, "stderr")
        for number, (path, cause) in enumerate([("/dev/full", "No space left on device"), (folder, "Is a directory")]):
            run = pane.run(with_stderr([tongen(build), "--audio", "wav:" + path], error), env={"TONGEN_PRINTER": "none"})
            assert run.wait_exit(timeout=5) == ("exited", 2), run.ending()
            with open(error) as f:
                assert f.read() == f"tongen: cannot write the WAV file {path}: {cause}\n", path
            assert run.stty_before() == run.stty_after()
            pane.send_keys("C-l")
            pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")


if __name__ == "__main__":
    e2e_main.run(globals())
