"""Ways to bring tongen, started in a pane, to each of its screens, for the fault tests. Each takes the
pane with tongen just started and returns once the screen stands; True if that screen then stands
still (so it can be compared exactly), False if it moves on by itself (the running list, the sweep)."""

import re

from screen_files import screen
from screen_rows import COUNT_LABEL, HINT_ROW, PROMPT, SPEED_ENTRY, START_ENTRY


def main_holding_a_tone(pane, pitch="440"):
    pane.wait_for_row(6, PROMPT)
    pane.send_text(pitch)
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[5] == PROMPT + f" {pitch} Hz" and rows[6] == PROMPT, what=f"{pitch} Hz held")
    return True  # a still screen: it must stand exactly as it was


def help_page(pane):
    pane.wait_for_row(6, PROMPT)
    pane.send_keys("h")
    pane.wait_for_row(23, screen("help_page").rows[22])
    return True


def note_list_question(pane):
    help_page(pane)
    pane.send_keys("l")
    pane.wait_for_row(2, screen("note_list_question").rows[1])
    return True


def note_list_running(pane):
    note_list_question(pane)
    pane.send_keys("n")
    pane.wait_for_text(" Dis  155.56")  # well into the list, which runs on
    return False


def sweep_setup_in_an_entry(pane):
    pane.wait_for_row(6, PROMPT)
    pane.send_keys("m")
    pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[4].startswith(START_ENTRY), what="the start entry")
    pane.send_text("12")
    pane.wait_for(lambda rows: rows[4].startswith(START_ENTRY + " 12"), what="12 typed")
    return True


def sweep_count(rows):
    """The step count on the live row, 0 before the first step."""
    match = re.search(re.escape(COUNT_LABEL) + r" (\d+) \)", rows[11])
    return int(match.group(1)) if match else 0


def sweep_run(pane):
    pane.wait_for_row(6, PROMPT)
    pane.send_keys("m")
    pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
    pane.send_keys("Enter", "Enter", "Enter")
    pane.wait_for(lambda rows: sweep_count(rows) >= 30, what="the 30th step")
    return False


def end_of_sweep_menu(pane, start="1000", end="1000"):
    pane.wait_for_row(6, PROMPT)
    pane.send_keys("m")
    pane.wait_for(lambda rows: rows[3].startswith(SPEED_ENTRY), what="the speed entry")
    pane.send_keys("Enter")
    pane.send_text(start)
    pane.send_keys("Enter")
    pane.send_text(end)
    pane.send_keys("Enter")
    pane.wait_for(lambda rows: rows[14] == HINT_ROW, what="the end-of-sweep menu")
    return True


SCREENS = [main_holding_a_tone, help_page, note_list_question, note_list_running, sweep_setup_in_an_entry,
           sweep_run, end_of_sweep_menu]


def list_pitches(rows):
    """The frequencies of the note-list rows on the screen, top to bottom."""
    found = []
    for row in rows:
        match = re.fullmatch(r".? [A-Z][a-z]* +(\d+(?:\.\d+)?)", row)
        if match:
            found.append(float(match.group(1)))
    return found
