// Pitch stepping: semitones, the scale walk with its wrap, single-precision products, and the limit of
// the single-precision range.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/console.h"
#include "tests/support/scenario.h"
#include "tests/support/tuning_support.h"

namespace tongen::testing {
namespace {

// Runs "440" Enter and then the keys, and returns the pitch and scale position they leave.
struct Stepped {
    float frequency;
    // Signed steps from the tonic, -7 to 7; a seventh step stays as it is until the next extended
    // key resets it to 0.
    float scalePosition;
    std::string lastRow;  // the row the last stepping key wrote
};

// The Enter after "440" sets the scale position to 0, so the keys start from a known tonic. The
// result is filled by the queued callback during run(), while the pitch is still held. The cursor
// then waits on a new prompt, so the stepped pitch is one row up; that holds only for pitches in
// range, since otherwise the range message takes that row.
Stepped stepFrom440(const std::vector<std::string>& keys) {
    Scenario scenario;
    Stepped result{};
    scenario.console.type("440\r");
    for (const std::string& key : keys) scenario.console.press(key);
    scenario.console.wait(0.3);
    scenario.console.then([&] { result = {frequency, scalePosition, screenRow(cursorRow() - 1)}; });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    return result;
}

// The number text of the largest finite single-precision value, floored to hundredths, and the unit.
const std::string largestPitch = " 3.402823466385289E+38 Hz";

std::vector<std::string> times(int count, const std::string& key) {
    return std::vector<std::string>(count, key);
}

// A step is two semitone products when the new position is in the double-step table and one
// otherwise. Right to position 1 is a whole tone, 440 to 493.88, while Left to -1 is a semitone,
// 440 to 415.3. Texts are floored, so the seventh Left, slightly under 220, reads 219.99.
TEST(StepPitch, EightStepsAlongTheScaleWriteTheScaleAndWrapAtTheOctave) {
    struct {
        std::string key;
        std::vector<std::string> written;
    } const cases[] = {
        {keyRight, {"493.88", "554.36", "587.32", "659.25", "739.98", "830.6", "880", "987.76"}},
        {keyLeft, {"415.3", "369.99", "329.62", "293.66", "277.18", "246.94", "219.99", "207.65"}},
    };
    for (const auto& c : cases) {
        Scenario scenario;
        scenario.console.type("440\r");
        for (int i = 0; i < 8; ++i) scenario.console.press(c.key);
        scenario.console.wait(0.3);
        scenario.console.then([&] {
            // The typed row has the echoed digits right after the prompt and two blanks after the
            // unit; stepped rows have a sign blank before the number and end at the unit.
            std::vector<std::string> rows{prompt + "440 Hz  "};
            for (const std::string& pitch : c.written) rows.push_back(prompt + " " + pitch + " Hz");
            rows.push_back(prompt);
            EXPECT_TRUE(screenIs(mainScreenWith(rows)));
            // The typed pitch fills row 6 and the eight steps rows 7 to 14, which leaves the
            // prompt on row 15.
            EXPECT_TRUE(cursorIs(15, 11));
            EXPECT_EQ(scalePosition, c.key == keyRight ? 1.0f : -1.0f);  // 7, wrapped to 0, then one step
        });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

// Rounding to single after every product shows in the result. Twelve Up steps carried in double
// throughout would give about 879.99996, written as 879.99; the stored singles end one
// representable value above 880 and are written as 880.
TEST(StepPitch, ProductsAreFormedInDoubleAndStoredInSingle) {
    struct {
        const char* name;
        std::vector<std::string> keys;
        float frequency;
        float scalePosition;
        std::string lastRow;
    } const cases[] = {
        {"twelve Up", times(12, keyUp), 880.00006f, 0, prompt + " 880 Hz"},
        {"twelve Down", times(12, keyDown), 219.99995f, 0, prompt + " 219.99 Hz"},
        {"Up, Down", {keyUp, keyDown}, 440, 0, prompt + " 440 Hz"},
        {"Right, Left", {keyRight, keyLeft}, 440, 0, prompt + " 440 Hz"},
        // Up keeps the position, so Right still takes the whole tone from position 0 to 1.
        {"Up, Right", {keyUp, keyRight}, 523.2511f, 1, prompt + " 523.25 Hz"},
        {"F1 writes the same pitch", {keyF1}, 440, 0, prompt + " 440 Hz"},
        // From position 7 the wrap makes the octave the tonic: left is a semitone, right a whole tone.
        {"seven Right, Left", times(7, keyRight) + std::vector<std::string>{keyLeft}, 830.6094360351562f, -1,
         prompt + " 830.6 Hz"},
        {"seven Left, Right", times(7, keyLeft) + std::vector<std::string>{keyRight}, 246.9416046142578f, 1,
         prompt + " 246.94 Hz"},
        {"eight Left", times(8, keyLeft), 207.65231323242188f, -1, prompt + " 207.65 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Stepped stepped = stepFrom440(c.keys);
        // Compared exactly, since a tolerance would hide a change in where the rounding happens.
        EXPECT_EQ(stepped.frequency, c.frequency);
        EXPECT_EQ(stepped.scalePosition, c.scalePosition);
        EXPECT_EQ(stepped.lastRow, c.lastRow);
    }
}

TEST(StepPitch, AltFunctionKeysUpperCasedStepLikeTheArrows) {
    // Built from character lists because a string literal starting with a zero character would
    // convert to an empty string.
    const std::pair<std::string, std::string> pairs[] = {
        {{'\0', 'h'}, keyUp}, {{'\0', 'p'}, keyDown}, {{'\0', 'm'}, keyRight}, {{'\0', 'k'}, keyLeft}};
    for (const auto& [alt, arrow] : pairs) {
        SCOPED_TRACE(arrow);
        const Stepped byArrow = stepFrom440({arrow, arrow});
        const Stepped byAlt = stepFrom440({alt, alt});
        // Without this check, two runs in which no key stepped would also compare equal.
        EXPECT_NE(byArrow.frequency, 440.0f);
        EXPECT_EQ(byAlt.frequency, byArrow.frequency);
        EXPECT_EQ(byAlt.scalePosition, byArrow.scalePosition);
        EXPECT_EQ(byAlt.lastRow, byArrow.lastRow);
    }
}

TEST(StepPitch, AnExtendedKeyBringsBackAPitchSilencedByAnEmptyEntry) {
    Scenario scenario;
    std::size_t mark = 0;
    // The second Enter confirms an empty entry: the pitch becomes 0, 440 is kept as the last
    // pitch, and the prompt returns on the same row. Up therefore starts from 440 and writes its
    // row directly below the first.
    scenario.console.type("440\r\r");
    scenario.console.press(keyUp);
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        EXPECT_TRUE(screenIs(mainScreenWith({prompt + "440 Hz  ", prompt + " 466.16 Hz", prompt})));
        mark = scenario.speaker.requestedFrequencies().size();
    });
    scenario.console.wait(0.5);
    scenario.console.then([&] {
        const std::vector<long> held = requestsSince(scenario.speaker, mark);
        // A held tone is renewed about every 5.15 ms, so half a second gives nearly 100 requests.
        // The lower bound also keeps the loop below from passing on an empty list.
        ASSERT_GT(held.size(), 50u);
        for (long hz : held) ASSERT_EQ(hz, 466);
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

// The largest single value is just under 2^128 and 440 is about 2^8.8, so the 120th doubling or
// about the 1431st semitone reaches the limit. The presses beyond that show that the pitch stays
// there instead of becoming infinite.
TEST(StepPitch, PitchesBeyondTheSinglePrecisionRangeStayAtTheLargestFiniteValue) {
    struct {
        const char* name;
        std::vector<std::string> keys;
    } const cases[] = {
        {"octaves up", times(130, "O")},
        {"semitones up", times(1600, keyUp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        std::size_t mark = 0;
        scenario.console.type("440\r");
        for (const std::string& key : c.keys) scenario.console.press(key);
        scenario.console.wait(0.3);
        scenario.console.then([&] {
            EXPECT_EQ(frequency, FLT_MAX);
            // Each press writes the pitch row and the range message row; every eighth one refills the
            // screen, and then the pitch is the carried row above the prompt.
            const int row = cursorRow();
            if (row == 7) {
                EXPECT_EQ(screenRow(6), prompt + largestPitch);
            } else {
                // The pitch row is followed by a fresh prompt before the range check runs, so the
                // message stands behind that prompt and the next prompt comes below it.
                EXPECT_EQ(screenRow(row - 2), prompt + largestPitch);
                EXPECT_EQ(screenRow(row - 1), prompt + rangeMessage);
            }
            EXPECT_TRUE(cursorIs(row, 11));
            mark = scenario.speaker.requestedFrequencies().size();
        });
        scenario.console.wait(0.3);
        // The hold test compares the rounded pitch with the speaker range, so the waiting loop
        // requests no tone here.
        scenario.console.then([&] { EXPECT_TRUE(requestsSince(scenario.speaker, mark).empty()); });
        // The program goes on: halving steps back into finite, ordinary values.
        scenario.console.type("P");
        scenario.console.wait(0.3);
        // Halving changes only the binary exponent, so the comparison can be exact; an infinite
        // pitch would have stayed infinite.
        scenario.console.then([&] { EXPECT_EQ(frequency, FLT_MAX / 2); });
        EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
    }
}

TEST(StepPitch, ATypedPitchBeyondTheSinglePrecisionRangeIsRejectedAndKept) {
    Scenario scenario;
    scenario.console.type(std::string(60, '9') + "\r");
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        EXPECT_EQ(frequency, FLT_MAX);
        // The prompt's 10 columns and the 60 digits leave 10 on row 6, too few for the
        // 23-character message, which is expected whole on row 7 and without a prompt.
        EXPECT_EQ(screenRow(7), rangeMessage);
    });
    scenario.console.press(keyUp);
    scenario.console.wait(0.3);
    scenario.console.then([&] {
        EXPECT_EQ(frequency, FLT_MAX);
        EXPECT_EQ(screenRow(8), prompt + largestPitch);
        EXPECT_EQ(screenRow(9), prompt + rangeMessage);
    });
    EXPECT_EQ(scenario.run(), Scenario::Ending::scriptEnded);
}

}  // namespace
}  // namespace tongen::testing
