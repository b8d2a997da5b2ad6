"""Real terminal emulators under Xvfb, driven by real key events (xdotool through XTEST): the keys that
differ between them arrive as their PC key texts (xterm's Alt+letters, also through tmux with the
README's resource, rxvt-unicode's Alt+S freed as the README says, st's editing keys, the § and ¶ a
keyboard types), and rxvt-unicode, whose cursor takes the text's default colour, shows tongen's cursor
on black. A test whose emulator is not installed says so and is skipped."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_main  # noqa: E402


def ext(scan):
    return f"00 {scan:02X}"


def missing(*programs):
    """The programs of the list that are not installed."""
    return [p for p in programs if shutil.which(p) is None]


def skip(what, programs):
    print(f"   skipped {what}: {', '.join(programs)} not installed (scripts/install-deps installs them)",
          flush=True)


class Display:
    """A private X server (Xvfb), ready once it has told its display number."""

    def __init__(self):
        ready_read, ready_write = os.pipe()
        self.server = subprocess.Popen(["Xvfb", "-displayfd", str(ready_write), "-screen", "0", "1280x800x24",
                                        "-nolisten", "tcp"], pass_fds=[ready_write], stderr=subprocess.DEVNULL)
        os.close(ready_write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(ready_read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(ready_read)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), LANG="C.UTF-8")
        for key in [k for k in self.env if k.startswith("LC_") or k == "TERM"]:
            del self.env[key]
        self.folder = tempfile.mkdtemp(prefix="tongen-x-")

    def xdotool(self, *args, timeout=10):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, check=True,
                              timeout=timeout).stdout

    def close(self):
        self.server.terminate()
        self.server.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Emulator:
    """An emulator's window running a command; focused, so XTEST key events go to it."""

    def __init__(self, display, argv, env=None):
        self.display = display
        self.process = subprocess.Popen(argv, env=dict(display.env, **(env or {})), stderr=subprocess.DEVNULL)
        # A window is focused only once mapped: found when it exists, a busy machine may not have mapped
        # it yet, and the focus then fails.
        self.window = display.xdotool("search", "--sync", "--onlyvisible", "--pid",
                                      str(self.process.pid)).split()[-1]
        display.xdotool("windowfocus", "--sync", self.window)

    def geometry(self):
        """(x, y, width, height) of the window on the screen."""
        text = self.display.xdotool("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=") for line in text.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def key(self, name):
        self.display.xdotool("key", "--clearmodifiers", name)

    def wait_exit(self, timeout=10):
        return self.process.wait(timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_until(condition, timeout=10, what="a condition"):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.01)


def log_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# Each emulator as Debian packages it, the command line that runs a program in it with the TERM it sets,
# and the keys it sends differently, with the PC key text each must give.
EMULATORS = [
    ("xterm, TERM=xterm", "xterm", ["xterm", "-geometry", "80x25+0+0", "-tn", "xterm", "-e"],
     [("alt+q", ext(0x10)), ("alt+a", ext(0x1E)), ("alt+m", ext(0x32)), ("section", "15"), ("paragraph", "14"),
      ("KP_Enter", "0D"), ("ctrl+j", "0A")]),
    ("xterm, TERM=xterm-256color", "xterm", ["xterm", "-geometry", "80x25+0+0", "-tn", "xterm-256color", "-e"],
     [("alt+q", ext(0x10)), ("alt+a", ext(0x1E)), ("alt+m", ext(0x32))]),
    # rxvt-unicode sends Shift+F1 and Shift+F2 as F11 and F12 unless told otherwise: with the README's
    # two resources they arrive as themselves.
    ("rxvt-unicode with the README's keysyms", "urxvt",
     ["urxvt", "-geometry", "80x25+0+0", "-xrm", "URxvt.keysym.S-F1: \\033[1;2P", "-xrm",
      "URxvt.keysym.S-F2: \\033[1;2Q", "-e"],
     [("shift+F1", ext(0x54)), ("shift+F2", ext(0x55)), ("F11", ext(0x85)), ("F12", ext(0x86))]),
    # Its searchable-scrollback extension takes Alt+S, unless left out as the README says.
    ("rxvt-unicode without searchable-scrollback", "urxvt",
     ["urxvt", "-geometry", "80x25+0+0", "-xrm", "URxvt.perl-ext-common: default,-searchable-scrollback", "-e"],
     [("alt+s", ext(0x1F)), ("alt+q", ext(0x10))]),
    # Through tmux xterm's own meta-sends-escape resource, as the README sets it: tongen's switch for the
    # run reaches tmux, not xterm.
    ("xterm with XTerm*metaSendsEscape, tmux inside", "xterm",
     ["xterm", "-geometry", "80x25+0+0", "-xrm", "XTerm*metaSendsEscape: true", "-e", "tmux", "-L",
      f"tongen-x-{os.getpid()}", "-f", "/dev/null", "set", "-g", "default-terminal", "tmux-256color", ";",
      "new-session"],
     [("alt+q", ext(0x10)), ("alt+s", ext(0x1F)), ("alt+m", ext(0x32))]),
    ("st", "stterm", ["stterm", "-g", "80x25+0+0", "-e"],
     [("Delete", ext(0x53)), ("Insert", ext(0x52)), ("ctrl+End", ext(0x75)), ("section", "15"),
      ("paragraph", "14"), ("KP_Enter", "0D"), ("ctrl+j", "0A")]),
]


def test_emulator_keys(build):
    if missing("Xvfb", "xdotool"):
        skip("every emulator", missing("Xvfb", "xdotool"))
        return
    with Display() as display:
        for what, program, command, keys in EMULATORS:
            if missing(program):
                skip(what, [program])
                continue
            log = os.path.join(display.folder, f"keys-{program}.log")
            emulator = Emulator(display, [*command, os.path.join(build, "keyview"), "--log", log])
            try:
                wait_until(lambda: log_lines(log)[:1] == ["ready"], what=f"{what}: the key viewer")
                # A plain key first: the events reach the window at all.
                sequence = [("x", "78"), *keys]
                for count, (name, key_text) in enumerate(sequence, 1):
                    emulator.key(name)
                    line = f"keys {count:04d}: {key_text}"
                    wait_until(lambda: len(log_lines(log)) > count, timeout=5,
                               what=f"{what}: a key for {name}")
                    assert log_lines(log)[count] == line, f"{what}: {name} gave {log_lines(log)[count]!r}, not {line!r}"
                emulator.key("ctrl+x")
                emulator.key("ctrl+x")
                emulator.wait_exit()  # any status: st's is 1 when its pty's EIO comes before its child's end
                assert log_lines(log)[-1] == "end 0", f"{what}: the key viewer ended {log_lines(log)[-1]!r}"
                print(f"   {what}: {', '.join(f'{n} as {k}' for n, k in keys)}", flush=True)
            finally:
                emulator.kill()


def read_xwd(path):
    """An xwd screenshot (TrueColor, 24 or 32 bits a pixel) as a function of (x, y) to (r, g, b)."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack(">25I", data[:100])
    header_size, byte_order, bits_per_pixel, bytes_per_line = header[0], header[7], header[11], header[12]
    red_mask, green_mask, blue_mask, colours = header[14], header[15], header[16], header[19]
    pixels = data[header_size + 12 * colours:]
    size = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    def pixel(x, y):
        at = y * bytes_per_line + x * size
        value = int.from_bytes(pixels[at:at + size], order)
        return tuple((value & mask) >> shift(mask) for mask in (red_mask, green_mask, blue_mask))

    return pixel


CURSOR_COLOUR = (0xAA, 0xAA, 0xAA)  # the PC's light grey tongen sets for the run


def test_rxvt_unicode_shows_the_cursor_on_black(build):
    needed = missing("Xvfb", "xdotool", "urxvt", "xwd")
    if needed:
        skip("rxvt-unicode's cursor", needed)
        return
    with Display() as display:
        shot = os.path.join(display.folder, "screen.xwd")
        emulator = Emulator(display, ["urxvt", "-geometry", "80x25+0+0", "-e", os.path.join(build, "tongen")],
                            env={"TONGEN_AUDIO": "null", "TONGEN_PRINTER": "none"})
        try:
            x, y, width, height = emulator.geometry()

            def cursor_pixels():
                subprocess.run(["xwd", "-root", "-silent", "-out", shot], env=display.env, check=True)
                pixel = read_xwd(shot)
                return Counter(pixel(x + dx, y + dy) for dx in range(width) for dy in range(height))[CURSOR_COLOUR]

            # The cursor is a cell of its colour behind the prompt (urxvt's default font is 6 x 13 pixels;
            # a window without focus shows the cell's outline); nothing else on the screen has it.
            wait_until(lambda: cursor_pixels() >= 30, what="the cursor in its colour on the main screen")
            emulator.key("q")
            assert emulator.wait_exit(timeout=20) == 0
            print("   rxvt-unicode: the cursor shows in rgb:aa/aa/aa on the black screen", flush=True)
        finally:
            emulator.kill()


if __name__ == "__main__":
    e2e_main.run(globals())
