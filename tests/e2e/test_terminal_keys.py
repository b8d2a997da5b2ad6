"""Every key of the PC key table arrives as its key text through a real terminal (tmux), under the
terminal types tongen is used in, as the key viewer shows it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402
from tmux import Session  # noqa: E402


def ext(scan):
    return f"00 {scan:02X}"


# tmux key names and the key text each must give.
KEYS = [("Up", ext(0x48)), ("Down", ext(0x50)), ("Left", ext(0x4B)), ("Right", ext(0x4D)),
        ("Home", ext(0x47)), ("End", ext(0x4F)), ("PPage", ext(0x49)), ("NPage", ext(0x51)),
        ("IC", ext(0x52)), ("DC", ext(0x53)), ("BTab", ext(0x0F)),
        ("Enter", "0D"), ("BSpace", "08"), ("C-h", "08"), ("Tab", "09")]
KEYS += [(f"F{n}", ext(0x3B + n - 1)) for n in range(1, 11)] + [("F11", ext(0x85)), ("F12", ext(0x86))]
for prefix, base, f11 in (("S-", 0x54, 0x87), ("C-", 0x5E, 0x89), ("M-", 0x68, 0x8B)):
    KEYS += [(f"{prefix}F{n}", ext(base + n - 1)) for n in range(1, 11)]
    KEYS += [(f"{prefix}F11", ext(f11)), (f"{prefix}F12", ext(f11 + 1))]
# Alt+F1, F4, F6 and F9 are (0, "h"), (0, "k"), (0, "m"), (0, "p").
assert dict(KEYS)["M-F1"] == "00 68" and dict(KEYS)["M-F9"] == "00 70"
ALT_LETTERS = dict(zip("qwertyuiopasdfghjklzxcvbnm",
                       [*range(0x10, 0x1A), *range(0x1E, 0x27), *range(0x2C, 0x33)]))
KEYS += [(f"M-{letter}", ext(scan)) for letter, scan in sorted(ALT_LETTERS.items())]
# Keypad Enter is Enter (the keypad in transmit mode sends it as ESC O M), never Ctrl+J's line feed.
KEYS += [("KPEnter", "0D")]
# Ctrl+letters but the signal keys C and Z (and X, the viewer's own end key, comes last, once).
KEYS += [(f"C-{letter}", f"{ord(letter) - 96:02X}") for letter in "abdefgijklmnopqrstuvwy"]
KEYS += [("C-x", "18")]


class Viewer:
    def __init__(self, pane, build, *args):
        self.pane = pane
        self.run = pane.run([os.path.join(build, "keyview"), *args])
        self.count = 0
        pane.wait_for_row(2, "keys 0000:")

    def expect(self, key_text, what):
        self.count += 1
        self.pane.wait_for_row(2, f"keys {self.count:04d}: {key_text}", timeout=5)

    def expect_all(self, key_texts):
        """Several keys that arrive at once, as the viewer's list shows them."""
        lines = []
        for key_text in key_texts:
            self.count += 1
            lines.append(f"keys {self.count:04d}: {key_text}")
        self.pane.wait_for(lambda rows: rows[3:24][-len(lines):] == lines or
                           (rows[1] == lines[-1] and all(line in rows for line in lines)),
                           what=f"the keys {lines}")

    def key(self, name, key_text):
        self.pane.send_keys(name)
        self.expect(key_text, name)

    def text(self, text, key_text):
        self.pane.send_text(text)
        self.expect(key_text, repr(text))

    def end(self):
        self.pane.send_keys("C-x", "C-x")
        assert self.run.wait_exit() == ("exited", 0)


def check_every_key(build, term):
    with Session(term=term) as pane:
        viewer = Viewer(pane, build)
        for name, key_text in KEYS:
            viewer.key(name, key_text)
        for text in "aZ09 ~":
            viewer.text(text, f"{ord(text):02X}")
        # UTF-8 characters as their code page 437 codes; a character the code page lacks is dropped.
        viewer.text("ä", "84")
        viewer.text("€ß", "E1")
        viewer.text("Ü", "9A")
        # § and ¶, the two the PC has among its control-range glyphs, as the PC gives them.
        viewer.text("§", "15")
        viewer.text("¶", "14")
        # Escape waits for its silence, then is Escape; Escape then q stays two keys, Alt+Q is one.
        viewer.key("Escape", "1B")
        viewer.text("q", "71")
        viewer.key("M-q", ext(0x10))
        # Pasted text arrives as its characters, an Escape sequence inside it as text too.
        pane._tmux("set-buffer", "-b", "p", "4\x1b[A0")
        pane._tmux("paste-buffer", "-p", "-b", "p", "-t", pane.target)
        viewer.expect_all(["34", "5B", "41", "30"])
        viewer.end()


def test_keys_tmux_256color(build):
    check_every_key(build, "tmux-256color")


def test_keys_xterm_256color(build):
    check_every_key(build, "xterm-256color")


# Raw sequences of the linux console and rxvt, as those terminals send them.
RAW = [(b"\x1b[[A", ext(0x3B)), (b"\x1b[[E", ext(0x3F)), (b"\x1b[1~", ext(0x47)), (b"\x1b[4~", ext(0x4F)),
       (b"\x1b[25~", ext(0x56)), (b"\x1b[2$", ext(0x52)), (b"\x1b[11^", ext(0x5E)), (b"\x1bOa", ext(0x8D)),
       (b"\x7f", "08"), (b"\x1b[99~z", "7A")]


def test_keys_screen_256color_and_linux(build):
    for term in ("screen-256color", "linux"):
        with Session(term=term) as pane:
            viewer = Viewer(pane, build)
            for name, key_text in KEYS[:40]:
                viewer.key(name, key_text)
            for data, key_text in RAW:
                pane.send_bytes(data)
                viewer.expect(key_text, repr(data))
            if term == "screen-256color":  # the linux console's entry has no keypad transmit mode
                viewer.key("KPEnter", "0D")
                viewer.key("C-j", "0A")
            viewer.end()


if __name__ == "__main__":
    e2e_main.run(globals())
