"""A player that stalls under a held tone: tongen writes the tone to wav: under libfaketime, and the test holds
its clock back an hour, so the pacer has nothing due and sleeps, and the queue stays full. Q, Ctrl+C,
SIGTERM and a hang-up (SIGHUP) must each end tongen within 100 ms all the same, with its exit status, the
terminal's modes as they were and a valid file; the clock alone is shifted, the waits of the program
thread are the kernel's."""

import glob
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from audio import read_wav  # noqa: E402
from screens import main_holding_a_tone  # noqa: E402
from tmux import Session  # noqa: E402

# Debian's libfaketime (the faketime package), for the architecture at hand.
LIBFAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") or [None])[0]
# What "ends at once" means under a stalled player: a screen's answer a user would not notice waiting for.
END_SECONDS = 0.1
# Longer than the quarter second the waits take a player that stands still for a stalled one.
STALLED_FOR_SECONDS = 0.6
ENDINGS = [("Q", "q", ("exited", 0)), ("Ctrl+C", "C-c", ("exited", 128 + signal.SIGINT)),
           ("SIGTERM", signal.SIGTERM, ("exited", 128 + signal.SIGTERM)),
           ("SIGHUP", signal.SIGHUP, ("exited", 128 + signal.SIGHUP))]


def test_every_end_comes_at_once_while_the_player_is_stalled(build):
    assert LIBFAKETIME, "libfaketime is not installed (scripts/install-deps installs faketime)"
    took = {}
    with Session() as pane:
        for name, action, status in ENDINGS:
            clock = os.path.join(pane.folder, f"clock-{len(took)}")
            wav = os.path.join(pane.folder, f"stalled-{len(took)}.wav")
            with open(clock, "w") as f:
                f.write("+0\n")
            # Only tongen runs on the shifted clock, not the wrapper that times its end.
            run = pane.run(["env", f"LD_PRELOAD={LIBFAKETIME}", f"FAKETIME_TIMESTAMP_FILE={clock}",
                            "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_RESET=1", os.path.join(build, "tongen")],
                           env={"TONGEN_AUDIO": "wav:" + wav, "TONGEN_PRINTER": "none"})
            main_holding_a_tone(pane)
            time.sleep(0.3)  # the tone held a while
            with open(clock, "w") as f:
                f.write("-3600\n")
            time.sleep(STALLED_FOR_SECONDS)
            assert run.ending() is None, f"{name}: tongen ended on the stall itself: {run.ending()}"
            sent = time.monotonic()
            if isinstance(action, str):
                pane.send_keys(action)
            else:
                run.signal(action)
            assert run.wait_exit(timeout=20) == status, (name, run.ending(), pane.dump())
            took[name] = run.ended_at() - sent
            assert run.stty_before() == run.stty_after(), f"{name}: the terminal modes differ"
            samples = read_wav(wav)  # whole: its header counts what it holds
            assert max(abs(samples)) > 0.2, f"{name}: the held tone is not in the file"
            pane.send_keys("C-l")
            pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")
    print("   ended after " + ", ".join(f"{name} {seconds * 1000:.0f} ms" for name, seconds in took.items()),
          flush=True)
    slow = {name: seconds for name, seconds in took.items() if seconds >= END_SECONDS}
    assert not slow, f"ends that took {END_SECONDS * 1000:.0f} ms or more: {slow}"


if __name__ == "__main__":
    e2e_main.run(globals())
