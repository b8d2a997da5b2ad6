// numberText round trips: the text of any finite value reads back as that value rounded to the form's
// digits, in both forms, and the text has the sign position in front and one blank behind.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/number_text.h"

namespace {

void checkShape(const std::string& text) {
    if (text.size() < 3 || (text.front() != ' ' && text.front() != '-') || text.back() != ' ') std::abort();
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'E' || c == '+' || c == '-';
        if (!allowed) std::abort();
    }
}

void checkRoundTrip(double x, tongen::NumberForm form, double relativeError) {
    std::string text = tongen::numberText(x, form);
    checkShape(text);
    double back = tongen::numberValue(text);
    if (x == 0) {
        if (back != 0) std::abort();
        return;
    }
    if ((back < 0) != (x < 0)) std::abort();
    if (std::fabs(back - x) > relativeError * std::fabs(x)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double)) return 0;
    double x;
    std::memcpy(&x, data, sizeof x);
    if (!std::isfinite(x)) return 0;
    // Values beyond the single-precision range read back as its largest value, so only those inside it
    // can come back.
    if (std::fabs(x) <= FLT_MAX) {
        // Half a unit in the last of 16 digits, plus the error of reading the text back into a double.
        checkRoundTrip(x, tongen::NumberForm::doublePrecision, 6e-16);
        float single = static_cast<float>(x);
        if (std::isfinite(single)) checkRoundTrip(single, tongen::NumberForm::singlePrecision, 5.0000001e-7);
        // An exact multiple of 0.01 comes back as that multiple.
        if (std::isfinite(single) && std::fabs(single) < 1e13f) {
            tongen::Hundredths floor = tongen::floorToHundredths(single);
            if (floor.count != std::floor(floor.count) || floor.count / 100 > single) std::abort();
            std::string text = tongen::numberText(floor, tongen::NumberForm::doublePrecision);
            checkShape(text);
            double back = tongen::numberValue(text);
            if (std::fabs(back - floor.count / 100) > 1e-15 * std::fabs(floor.count / 100) + 1e-300)
                std::abort();
        }
    }
    return 0;
}
