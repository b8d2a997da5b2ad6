// The system's number texts and number reading. Both forms round the exact value the caller holds: a
// single-precision pitch widened to double is its exact binary value, a Hundredths is count / 100 exactly.
#include "platform/number_text.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tongen {

namespace {

// A number as 0.digits x 10^exponent, digits without leading zeros ("" for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// The exact decimal expansion of a finite double. x = m * 2^q with m odd has exactly -q digits after the
// point when q < 0, and is a whole number otherwise, so printf with that many digits (two more, in case
// the estimate of the first digit's place is off by one) prints it without rounding anything.
Decimal exactDecimal(double x) {
    Decimal d;
    d.negative = std::signbit(x) && x != 0;
    if (x == 0) return d;
    int binaryExponent = 0;
    double fraction = std::frexp(std::fabs(x), &binaryExponent);
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    int q = binaryExponent - 53;
    while ((mantissa & 1) == 0) {
        mantissa >>= 1;
        ++q;
    }
    int firstPlace = static_cast<int>(std::floor(std::log10(std::fabs(x))));
    int places = (q < 0 ? -q : 0) + firstPlace + 2;
    places = std::clamp(places, 1, 800);  // 767 significant digits at most
    char text[840];
    std::snprintf(text, sizeof text, "%.*e", places, std::fabs(x));
    std::string_view s(text);
    std::size_t ePos = s.find('e');
    d.digits = std::string(s.substr(0, 1)) + std::string(s.substr(2, ePos - 2));
    d.exponent = std::atoi(text + ePos + 1) + 1;
    return d;
}

// count / 100 exactly; count holds a whole number, so "%.0f" prints its exact digits.
Decimal exactDecimal(Hundredths x) {
    Decimal d;
    d.negative = x.count < 0;
    if (x.count == 0) return d;
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", std::fabs(x.count));
    d.digits = text;
    d.exponent = static_cast<int>(d.digits.size()) - 2;
    return d;
}

// To `significant` digits, halves away from zero (the expansion is exact, so a first dropped digit of 5
// or more means at least half), then without trailing zeros.
void roundTo(Decimal& d, int significant) {
    if (static_cast<int>(d.digits.size()) > significant) {
        bool up = d.digits[significant] >= '5';
        d.digits.resize(significant);
        if (up) {
            int i = significant - 1;
            while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
            if (i >= 0) {
                ++d.digits[i];
            } else {
                d.digits.insert(d.digits.begin(), '1');
                d.digits.pop_back();
                ++d.exponent;
            }
        }
    }
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

std::string layout(Decimal d, NumberForm form) {
    const int significant = form == NumberForm::singlePrecision ? 7 : 16;
    roundTo(d, significant);
    if (d.digits.empty()) {  // zero: digits 0, exponent 1
        d.digits = "0";
        d.exponent = 1;
        d.negative = false;
    }
    const int k = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    std::string text(1, d.negative ? '-' : ' ');
    if (e >= k && e <= significant) {
        text += d.digits;
        text.append(e - k, '0');
    } else if (e < k && k - e <= significant) {
        if (e > 0) {
            text += d.digits.substr(0, e);
            text += '.';
            text += d.digits.substr(e);
        } else {
            text += '.';
            text.append(-e, '0');
            text += d.digits;
        }
    } else {
        text += d.digits[0];
        if (k > 1) {
            text += '.';
            text += d.digits.substr(1);
        }
        text += 'E';
        text += e > 0 ? '+' : '-';
        text += std::to_string(std::abs(e - 1));
    }
    text += ' ';
    return text;
}

// Never a pitch of the program, but a text is still better than garbage if one turns up.
std::string nonFiniteText(double x) {
    if (std::isnan(x)) return " NAN ";
    return x < 0 ? "-INF " : " INF ";
}

}  // namespace

Hundredths floorToHundredths(float x) {
    // A float has 24 significant bits and 100 needs 7, so the product is exact in double and the floor
    // is the exact count of hundredths.
    return Hundredths{std::floor(static_cast<double>(x) * 100.0)};
}

std::string numberText(double x, NumberForm form) {
    if (!std::isfinite(x)) return nonFiniteText(x);
    return layout(exactDecimal(x), form);
}

std::string numberText(Hundredths x, NumberForm form) {
    if (!std::isfinite(x.count)) return nonFiniteText(x.count);
    return layout(exactDecimal(x), form);
}

std::string numberString(double x) {
    std::string text = numberText(x, NumberForm::doublePrecision);
    text.pop_back();
    return text;
}

std::string numberString(Hundredths x) {
    std::string text = numberText(x, NumberForm::doublePrecision);
    text.pop_back();
    return text;
}

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// &H, &B, &O, &Q or a bare &: a 16-bit integer, 32768 .. 65535 reading as negative, larger ones as 0.
double integerValue(std::string_view text) {
    std::size_t at = 1;
    int base = 8;
    if (at < text.size()) {
        char letter = static_cast<char>(text[at] & ~0x20);
        if (letter == 'H')
            base = 16, ++at;
        else if (letter == 'B')
            base = 2, ++at;
        else if (letter == 'O' || letter == 'Q')
            base = 8, ++at;
    }
    long value = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        int digit = isDigit(c)               ? c - '0'
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                             : 99;
        if (digit >= base) break;
        // Past 65535 the result is 0 whatever follows; keep reading digits but stop growing.
        if (value <= 65535) value = value * base + digit;
    }
    if (value > 65535) return 0;
    return value >= 32768 ? static_cast<double>(value - 65536) : static_cast<double>(value);
}

}  // namespace

double numberValue(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    text.remove_prefix(at);
    if (!text.empty() && text[0] == '&') return integerValue(text);

    // Rebuild the number in the C library's notation and let strtod round it once, correctly.
    std::string plain;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') plain += '-';
        ++i;
    }
    bool anyDigit = false, point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (isDigit(c)) {
            plain += c;
            anyDigit = true;
        } else if (c == '.' && !point) {
            plain += c;
            point = true;
        } else {
            break;
        }
    }
    if (!anyDigit) return 0;
    if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent += text[j++];
        bool exponentDigit = false;
        for (; j < text.size() && isDigit(text[j]); ++j) {
            exponent += text[j];
            exponentDigit = true;
        }
        if (exponentDigit) plain += exponent;
    }
    double value = std::strtod(plain.c_str(), nullptr);
    // Beyond the single-precision range: the largest finite value of its sign, so the caller's float
    // stays finite and the program goes on.
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return value;
}

}  // namespace tongen
