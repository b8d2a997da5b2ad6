// Parts of the terminal host that need no terminal: the type-ahead's limit and the size notice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console/terminal.h"
#include "platform/console/type_ahead.h"

namespace tongen {
namespace {

std::vector<std::string> drain(TypeAhead& keys) {
    std::vector<std::string> taken;
    std::string key;
    while (keys.take(key)) taken.push_back(key);
    return taken;
}

TEST(TypeAhead, HoldsFifteenTypedKeysWhileBusy) {
    // A held key's auto-repeat while a note sounds: the first 15 wait, the rest are dropped.
    TypeAhead keys;
    for (int i = 0; i < 300; ++i) keys.add("a", false, true);
    keys.add("\x1b", false, true);  // Escape behind a full buffer is dropped too, as on the PC
    EXPECT_EQ(drain(keys), std::vector<std::string>(typeAheadKeys, "a"));

    // Taking a key makes room for one more.
    for (int i = 0; i < 20; ++i) keys.add("a", false, true);
    std::string key;
    ASSERT_TRUE(keys.take(key));
    keys.add("\x1b", false, true);
    std::vector<std::string> expected(typeAheadKeys - 1, "a");
    expected.push_back("\x1b");
    EXPECT_EQ(drain(keys), expected);
}

TEST(TypeAhead, PasteAndKeysReadWhilePollingAreNeverDropped) {
    TypeAhead keys;
    for (int i = 0; i < 1000; ++i) keys.add("1", false, false);  // a burst read while the screen polls
    EXPECT_EQ(keys.size(), 1000u);
    for (int i = 0; i < 10; ++i) keys.add("x", false, true);  // busy with a full buffer: dropped
    for (int i = 0; i < 500; ++i) keys.add("2", true, true);  // pasted text: kept
    std::vector<std::string> expected(1000, "1");
    expected.insert(expected.end(), 500, "2");
    EXPECT_EQ(drain(keys), expected);
    // Pasted keys do not count against the typed ones.
    for (int i = 0; i < 100; ++i) keys.add("p", true, true);
    for (int i = 0; i < 20; ++i) keys.add("t", false, true);
    EXPECT_EQ(keys.size(), 100 + typeAheadKeys);
}

struct NoticeCase {
    int width, height;
    std::vector<std::string> lines;
};

TEST(SizeNotice, FitsTheTerminalItIsShownIn) {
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
        for (const auto& line : lines) EXPECT_LE(line.size(), static_cast<std::size_t>(c.width)) << what;
    }
    // Down to 20 x 5 both sizes are there in full; smaller still, the lines are cut to fit.
    for (int width = 20; width <= 79; ++width)
        for (int height = 5; height <= 30; ++height) {
            std::string text;
            for (const auto& line : sizeNotice(width, height)) text += line + " ";
            std::string has = std::to_string(width) + " x " + std::to_string(height);
            EXPECT_NE(text.find("80 x 25"), std::string::npos) << width << " x " << height << ": " << text;
            EXPECT_NE(text.find(has), std::string::npos) << width << " x " << height << ": " << text;
        }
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
