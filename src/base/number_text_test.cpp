#include "base/number_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "base/testing/locale.h"

namespace tovrelin {
namespace {

// Numbers written into log lines, files and messages, and read back from records, stay the same
// under a locale with a decimal comma.
TEST(NumberText, IndependentOfTheLocale) {
    testing::GermanLocale german;
    const struct {
        double value;
        int digits;
        const char* text;
    } cases[] = {
        {12.25, 1, "12.2"},
        {12.35, 1, "12.3"},
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {-0.04, 1, "-0.0"},
        {1234567.891, 2, "1234567.89"},
        {0.0001, 3, "0.000"},
        {1e21, 0, "1000000000000000000000"},
        {std::numeric_limits<double>::infinity(), 1, "inf"},
        {std::numeric_limits<double>::quiet_NaN(), 1, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatFixed(c.value, c.digits), c.text) << c.value;
    EXPECT_EQ(writeJson(Json{{"d", 2.5}, {"e", 1e-7}}), R"({"d":2.5,"e":0.0000001})");
    EXPECT_EQ(parseJson("[2.5, 1e-1, -0.75e2]"), Json::array({2.5, 0.1, -75.0}));
}

}  // namespace
}  // namespace tovrelin
