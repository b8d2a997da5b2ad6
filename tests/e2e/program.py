"""What the end-to-end scripts share about running the program: the binary in a build folder, the
settings of a run that needs neither sound nor a printer, and real time let pass."""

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
