// numberValue on arbitrary text: never fails, and what it reads always fits a single-precision variable.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/number_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    double value = tongen::numberValue(text);
    if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) std::abort();
    // Only the front of the text counts: what follows the first character that ends a number is ignored.
    std::string extended(text);
    extended +=
        "\x01"
        "123";
    if (tongen::numberValue(extended) != value && text.find_first_not_of(" \t\n") != std::string_view::npos) {
        // A trailing digit run may continue an unfinished number ("1e" then "123" is not the case here,
        // since the control character ends it), so the value must not change.
        std::abort();
    }
    return 0;
}
