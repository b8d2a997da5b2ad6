"""Hostile and unlucky input in a real terminal (tmux): a flood of arrow keys, a bracketed paste that is
opened and never closed, Ctrl+Z where no shell could continue the program and where one can, a held
note key whose auto-repeat outruns the notes, and an Escape behind a paste or a held key. The program
must go on answering keys, stop only as a shell can see it, keep no backlog longer than a PC's keyboard
buffer, and never make an Escape wait behind one."""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import QUIET, hold, process_state, tongen  # noqa: E402
import numpy as np  # noqa: E402
from audio import read_wav  # noqa: E402
from screens import PROMPT, end_of_sweep_menu, main_holding_a_tone, sweep_count  # noqa: E402
from screen_files import screen as screen_file  # noqa: E402
from screen_rows import HINT_ROW, TITLE  # noqa: E402
from tmux import Session  # noqa: E402

KEY_LINE = screen_file("main_screen").rows[22]
TYPE_AHEAD = 15  # keys a PC's keyboard buffer holds


def end_with_q(pane, run):
    pane.send_keys("q")
    assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
    assert run.stty_before() == run.stty_after(), "the terminal modes differ after the end"


def test_arrow_flood(build):
    """120000 arrow keys at once, as raw bytes (no paste markers): whatever the reads split, no sequence
    becomes an Escape, so the program is still running on the main screen afterwards."""
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        main_holding_a_tone(pane)
        flood = os.path.join(pane.folder, "flood")
        with open(flood, "wb") as f:
            f.write(b"\x1b[A\x1b[B" * 60000)
        started = time.monotonic()
        pane._tmux("load-buffer", "-b", "flood", flood)
        pane._tmux("paste-buffer", "-d", "-b", "flood", "-t", pane.target)
        # A digit behind the flood shows in the entry once the flood is read; one typed while the
        # type-ahead is full is dropped, so it is typed again until it shows.
        deadline = time.monotonic() + 120
        while True:
            assert run.ending() is None, f"the flood ended the program: {run.ending()}\n{pane.dump()}"
            pane.send_text("5")
            try:
                rows = pane.wait_for(lambda r: any(row.startswith(PROMPT + " 5") for row in r), timeout=1,
                                     what="the digit behind the flood")
                break
            except TimeoutError:
                if time.monotonic() > deadline:
                    raise
        print(f"   flood of 120000 arrow keys read in {time.monotonic() - started:.1f} s", flush=True)
        assert rows[1] == TITLE and rows[22] == KEY_LINE, pane.dump()
        assert run.ending() is None
        pane.send_keys("BSpace")
        end_with_q(pane, run)


def start_stray_paste(pane):
    """An opening paste marker the terminal never closes."""
    pane.send_bytes(b"\x1b[200~")
    hold(0.4)  # twice the paste's silence


def test_an_unended_paste_gives_escape_back(build):
    def main_screen(pane, run):
        main_holding_a_tone(pane)
        start_stray_paste(pane)
        pane.send_keys("Escape")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()

    def repeating_sweep(pane, run):
        # Runs from 1000 to 1100 Hz of under a second each, repeated with W.
        end_of_sweep_menu(pane, "1000", "1100")
        menu = lambda rows: HINT_ROW in rows  # noqa: E731
        pane.send_keys("w")
        pane.wait_for(lambda rows: sweep_count(rows) > 0 and not menu(rows), what="the repeating sweep")
        start_stray_paste(pane)
        # An Escape that meets the menu between two runs only starts the next: press it again then.
        for _ in range(5):
            pane.send_keys("Escape")
            try:
                pane.wait_for(menu, timeout=2, what="the end-of-sweep menu after Escape")
                break
            except TimeoutError:
                continue
        else:
            raise AssertionError("Escape never ended the repetition\n" + pane.dump())
        pane.send_keys("x")
        pane.wait_for_row(6, PROMPT)
        end_with_q(pane, run)

    for case in (main_screen, repeating_sweep):
        with Session() as pane:
            run = pane.run([tongen(build)], env=QUIET)
            case(pane, run)
            print(f"   {case.__name__}: Escape ends the stray paste", flush=True)


def test_ctrl_z_without_job_control_is_ignored(build):
    """Started as a terminal's -e or sh -c starts it, no shell could continue tongen once stopped: Ctrl+Z
    leaves it running, the screen as it was."""
    with Session(run=[tongen(build)], run_env=QUIET) as pane:
        run = pane.first_run
        main_holding_a_tone(pane)
        screen = pane.rows()
        pane.send_keys("C-z")
        # Whatever it did with the key, it did within a few polls; it must never be stopped meanwhile.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            assert process_state(run.pid()) != "T", "tongen stopped where no one can continue it"
            time.sleep(0.01)
        assert pane.rows() == screen, pane.dump()
        assert run.stops() == []
        pane.send_text("5")
        pane.wait_for_row(7, PROMPT + " 5")
        end_with_q(pane, run)


def test_ctrl_z_under_a_shell_stops_as_sigtstp(build):
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        main_holding_a_tone(pane)
        screen = pane.rows()
        pane.send_keys("C-z")
        rows = pane.wait_for_text("Stopped")
        assert not any("Stopped (signal)" in row for row in rows), pane.dump()
        assert run.stops() == [signal.SIGTSTP], run.stops()
        pane.send_keys("C-l")
        pane.wait_for(lambda r: r[0] == "$" and r[1] == "", what="the shell")
        pane.resume_job(screen)
        end_with_q(pane, run)


def note_onsets(samples, rate=48000):
    """Sample numbers where sound begins after at least 20 ms of silence."""
    block = rate // 1000
    count = len(samples) // block
    loud = np.abs(samples[:count * block]).reshape(count, block).max(axis=1) > 0.015
    onsets, quiet = [], 20
    for i, on in enumerate(loud):
        if on and quiet >= 20:
            onsets.append(i * block)
        quiet = 0 if on else quiet + 1
    return onsets


def test_held_note_key_keeps_no_backlog(build):
    """A held "A" repeating 27 times a second for 11 s, each note half a second long: at most 15 keys wait,
    so Escape (pressed again until it finds room, as the PC drops it when its buffer is full) ends the
    program within 15 notes, not after the 300."""
    with Session() as pane:
        wav = os.path.join(pane.folder, "notes.wav")
        run = pane.run([tongen(build)], env={"TONGEN_AUDIO": "wav:" + wav, "TONGEN_PRINTER": "none"})
        pane.wait_for_row(6, PROMPT)
        start = time.monotonic()
        for i in range(300):
            while time.monotonic() < start + i * 11.0 / 300:
                time.sleep(0.002)
            pane.send_text("a")
        hold(0.1)  # the last repeat reaches the type-ahead: the program looks every 20 ms while busy
        first_escape = time.monotonic()
        ended = None
        while ended is None:
            assert time.monotonic() < first_escape + 30, "Escape did not end the program\n" + pane.dump()
            pane.send_keys("Escape")
            pressed = time.monotonic()
            while ended is None and time.monotonic() < pressed + 0.25:
                if run.ending() is not None:
                    ended = time.monotonic()
                time.sleep(0.005)
        assert run.ending() == ("exited", 0), run.ending()
        samples = read_wav(wav)
        onsets = note_onsets(samples)
        # The file ends where the program ended: its last sample is `ended`, give or take a poll.
        seconds_before_end = [(len(samples) - onset) / 48000 for onset in onsets]
        after_escape = [s for s in seconds_before_end if s < ended - first_escape]
        notes_after_escape = len(after_escape) - 1  # the last onset is the three exit tones
        print(f"   {len(onsets) - 1} notes sounded of 300 typed; {notes_after_escape} began after the first Escape,"
              f" which took effect {ended - first_escape:.1f} s after it was first pressed", flush=True)
        assert 0 <= notes_after_escape <= TYPE_AHEAD, (notes_after_escape, len(onsets))
        assert len(onsets) - 1 < 300 // 4, "the keys typed while notes sounded were all kept"


def repeated(pane, text, interval):
    """text typed a key at a time, one each interval seconds, as a held key's auto-repeat sends it."""
    start = time.monotonic()
    for i, key in enumerate(text):
        while time.monotonic() < start + i * interval:
            time.sleep(0.002)
        pane.send_text(key)


def test_escape_gets_through_a_paste_and_a_held_key(build):
    """Note letters faster than their notes (half a second each) sound: pasted at once, and as a held
    key's auto-repeat. An Escape right behind them drops the letters still waiting and is read next: the
    program ends within 2 s of it, not after the 50 s the notes would take. Notes sounded first: the
    letters were read."""
    cases = [("100 pasted note letters", lambda pane: pane.paste(("cdefgab" * 15)[:100])),
             ("60 letters as a held key's auto-repeat at 30 ms", lambda pane: repeated(pane, "a" * 60, 0.03))]
    for what, type_letters in cases:
        with Session() as pane:
            wav = os.path.join(pane.folder, "notes.wav")
            run = pane.run([tongen(build)], env={"TONGEN_AUDIO": "wav:" + wav, "TONGEN_PRINTER": "none"})
            pane.wait_for_row(6, PROMPT)
            type_letters(pane)
            pane.send_keys("Escape")
            pressed = time.monotonic()
            while run.ending() is None and time.monotonic() < pressed + 10:
                time.sleep(0.005)
            took = time.monotonic() - pressed
            assert run.ending() == ("exited", 0), f"{what}: {run.ending()}\n{pane.dump()}"
            assert took < 2.0, f"{what}: the program ended {took:.1f} s after the Escape"
            notes = len(note_onsets(read_wav(wav))) - 1  # the last onset is the three exit tones
            assert notes >= 1, f"{what}: no note sounded"
            print(f"   {what}: ended {took:.2f} s after the Escape, {notes} notes sounded", flush=True)


def test_a_pasted_pitch_is_confirmed(build):
    """440 pasted and Enter: the pitch is taken as typed, on a silent main screen and while a tone is held
    (the program busy in the tone queue when the paste comes)."""
    cases = [("paste, then Enter", lambda pane: (pane.paste("440"), pane.send_keys("Enter"))),
             ("Enter inside the paste", lambda pane: pane.paste("440\r"))]
    for what, enter in cases:
        for holding in (False, True):
            with Session() as pane:
                run = pane.run([tongen(build)], env=QUIET)
                row = 6
                if holding:
                    main_holding_a_tone(pane, "523")
                    row = 7
                pane.wait_for_row(row, PROMPT)
                enter(pane)
                pane.wait_for(lambda r: r[row - 1] == PROMPT + " 440 Hz" and r[row] == PROMPT,
                              what=f"{what}{', holding a tone' if holding else ''}: 440 Hz confirmed")
                end_with_q(pane, run)


if __name__ == "__main__":
    e2e_main.run(globals())
