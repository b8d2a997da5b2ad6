"""Expected screens kept as text files in tests/data/screens/, shared with the C++ scenarios (see
tests/support/screen_files.h for the format): 25 rows "NN|text|" of 80 columns, '#' comments, a ruler, and where
they matter "cursor ROW COLUMN" and "colours FOREGROUND BACKGROUND [blink]"."""

import functools
import os
import re

FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "screens")
CMAKE_LISTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")


@functools.lru_cache(maxsize=None)
def version():
    with open(CMAKE_LISTS, encoding="utf-8") as f:
        return re.search(r"project\(tongen VERSION ([0-9.]+)", f.read()).group(1)


class ScreenFile:
    def __init__(self, rows, cursor=None, colours=None):
        self.rows = rows        # 25 rows, trailing blanks dropped
        self.cursor = cursor    # (row, column) counted from 1, or None
        self.colours = colours  # (foreground, background, blink), or None


@functools.lru_cache(maxsize=None)
def screen(name):
    path = os.path.join(FOLDER, name + ".txt")
    rows, cursor, colours = [], None, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n")[:-1], 1):
            where = f"{path}:{number}"
            if not line or line.startswith("#"):
                continue
            words = line.split()
            if words[0] == "cursor":
                cursor = (int(words[1]), int(words[2]))
            elif words[0] == "colours":
                colours = (int(words[1]), int(words[2]), words[3:] == ["blink"])
            elif "|" in line:
                head, _, rest = line.partition("|")
                assert int(head) == len(rows) + 1, f"{where}: rows out of order"
                assert rest.endswith("|") and len(rest) == 81, f"{where}: a row is 80 columns between its bars"
                rows.append(rest[:-1].rstrip(" ").replace("@VERSION@", version()))
            else:
                assert set(line) <= set(" 0123456789"), f"{where}: neither a row, a comment nor a ruler"
    assert len(rows) == 25, f"{path}: {len(rows)} rows, a screen has 25"
    return ScreenFile(rows, cursor, colours)
