// What the player reports to the tone log as it begins each tone: a row for each tone, none for the
// renewals of a held pitch that continue its sound, a silence row where the speaker falls silent (a
// note's silent eighth, the player going idle), each with the kind and count the screen gave it and
// the stamp the sink set; and the rows' text, written and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/speaker/speaker_engine.h"
#include "platform/speaker/tone_log_rows.h"
#include "platform/speaker/tone_queue.h"
#include "platform/speaker/tone_starts.h"

namespace tongen {
namespace {

// The part of a ToneStart that the cases compare row by row. The stamp is left out because
// reportsOf checks it itself, the same value on each row.
struct Reported {
    // Where the tone begins, in periods rather than units, so the cases write it as multiples of
    // unit or tickPeriods.
    std::int64_t periods;
    // 0 in a silence row, which has no pitch.
    int divisor;
    ToneKind kind;
    std::int64_t step;
    // Compares all four fields, which lets EXPECT_EQ compare whole vectors of rows.
    bool operator==(const Reported&) const = default;
};

// GoogleTest finds this by the argument's namespace and prints a failed comparison as readable
// rows instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Reported& r) {
    return out << "{" << r.periods << ", " << r.divisor << ", " << toneKindName(r.kind) << ", " << r.step
               << "}";
}

// Queues the entries one after another as the program thread would (each once the one before began),
// runs the player to its end, and returns what it reported.
std::vector<Reported> reportsOf(const std::vector<ToneEntry>& entries, std::int64_t frameOffset = 0) {
    SpeakerShared shared;
    SpeakerEngine engine(shared, 48000, nullptr);
    // Nothing is taken out until the run is over, so the ring has to hold all the rows of a case
    // at once.
    ToneStartRing ring(256);
    engine.reportStarts(&ring);
    // Set before the first advance, so that the first tone's row already carries it.
    engine.setRenderStamp({frameOffset, 0, 0});
    // Test and player share one thread: a refused push can only succeed after the engine has been
    // moved on, so the inner loop does that itself instead of waiting.
    for (const ToneEntry& entry : entries) {
        while (!shared.queue.push(entry)) engine.advanceTo(engine.nextBoundary());
    }
    // The last entries are still to be played here. The count is generous, to get past them and on
    // to the idle silence that ends each case's expected rows.
    for (int unit = 0; unit < 2000; ++unit) engine.advanceTo(engine.nextBoundary());
    std::vector<Reported> reported;
    while (const ToneStart* start = ring.front()) {
        EXPECT_EQ(start->stamp.frameOffset, frameOffset);
        // Copied out before release() hands the slot back to the ring.
        reported.push_back({start->periods, start->divisor, start->kind, start->step});
        ring.release();
    }
    return reported;
}

constexpr std::int64_t unit = unitPeriods;

TEST(ToneReports, ARowForEachToneNoneForAHeldPitchRenewedAndSilenceWhereItFalls) {
    const ToneEntry hold440{2711, 3, 0, 440, ToneKind::hold};
    const ToneEntry hold466{2560, 3, 0, 466.16, ToneKind::hold};
    // An entry gives its divisor, its sounding units, then its silent units. The first tone begins
    // at unit 1, and each later one where the entry before it ends: the note of 255 and 36 units
    // falls silent at 1 + 255 = 256, and the list's row begins at 256 + 36 = 292. The idle silence
    // comes on a tick instead: that last row ends at unit 295, but its silence is expected at the
    // tenth tick.
    const struct {
        const char* name;
        std::vector<ToneEntry> entries;
        std::vector<Reported> expected;
    } cases[] = {
        {"a held pitch renewed is one row; the player idle at the next tick is silence",
         {hold440, hold440, hold440},
         {{unit, 2711, ToneKind::hold, 0}, {tickPeriods, 0, ToneKind::silence, 0}}},
        {"a new held pitch is a row of its own",
         {hold440, hold440, hold466, hold466},
         {{unit, 2711, ToneKind::hold, 0},
          {7 * unit, 2560, ToneKind::hold, 0},
          {tickPeriods, 0, ToneKind::silence, 0}}},
        {"the entry's start tone, then the pitch held: two rows",
         {{2711, 32, 0, 440, ToneKind::entry}, hold440, hold440},
         {{unit, 2711, ToneKind::entry, 0},
          {33 * unit, 2711, ToneKind::hold, 0},
          {2 * tickPeriods, 0, ToneKind::silence, 0}}},
        {"steps are rows even at the same divisor, with their counts",
         {{2711, 5, 0, 440, ToneKind::step, 1},
          {2711, 5, 0, 440.4f, ToneKind::step, 2},
          {2711, 64, 0, 440.4f, ToneKind::closing}},
         {{unit, 2711, ToneKind::step, 1},
          {6 * unit, 2711, ToneKind::step, 2},
          {11 * unit, 2711, ToneKind::closing, 0},
          {3 * tickPeriods, 0, ToneKind::silence, 0}}},
        {"a note falls silent for its last eighth; the list's row after it is a row",
         {{677, 255, 36, 1760, ToneKind::note}, {2711, 3, 0, 440, ToneKind::list}},
         {{unit, 677, ToneKind::note, 0},
          {256 * unit, 0, ToneKind::silence, 0},
          {292 * unit, 2711, ToneKind::list, 0},
          {10 * tickPeriods, 0, ToneKind::silence, 0}}},
        {"a held pitch after a silence is a row again",
         {{2711, 3, 2, 440, ToneKind::hold}, hold440},
         {{unit, 2711, ToneKind::hold, 0},
          {4 * unit, 0, ToneKind::silence, 0},
          {6 * unit, 2711, ToneKind::hold, 0},
          {tickPeriods, 0, ToneKind::silence, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An offset other than the default 0, so a stamp that never reached the rows would show.
        EXPECT_EQ(reportsOf(c.entries, 17), c.expected);
    }
}

TEST(ToneReports, RowsReadBackAsWritten) {
    // Some values have more decimals than the six the text keeps: 81234.5678901 is written as
    // 81234.567890.
    ToneLogRow row{123456789, 2571.987271, 81234.5678901, 440.123456, 440.13, 2711, 5, ToneKind::step, 6218};
    char line[toneLogLineLength];
    // The formatter returns the length it wrote, which bounds the copy, so the buffer needs no
    // terminator.
    std::string text = std::string(toneLogHeader()) + "\n" + std::string(line, formatToneLogRow(row, line));
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "123456789,2571.987271,81234.567890,440.123456,440.130000,2711,5,step,6218\n");
    std::vector<ToneLogRow> rows;
    std::string error;
    ASSERT_TRUE(parseToneLog(text, rows, error)) << error;
    // Stops the test here on a wrong count, since rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sample, row.sample);
    EXPECT_EQ(rows[0].kind, ToneKind::step);
    EXPECT_EQ(rows[0].step, 6218);
    // 440.13 fits in six decimals, so it survives the trip through text.
    EXPECT_DOUBLE_EQ(rows[0].soundingHz, 440.13);
    const struct {
        std::string text;
        std::string error;
    } faults[] = {
        {"", "the tone log is empty"},
        {"sample,seconds\n", "line 1 is not the tone log's header (" + std::string(toneLogHeader()) + ")"},
        {std::string(toneLogHeader()) + "\n1,0,0,0,0,0,0,chirp,0\n",
         "line 2 is not a row of the tone log: 1,0,0,0,0,0,0,chirp,0"},
        {std::string(toneLogHeader()) + "\n5,0,0,0,0,0,0,hold,0\n4,0,0,0,0,0,0,hold,0\n",
         "line 3 is not a row of the tone log: 4,0,0,0,0,0,0,hold,0"},
        {std::string(toneLogHeader()) + "\n5,0,0,0,0,0,0,hold\n",
         "line 2 is not a row of the tone log: 5,0,0,0,0,0,0,hold"}};
    // rows and error are reused from parse to parse, so each failure must replace the message
    // before it, not add to it.
    for (const auto& fault : faults) {
        EXPECT_FALSE(parseToneLog(fault.text, rows, error));
        EXPECT_EQ(error, fault.error);
    }
}

}  // namespace
}  // namespace tongen
