"""The terminal host in a real terminal (tmux): glyphs and colours read back exactly, the notice of a
small terminal and the redraw after it, the last screen and the terminal modes after the end, the
exit statuses after signals, and Ctrl+Z with fg."""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from program import end_by_signal  # noqa: E402
from tmux import Session  # noqa: E402

# Code page 437's glyphs for the control codes and 127; 128 .. 255 as Python's cp437 codec has them.
LOW = " ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"


def glyph(code):
    if code < 32:
        return LOW[code]
    if code == 127:
        return "⌂"
    return bytes([code]).decode("cp437")


# PC colour numbers to the terminal's ANSI numbers.
ANSI = [0, 4, 2, 6, 1, 5, 3, 7]


def keyview(pane, build, *args):
    run = pane.run([os.path.join(build, "keyview"), *args])
    pane.wait_for_row(2, "keys 0000:")
    return run


def end_keyview(pane, run, count):
    """The viewer's end key twice: the first shows as key `count`, the second ends it. Returns the
    screen as the first left it, which must stay after the end."""
    pane.send_keys("C-x")
    pane.wait_for_row(2, f"keys {count:04d}: 18")
    screen = pane.rows()
    pane.send_keys("C-x")
    assert run.wait_exit() == ("exited", 0)
    return screen


def test_glyphs_and_colours_read_back(build):
    for term in ("tmux-256color", "xterm-256color"):
        with Session(term=term) as pane:
            run = keyview(pane, build, "glyphs")
            pane.wait_for(lambda rows: rows[18].startswith("≡±≥≤"), what="the glyph table")
            cells = pane.cells()
            for code in range(256):
                cell = cells[3 + code // 16][code % 16]
                assert cell.char == glyph(code), f"{term}: code {code}: {cell!r}, not {glyph(code)!r}"
                # A blank shows only its background: the terminal may clear it with erase sequences.
                fg = cell.fg if cell.char not in " \xa0" else 7
                assert (fg, cell.bg, cell.bold, cell.blink) == (7, 0, False, False), f"code {code}: {cell!r}"
            for fg in range(16):
                for bg in range(8):
                    expected_fg = ANSI[fg % 8] + (8 if fg >= 8 else 0)
                    for column, blink in ((20 + bg, False), (30 + bg, True)):
                        cell = cells[3 + fg][column]
                        got = (cell.char, cell.fg, cell.bg, cell.bold, cell.blink)
                        assert got == ("#", expected_fg, ANSI[bg], False, blink), \
                            f"{term}: {fg} on {bg} blink {blink}: {cell!r}"
            # The cursor is where the console's is: behind the text of row 2.
            assert pane.cursor() == (10, 1), pane.cursor()
            pane.send_keys("Up")
            pane.wait_for_row(2, "keys 0001: 00 48")
            assert pane.cursor() == (16, 1), pane.cursor()
            pane.send_keys("C-x", "C-x")
            assert run.wait_exit() == ("exited", 0)


def test_eight_colour_terminal_shows_bright_as_bold(build):
    # TERM=linux: eight colours and 64 pairs. tmux keeps the colours the program sets, so each cell
    # reads back as the PC colour's low three bits, and bold for 8 .. 15. White on black is the
    # terminal's own default there, which the program declares and uses as pair 0.
    with Session(term="linux") as pane:
        run = keyview(pane, build, "glyphs")
        pane.wait_for(lambda rows: rows[18].startswith("≡±≥≤"), what="the glyph table")
        cells = pane.cells()
        for fg in range(16):
            for bg in range(8):
                for column, blink in ((20 + bg, False), (30 + bg, True)):
                    cell = cells[3 + fg][column]
                    colours = (cell.fg, cell.bg)
                    if fg % 8 == 7 and bg == 0 and colours == (None, None):
                        colours = (7, 0)
                    got = (cell.char, *colours, cell.bold, cell.blink)
                    assert got == ("#", ANSI[fg % 8], ANSI[bg], fg >= 8, blink), f"{fg} on {bg}: {cell!r}"
        pane.send_keys("F1")
        pane.wait_for_row(2, "keys 0001: 00 3B")
        pane.send_keys("C-x", "C-x")
        assert run.wait_exit() == ("exited", 0)


def test_ascii_stand_ins_without_utf8(build):
    with Session(lang="C") as pane:
        run = keyview(pane, build, "glyphs")
        pane.wait_for(lambda rows: rows[3].startswith(" ") and len(rows[18]) >= 16, what="the glyph table")
        rows = pane.rows()
        table = "".join(rows[3 + high][:16].ljust(16) for high in range(16))
        # Every code shows as printable ASCII, never as noise; letters keep their base letter.
        assert all(" " <= ch <= "~" for ch in table), table
        assert table[65:91] == "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
        assert (table[0x84], table[0x94], table[0x81], table[0x8E]) == ("a", "o", "u", "A"), table[0x80:0xA0]
        # The notes (♪ is code 13, before every C of the note list) stand as no letter.
        assert (table[13], table[14]) == ("*", "*"), table[:32]
        pane.send_keys("C-x", "C-x")
        assert run.wait_exit() == ("exited", 0)


def test_small_terminal_notice_then_exact_redraw(build):
    with Session() as pane:
        run = keyview(pane, build, "glyphs")
        pane.send_keys("F5")
        pane.wait_for_row(2, "keys 0001: 00 3F")
        rows, cells, cursor = pane.rows(), pane.cells(), pane.cursor()
        pane.resize(60, 20)
        pane.wait_for(lambda r: r[0] == "tongen needs a terminal of 80 x 25;" and r[1] == "this one is 60 x 20."
                      and all(line == "" for line in r[2:]), what="the notice")
        # It keeps running meanwhile: a key still arrives.
        pane.send_keys("F6")
        pane.resize(80, 25)
        rows[1] = "keys 0002: 00 40"
        pane.wait_for(lambda r: r == rows, what="the screen as it was, with the key typed meanwhile")
        after = pane.cells()
        assert [row[:16] for row in after[3:19]] == [row[:16] for row in cells[3:19]]
        assert [row[20:39] for row in after[3:19]] == [row[20:39] for row in cells[3:19]]
        assert pane.cursor() == (cursor[0], cursor[1]), pane.cursor()
        pane.send_keys("C-x", "C-x")
        assert run.wait_exit() == ("exited", 0)


def test_last_screen_stays_and_modes_come_back(build):
    # A taller pane: the shell prompt follows on the row below the grid.
    with Session(height=27) as pane:
        run = keyview(pane, build)
        pane.send_keys("F1")
        pane.wait_for_row(2, "keys 0001: 00 3B")
        screen = end_keyview(pane, run, 2)[:25]
        pane.wait_for(lambda rows: rows[25] == "$", what="the prompt below the grid")
        assert pane.rows()[:25] == screen
        assert run.stty_before() == run.stty_after(), "the terminal modes differ after the end"
    # Exactly 25 rows: the prompt takes row 25 (empty on the program's own screens), nothing scrolls.
    with Session() as pane:
        run = keyview(pane, build)
        history = pane.history_size()
        screen = end_keyview(pane, run, 1)
        rows = pane.wait_for(lambda rows: rows[24] == "$", what="the prompt on row 25")
        assert rows[:24] == screen[:24], pane.dump()
        assert pane.history_size() == history, "a row of the last screen scrolled into the history"


def test_signals_end_with_their_status(build):
    cases = [(signal.SIGTERM, None), (signal.SIGINT, "C-c"), (signal.SIGHUP, None), (signal.SIGQUIT, "C-\\"),
             (signal.SIGINT, None)]
    with Session(height=27) as pane:
        for number, key in cases:
            run = keyview(pane, build)
            pane.send_keys("F2")
            pane.wait_for_row(2, "keys 0001: 00 3C")
            end_by_signal(pane, run, number, key)


def test_ctrl_z_and_fg_redraw(build):
    with Session() as pane:
        run = keyview(pane, build)
        pane.send_keys("F3")
        pane.wait_for_row(2, "keys 0001: 00 3D")
        screen = pane.rows()
        pane.stop_job()
        assert run.ending() is None
        pane.resume_job(screen)
        # The terminal is the program's again: keys arrive as keys, not echoed as text.
        pane.send_keys("F4")
        pane.wait_for_row(2, "keys 0002: 00 3E")
        pane.send_keys("C-x", "C-x")
        assert run.wait_exit() == ("exited", 0)
        assert run.stty_before() == run.stty_after()


if __name__ == "__main__":
    e2e_main.run(globals())
