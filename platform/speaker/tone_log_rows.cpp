/*
 * Turns tone log rows into CSV lines and reads a whole log back into rows. Writing and reading
 * share the header text and the table of kind names, so a change to the columns has to reach the
 * header, the format string and the field indexes of the parser together. The parser checks the
 * header first, then splits, converts and checks one line at a time, stopping at the first bad
 * one.
 */
#include "platform/speaker/tone_log_rows.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tongen {

namespace {

// Indexed by the value of ToneKind when writing and cast back from the index when reading, so the
// order must follow the enum.
constexpr const char* kindNames[] = {"entry", "hold", "step", "closing", "note", "list", "exit", "silence"};

// The fields of one line, split at the commas.
bool splitFields(std::string_view line, std::string_view (&fields)[9]) {
    std::size_t at = 0;
    for (int i = 0; i < 9; ++i) {
        std::size_t comma = line.find(',', at);
        // Exactly eight commas pass: each of the first eight fields must end at one, and the ninth
        // must not.
        if ((comma == std::string_view::npos) != (i == 8)) return false;
        fields[i] = line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        at = comma + 1;
    }
    return true;
}

template <class Number>
bool readNumber(std::string_view text, Number& value) {
    auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole field: "12x" stops at the x and fails, and so does an empty
    // field.
    return fault == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* toneLogHeader() {
    return "sample,seconds,clock,screen_hz,sounding_hz,divisor,units,kind,step";
}

const char* toneKindName(ToneKind kind) {
    return kindNames[static_cast<int>(kind)];
}

std::size_t formatToneLogRow(const ToneLogRow& row, char (&line)[toneLogLineLength]) {
    // Pitches to a millionth of a hertz (the exact pitch is a single-precision number, 7 digits), the
    // clock to a microsecond.
    int length =
        std::snprintf(line, sizeof line, "%" PRId64 ",%.6f,%.6f,%.6f,%.6f,%d,%" PRIu32 ",%s,%" PRId64 "\n",
                      row.sample, row.seconds, row.clockSeconds, row.screenHz, row.soundingHz, row.divisor,
                      row.units, toneKindName(row.kind), row.step);
    // snprintf returns the length the full row needs, which can exceed the buffer; the cap is the
    // 191 characters that fit before the terminating null.
    return length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof line - 1);
}

// On failure `rows` keeps those read before the bad line.
bool parseToneLog(std::string_view text, std::vector<ToneLogRow>& rows, std::string& error) {
    rows.clear();
    int number = 0;
    bool header = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a last line feed `end` is npos, and end + 1 would wrap to 0 and read the same
        // text forever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (header) {
            if (line != toneLogHeader()) {
                error = "line 1 is not the tone log's header (" + std::string(toneLogHeader()) + ")";
                return false;
            }
            header = false;
            continue;
        }
        // Blank lines are skipped but already counted, so error messages give the true line
        // number.
        if (line.empty()) continue;
        std::string_view fields[9];
        ToneLogRow row;
        bool read = splitFields(line, fields) && readNumber(fields[0], row.sample) &&
                    readNumber(fields[1], row.seconds) && readNumber(fields[2], row.clockSeconds) &&
                    readNumber(fields[3], row.screenHz) && readNumber(fields[4], row.soundingHz) &&
                    readNumber(fields[5], row.divisor) && readNumber(fields[6], row.units) &&
                    readNumber(fields[8], row.step);
        bool named = false;
        for (int kind = 0; read && kind < static_cast<int>(std::size(kindNames)); ++kind)
            if (fields[7] == kindNames[kind]) {
                row.kind = static_cast<ToneKind>(kind);
                named = true;
            }
        // Samples may repeat but not go back: after 480, another 480 passes and 479 fails.
        if (!read || !named || row.sample < 0 || (!rows.empty() && row.sample < rows.back().sample)) {
            error = "line " + std::to_string(number) + " is not a row of the tone log: " + std::string(line);
            return false;
        }
        rows.push_back(row);
    }
    // Still set only if the text had no lines; a header alone is a valid log with no rows.
    if (header) {
        error = "the tone log is empty";
        return false;
    }
    return true;
}

}  // namespace tongen
