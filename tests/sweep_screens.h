#pragma once
// Expected rows of the sweep screens, shared by the setup and run scenarios.
#include <string>
#include <vector>

namespace tongen::testing::sweep {

inline const std::string titleRow = " Frequenzgenerator für Meßzwecke";
inline const std::string subtitleRow =
    " erzeugt einen stufenlosen Ton zum Durchmessen des Frequenzganges von Geräten";
inline const std::string speedPrompt = " Geschwindigkeit (1-100)         (falls keine Eingabe: 10)";
inline const std::string startPrompt = " Start (37-32767)          (falls keine Eingabe:    40 Hz)";
inline const std::string endPrompt = " Ende  (37-32767)          (falls keine Eingabe: 20000 Hz)";
inline const std::string rangeMessage = " Wert muß zwischen 37 und 32767 sein          ";
inline const std::string footerRow =
    "   Abbruch / zurück: Escape     Unterbrechen / Pause: jede andere Taste";
inline const std::string endRow = " Ende der Schleife           Noch einmal neu: Enter,  sonst andere Taste";
inline const std::string hintRow = " W = mit gleichen Daten unendlich wiederholen (bis Abbruch mit Escape)";

// A prompt row after its entry: the question mark and a blank at the entry column, the typed
// characters behind them, over the prompt (the prompts themselves are ASCII, so bytes are columns).
inline std::string entryRow(const std::string& prompt, int entryColumn, const std::string& typed) {
    std::string row = prompt;
    std::string written = "? " + typed;
    std::size_t at = static_cast<std::size_t>(entryColumn - 1);
    if (row.size() < at + written.size()) row.resize(at + written.size(), ' ');
    row.replace(at, written.size(), written);
    return row;
}
inline std::string speedRow(const std::string& typed) {
    return entryRow(speedPrompt, 27, typed);
}
inline std::string startRow(const std::string& typed) {
    return entryRow(startPrompt, 19, typed);
}
inline std::string endPromptRow(const std::string& typed) {
    return entryRow(endPrompt, 19, typed);
}

// A row whose columns 1 to 46 the range message replaced; the rest of it stays.
inline std::string messageOver(const std::string& row) {
    std::string rest = row.size() > 46 ? row.substr(46) : "";
    return rangeMessage + rest;
}

// The live row: "Frequenz: " from column 4, the number text (sign position first) from column 14, "Hz  "
// from column 29, "(Cycl.:" from column 58 and the count text from column 65. Both texts are given with
// their sign position and without their trailing blank.
inline std::string liveRow(const std::string& number, const std::string& count) {
    std::string row = "   Frequenz: " + number + " ";
    row.resize(28, ' ');
    row += "Hz  " + std::string(25, ' ') + "(Cycl.:" + count + " )  ";
    return row;
}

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
