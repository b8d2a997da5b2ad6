/*
 * Parses expected screens from text files under the source tree and hands them out by name. A
 * lookup tries a static cache first; only a miss opens the file, and a parse that throws stores
 * nothing, so a later request reads it again. Each line is sorted by its first word, then by its
 * bar, and one that fits no form is an error.
 */
#include "tests/support/screen_files.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace tongen::testing {

namespace {

// Counts code points, so ♪ (bytes E2 99 AA) is one column.
std::size_t columnsOf(std::string_view utf8) {
    std::size_t columns = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++columns;  // every byte but a continuation byte begins a character
    return columns;
}

ScreenFile readScreenFile(const std::string& name) {
    const auto path =
        std::filesystem::path(TONGEN_SOURCE_DIR) / "tests" / "data" / "screens" / (name + ".txt");
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no screen file " + path.string());
    auto broken = [&](int lineNumber, const std::string& why) {
        return std::runtime_error(path.string() + ":" + std::to_string(lineNumber) + ": " + why);
    };
    ScreenFile screen;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "cursor") {
            if (!(words >> screen.cursorRow >> screen.cursorColumn))
                throw broken(lineNumber, "cursor ROW COLUMN");
            continue;
        }
        if (first == "colours") {
            if (!(words >> screen.foreground >> screen.background)) throw broken(lineNumber, "colours FG BG");
            std::string blink;
            screen.blink = static_cast<bool>(words >> blink) && blink == "blink";
            continue;
        }
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) {
            if (line.find_first_not_of(" 0123456789") == std::string::npos) continue;  // the ruler
            throw broken(lineNumber, "neither a row, a comment, a ruler, cursor nor colours");
        }
        const int number = std::stoi(line.substr(0, bar));
        if (number != static_cast<int>(screen.rows.size()) + 1) throw broken(lineNumber, "rows out of order");
        if (line.back() != '|') throw broken(lineNumber, "a row ends with '|'");
        // With the bar at index 2, an 84-byte ASCII line gives 84 - 2 - 2 = 80 characters. If the
        // only bar ends the line, the length wraps round, substr yields an empty text and the
        // width check rejects it.
        std::string text = line.substr(bar + 1, line.size() - bar - 2);
        if (columnsOf(text) != 80) throw broken(lineNumber, "a row is 80 columns between its bars");
        // For a blank row npos + 1 is 0, so everything is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        if (const std::size_t at = text.find("@VERSION@"); at != std::string::npos)
            text.replace(at, 9, TONGEN_VERSION);
        screen.rows.push_back(text);
    }
    if (screen.rows.size() != 25) throw broken(lineNumber, "a screen has 25 rows");
    return screen;
}

}  // namespace

// Initialisers of namespace-scope variables in the headers call this, so the map is
// function-local: it is built on the first call.
const ScreenFile& screenFile(std::string_view name) {
    // Node-based: references stay valid as more files are read.
    static std::map<std::string, ScreenFile, std::less<>> files;
    auto found = files.find(name);
    if (found == files.end())
        found = files.emplace(std::string(name), readScreenFile(std::string(name))).first;
    return found->second;
}

}  // namespace tongen::testing
