"""What the end-to-end scripts share about running the program: the binary in a build folder, the
settings of a run that needs neither sound nor a printer, real time let pass, and how often a process has
slept."""

import os
import time

# A run that makes no sound and prints nowhere: for the tests of the terminal, the keys and the screens.
QUIET = {"TONGEN_AUDIO": "null", "TONGEN_PRINTER": "none"}


def tongen(build):
    """The program built in `build`, as a path that holds from any working folder."""
    return os.path.abspath(os.path.join(build, "tongen"))


def hold(seconds):
    """Lets real time pass where the time itself is under test (a time-out, a key's repeat rate) or the
    program is meant to run on by itself meanwhile."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(0.01)


def end_by_signal(pane, run, number, key=None):
    """Ends `run`, a program holding the grid in a pane 27 rows high, by signal `number`, sent or typed as
    `key`: it exits with 128 + number, its last screen stands, the prompt comes below the grid and the
    terminal's modes are the shell's again. The pane is cleared for the next run."""
    screen = pane.rows()[:25]
    if key:
        pane.send_keys(key)
    else:
        run.signal(number)
    assert run.wait_exit() == ("exited", 128 + number), (number, run.ending())
    pane.wait_for(lambda rows: rows[25] == "$", what="the prompt below the grid")
    assert pane.rows()[:25] == screen, f"signal {number}: the last screen is gone\n{pane.dump()}"
    assert run.stty_before() == run.stty_after(), f"signal {number}: the terminal modes differ"
    pane.send_keys("C-l")
    pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")


def process_state(pid):
    """The state letter /proc gives the process (R, S, T for stopped, ...)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def context_switches(pid, thread_prefix=""):
    """Context switches so far (voluntary and not: a sleep and its wake-up count once) of the threads of
    `pid` whose names begin with `thread_prefix`; a thread that ends meanwhile is passed over."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if not f.read().startswith(thread_prefix):
                    continue
            with open(f"/proc/{pid}/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except FileNotFoundError:
            pass
    return total
