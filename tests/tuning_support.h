#pragma once
// What the tuning-mode scenario tests share: the main screen's fixed rows and a few key texts.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/speaker/virtual_speaker.h"
#include "tests/screen_files.h"

namespace tongen::testing {

inline const std::string prompt = " Tonhöhe: ";  // UTF-8, as the screen comparisons take it
inline const std::string rangeMessage = " (37 < Tonhöhe < 32767)";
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
