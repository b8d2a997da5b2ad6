"""The tongen binary meets its host: the command line, no terminal, and in a real terminal (tmux) the
end by each signal with its exit status, the last screen and the terminal modes left in place,
Ctrl+Z with fg, and keypad Enter confirming a pitch."""

import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import QUIET, end_by_signal, tongen  # noqa: E402
from screen_rows import PROMPT  # noqa: E402
from tmux import Session  # noqa: E402



def test_command_line(build):
    env = dict(os.environ, **QUIET)

    def run(*args):
        return subprocess.run([tongen(build), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              env=env, timeout=20)

    result = run()
    assert (result.returncode, result.stdout, result.stderr) == (2, "", "tongen: needs an interactive terminal\n"), \
        result
    result = run("--help")
    assert result.returncode == 0 and result.stdout.startswith("usage: tongen") and result.stderr == "", result
    result = run("--version")
    assert result.returncode == 0 and re.fullmatch(r"tongen \d+\.\d+\.\d+\n", result.stdout), result
    result = run("--help", "--version")
    assert result.returncode == 0 and result.stdout.startswith("usage: tongen") and result.stderr == "", result
    # Standard output that cannot take the text (a full disk): not a success, and said why.
    for option in ("--help", "--version"):
        with open("/dev/full", "w") as full:
            result = subprocess.run([tongen(build), option], stdin=subprocess.DEVNULL, stdout=full,
                                    stderr=subprocess.PIPE, text=True, env=env, timeout=20)
        assert (result.returncode, result.stderr) == \
            (1, "tongen: cannot write to standard output: No space left on device\n"), (option, result)
    # A fault: one line naming it, then the usage line.
    for args, line in ((["--bogus"], "tongen: unknown option --bogus; "), (["x"], "tongen: unexpected argument x; ")):
        result = run(*args)
        assert result.returncode == 2 and result.stdout == "", (args, result)
        first, usage = result.stderr.split("\n")[:2]
        assert first.startswith(line) and usage.startswith("usage: tongen"), (args, result)
        assert result.stderr.count("\n") == 2, (args, result)


def test_a_terminal_that_cannot_show_the_grid(build):
    """Refused with 2, the terminal as it was, and a message that says which TERM and why."""
    cases = [(None, "TERM is not set"), ("", "TERM is empty"), ("dumb", "TERM=dumb cannot place the cursor"),
             ("nosuchterm", "TERM=nosuchterm is unknown here (no terminfo entry)")]
    with Session(width=100) as pane:
        for term, why in cases:
            run = pane.run([tongen(build)], env=dict(QUIET, TERM=term))
            assert run.wait_exit() == ("exited", 2), term
            assert run.stty_before() == run.stty_after(), term
            pane.wait_for(lambda rows: "tongen: cannot set up the terminal: " + why in rows, what=repr(why))


def start_holding_a_tone(pane, build):
    """tongen on its main screen with 440 Hz held (so a signal meets it waiting in the speaker)."""
    run = pane.run([tongen(build)], env=QUIET)
    pane.wait_for(lambda rows: rows[5] == PROMPT, what="the prompt")
    pane.send_text("440")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[5] == PROMPT + " 440 Hz" and rows[6] == PROMPT, what="440 Hz held")
    return run


def test_signals_end_tongen_with_their_status(build):
    cases = [(signal.SIGTERM, None), (signal.SIGINT, "C-c"), (signal.SIGHUP, None), (signal.SIGQUIT, "C-\\")]
    with Session(height=27) as pane:
        for number, key in cases:
            end_by_signal(pane, start_holding_a_tone(pane, build), number, key)


def test_escape_ends_with_the_last_screen_and_modes(build):
    with Session(height=27) as pane:
        run = start_holding_a_tone(pane, build)
        pane.send_keys("Escape")
        assert run.wait_exit(timeout=20) == ("exited", 0)
        pane.wait_for(lambda rows: rows[25] == "$", what="the prompt below the grid")
        assert pane.rows()[5] == PROMPT + " 440 Hz"
        assert run.stty_before() == run.stty_after()


def test_ctrl_z_fg_and_resize_redraw(build):
    with Session() as pane:
        run = start_holding_a_tone(pane, build)
        screen = pane.rows()
        pane.stop_job()
        pane.resume_job(screen)
        pane.resize(60, 20)
        pane.wait_for(lambda rows: rows[1] == "this one is 60 x 20.", what="the notice")
        pane.resize(80, 25)
        pane.wait_for(lambda rows: rows == screen, what="the screen redrawn at 80 x 25")
        pane.send_keys("Escape")
        assert run.wait_exit(timeout=20) == ("exited", 0)
        assert run.stty_before() == run.stty_after()


def test_keypad_enter_confirms_a_pitch(build):
    """A pitch typed and confirmed with keypad Enter, under the terminal types that pass that key on as a
    line feed unless the keypad is in its transmit mode."""
    for term in ("tmux-256color", "screen-256color", "xterm-256color"):
        with Session(term=term) as pane:
            run = pane.run([tongen(build)], env=QUIET)
            pane.wait_for(lambda rows: rows[5] == PROMPT, what=f"{term}: the prompt")
            pane.send_text("440")
            pane.send_keys("KPEnter")
            pane.wait_for(lambda rows: rows[5] == PROMPT + " 440 Hz" and rows[6] == PROMPT,
                          what=f"{term}: 440 Hz confirmed by keypad Enter")
            pane.send_keys("Escape")
            assert run.wait_exit(timeout=20) == ("exited", 0), (term, run.ending())
            assert run.stty_before() == run.stty_after(), term


if __name__ == "__main__":
    e2e_main.run(globals())
