"""The audio server dies under tongen: PulseAudio killed while the main screen holds 440 Hz. tongen must
answer keys at once while the server is gone, sound the held tone again once a new server is up (found in
the recording of the new server's null sink), and end with status 0 on Q, also while no server is up and
while a server hangs. Under a small `ulimit -n`, beside a server, tongen either runs or refuses with
one line of its own naming too many open files, exit 2; the sound libraries print nothing."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import PulseServer, pitch_runs, read_wav, timer_pitch  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402

HELD = timer_pitch(440)
# A screen that answers "at once": well under the fraction of a second a user would notice.
ANSWER_SECONDS = 0.3


def record_for(pulse, seconds):
    with pulse.record() as recording:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.02)
    return pitch_runs(read_wav(recording.path))


def held_seconds(runs):
    return max((seconds for hz, seconds in runs if abs(hz - HELD) < 0.05), default=0.0)


def hold_440(pane, build, pulse):
    run = pane.run([os.path.join(build, "tongen")], env=dict(pulse.client_env(), TONGEN_PRINTER="none"))
    pane.wait_for_row(6, PROMPT)
    pane.send_text("440")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[5] == PROMPT + " 440 Hz" and rows[6] == PROMPT, what="440 Hz held")
    # The recorder takes a moment to connect, the more so on a loaded machine.
    runs = record_for(pulse, 1.5)
    assert held_seconds(runs) > 0.5, f"440 Hz is not heard before the server goes: {runs}"
    return run


def answer_time(pane, keys, row, text):
    start = time.monotonic()
    pane.send_keys(*keys)
    pane.wait_for_row(row, text, timeout=5)
    return time.monotonic() - start


def q_ends_soon(pane, run, server):
    """Q ends the program with status 0, the terminal's modes back, and without waiting for the server."""
    start = time.monotonic()
    pane.send_keys("q")
    assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
    took = time.monotonic() - start
    print(f"Q with {server}: ended in {took:.2f} s")
    assert took < 3.0, f"the end waited {took:.2f} s for {server}"
    assert run.stty_before() == run.stty_after(), "the terminal modes differ after the end"


def keys_answered_at_once(pane, limit=ANSWER_SECONDS):
    """Typing and taking back on the prompt row, each answered within `limit` seconds."""
    times = []
    for _ in range(3):
        times.append(answer_time(pane, ["5"], 7, PROMPT + " 5"))
        times.append(answer_time(pane, ["BSpace"], 7, PROMPT))
    assert max(times) < limit, f"keys answered after {['%.3f' % t for t in times]} s"
    return times


def test_server_killed_and_back(build):
    with PulseServer() as pulse, Session() as pane:
        run = hold_440(pane, build, pulse)
        pulse.kill()
        gone = time.monotonic()
        times = keys_answered_at_once(pane)
        print("keys answered while the server is gone in " + ", ".join(f"{t:.3f}" for t in times) + " s")
        assert run.ending() is None, f"tongen ended with the server: {run.ending()}"
        # Gone for a while, longer than the device's reopening interval.
        while time.monotonic() < gone + 2.0:
            time.sleep(0.05)
        pulse.start()
        back = time.monotonic()
        # The held tone on the new server: a second or so to reopen (and the recorder to connect), then
        # unbroken.
        runs = record_for(pulse, 4.0)
        print(f"after the new server came up ({time.monotonic() - back:.1f} s recorded): "
              + ", ".join(f"{hz:.2f} Hz x {s:.2f} s" for hz, s in runs))
        assert held_seconds(runs) > 1.5, f"440 Hz is not held again on the new server: {runs}"
        keys_answered_at_once(pane)
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        assert run.stty_before() == run.stty_after(), "the terminal modes differ after the end"


def test_q_while_the_server_is_gone(build):
    with PulseServer() as pulse, Session() as pane:
        run = hold_440(pane, build, pulse)
        pulse.kill()
        keys_answered_at_once(pane)
        # The closing tones play on the system clock (about 0.2 s), then the end.
        q_ends_soon(pane, run, "a server that is gone")



def test_q_while_the_server_hangs(build):
    """A server that stops answering (here: stopped) without closing its socket. Keys still answer once
    the sound is found lost (a fifth of a second without the device asking for samples), and the end
    must not wait for the server."""
    with PulseServer() as pulse, Session() as pane:
        run = hold_440(pane, build, pulse)
        server = pulse.pid()
        os.kill(server, signal.SIGSTOP)
        try:
            keys_answered_at_once(pane, limit=0.6)
            q_ends_soon(pane, run, "a server that hangs")
        finally:
            os.kill(server, signal.SIGCONT)



def test_ctrl_z_and_fg_keep_the_device(build):
    """A stop is no loss of the device: after fg the held tone sounds again at once (not after the second
    a lost device takes to reopen), and tongen does not report at its end that the device was lost."""
    with PulseServer() as pulse, Session() as pane:
        run = hold_440(pane, build, pulse)
        screen = pane.rows()
        # Whether the device's thread or the watching one runs first after a stop is the scheduler's
        # choice; four stops give a false loss as many chances to show.
        for _ in range(4):
            pane.stop_job()
            time.sleep(0.5)  # stopped for longer than the silence that means a lost device
            pane.resume_job(screen, what="the main screen after fg")
        runs = record_for(pulse, 2.5)
        print("after fg: " + ", ".join(f"{hz:.2f} Hz x {s:.2f} s" for hz, s in runs))
        # All of the recording but the recorder's own start.
        assert held_seconds(runs) > 2.0, f"440 Hz is not held at once after fg: {runs}"
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        rows = pane.wait_for(lambda r: r[-1] == "$", what="the shell prompt")
        assert not any("lost" in row for row in rows), "a stop was reported as a lost device:\n" + pane.dump()


def test_too_few_file_descriptors(build):
    """`ulimit -n` from 4 to 16 beside a running PulseAudio server: each start that cannot get its files
    (the sound driver's sockets and pipes, or the terminal's entry, whichever runs out) is refused before
    the screen with one line that names too many open files and the limit, exit 2, and not with a
    driver's error or an unknown TERM; standard error holds nothing else, of the sound libraries or
    anyone; the terminal is left as it was. A start that gets them runs and ends on Q with 0. At 8 the
    sound driver runs out."""
    refused = []
    with PulseServer() as pulse, Session() as pane:
        for limit in range(4, 17):
            errors = os.path.join(pane.folder, f"stderr{limit}")
            run = pane.run(["sh", "-c", f'exec 2>"$0"; ulimit -n {limit}; exec "$@"', errors,
                            os.path.join(build, "tongen")],
                           env=dict(pulse.client_env(), TONGEN_PRINTER="none", TONGEN_AUDIO="auto"))
            pane.wait_until(lambda: run.ending() is not None or pane.rows()[5].startswith(PROMPT), timeout=20,
                            what="the screen or the end")
            if run.ending() is None:
                pane.send_keys("q")
            ending = run.wait_exit(timeout=20)
            with open(errors) as f:
                text = f.read()
            if ending == ("exited", 2):
                refused.append(limit)
                assert text in (f"tongen: cannot open the sound device: too many open files (ulimit -n allows {limit})\n",
                                f"tongen: cannot set up the terminal: too many open files (ulimit -n allows {limit})\n"), \
                    (limit, text)
            else:
                assert ending == ("exited", 0) and text == "", (limit, ending, text)
            assert run.stty_before() == run.stty_after(), f"ulimit -n {limit}: the terminal modes differ"
            pane.send_keys("C-l")
            pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")
    print(f"   refused for too many open files at ulimit -n {refused}; ran at the others", flush=True)
    assert 8 in refused, refused


if __name__ == "__main__":
    e2e_main.run(globals())
