#pragma once
// Expected screens kept as text files in tests/data/screens/, read by these scenarios and by the
// end-to-end tests (tests/e2e/screen_files.py) alike. A file has 25 rows "NN|text|" of exactly 80
// columns between the bars, '#' comment lines, a ruler of column numbers, and where they matter the
// lines "cursor ROW COLUMN" and "colours FOREGROUND BACKGROUND [blink]".
#include <string>
#include <string_view>
#include <vector>

namespace tongen::testing {

struct ScreenFile {
    std::vector<std::string> rows;  // 25 rows in UTF-8, trailing blanks dropped; @VERSION@ filled in
    int cursorRow = 0;              // 0: the file says nothing of the cursor
    int cursorColumn = 0;
    int foreground = -1;  // -1: the file says nothing of the colours
    int background = -1;
    bool blink = false;
};

// tests/data/screens/NAME.txt, read once; throws std::runtime_error for a file that breaks the format.
const ScreenFile& screenFile(std::string_view name);

}  // namespace tongen::testing
