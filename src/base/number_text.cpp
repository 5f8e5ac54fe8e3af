#include "base/number_text.h"

#include <charconv>
#include <cmath>

namespace tovrelin {

std::string formatFixed(double value, int digits) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (digits < 0) digits = 0;
    // The largest double in fixed notation has 309 digits before the point.
    std::string text(320 + static_cast<std::size_t>(digits), '\0');
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, digits);
    text.resize(static_cast<std::size_t>(result.ptr - text.data()));
    return text;
}

}  // namespace tovrelin
