// The notice a terminal too small for the grid shows. Kept apart from the host: terminfo's header
// defines lines and columns as names of its own.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/console/terminal.h"

namespace tongen {

namespace {

// The words of a notice; a word never breaks, so "80 x 25" stays whole.
using Sentence = std::vector<std::string>;

// Sentences wrapped at width, each on a line of its own; a word wider than width is cut, and cut
// tells so.
std::vector<std::string> wrapped(const std::vector<Sentence>& sentences, int width, bool& cut) {
    std::vector<std::string> lines;
    auto limit = static_cast<std::size_t>(width);
    cut = false;
    for (const auto& sentence : sentences) {
        std::string line;
        for (const auto& word : sentence) {
            if (!line.empty() && line.size() + 1 + word.size() <= limit) {
                line += ' ' + word;
                continue;
            }
            if (!line.empty()) lines.push_back(line);
            if (word.size() > limit) cut = true;
            line = word.substr(0, limit);
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::vector<std::string> sizeNotice(int width, int height) {
    if (width < 1 || height < 1) return {};
    std::string needed = std::to_string(screenColumns) + " x " + std::to_string(screenRows);
    std::string has = std::to_string(width) + " x " + std::to_string(height);
    std::string neededShort = std::to_string(screenColumns) + "x" + std::to_string(screenRows);
    std::string hasShort = std::to_string(width) + "x" + std::to_string(height);
    // Longest first: the first that fits whole is shown, else the last, cut to the terminal.
    const std::vector<Sentence> forms[] = {
        {{"tongen", "needs", "a", "terminal", "of", needed + ";"}, {"this", "one", "is", has + "."}},
        {{"needs", needed + ";"}, {"has", has + "."}},
        {{"need", neededShort}, {"have", hasShort}},
        {{neededShort}, {hasShort}},
    };
    std::vector<std::string> lines;
    for (const auto& form : forms) {
        bool cut = false;
        lines = wrapped(form, width, cut);
        if (!cut && lines.size() <= static_cast<std::size_t>(height)) return lines;
    }
    if (lines.size() > static_cast<std::size_t>(height)) lines.resize(static_cast<std::size_t>(height));
    return lines;
}

}  // namespace tongen
