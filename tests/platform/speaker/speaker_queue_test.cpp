// The tone queue and the player on the virtual clock: what is queued when, and when the program
// thread's calls return, in exact timer periods.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/speaker.h"
#include "tests/support/virtual_speaker.h"

namespace tongen {
namespace {

// Strictly later: a time already on a tick boundary gives the following one, so 0 gives
// tickPeriods. That suits a stop request, which takes effect at a boundary still to come.
std::int64_t nextTickAfter(std::int64_t periods) {
    return (periods / tickPeriods + 1) * tickPeriods;
}
// Rounds up, but a time already on a boundary stays where it is: adding tickPeriods - 1 before the
// integer division carries over only when there is a remainder. Times here are never negative.
std::int64_t tickAtOrAfter(std::int64_t periods) {
    return (periods + tickPeriods - 1) / tickPeriods * tickPeriods;
}
// Entries appended since `appendedBefore` but not yet begun: the number waiting in the queue.
std::int64_t waiting(const VirtualSpeaker& speaker, std::uint64_t appendedBefore) {
    // The append count is used only as a difference from a baseline the test reads before its
    // first tone. The log gains an entry when it begins, so the sounding entry does not count as
    // waiting.
    return static_cast<std::int64_t>(tonesAppended() - appendedBefore) -
           static_cast<std::int64_t>(speaker.toneLog().size());
}

TEST(SpeakerRanges, OutOfRangeIsIllegalFunctionCallAndQueuesNothing) {
    struct Case {
        long frequency;
        double duration;
        bool illegal;
    } cases[] = {
        {36, 1, true},         {36, 0, false},  {32768, 1, true},    {440, -1, true},
        {440, 67108865, true}, {37, 1, false},  {32767, 1, false},   {440, 67108864, false},
        {0, 0, false},         {-5, 0.5, true}, {440, -0.001, true},
    };
    // Each case gets its own speaker, so its logs start empty and no tone from an earlier case can
    // still be sounding.
    for (const Case& c : cases) {
        VirtualSpeaker speaker;
        std::uint64_t before = tonesAppended();
        if (c.illegal) {
            // Caught by hand instead of with EXPECT_THROW so that the error's code can be checked
            // as well.
            try {
                playTone(c.frequency, c.duration);
                ADD_FAILURE() << c.frequency << " Hz, " << c.duration << " ticks was accepted";
            } catch (const IllegalFunctionCall& e) {
                EXPECT_EQ(e.code(), 5);
            }
            EXPECT_EQ(tonesAppended(), before) << c.frequency << " Hz, " << c.duration;
            // Four ticks are ample for a wrongly queued entry to begin and show up in the log.
            speaker.advanceBy(4 * tickPeriods);
            EXPECT_TRUE(speaker.toneLog().empty());
        } else {
            EXPECT_NO_THROW(playTone(c.frequency, c.duration)) << c.frequency << " Hz, " << c.duration;
            // Duration 0 is accepted even at 36 Hz, but it is a stop, not a tone, so nothing is
            // appended.
            EXPECT_EQ(tonesAppended(), before + (c.duration == 0 ? 0 : 1));
        }
        // The request log also holds refused calls, such as 36 Hz for 1 tick; only duration 0
        // leaves no trace there.
        if (c.duration != 0) {
            ASSERT_EQ(speaker.requestedFrequencies().size(), 1u);
            EXPECT_EQ(speaker.requestedFrequencies()[0], c.frequency);
        } else {
            EXPECT_TRUE(speaker.requestedFrequencies().empty());
        }
    }
}

// Both arguments are out of range here, so the word found in the message tells which test came
// first.
TEST(SpeakerRanges, DurationIsTestedBeforeFrequency) {
    VirtualSpeaker speaker;
    try {
        playTone(5, -1);
        FAIL() << "accepted";
    } catch (const IllegalFunctionCall& e) {
        EXPECT_NE(std::string(e.what()).find("duration"), std::string::npos) << e.what();
    }
}

// A tick is 32 units: 0.1 ticks is 3.2 units and becomes 3, while 0.01 is 0.32, rounds to 0 and is
// raised to 1. Halves go to the even neighbour, so 1.5 and 2.5 units both become 2. The longest
// duration gives 2^31 units, which fits an unsigned 32-bit count but not a signed one.
TEST(SpeakerUnits, DurationsRoundHalfToEvenAndZeroBecomesOne) {
    struct Case {
        double ticks;
        std::uint32_t units;
    } cases[] = {{0.01, 1},     {0.1, 3},      {0.16, 5},     {1, 32},       {2, 64},
                 {0.5 / 32, 1}, {1.5 / 32, 2}, {2.5 / 32, 2}, {3.5 / 32, 4}, {67108864, 2147483648u}};
    for (const Case& c : cases) EXPECT_EQ(durationUnits(c.ticks), c.units) << c.ticks;
    EXPECT_EQ(divisorFor(440), 2711);
    EXPECT_EQ(divisorFor(32767), 36);
    EXPECT_EQ(divisorFor(37), 32248);
    EXPECT_EQ(roundHalfEven(2.5), 2);
    EXPECT_EQ(roundHalfEven(3.5), 4);
    EXPECT_EQ(roundHalfEven(-0.5), 0);
}

TEST(SpeakerQueue, ShortDurationQueuesOneUnitAndIdleStartWaitsForTheTickBoundary) {
    VirtualSpeaker speaker;
    // Off a tick boundary on purpose, so that the idle player has to wait for one before it
    // starts.
    speaker.advanceTo(1000);
    playTone(1000, 0.01);
    // playTone returned at the tick boundary where the player started; the entry sounds a unit later.
    EXPECT_EQ(speaker.nowPeriods(), tickPeriods);
    EXPECT_FALSE(speaker.playerIdle());
    speaker.advanceBy(2 * tickPeriods);
    ASSERT_EQ(speaker.toneLog().size(), 1u);
    const ToneLogEntry& entry = speaker.toneLog()[0];
    EXPECT_EQ(entry.startPeriods, tickPeriods + unitPeriods);
    EXPECT_EQ(entry.endPeriods, tickPeriods + 2 * unitPeriods);
    EXPECT_EQ(entry.divisor, 1193);
    EXPECT_EQ(entry.soundUnits, 1u);
    EXPECT_EQ(entry.silentUnits, 0u);
    // It keeps its pitch until the next tick boundary, then it is silent and idle.
    ASSERT_EQ(speaker.idleLog().size(), 1u);
    EXPECT_EQ(speaker.idleLog()[0], 2 * tickPeriods);
    EXPECT_TRUE(speaker.playerIdle());
}

TEST(SpeakerQueue, FullQueueReturnsOnlyWhenTheSoundingEntryHasEnded) {
    VirtualSpeaker speaker;
    std::uint64_t base = tonesAppended();
    playTone(440, 1);  // sounding
    // The first entry runs from unit 1 to unit 33, so at unit 3 it is still sounding and the whole
    // queue can be filled behind it without a wait.
    speaker.advanceBy(3 * unitPeriods);
    for (int i = 0; i < toneQueueCapacity; ++i) playTone(500 + i, 0.1);
    std::int64_t filled = speaker.nowPeriods();
    ASSERT_EQ(speaker.toneLog().size(), 1u);
    ASSERT_EQ(waiting(speaker, base), 32);
    // One more than fits: the call can return only once the sounding entry ends and the next
    // leaves the queue, so one goes out, one comes in and 32 are still waiting.
    playTone(1000, 0.1);
    ASSERT_GE(speaker.toneLog().size(), 2u);
    EXPECT_EQ(speaker.toneLog()[0].endPeriods, speaker.toneLog()[0].startPeriods + 32 * unitPeriods);
    EXPECT_EQ(speaker.nowPeriods(), speaker.toneLog()[0].endPeriods);
    EXPECT_GT(speaker.nowPeriods(), filled);
    EXPECT_EQ(waiting(speaker, base), 32);
}

TEST(SpeakerQueue, HeldToneKeepsThirtyTwoWaitingWithNoGap) {
    VirtualSpeaker speaker;
    std::uint64_t base = tonesAppended();
    for (int i = 0; i < 400; ++i) {
        playTone(440, 0.1);
        // By then the queue has filled: one entry sounds and 32 wait after 33 calls, and from
        // there each call has to wait for a free place.
        if (i >= 40) {
            EXPECT_EQ(waiting(speaker, base), 32) << i;
        }
    }
    const auto& log = speaker.toneLog();
    ASSERT_GT(log.size(), 300u);
    // The last entry is left out because it is still sounding.
    for (std::size_t i = 1; i + 1 < log.size(); ++i) {
        EXPECT_EQ(log[i].startPeriods, log[i - 1].endPeriods) << i;
        EXPECT_EQ(log[i].soundUnits, 3u);
    }
    EXPECT_TRUE(speaker.idleLog().empty());
}

TEST(SpeakerQueue, AnEntryArrivingWhilePitchIsKeptBeginsAtTheNextUnitBoundary) {
    VirtualSpeaker speaker;
    playTone(440, 0.1);  // begins at one unit, ends at four units
    // The first tone ended at unit 4, but its pitch is held until unit 32, the tick boundary. The
    // second tone therefore needs no new tick to start: it begins at unit 5 and ends at unit 8,
    // and the player goes idle just once, at the tick.
    speaker.advanceTo(4 * unitPeriods + 700);
    playTone(880, 0.1);
    EXPECT_EQ(speaker.nowPeriods(), 4 * unitPeriods + 700) << "no wait while the player keeps its pitch";
    speaker.advanceBy(tickPeriods);
    ASSERT_EQ(speaker.toneLog().size(), 2u);
    EXPECT_EQ(speaker.toneLog()[1].startPeriods, 5 * unitPeriods);
    EXPECT_EQ(speaker.idleLog(), std::vector<std::int64_t>{tickPeriods});
}

TEST(SpeakerQueue, PitchIsKeptToTheTickBoundaryAtOrAfterTheLastEntry) {
    // With the start at one tick plus one unit, 31 units end exactly on the second tick boundary
    // and must go idle there, not a tick later. 32 units end one unit past it and hold the pitch
    // until the third.
    for (std::int64_t units : {5, 31, 32, 33}) {
        VirtualSpeaker speaker;
        speaker.advanceTo(5);
        playTone(440, static_cast<double>(units) / 32);  // begins at one tick plus one unit
        waitUntilSpeakerIdle();
        std::int64_t end = tickPeriods + unitPeriods + units * unitPeriods;
        ASSERT_EQ(speaker.toneLog().size(), 1u);
        EXPECT_EQ(speaker.toneLog()[0].endPeriods, end);
        EXPECT_EQ(speaker.idleLog(), std::vector<std::int64_t>{tickAtOrAfter(end)}) << units;
        EXPECT_EQ(speaker.nowPeriods(), tickAtOrAfter(end));
    }
}

TEST(SpeakerQueue, DurationZeroStopsAtTheTickBoundaryAndEmptiesTheQueue) {
    VirtualSpeaker speaker;
    for (int i = 0; i < 40; ++i) playTone(440, 0.1);
    speaker.advanceBy(1000);
    std::int64_t asked = speaker.nowPeriods();
    std::size_t begun = speaker.toneLog().size();
    playTone(36, 0);  // the frequency is not examined
    // The stop waits for the next tick boundary, and entries may still begin before it; hence the
    // later check allows the log to have grown since the call.
    std::int64_t stop = nextTickAfter(asked);
    EXPECT_EQ(speaker.nowPeriods(), stop);
    EXPECT_TRUE(speaker.playerIdle());
    EXPECT_EQ(speaker.idleLog(), std::vector<std::int64_t>{stop});
    // Whatever entry is sounding at the stop is logged as ending there, even if its units had not
    // run out.
    EXPECT_EQ(speaker.toneLog().back().endPeriods, stop);
    std::size_t afterStop = speaker.toneLog().size();
    EXPECT_GE(afterStop, begun);
    speaker.advanceBy(4 * tickPeriods);
    EXPECT_EQ(speaker.toneLog().size(), afterStop) << "drained entries must not sound";
    // A tone queued after the stop is not lost.
    playTone(880, 1);
    speaker.advanceBy(2 * tickPeriods);
    ASSERT_EQ(speaker.toneLog().size(), afterStop + 1);
    EXPECT_EQ(speaker.toneLog().back().divisor, divisorFor(880));
    // Idle: duration 0 does nothing and returns at once.
    waitUntilSpeakerIdle();
    std::int64_t idleAt = speaker.nowPeriods();
    playTone(440, 0);
    EXPECT_EQ(speaker.nowPeriods(), idleAt);
}

TEST(SpeakerNote, NoteAfterSilenceSoundsReturnsEarlyThenRests) {
    VirtualSpeaker speaker;
    speaker.advanceTo(3000);
    playNote("A");
    ASSERT_EQ(speaker.toneLog().size(), 1u);
    // A copy, so the values compared below do not depend on the log growing when the next tone
    // begins.
    const ToneLogEntry note = speaker.toneLog()[0];
    EXPECT_EQ(note.startPeriods, tickPeriods + unitPeriods);
    EXPECT_EQ(note.divisor, 677);
    EXPECT_EQ(note.soundUnits, 255u);
    EXPECT_EQ(note.silentUnits, 36u);
    // playNote returns 10 units before the sounding part ends, at unit 245 of 255. This leaves
    // time to queue the next tone, which still begins only after the 36 silent units, 291 units
    // from the note's start.
    EXPECT_EQ(speaker.nowPeriods(), note.startPeriods + (255 - 10) * unitPeriods);
    playTone(440, 1);
    speaker.advanceBy(20 * tickPeriods);
    ASSERT_EQ(speaker.toneLog().size(), 2u);
    EXPECT_EQ(speaker.toneLog()[0].endPeriods, note.startPeriods + 291 * unitPeriods);
    EXPECT_EQ(speaker.toneLog()[1].startPeriods, note.startPeriods + 291 * unitPeriods);
}

TEST(SpeakerNote, NoteQueuesBehindWaitingTonesAndLettersAreChecked) {
    VirtualSpeaker speaker;
    for (int i = 0; i < 10; ++i) playTone(440, 0.1);
    playNote("C");
    const auto& log = speaker.toneLog();
    // playNote returns only while its own note is sounding, so the ten tones ahead of it have been
    // played by then and the note is the last entry in the log. The loop below relies on the same
    // thing when it reads back().
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(log[10].divisor, 1129);
    EXPECT_EQ(log[10].startPeriods, log[9].endPeriods);
    EXPECT_EQ(speaker.nowPeriods(), log[10].startPeriods + 245 * unitPeriods);
    struct {
        const char* letter;
        int divisor;
    } table[] = {{"D", 1004}, {"E", 903}, {"F", 847}, {"G", 753}, {"B", 602}};
    for (const auto& row : table) {
        playNote(row.letter);
        EXPECT_EQ(speaker.toneLog().back().divisor, row.divisor) << row.letter;
    }
    std::uint64_t before = tonesAppended();
    // Lower case, two letters and a digit are refused, and the unchanged append count shows that
    // the refusal comes before anything is queued.
    for (const char* bad : {"H", "a", "", "AB", "1"}) EXPECT_THROW(playNote(bad), IllegalFunctionCall) << bad;
    EXPECT_EQ(tonesAppended(), before);
}

TEST(SpeakerIdle, WaitUntilIdleLetsQueuedTonesSoundInFull) {
    VirtualSpeaker speaker;
    for (int i = 0; i < 5; ++i) playTone(440, 1);
    waitUntilSpeakerIdle();
    ASSERT_EQ(speaker.toneLog().size(), 5u);
    // From time 0 the player starts at once, at the boundary of time 0.
    EXPECT_EQ(speaker.toneLog()[0].startPeriods, unitPeriods);
    EXPECT_EQ(speaker.toneLog()[4].endPeriods, unitPeriods + 5 * tickPeriods);
    EXPECT_TRUE(speaker.playerIdle());
    // The last tone ends one unit past the fifth tick boundary, so the wait goes on to the sixth,
    // where the held pitch stops.
    EXPECT_EQ(speaker.nowPeriods(), 6 * tickPeriods);
}

}  // namespace
}  // namespace tongen
