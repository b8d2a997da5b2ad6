"""How tongen takes the terminal and gives it back, in a real terminal (tmux): the shell's colours after
every way out, the prompt's row in a terminal just 25 rows high, a terminal that goes away without a
SIGHUP, the signals whose default ends a process, the shell's file description left blocking where tongen
had to make it non-blocking, the whole terminal cleared at the start, and the notice of a small terminal
down to 20 x 5."""

import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import QUIET, tongen  # noqa: E402
from screens import PROMPT, help_page, main_holding_a_tone  # noqa: E402
from screen_files import screen as screen_file  # noqa: E402
from screen_rows import TITLE  # noqa: E402
from tmux import Session  # noqa: E402

KEY_LINE = screen_file("main_screen").rows[22]
GREEN, BLACK = 2, 0


def main_screen(pane):
    pane.wait_for_row(6, PROMPT)


def check_shell_colours(pane, what):
    """The shell writes in the terminal's own colours: after clear and an echo, every cell of the pane
    has the default colours and no attribute (a black background left set would paint it all black)."""
    pane.send_text("clear; echo shell-text")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[0] == "shell-text", what=f"{what}: the shell's text")
    cells = pane.cells()
    odd = [(r + 1, c + 1, cell) for r, row in enumerate(cells) for c, cell in enumerate(row)
           if (cell.fg, cell.bg, cell.bold, cell.blink, cell.reverse, cell.underline) != (None, None, False, False,
                                                                                        False, False)]
    assert not odd, f"{what}: cells not in the terminal's colours, such as {odd[:4]}"


def test_shell_colours_after_every_way_out(build):
    def quit_key(pane, run):
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()

    def sigterm(pane, run):
        run.signal(signal.SIGTERM)
        assert run.wait_exit() == ("exited", 143), run.ending()

    cases = [("Q on the main screen", main_screen, quit_key), ("Q on the help page", help_page, quit_key),
             ("SIGTERM holding a tone", main_holding_a_tone, sigterm)]
    for what, reach, end in cases:
        with Session(height=27) as pane:
            run = pane.run([tongen(build)], env=QUIET)
            reach(pane)
            end(pane, run)
            rows = pane.wait_for(lambda r: r[25] == "$", what=f"{what}: the prompt below the grid")
            # The cells drawn keep their colours: the main screen's and help page's text is green on black.
            title = pane.cells()[1][1:len(TITLE.rstrip())]
            assert rows[1].startswith(" ") and all((c.fg, c.bg) == (GREEN, BLACK) for c in title), \
                f"{what}: the last screen lost its colours: {title[:3]}"
            prompt = pane.cells()[25][0]
            assert (prompt.char, prompt.fg, prompt.bg) == ("$", None, None), f"{what}: the prompt is {prompt!r}"
            check_shell_colours(pane, what)
            print(f"   {what}: the shell in its own colours", flush=True)
    # Stopped by Ctrl+Z, the shell has the terminal's colours too; fg gives the program its own back.
    with Session(height=27) as pane:
        run = pane.run([tongen(build)], env=QUIET)
        main_holding_a_tone(pane)
        screen = pane.rows()
        pane.send_keys("C-z")
        pane.wait_for_text("Stopped")
        check_shell_colours(pane, "Ctrl+Z")
        pane.resume_job(screen)
        assert all((c.fg, c.bg) == (GREEN, BLACK) for c in pane.cells()[1][1:len(TITLE)])
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()


def test_prompt_on_row_25_of_a_25_row_terminal(build):
    """In an 80 x 25 terminal the prompt takes row 25, empty on every screen: rows 1 to 24 of the last
    screen stay where they were, and nothing scrolls into the history."""
    def quit_key(pane, run):
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()

    def ctrl_c(pane, run):
        pane.send_keys("C-c")
        assert run.wait_exit() == ("exited", 130), run.ending()

    cases = [("Q on the main screen", main_screen, quit_key), ("Q on the help page", help_page, quit_key),
             ("Ctrl+C holding a tone", main_holding_a_tone, ctrl_c)]
    for what, reach, end in cases:
        with Session() as pane:
            run = pane.run([tongen(build)], env=QUIET)
            reach(pane)
            before = pane.rows()
            history = pane.history_size()
            assert before[24] == "", f"{what}: row 25 is not empty"
            end(pane, run)
            rows = pane.wait_for(lambda r: r[24] == "$", what=f"{what}: the prompt on row 25")
            assert rows[:24] == before[:24], f"{what}: the last screen moved\n{pane.dump()}"
            assert pane.history_size() == history, f"{what}: a row scrolled away"
            assert run.stty_before() == run.stty_after(), f"{what}: the terminal modes differ"
            print(f"   {what}: rows 1-24 in place, the prompt on row 25", flush=True)


def test_terminal_gone_without_sighup(build):
    """The terminal goes away (its server killed, so it sends no signal) while the session's shell ignores
    SIGHUP: tongen ends at once as a SIGHUP would end it, 129, wherever it was."""
    reaches = [("holding a tone", main_holding_a_tone), ("waiting on the help page", help_page)]
    for what, reach in reaches:
        with Session() as pane:
            pane.send_text("trap '' HUP")
            pane.send_keys("Enter")
            run = pane.run([tongen(build)], env=QUIET)
            reach(pane)
            pid = run.pid()
            server = pane.server_pid()
            os.kill(server, signal.SIGKILL)
            gone = time.monotonic()
            ending = run.wait_exit(timeout=5)
            seconds = time.monotonic() - gone
            assert ending == ("exited", 129), f"{what}: {ending}"
            assert not os.path.exists(f"/proc/{pid}"), f"{what}: tongen is still there"
            print(f"   {what}: ended with 129 {seconds * 1000:.0f} ms after the terminal went away", flush=True)
            assert seconds < 1.0, f"{what}: {seconds:.2f} s to end"


def test_fatal_signals_give_the_terminal_back(build):
    """Every signal whose default ends a process: the terminal modes as they were, the last screen in place
    and the prompt below it. Those that come from outside end tongen as SIGTERM does (128 + N); a fault's
    own signals end it by that signal, as their default would, once the terminal is back. (SIGXFSZ, which
    tongen ignores, is test_faults_file_size's.)"""
    outside = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGVTALRM,
               signal.SIGPROF, signal.SIGPWR, signal.SIGRTMIN + 2]
    faults = [signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE]
    with Session(height=27) as pane:
        for number in outside + faults:
            name = signal.Signals(number).name if number < signal.SIGRTMIN else f"SIGRTMIN+{number - signal.SIGRTMIN}"
            run = pane.run([tongen(build)], env=QUIET)
            main_holding_a_tone(pane)
            screen = pane.rows()[:25]
            run.signal(number)
            expected = ("exited", 128 + number) if number in outside else ("signal", number)
            assert run.wait_exit() == expected, f"{name}: ended {run.ending()}"
            assert run.stty_before() == run.stty_after(), f"{name}: the terminal modes differ\n{run.stty_after()}"
            rows = pane.wait_for(lambda r: r[25] == "$", what=f"{name}: the prompt below the grid")
            assert rows[:25] == screen, f"{name}: the last screen changed\n{pane.dump()}"
            pane.send_keys("C-l")
            pane.wait_for(lambda r: r[0] == "$" and r[1] == "", what="the cleared pane")
            print(f"   {name}: {expected[0]} {expected[1]}, terminal restored", flush=True)


def test_shell_description_blocking_again_on_every_way_out(build):
    """Run as another user, to whom the terminal (root's, mode 620) is not open, tongen cannot open the
    terminal anew for its output and makes standard output's description, which it shares with the shell,
    non-blocking for the run. Every way out gives it its flags back: Q, a signal, a fault's own end, and
    Ctrl+Z (while stopped, and after fg). The wrapper looks at the description as the command stops and
    ends, before the shell (bash sets it blocking again itself, other shells do not)."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("   skipped: the test runs without the right to switch users", flush=True)
        return
    # --no-config: the tests' private configuration folder is not open to nobody either.
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tongen(build), "--no-config"]

    def quit_with_q(pane, run):
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()

    def sigterm(pane, run):
        run.signal(signal.SIGTERM)
        assert run.wait_exit() == ("exited", 128 + signal.SIGTERM), run.ending()

    def fault(pane, run):
        run.signal(signal.SIGSEGV)
        assert run.wait_exit() == ("signal", signal.SIGSEGV), run.ending()

    def ctrl_z_then_fg(pane, run):
        screen = pane.rows()
        pane.stop_job()
        pane.resume_job(screen)
        quit_with_q(pane, run)

    for end in (quit_with_q, sigterm, fault, ctrl_z_then_fg):
        with Session() as pane:
            run = pane.run(nobody, env=QUIET)
            main_holding_a_tone(pane)
            end(pane, run)
            states = run.non_blocking()
            assert states and not any(states), f"{end.__name__}: left non-blocking (at each stop, the end) {states}"
            print(f"   {end.__name__}: the shell's description blocking again", flush=True)


def test_whole_terminal_cleared_at_start(build):
    """Whatever stood in a terminal larger than the grid is gone once the main screen shows: beside the
    credit, right of column 80 and below row 25."""
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        main_screen(pane)
        reference = pane.rows()
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0)
    with Session(width=150, height=40) as pane:
        pane.send_text("for i in $(seq 40); do printf '%0150d' 0 | tr 0 x; done; printf 'x%.0s' $(seq 100)")
        pane.send_keys("Enter")
        pane.wait_for(lambda rows: all(row == "x" * 150 for row in rows[:30]), what="a pane full of x")
        run = pane.run([tongen(build)], env=QUIET)
        rows = pane.wait_for(lambda r: r[5] == PROMPT and r[22] == KEY_LINE, what="the main screen")
        assert rows[:25] == reference and all(row == "" for row in rows[25:]), pane.dump()
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0)


def test_size_notice_fits_down_to_20_by_5(build):
    cases = [((60, 20), ["tongen needs a terminal of 80 x 25;", "this one is 60 x 20."]),
             ((20, 5), ["tongen needs a", "terminal of 80 x 25;", "this one is 20 x 5."]),
             ((15, 3), ["needs 80 x 25;", "has 15 x 3."])]
    for (width, height), notice in cases:
        with Session(width=width, height=height) as pane:
            run = pane.run([tongen(build)], env=QUIET)
            rows = pane.wait_for(lambda r: r[:len(notice)] == notice, what=f"the notice at {width} x {height}")
            assert all(row == "" for row in rows[len(notice):]), pane.dump()
            pane.resize(80, 25)
            pane.wait_for(lambda r: r[5] == PROMPT and r[1] == TITLE, what="the main screen at 80 x 25")
            pane.send_keys("q")
            assert run.wait_exit(timeout=20) == ("exited", 0)
            print(f"   {width} x {height}: {' / '.join(notice)}", flush=True)


if __name__ == "__main__":
    e2e_main.run(globals())
