// Parts of the terminal host that need no terminal: the type-ahead's limit and the size notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/terminal.h"
#include "platform/console/type_ahead.h"

namespace tongen {
namespace {

// Takes until take() reports nothing left, so the queue is empty afterwards and the result stands
// in the order the program would have read it.
std::vector<std::string> drain(TypeAhead& keys) {
    std::vector<std::string> taken;
    std::string key;
    while (keys.take(key)) taken.push_back(key);
    return taken;
}

// Keys that arrive while the program is busy, what a burst read while it polled keeps once it is busy,
// and Escape, which drops what waits ahead of it: steps in order, then every key the program would read.
struct TypeAheadCase {
    // Printed with a failed check, to tell which case broke.
    const char* what;
    struct Step {
        // The two typed kinds differ only in the flag handed to add(): whether the program is busy
        // when the key arrives.
        enum Kind { typedBusy, typedPolling, programReads, goesBusy } kind;
        // Used by the typed kinds alone; the other steps leave it empty.
        std::string key;
        // How often a key is typed or read. For goesBusy it is 0, as that step acts once, outside
        // the repeat loop.
        int count;
    };
    std::vector<Step> steps;
    std::vector<std::string> read;  // what the program then reads, in order
};

// Spells out runs of equal keys in the order given: {"a", 14}, {"b", 1} becomes fourteen "a" and
// then one "b". A count must not be negative, since it is cast to an unsigned size.
std::vector<std::string> keysOf(std::initializer_list<std::pair<std::string, int>> runs) {
    std::vector<std::string> keys;
    for (const auto& [key, count] : runs) keys.insert(keys.end(), static_cast<std::size_t>(count), key);
    return keys;
}

TEST(TypeAhead, KeepsWhatAPcKeepsAndLetsEscapeThrough) {
    using S = TypeAheadCase::Step;
    const std::string esc = keyEscape;
    // The expected lists follow from a limit of 15 keys. For example, of 20 "a" typed while busy
    // 15 stay, one read leaves 14, and of three "b" only the first still fits. Typed while
    // polling, 100 "a" all stay; one read leaves 99, and going busy cuts them to the oldest 15.
    const TypeAheadCase cases[] = {
        {"a held key's auto-repeat while a note sounds: the first 15 wait",
         {{S::typedBusy, "a", 300}},
         keysOf({{"a", 15}})},
        {"Escape behind a full buffer drops the keys ahead of it and is read next",
         {{S::typedBusy, "a", 300}, {S::typedBusy, esc, 1}},
         {esc}},
        {"Escapes ahead of an Escape stay: a paused list takes one to resume, the next to leave",
         {{S::typedBusy, "x", 3}, {S::typedBusy, esc, 1}, {S::typedBusy, "y", 1}, {S::typedPolling, esc, 1}},
         {esc, esc}},
        {"15 Escapes are more than any chain of them the program has: a further one is not kept",
         {{S::typedBusy, esc, 20}, {S::typedPolling, esc, 5}},
         std::vector<std::string>(typeAheadKeys, esc)},
        {"keys typed after the Escape wait behind it",
         {{S::typedBusy, "a", 20}, {S::typedBusy, esc, 1}, {S::typedBusy, "q", 2}},
         {esc, "q", "q"}},
        {"Escape drops keys typed ahead while the program polled too",
         {{S::typedPolling, "4", 3}, {S::typedPolling, esc, 1}, {S::typedPolling, "5", 1}},
         {esc, "5"}},
        {"taking a key makes room for one more",
         {{S::typedBusy, "a", 20}, {S::programReads, "", 1}, {S::typedBusy, "b", 3}},
         keysOf({{"a", 14}, {"b", 1}})},
        {"a burst read while the program polls is kept while it goes on polling",
         {{S::typedPolling, "1", 1000}, {S::programReads, "", 990}},
         keysOf({{"1", 10}})},
        {"once the program is busy, a burst keeps what the buffer holds",
         {{S::typedPolling, "a", 100}, {S::programReads, "", 1}, {S::goesBusy, "", 0}},
         keysOf({{"a", 15}})},
        {"and a key typed then meets the full buffer",
         {{S::typedPolling, "a", 100}, {S::programReads, "", 1}, {S::typedBusy, "b", 1}},
         keysOf({{"a", 15}})},
        {"an Escape behind a burst is never cut off with it",
         {{S::typedPolling, "a", 100},
          {S::typedPolling, esc, 1},
          {S::typedPolling, "b", 20},
          {S::goesBusy, "", 0}},
         [&] {
             // The Escape takes one of the 15 places, so only 14 of the 20 "b" behind it remain.
             auto keys = keysOf({{"b", 14}});
             keys.insert(keys.begin(), esc);
             return keys;
         }()},
        {"fewer keys than the buffer holds are all kept, busy or not",
         {{S::typedPolling, "4", 3}, {S::goesBusy, "", 0}, {S::typedBusy, "0", 1}, {S::typedBusy, "\r", 1}},
         {"4", "4", "4", "0", "\r"}},
    };
    for (const auto& c : cases) {
        // A new queue for each case, so that no keys carry over from the one before.
        TypeAhead keys;
        for (const auto& step : c.steps) {
            for (int i = 0; i < step.count; ++i) {
                std::string key;
                switch (step.kind) {
                    case S::typedBusy:
                        keys.add(step.key, true);
                        break;
                    case S::typedPolling:
                        keys.add(step.key, false);
                        break;
                    case S::programReads:
                        // A read must find a key, or the case's counts are wrong; the assertion
                        // then ends the whole test. Which key came is not compared here, but shows
                        // in what is left at the end.
                        ASSERT_TRUE(keys.take(key)) << c.what;
                        break;
                    case S::goesBusy:
                        break;
                }
            }
            // Stands after the repeat loop because a goesBusy step has count 0 and would never
            // reach a call inside it.
            if (step.kind == S::goesBusy) keys.programBusy();
        }
        EXPECT_EQ(drain(keys), c.read) << c.what;
    }
}

struct NoticeCase {
    int width, height;
    std::vector<std::string> lines;
};

TEST(SizeNotice, FitsTheTerminalItIsShownIn) {
    // Widths and heights sit where the wording has to change. The first line of the long form is
    // exactly 35 characters, so it still fits at 35 columns; at 20 it is broken in two, the second
    // part filling all 20. That makes three lines, too many for 20 x 2, which gets the shorter
    // wording. At 4 x 1 even "80x25" is cut, to "80x2".
    const NoticeCase cases[] = {
        {79, 25, {"tongen needs a terminal of 80 x 25;", "this one is 79 x 25."}},
        {60, 20, {"tongen needs a terminal of 80 x 25;", "this one is 60 x 20."}},
        {35, 2, {"tongen needs a terminal of 80 x 25;", "this one is 35 x 2."}},
        {20, 5, {"tongen needs a", "terminal of 80 x 25;", "this one is 20 x 5."}},
        {20, 2, {"needs 80 x 25;", "has 20 x 2."}},
        {12, 4, {"needs", "80 x 25;", "has 12 x 4."}},
        {9, 3, {"need", "80x25", "have 9x3"}},
        {9, 2, {"80x25", "9x2"}},
        {4, 1, {"80x2"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = sizeNotice(c.width, c.height);
        std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
        EXPECT_EQ(lines, c.lines) << what;
        ASSERT_LE(lines.size(), static_cast<std::size_t>(c.height)) << what;
        // The notice is plain ASCII, so a line's size in bytes is also its width in columns.
        for (const auto& line : lines) EXPECT_LE(line.size(), static_cast<std::size_t>(c.width)) << what;
    }
    // Down to 20 x 5 both sizes are there in full; smaller still, the lines are cut to fit.
    for (int width = 20; width <= 79; ++width)
        for (int height = 5; height <= 30; ++height) {
            // Lines are joined with a space, so a size is found even if a line break falls inside
            // it.
            std::string text;
            for (const auto& line : sizeNotice(width, height)) text += line + " ";
            std::string has = std::to_string(width) + " x " + std::to_string(height);
            EXPECT_NE(text.find("80 x 25"), std::string::npos) << width << " x " << height << ": " << text;
            EXPECT_NE(text.find(has), std::string::npos) << width << " x " << height << ": " << text;
        }
    // Here only the bounds are checked, not the text: even at 1 x 1 there must be at least one
    // line, and no line may pass the width nor their number the height.
    for (int width = 1; width < 20; ++width)
        for (int height = 1; height < 5; ++height) {
            auto lines = sizeNotice(width, height);
            EXPECT_FALSE(lines.empty()) << width << " x " << height;
            EXPECT_LE(lines.size(), static_cast<std::size_t>(height));
            for (const auto& line : lines) EXPECT_LE(line.size(), static_cast<std::size_t>(width));
        }
}

}  // namespace
}  // namespace tongen
