#pragma once
// What the tuning-mode scenario tests share: the main screen's rows, its prompt and range message, and a
// few key texts.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console.h"
#include "tests/support/screen_files.h"
#include "tests/support/virtual_speaker.h"

namespace tongen::testing {

// The prompt rows after an entry out of range (tests/data/screens/tuning_prompt_rows.txt): row 6 holds
// the prompt, the rejected entry and the range message behind it, row 7 the prompt waiting again.
inline const ScreenFile& rejectedEntryRows = screenFile("tuning_prompt_rows");
inline const std::string rejectedEntry = "36.99";

// The prompt with its trailing blank, 10 columns (UTF-8, as the screen comparisons take it): the
// waiting row has its trailing blanks dropped, and the entry begins at column 11.
inline const std::string prompt = rejectedEntryRows.rows[6] + " ";
inline const std::string rangeMessage = [] {
    const std::string& row = rejectedEntryRows.rows[5];
    if (row.rfind(prompt + rejectedEntry, 0) != 0)
        throw std::runtime_error("tuning_prompt_rows.txt: row 6 is not the prompt and " + rejectedEntry);
    return row.substr(prompt.size() + rejectedEntry.size());
}();
inline const std::string keyF1{'\0', '\x3b'};

// The main screen with these rows from row 6 on (the prompt rows) and its fixed rows around them.
inline std::vector<std::string> mainScreenWith(const std::vector<std::string>& promptRows) {
    std::vector<std::string> rows = screenFile("main_screen").rows;
    for (std::size_t i = 0; i < promptRows.size(); ++i) rows[5 + i] = promptRows[i];
    return rows;
}

// Frequencies passed to playTone from index `from` of the request log on.
inline std::vector<long> requestsSince(const VirtualSpeaker& speaker, std::size_t from) {
    const auto& all = speaker.requestedFrequencies();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
}

// Key texts one after the other.
inline std::vector<std::string> operator+(std::vector<std::string> first,
                                          const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace tongen::testing
