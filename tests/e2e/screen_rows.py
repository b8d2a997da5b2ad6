"""Rows of the screen files that the end-to-end tests wait for or compare, by name, and the sweep's rows
with what varies put in, by the same rules as the scenarios' tests/support/sweep_screens.h."""

from screen_files import screen

_TUNING = screen("tuning_prompt_rows")  # the prompt rows after an entry out of range
_SWEEP = screen("sweep_end")  # the sweep screen once the default sweep has ended on its first step

REJECTED_ENTRY = "36.99"  # the entry tuning_prompt_rows.txt shows rejected
PROMPT = _TUNING.rows[6]  # the prompt as a captured row reads: trailing blanks cut
RANGE_MESSAGE = _TUNING.rows[5][len(PROMPT) + 1 + len(REJECTED_ENTRY):]  # the entry begins at column 11
assert _TUNING.rows[5].startswith(PROMPT + " " + REJECTED_ENTRY), "tuning_prompt_rows.txt: row 6"

TITLE = screen("main_screen").rows[1]  # the main screen's title row
SWEEP_TITLE = _SWEEP.rows[1]
END_ROW = _SWEEP.rows[13]
HINT_ROW = _SWEEP.rows[14]

# The entries' question marks stand at these columns, the typed characters two columns on.
SPEED_ENTRY_COLUMN = 27
FREQUENCY_ENTRY_COLUMN = 19
SPEED_PROMPT = _SWEEP.rows[3][:SPEED_ENTRY_COLUMN - 1].rstrip()  # the prompts' labels, up to the entry
START_PROMPT = _SWEEP.rows[4][:FREQUENCY_ENTRY_COLUMN - 1].rstrip()
END_PROMPT = _SWEEP.rows[5][:FREQUENCY_ENTRY_COLUMN - 1].rstrip()
SPEED_ENTRY = _SWEEP.rows[3][:SPEED_ENTRY_COLUMN]  # a row in the speed entry begins so
START_ENTRY = _SWEEP.rows[4][:FREQUENCY_ENTRY_COLUMN]

# The sweep's range message covers columns 1 to 46 of the row above the prompt, its blanks included.
SWEEP_RANGE_MESSAGE = screen("sweep_range_message").rows[3][:46].ljust(46)

LIVE_LABEL = _SWEEP.rows[11][:13]  # the live row in front of its number
COUNT_LABEL = _SWEEP.rows[11][57:64]  # columns 58 to 64, in front of the count


def live_row(number, count):
    """Row 12: its label, the number text (sign position first) from column 14, the unit at the next
    print zone of 14 columns (column 29 for the default sweep), the count's label and the count text. The
    file's live row shows the number " 40.04" and the count " 1"; both texts are given with their sign
    position and without their trailing blank."""
    shown = _SWEEP.rows[11]
    assert shown[13:19] == " 40.04" and shown[64:66] == " 1", "sweep_end.txt: row 12"
    row = LIVE_LABEL + number + " "
    row = row.ljust((len(row) + 13) // 14 * 14)
    return row + shown[28:64] + count + shown[66:]
