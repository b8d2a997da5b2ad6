"""1000 characters pasted at once into tongen's entries, typed as one burst (send-keys -l) and pasted from
a tmux buffer (in bracketed-paste markers): into the tuning entry, whose echo wraps row after row, and into
each of the three sweep entries, which stop at 255 characters. No character may be lost, doubled or
misplaced, no marker may leak into an entry, and the program must go on answering keys and end with 0.

The expected screen is the one before the paste with the pasted characters written over it from the
entry column on, wrapping at column 80, and nothing else changed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import QUIET, tongen  # noqa: E402
from screen_rows import (END_PROMPT, FREQUENCY_ENTRY_COLUMN, HINT_ROW, PROMPT, RANGE_MESSAGE,  # noqa: E402
                         SPEED_ENTRY_COLUMN, SPEED_PROMPT, START_PROMPT, SWEEP_RANGE_MESSAGE)
from tmux import Session  # noqa: E402

DIGITS = "1234567890" * 100
SWEEP_LIMIT = 255


def written(rows, row, column, text):
    """rows with text written from (row, column), both from 1, wrapping after column 80; with the cursor
    (column, row) from 0 where the writing ends."""
    grid = [list(r.ljust(80)) for r in rows]
    r, c = row - 1, column - 1
    for ch in text:
        grid[r][c] = ch
        c += 1
        if c == 80:
            r, c = r + 1, 0
    return ["".join(g).rstrip() for g in grid], (c, r)


def paste_and_check(pane, paste, limit, what):
    """Pastes DIGITS at the cursor and checks that the first `limit` of them stand there and nothing else
    changed."""
    before = pane.rows()
    column, row = pane.cursor()
    expected, cursor = written(before, row + 1, column + 1, DIGITS[:limit])
    paste(pane, DIGITS)
    pane.wait_for(lambda rows: rows == expected, what=f"{what}: {limit} characters of the paste")
    pane.wait_until(lambda: pane.cursor() == cursor, what=f"{what}: the cursor behind the paste")
    return expected


def sweep_entry_reached(pane, row, label, column):
    """The prompt on `row` with the entry's question mark at `column` and the cursor two columns on."""
    pane.wait_for(lambda rows: rows[row - 1].startswith(label) and rows[row - 1][column - 1:column + 1] == "? ",
                  what=f"the entry {label!r} on row {row}")
    pane.wait_until(lambda: pane.cursor() == (column + 1, row - 1), what=f"the cursor in {label!r}")


def check_paste(build, paste):
    with Session() as pane:
        run = pane.run([tongen(build)], env=QUIET)
        pane.wait_for_row(6, PROMPT)

        # The tuning entry takes every character; the echo runs from column 11 of row 6 to row 18.
        rows = paste_and_check(pane, paste, len(DIGITS), "tuning entry")
        assert rows[17] == DIGITS[-50:] and rows[18] == ""
        # A 1000-digit pitch is out of range: the message behind the entry, a new prompt below.
        pane.send_keys("Enter")
        pane.wait_for(lambda r: r[17] == DIGITS[-50:] + RANGE_MESSAGE and r[18] == PROMPT, what="the range message")
        pane.send_text("440")
        pane.send_keys("Enter")
        pane.wait_for(lambda r: r[18] == PROMPT + " 440 Hz" and r[19] == PROMPT, what="440 Hz taken after it")

        # The sweep setup: each entry keeps 255 characters of the paste, echoed from two columns
        # behind its question mark.
        pane.send_keys("m")
        sweep_entry_reached(pane, 4, SPEED_PROMPT, SPEED_ENTRY_COLUMN)
        rows = paste_and_check(pane, paste, SWEEP_LIMIT, "speed entry")
        assert rows[6] == DIGITS[212:255], rows[6]  # 52 + 80 + 80 + 43 characters on rows 4 to 7
        pane.send_keys("Enter")
        # The speed has no range test; the start prompt follows below the entry.
        sweep_entry_reached(pane, 8, START_PROMPT, FREQUENCY_ENTRY_COLUMN)
        paste_and_check(pane, paste, SWEEP_LIMIT, "start entry")
        pane.send_keys("Enter")
        # Out of range: the message two rows above where the line ended, the prompt again below it.
        rows = pane.wait_for(lambda r: r[9].startswith(SWEEP_RANGE_MESSAGE.rstrip()), what="the start's range message")
        sweep_entry_reached(pane, 11, START_PROMPT, FREQUENCY_ENTRY_COLUMN)
        assert rows[9] == (SWEEP_RANGE_MESSAGE + DIGITS[60 + 80 + 46:60 + 80 + 80]).rstrip(), rows[9]
        pane.send_text("40")
        pane.send_keys("Enter")
        sweep_entry_reached(pane, 12, END_PROMPT, FREQUENCY_ENTRY_COLUMN)
        paste_and_check(pane, paste, SWEEP_LIMIT, "end entry")
        pane.send_keys("Enter")
        pane.wait_for(lambda r: r[13].startswith(SWEEP_RANGE_MESSAGE.rstrip()), what="the end's range message")
        sweep_entry_reached(pane, 15, END_PROMPT, FREQUENCY_ENTRY_COLUMN)
        # The default end; the huge speed ends the run after its first step, and the menu follows.
        pane.send_keys("Enter")
        pane.wait_for(lambda r: HINT_ROW in r, what="the menu")
        pane.send_keys("x")
        pane.wait_for_row(6, PROMPT)
        pane.send_keys("q")
        assert run.wait_exit(timeout=20) == ("exited", 0), run.ending()
        assert run.stty_before() == run.stty_after(), "the terminal modes differ after the end"


def test_typed_in_one_burst(build):
    check_paste(build, lambda pane, text: pane.send_text(text))


def test_pasted_from_a_buffer(build):
    check_paste(build, lambda pane, text: pane.paste(text))


if __name__ == "__main__":
    e2e_main.run(globals())
