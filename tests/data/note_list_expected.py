#!/usr/bin/python3
"""Writes the note list's expected printer bytes and screen rows, computed apart from the program.

The pitch of index k is the single-precision value of 0.96463 * 1.05946309**k. The printer shows it
rounded to 7 significant digits (halves away from zero, trailing zeros dropped) between a sign blank and
a trailing blank; the screen shows the largest multiple of 0.01 not above it. Run with --write to
refresh note_list_printer.txt and note_list_screen.txt beside this script.
"""
import pathlib
import sys
from decimal import ROUND_FLOOR, ROUND_HALF_UP, Decimal

import numpy as np

LABELS = [" H  ", "\r C  ", " Cis", " D  ", " Dis", " E  ", " F  ", " Fis", " G  ", " Gis", " A  ", " Ais"]


def pitch(k):
    return Decimal(float(np.float32(0.96463 * 1.05946309**k)))


def seven_digits(d):
    rounded = d.quantize(Decimal(1).scaleb(d.adjusted() - 6), rounding=ROUND_HALF_UP).normalize()
    return format(rounded, "f")


def hundredths(d):
    return format(d.quantize(Decimal("0.01"), rounding=ROUND_FLOOR).normalize(), "f")


def printer_bytes():
    return b"".join(
        (LABELS[k % 12] + "  " + seven_digits(pitch(k)) + " \r\n").encode("ascii") for k in range(63, 170))


def screen_rows():
    # The screen shows code 13 as the note glyph.
    return [(LABELS[k % 12] + "  " + hundredths(pitch(k))).replace("\r", "\u266a") for k in range(63, 170)]


if __name__ == "__main__":
    here = pathlib.Path(__file__).parent
    if "--write" in sys.argv:
        (here / "note_list_printer.txt").write_bytes(printer_bytes())
        (here / "note_list_screen.txt").write_text("\n".join(screen_rows()) + "\n", encoding="utf-8")
    else:
        sys.stdout.write("\n".join(screen_rows()) + "\n")
