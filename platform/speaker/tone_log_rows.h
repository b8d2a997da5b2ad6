#pragma once
// The rows of the tone log (--log): one CSV row for each tone as it begins to sound. The log's writer
// formats them, the measurement of a recording made elsewhere (--analyze) reads them back; both use
// this one description of the columns.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speaker.h"

namespace tongen {

struct ToneLogRow {
    std::int64_t sample = 0;  // the tone's first frame in the output stream (frame 0: the first one)
    double seconds = 0;       // sample / the output's rate
    double clockSeconds = 0;  // CLOCK_MONOTONIC when that frame leaves the device
    double screenHz = 0;      // the pitch as the screen holds it, unrounded
    double soundingHz = 0;    // what the speaker sounds (the timer's pitch or the exact one); 0: silence
    int divisor = 0;          // the timer's D (0 for silence)
    std::uint32_t units = 0;  // the tone's sounding queue units (0 for silence)
    ToneKind kind = ToneKind::silence;
    std::int64_t step = 0;  // the sweep's step count, for step rows (0 otherwise)
};

// The first frame at or after a moment in timer periods, at `sampleRate`: the frame a tone begins in.
inline std::int64_t firstFrameAt(std::int64_t periods, int sampleRate) {
    std::int64_t scaled = periods * sampleRate;
    return scaled / timerHz + (scaled % timerHz != 0 ? 1 : 0);
}

// "sample,seconds,clock,screen_hz,sounding_hz,divisor,units,kind,step", without a line feed.
const char* toneLogHeader();
const char* toneKindName(ToneKind kind);
// One row and its line feed, at most toneLogLineLength characters.
inline constexpr std::size_t toneLogLineLength = 192;
std::size_t formatToneLogRow(const ToneLogRow& row, char (&line)[toneLogLineLength]);
// The rows of a whole log as its writer wrote it. False, with the line number and what is wrong, for
// anything else.
bool parseToneLog(std::string_view text, std::vector<ToneLogRow>& rows, std::string& error);

}  // namespace tongen
