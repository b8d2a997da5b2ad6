#!/usr/bin/python3
"""Pictures of tongen's screens for the README, made from the program's own output: build/tongen runs in
a real terminal (tmux), keys are typed, and the pane's cells with their colours are drawn as SVG.

    scripts/screenshot.py [BUILD_DIR]     writes doc/main-screen.svg and doc/sweep.svg
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from tmux import Session  # noqa: E402

# The terminal's 16 colours as a VGA text screen shows them.
PALETTE = ["#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa", "#aa5500", "#aaaaaa",
           "#555555", "#5555ff", "#55ff55", "#55ffff", "#ff5555", "#ff55ff", "#ffff55", "#ffffff"]
# tmux reports colours in the terminal's order (1 red, 4 blue); the palette above is in PC order.
TERMINAL_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]


def colour(number, default):
    if number is None:
        return PALETTE[default]
    return PALETTE[TERMINAL_TO_PC[number]] if number < 16 else PALETTE[default]


def svg(cells, cursor):
    width, height, cw, ch = 80, 25, 9, 18
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width * cw}" height="{height * ch}" '
           f'font-family="DejaVu Sans Mono, monospace" font-size="15">',
           f'<rect width="100%" height="100%" fill="{PALETTE[0]}"/>']
    for r, row in enumerate(cells[:height]):
        for c, cell in enumerate(row[:width]):
            bg = colour(cell.bg, 0)
            if bg != PALETTE[0]:
                out.append(f'<rect x="{c * cw}" y="{r * ch}" width="{cw}" height="{ch}" fill="{bg}"/>')
            if cell.char.strip():
                fg = colour(cell.fg, 7)
                text = cell.char.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                out.append(f'<text x="{c * cw}" y="{r * ch + 14}" fill="{fg}">{text}</text>')
    x, y = cursor
    out.append(f'<rect x="{x * cw}" y="{y * ch + 15}" width="{cw}" height="2" fill="{PALETTE[2]}"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
    docs = os.path.join(here, "..", "doc")
    with Session(term="tmux-256color") as pane:
        pane.run([build + "/tongen"], env={"TONGEN_AUDIO": "null"})
        pane.wait_for_text("Tonhöhe")
        for keys in ("440", "Enter", "Up", "Right", "Right", "P"):
            if keys in ("Enter", "Up", "Right"):
                pane.send_keys(keys)
            else:
                pane.send_text(keys)
        pane.wait_for_text("293.66")
        with open(os.path.join(docs, "main-screen.svg"), "w") as f:
            f.write(svg(pane.cells(), pane.cursor()))
        pane.send_text("M")
        pane.wait_for_text("Geschwindigkeit")
        for _ in range(3):
            pane.send_keys("Enter")
        pane.wait_for(lambda rows: "(Cycl.: 2" in rows[11] and len(rows[11].split("(Cycl.:")[1].split()[0]) == 4,
                      timeout=30, what="the run past step 2000")
        pane.send_text("x")  # pause the run for the picture
        with open(os.path.join(docs, "sweep.svg"), "w") as f:
            f.write(svg(pane.cells(), pane.cursor()))
        pane.send_keys("Escape")


if __name__ == "__main__":
    main()
