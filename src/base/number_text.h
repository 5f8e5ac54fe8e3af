#pragma once
// Numbers as text for log lines, files and messages, the same under every process locale (the
// application sets the user's; printf-style formatting would then write "12,5" in German).

#include <string>

namespace tovrelin {

// Fixed notation with `digits` digits after the point, rounded as printf("%.*f") in the C locale:
// formatFixed(12.25, 1) == "12.2", formatFixed(12.3, 0) == "12". NaN and infinity as "nan", "inf".
std::string formatFixed(double value, int digits);

}  // namespace tovrelin
