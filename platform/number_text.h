#pragma once
// The system's number texts and its reading of numbers, shared by the console (printNumber, inputNumber)
// and the printer (printerNumber): a leading blank or minus, the significant digits of the form, a
// trailing blank. Pure functions, callable from any thread.
#include <string>
#include <string_view>

namespace tongen {

enum class NumberForm { singlePrecision, doublePrecision };  // 7 or 16 significant digits

// An exact multiple of 0.01, as floorToHundredths gives it: count / 100, where count holds a whole number.
// Kept apart from double so that 587.32 reaches the number text as 587.32 and not as the binary value
// next to it, which 16 digits would show as 587.3200000000001.
struct Hundredths {
    double count;
};

// The largest multiple of 0.01 not above x, computed exactly from the single-precision x.
Hundredths floorToHundredths(float x);

std::string numberText(double x, NumberForm form);
std::string numberText(Hundredths x, NumberForm form);
std::string numberString(double x);  // the double-precision form without its trailing blank
std::string numberString(Hundredths x);
// The number at the start of a text. A value beyond the single-precision range reads as the largest
// finite single-precision value of its sign, so every caller can store it in a float.
double numberValue(std::string_view text);

}  // namespace tongen
