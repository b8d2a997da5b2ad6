#pragma once
// Expected rows of the sweep screens, shared by the setup and run scenarios and the key fuzzer. The texts
// come from tests/data/screens/sweep_end.txt and sweep_range_message.txt; what varies (the typed
// entries, the summary's numbers, the live row's number and count) is put into those rows here.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/screen_files.h"

namespace tongen::testing::sweep {

// The screen once the default sweep has ended on its first step, rows counted from 0.
inline const ScreenFile& endedScreen = screenFile("sweep_end");

inline const std::string& titleRow = endedScreen.rows[1];
inline const std::string& subtitleRow = endedScreen.rows[2];
inline const std::string& footerRow = endedScreen.rows[19];
inline const std::string& endRow = endedScreen.rows[13];
inline const std::string& hintRow = endedScreen.rows[14];

// Where each entry is typed: the question mark and its blank stand at the entry column, the typed
// characters follow them.
inline constexpr int speedEntryColumn = 27;
inline constexpr int frequencyEntryColumn = 19;

// A prompt row as the ended screen shows it (nothing typed) with `typed` behind its question mark. The
// prompts are ASCII, so bytes are columns.
inline std::string entryRow(const std::string& emptyEntryRow, int entryColumn, const std::string& typed) {
    std::string row = emptyEntryRow;
    const std::size_t at = static_cast<std::size_t>(entryColumn + 1);  // behind "? "
    if (row.size() < at + typed.size()) row.resize(at + typed.size(), ' ');
    row.replace(at, typed.size(), typed);
    return row;
}
inline std::string speedRow(const std::string& typed) {
    return entryRow(endedScreen.rows[3], speedEntryColumn, typed);
}
inline std::string startRow(const std::string& typed) {
    return entryRow(endedScreen.rows[4], frequencyEntryColumn, typed);
}
inline std::string endPromptRow(const std::string& typed) {
    return entryRow(endedScreen.rows[5], frequencyEntryColumn, typed);
}

// The first `columns` columns of a UTF-8 row, padded with blanks to that width.
inline std::string leadingColumns(const std::string& row, std::size_t columns) {
    std::string leading;
    std::size_t seen = 0;
    for (char c : row) {
        const bool begins = (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // not a continuation byte
        if (begins && seen++ == columns) break;
        leading += c;
    }
    if (seen > columns) seen = columns;
    return leading + std::string(columns - seen, ' ');
}

// The range message covers columns 1 to 46 of the row above the prompt, its trailing blanks included.
inline constexpr std::size_t rangeMessageColumns = 46;
inline const std::string rangeMessage =
    leadingColumns(screenFile("sweep_range_message").rows[3], rangeMessageColumns);

// A row whose columns 1 to 46 the range message replaced; the rest of it stays.
inline std::string messageOver(const std::string& row) {
    std::string rest = row.size() > rangeMessageColumns ? row.substr(rangeMessageColumns) : "";
    return rangeMessage + rest;
}

// The summary row of the ended screen shows the default sweep, start " 40", end " 20000" and speed " 10"
// (each number text with its sign position); this is that row with other number texts in their place.
// The start and end are given without their sign position, the speed with it.
inline std::string summaryRow(const std::string& start, const std::string& end, const std::string& speed) {
    const std::string& shown = endedScreen.rows[9];
    const std::size_t startAt = shown.find("40");
    const std::size_t endAt = shown.find("20000", startAt);
    const std::size_t speedAt = shown.find(" 10", endAt);
    if (startAt == std::string::npos || endAt == std::string::npos || speedAt == std::string::npos ||
        speedAt + 3 != shown.size())
        throw std::runtime_error("sweep_end.txt: row 10 is not the default sweep's summary");
    return shown.substr(0, startAt) + start + shown.substr(startAt + 2, endAt - startAt - 2) + end +
           shown.substr(endAt + 5, speedAt - endAt - 5) + speed;
}
inline const std::string& defaultSummary = endedScreen.rows[9];

// The live row: its label up to column 13, the number text (sign position first) from column 14, its
// unit and the count's label from column 29 to 64 (or a print zone further on, behind a longer number),
// and the count text behind them. The ended
// screen's live row shows the number " 40.04" and the count " 1". Both texts are given with their sign
// position and without their trailing blank.
inline std::string liveRow(const std::string& number, const std::string& count) {
    static const std::string shownNumber = " 40.04", shownCount = " 1";
    const std::string& shown = endedScreen.rows[11];
    if (shown.size() < 64 + shownCount.size() || shown.compare(13, shownNumber.size(), shownNumber) != 0 ||
        shown.compare(64, shownCount.size(), shownCount) != 0)
        throw std::runtime_error("sweep_end.txt: row 12 is not the first step's live row");
    std::string row = shown.substr(0, 13) + number + " ";
    row.resize((row.size() + 13) / 14 * 14, ' ');  // the unit stands at the next print zone of 14 columns
    return row + shown.substr(28, 36) + count + shown.substr(64 + shownCount.size());
}

// The live row's label in front of the number, columns 1 to 13.
inline const std::string liveLabel = endedScreen.rows[11].substr(0, 13);

// The whole setup screen with the run's rows below it.
struct SweepScreen {
    std::string speed, start, end;  // rows 4 to 6
    std::string summary;            // row 10
    std::string live;               // row 12
    std::string row14, row15;
};
inline std::vector<std::string> rowsOf(const SweepScreen& screen) {
    std::vector<std::string> rows(25);
    rows[1] = titleRow;
    rows[2] = subtitleRow;
    rows[3] = screen.speed;
    rows[4] = screen.start;
    rows[5] = screen.end;
    rows[9] = screen.summary;
    rows[11] = screen.live;
    rows[13] = screen.row14;
    rows[14] = screen.row15;
    rows[19] = footerRow;
    return rows;
}

}  // namespace tongen::testing::sweep
