"""What users do to the terminal under tongen: Ctrl+Z and fg while a tone is held and during a sweep,
resizing on every screen, starting in a terminal that is too small, and a locale that is not UTF-8.
Each time the screen must come back exactly, the program must go on meanwhile and answer keys after,
and the end must leave the terminal modes as they were."""

import itertools
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import QUIET, hold, process_state, tongen  # noqa: E402
import screens  # noqa: E402
from screen_rows import END_ROW, LIVE_LABEL, SPEED_ENTRY  # noqa: E402
from screens import PROMPT, SCREENS, list_pitches, sweep_count  # noqa: E402
from screen_files import screen as screen_file  # noqa: E402
from tmux import Session  # noqa: E402



def modes(stty):
    """stty -a without the window size, which a resize changes by right."""
    return re.sub(r"rows \d+; columns \d+;", "", stty)


def end_with_q(pane, run):
    pane.send_keys("q")
    assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
    assert modes(run.stty_before()) == modes(run.stty_after()), "the terminal modes differ after the end"


def reference_screens(build):
    """The main screen, the help page and the sweep setup as tongen draws them in a plain 80 x 25 UTF-8
    terminal."""
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        pane.wait_for_row(6, PROMPT)
        main = pane.rows()
        pane.send_keys("h")
        help_page = pane.wait_for_row(23, screen_file("help_page").rows[22])
        pane.send_keys("m")
        setup = pane.wait_for(lambda r: r[3].startswith(SPEED_ENTRY), what="the sweep setup")
        run.signal(15)
        assert run.wait_exit() == ("exited", 143)
    return main, help_page, setup


# --- Ctrl+Z and fg

_stops = itertools.count()


def suspend_and_resume(pane, run):
    """Ctrl+Z; while stopped the terminal has the modes it had before tongen started; then fg."""
    pane.send_keys("C-z")
    pane.wait_for_text("Stopped")
    # Written under a name of its own and renamed when whole, so the file is read only once stty is done.
    modes = os.path.join(pane.folder, f"stty.stopped.{next(_stops)}")
    pane.send_text(f"stty -a > {modes}.tmp && mv {modes}.tmp {modes}")
    pane.send_keys("Enter")
    pane.wait_until(lambda: os.path.exists(modes), what="stty while stopped")
    with open(modes) as f:
        stopped = f.read()
    assert stopped == run.stty_before(), \
        f"while stopped the terminal is not as the shell left it:\n{stopped}\n--- before:\n{run.stty_before()}"
    pane.send_keys("C-l")
    pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the shell")
    pane.send_text("fg")
    pane.send_keys("Enter")


def test_ctrl_z_holding_a_tone(build):
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        screens.main_holding_a_tone(pane)
        screen = pane.rows()
        cursor = pane.cursor()
        suspend_and_resume(pane, run)
        pane.wait_for(lambda rows: rows == screen, what="the main screen redrawn after fg")
        assert pane.cursor() == cursor
        pane.send_text("5")
        pane.wait_for_row(7, PROMPT + " 5")
        end_with_q(pane, run)


def test_ctrl_z_during_a_sweep(build):
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        screens.sweep_run(pane)
        # Running: everything but the live row must come back as it was, and the count goes on.
        before = pane.rows()
        suspend_and_resume(pane, run)
        after = pane.wait_for(lambda rows: rows[:11] == before[:11] and rows[12:] == before[12:]
                              and sweep_count(rows) > sweep_count(before), what="the sweep redrawn, running on")
        assert after[11].startswith(LIVE_LABEL + " ")
        # Paused (any key): the screen stands still, so it must come back exactly.
        pane.send_keys("x")
        paused = wait_paused(pane)
        suspend_and_resume(pane, run)
        pane.wait_for(lambda rows: rows == paused, what="the paused sweep redrawn exactly")
        # Keys work again: one resumes the run, Escape ends it.
        pane.send_keys("x")
        pane.wait_for(lambda rows: sweep_count(rows) > sweep_count(paused), what="the run resumed")
        pane.send_keys("Escape")
        pane.wait_for(lambda rows: rows[13] == END_ROW, what="the end-of-sweep menu")
        pane.send_keys("x")
        pane.wait_for_row(6, PROMPT)
        end_with_q(pane, run)


def wait_paused(pane, timeout=10):
    """The sweep's screen once its count has stood still for a fifth of a second (25 steps' time)."""
    deadline = time.monotonic() + timeout
    while True:
        rows = pane.rows()
        hold(0.2)
        if sweep_count(rows) > 0 and pane.rows() == rows:
            return rows
        if time.monotonic() > deadline:
            raise TimeoutError("the sweep did not pause\n" + pane.dump())


def pane_modes(pane):
    """The pane's terminal modes now, read from outside (stty -F), whoever has the terminal."""
    tty = pane._tmux("display", "-p", "-t", pane.target, "#{pane_tty}").strip()
    return modes(subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True, check=True).stdout)


def test_a_stopped_tongen_ends_on_the_kill_of_its_job(build):
    """The shell's kill of a stopped job sends SIGTERM and then SIGCONT: tongen must end with 143 at once
    and leave the terminal alone, as the shell has it by then."""
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        screens.main_holding_a_tone(pane)
        pane.send_keys("C-z")
        pane.wait_for_text("Stopped")
        shell_modes = pane_modes(pane)
        # As bash's kill %1 does, to tongen alone: the wrapper that records how it ended must live.
        pid = run.pid()
        os.kill(pid, signal.SIGTERM)
        os.killpg(os.getpgid(pid), signal.SIGCONT)
        assert run.wait_exit(timeout=5) == ("exited", 143), run.ending()
        assert pane_modes(pane) == shell_modes, "tongen changed the shell's terminal modes on its way out"
        pane.send_text("echo still here")
        pane.send_keys("Enter")
        pane.wait_for(lambda rows: "still here" in rows[-2:] or any(r == "still here" for r in rows),
                      what="the shell answering")


def test_bg_then_fg(build):
    """bg cannot give a full-screen program the terminal: tongen stops again until fg, then redraws."""
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        screens.main_holding_a_tone(pane)
        screen = pane.rows()
        pane.stop_job()
        pane.send_text("bg")
        pane.send_keys("Enter")
        pane.wait_for_text("[1]+ ./r0 &")
        # Continued in the background, tongen stops again (bash tells only at its next prompt).
        pane.wait_until(lambda: process_state(run.pid()) == "T", what="tongen stopped again")
        assert run.ending() is None
        pane.resume_job(screen, what="the main screen redrawn after fg")
        pane.send_text("5")
        pane.wait_for_row(7, PROMPT + " 5")
        end_with_q(pane, run)


# --- resizing

def test_resize_on_every_screen(build):
    with Session() as pane:
        for reach in SCREENS:
            what = reach.__name__
            run = pane.run([tongen(build)], env=QUIET)
            still = reach(pane)
            before = pane.rows()
            cursor = pane.cursor()
            pane.resize(60, 20)
            pane.wait_for(lambda rows: rows[0] == "tongen needs a terminal of 80 x 25;"
                          and rows[1] == "this one is 60 x 20.", what=f"{what}: the notice")
            hold(1.0)  # the program keeps running under the notice
            pane.resize(80, 25)
            if still:
                pane.wait_for(lambda rows: rows == before, what=f"{what}: the screen restored exactly")
                assert pane.cursor() == cursor, f"{what}: cursor {pane.cursor()}, was {cursor}"
            elif reach is screens.sweep_run:
                # A second under the notice is over a hundred steps of 8.6 ms.
                after = pane.wait_for(lambda rows: rows[:11] == before[:11] and rows[12:] == before[12:]
                                      and sweep_count(rows) > sweep_count(before) + 100,
                                      what=f"{what}: the sweep restored, its count gone on")
            else:
                # The list went on under the notice: its last row now is a later note.
                after = pane.wait_for(lambda rows: list_pitches(rows) and list_pitches(before)
                                      and list_pitches(rows)[-1] > list_pitches(before)[-1],
                                      what=f"{what}: the list restored, gone on")
            run.signal(15)
            assert run.wait_exit() == ("exited", 143), f"{what}: ended {run.ending()}"
            assert run.stty_before() == run.stty_after(), f"{what}: the terminal modes differ"
            pane.send_keys("C-l")
            pane.wait_for(lambda rows: rows[0] == "$" and rows[1] == "", what="the cleared pane")
            print(f"   {what}: restored", flush=True)


def test_start_in_a_small_terminal(build):
    main, _, _ = reference_screens(build)
    with Session(width=70, height=20) as pane:
        run = pane.run([tongen(build)], env=QUIET)
        pane.wait_for(lambda rows: rows[0] == "tongen needs a terminal of 80 x 25;"
                      and rows[1] == "this one is 70 x 20.", what="the notice")
        pane.resize(80, 25)
        pane.wait_for(lambda rows: rows == main, what="the main screen at 80 x 25")
        assert pane.cursor() == (10, 5), f"cursor {pane.cursor()}"
        pane.send_text("440")
        pane.send_keys("Enter")
        pane.wait_for_row(6, PROMPT + " 440 Hz")
        end_with_q(pane, run)


# --- a locale that is not UTF-8

STAND_INS = str.maketrans({"ä": "a", "ö": "o", "ü": "u", "Ä": "A", "Ö": "O", "Ü": "U"})


def check_ascii(rows, what):
    for number, row in enumerate(rows, 1):
        bad = [ch for ch in row if not " " <= ch <= "~"]
        assert not bad, f"{what}: row {number} holds {bad!r}: {row!r}"


def check_stand_ins(rows, reference, what):
    """Every cell ASCII; every umlaut of the UTF-8 screen stands as its vowel, every other cell as it was."""
    check_ascii(rows, what)
    for number, (row, utf8) in enumerate(zip(rows, reference), 1):
        assert len(row) == len(utf8), f"{what}: row {number} is {row!r}, in UTF-8 {utf8!r}"
        for got, want in zip(row, utf8.translate(STAND_INS)):
            if want.isascii():
                assert got == want, f"{what}: row {number} is {row!r}, in UTF-8 {utf8!r}"


def test_non_utf8_locale(build):
    main, help_page, setup = reference_screens(build)
    for lang, extra in (("C", {}), ("POSIX", {}), ("C.UTF-8", {"LC_ALL": "C"})):
        what = f"LANG={lang} {extra}"
        with Session(lang=lang) as pane:
            run = pane.run([tongen(build)], env=dict(QUIET, **extra))
            rows = pane.wait_for_row(6, PROMPT.translate(STAND_INS))
            check_stand_ins(rows, main, what + ", main screen")
            pane.send_text("440")
            pane.send_keys("Enter")
            pane.wait_for_row(6, (PROMPT + " 440 Hz").translate(STAND_INS))
            pane.send_keys("h")
            rows = pane.wait_for_row(23, screen_file("help_page").rows[22].translate(STAND_INS))
            check_stand_ins(rows, help_page, what + ", help page")
            # The note list has the code-13 glyph before every C; it too stands as ASCII.
            pane.send_keys("l")
            pane.wait_for_row(2, screen_file("note_list_question").rows[1])
            pane.send_keys("n")
            rows = pane.wait_for(lambda r: len(list_pitches(r)) >= 12, what=f"{what}: the list")
            check_ascii(rows, what + ", note list")
            # The code-13 note before each C stands as "*", never a letter: "d C" would read as a D.
            c_rows = [row for row in rows if re.fullmatch(r". C +\d+\.\d+", row)]
            assert c_rows and all(row.startswith("* C") for row in c_rows), f"{what}: C rows {c_rows}"
            pane.send_keys("Escape")
            pane.wait_for_row(23, screen_file("help_page").rows[22].translate(STAND_INS))
            pane.send_keys("m")
            rows = pane.wait_for(lambda r: r[3].startswith(SPEED_ENTRY), what="the sweep setup")
            check_stand_ins(rows, setup, what + ", sweep setup")
            pane.send_keys("Enter", "Enter", "Enter")
            rows = pane.wait_for(lambda r: sweep_count(r) > 10, what="the sweep")
            check_ascii(rows, what + ", sweep")
            pane.send_keys("Escape")
            pane.wait_for(lambda r: r[13] == END_ROW, what="the end-of-sweep menu")
            pane.send_keys("x")
            pane.wait_for_row(6, PROMPT.translate(STAND_INS))
            end_with_q(pane, run)
            print(f"   {what}: ASCII stand-ins", flush=True)


if __name__ == "__main__":
    e2e_main.run(globals())
