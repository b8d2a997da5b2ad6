// Number texts in both forms, floorToHundredths and numberValue.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/number_text.h"

namespace tongen {
namespace {

constexpr NumberForm single = NumberForm::singlePrecision;
constexpr NumberForm twice = NumberForm::doublePrecision;

struct TextCase {
    double x;
    NumberForm form;
    const char* text;
};

TEST(NumberText, TheTableAndTheEdgesOfEachLayout) {
    const TextCase cases[] = {
        {440, single, " 440 "},
        {37.9f, single, " 37.9 "},
        {37.9f, twice, " 37.90000152587891 "},
        {0.001, single, " .001 "},
        {20000, single, " 20000 "},
        {12345678, single, " 1.234568E+7 "},
        {12345678, twice, " 12345678 "},
        {-5, single, "-5 "},
        {-5, twice, "-5 "},
        {0, single, " 0 "},
        {-0.0, twice, " 0 "},
        {-0.5, single, "-.5 "},
        // Halves away from zero, on the exact value: a formatter rounding to even gives ...566E+7.
        {12345675, single, " 1.234568E+7 "},
        {12345665, single, " 1.234567E+7 "},
        {-12345665, single, "-1.234567E+7 "},
        {0.5, twice, " .5 "},
        // e = d and e = d + 1.
        {1234567, single, " 1234567 "},
        {1000000, single, " 1000000 "},
        {10000000, single, " 1E+7 "},
        {12345670, single, " 1.234567E+7 "},
        {1234567890123456, twice, " 1234567890123456 "},
        {1e16, twice, " 1E+16 "},
        {12345678901234568, twice, " 1.234567890123457E+16 "},
        // k - e = d and k - e = d + 1.
        {0.1234567, single, " .1234567 "},
        {0.0000001, single, " .0000001 "},
        {0.00000001, single, " 1E-8 "},
        {0.01234567, single, " 1.234567E-2 "},
        {0.1234567890123456, twice, " .1234567890123456 "},
        {1e-16, twice, " .0000000000000001 "},
        {1e-17, twice, " 1E-17 "},
        {0.01234567890123456, twice, " 1.234567890123456E-2 "},
        // e between 1 and k, and rounding that carries into a new digit.
        {123.4567, single, " 123.4567 "},
        {9999999.5, single, " 1E+7 "},
        {9999999.4, single, " 9999999 "},
        {0.99999996, single, " 1 "},
        {999.99996, single, " 1000 "},
        {FLT_MAX, single, " 3.402823E+38 "},
        {-1.5e-30, single, "-1.5E-30 "},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(numberText(c.x, c.form), c.text)
            << "x = " << c.x << (c.form == single ? " single" : " double");
}

// The significant digits of every kind of double (whole numbers, fractions, the extremes, subnormals)
// against the full exact expansion rounded here by hand, halves away from zero.
TEST(NumberText, DigitsAreTheExactValueRoundedOverTheWholeRange) {
    auto roundedDigits = [](double x, int significant) {
        char exact[900];
        std::snprintf(exact, sizeof exact, "%.800e", std::fabs(x));  // more places than any double has
        std::string digits = std::string(1, exact[0]) + std::string(exact + 2, exact + 2 + significant);
        bool up = digits.back() >= '5';
        digits.pop_back();
        for (int i = significant - 1; up && i >= 0; --i) {
            up = digits[i] == '9';
            digits[i] = up ? '0' : static_cast<char>(digits[i] + 1);
        }
        if (up) digits.insert(0, "1");
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        return digits;
    };
    auto shownDigits = [](const std::string& text) {
        std::string digits;
        for (char c : text.substr(0, text.find('E')))
            if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
        return digits;
    };
    std::mt19937_64 random(4711);
    for (int i = 0; i < 60000; ++i) {
        double x;
        if (i % 3 == 0) {
            std::uint64_t bits = random() & 0x7fefffffffffffffULL;  // finite
            std::memcpy(&x, &bits, sizeof x);
        } else if (i % 3 == 1) {
            std::uint32_t bits = static_cast<std::uint32_t>(random()) & 0x7f7fffffU;
            float f;
            std::memcpy(&f, &bits, sizeof f);
            x = f;
        } else {
            x = static_cast<double>(random() % 100000000) / 1000.0;
        }
        if (x == 0) continue;
        ASSERT_EQ(shownDigits(numberText(x, single)), roundedDigits(x, 7)) << numberText(x, single);
        ASSERT_EQ(shownDigits(numberText(-x, twice)), roundedDigits(x, 16)) << numberText(-x, twice);
    }
}

TEST(NumberText, HundredthsShowTheirExactDecimal) {
    EXPECT_EQ(numberText(floorToHundredths(466.1637f), twice), " 466.16 ");
    EXPECT_EQ(numberText(floorToHundredths(587.3295f), twice), " 587.32 ");
    EXPECT_EQ(numberString(floorToHundredths(587.3295f)), " 587.32");
    EXPECT_EQ(numberString(floorToHundredths(440.0f)), " 440");
    EXPECT_EQ(numberString(floorToHundredths(0.009f)), " 0");
    EXPECT_EQ(numberString(floorToHundredths(-0.001f)), "-.01");
    EXPECT_EQ(numberString(floorToHundredths(16744.0361f)), " 16744.03");
    EXPECT_EQ(numberText(floorToHundredths(12345678.0f), single), " 1.234568E+7 ");
    EXPECT_EQ(numberText(Hundredths{5}, single), " .05 ");
    // The binary value nearest 587.32 would show its tail in the double-precision form.
    EXPECT_EQ(numberString(587.32), " 587.3200000000001");
}

// Truncating the exact decimal of a positive float after two places is the floor to hundredths; that
// text must be what the double-precision form shows, for every kind of value a screen meets.
TEST(NumberText, FloorToHundredthsIsExactOverManyValues) {
    auto expectedText = [](float x) {
        char exact[128];
        std::snprintf(exact, sizeof exact, "%.60f", static_cast<double>(x));  // exact for a float
        std::string s(exact);
        s.resize(s.find('.') + 3);
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        if (s.rfind("0.", 0) == 0) s.erase(0, 1);  // no 0 before the point
        if (s == "0") return std::string(" 0");
        return " " + s;
    };
    std::mt19937 random(12345);
    std::uniform_real_distribution<float> pitch(0.0f, 40000.0f);
    std::uniform_real_distribution<float> small(0.0f, 1.0f);
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        float x = i % 4 == 0 ? small(random) : pitch(random);
        ASSERT_EQ(numberString(floorToHundredths(x)), expectedText(x)) << "x = " << x;
        ++checked;
    }
    // Every pitch that semitone steps from 37 Hz reach, as the tuning screen makes them.
    for (float f = 37.0f; f < 32767.0f; f *= 1.05946309f, ++checked)
        ASSERT_EQ(numberString(floorToHundredths(f)), expectedText(f)) << "f = " << f;
    // Every float from 587.0 to 588.0.
    for (float f = 587.0f; f <= 588.0f; f = std::nextafter(f, 1000.0f), ++checked)
        ASSERT_EQ(numberString(floorToHundredths(f)), expectedText(f)) << "f = " << f;
    EXPECT_GT(checked, 200000);
}

struct ValueCase {
    const char* text;
    double value;
};

TEST(NumberValue, ReadsTheNumberAtTheStart) {
    const ValueCase cases[] = {
        {"", 0},
        {"  12abc", 12},
        {"37,9", 37},
        {".5", 0.5},
        {"1e3", 1000},
        {"2D2", 200},
        {"2d-2", 0.02},
        {"1E+2", 100},
        {"\t\n 7", 7},
        {"+3", 3},
        {"-2.5e-1", -0.25},
        {"1.2.3", 1.2},
        {"5.", 5},
        {"e5", 0},
        {"-", 0},
        {".", 0},
        {"1e", 1},
        {"1e+", 1},
        {"12 34", 12},
        {"- 5", 0},
        {"440.0000000000000000001", 440},
        {"&HFFFF", -1},
        {"&H10000", 0},
        {"&HFFFFFFFFFFFFFFFFFFFF", 0},
        {"&h7fff", 32767},
        {"&H8000", -32768},
        {"&Hx", 0},
        {"&B101", 5},
        {"&O17", 15},
        {"&Q17", 15},
        {"&17", 15},
        {"&18", 1},
        {"&", 0},
        {"  &H1F", 31},
        {"1e39", FLT_MAX},
        {"-1e39", -FLT_MAX},
        {"1e99999999999999999999", FLT_MAX},
        {"3.4028234e38", 3.4028234e38},
    };
    for (const ValueCase& c : cases) EXPECT_EQ(numberValue(c.text), c.value) << '"' << c.text << '"';
    // A value too small for single precision still reads, and gives 0 or a tiny number as a float.
    EXPECT_EQ(static_cast<float>(numberValue("1e-60")), 0.0f);
    EXPECT_EQ(numberValue(std::string("12\0"
                                      "3",
                                      4)),
              12);
}

}  // namespace
}  // namespace tongen
