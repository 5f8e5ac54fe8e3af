#pragma once
// Runs a test under a locale whose decimal separator is a comma, as the application may set one.

#include <clocale>
#include <string>

#include <gtest/gtest.h>

namespace tovrelin::testing {

// Sets LC_ALL to German for the life of the object (scripts/test-setup.d makes the locale) and
// puts the previous one back.
class GermanLocale {
public:
    GermanLocale() {
        previous_ = std::setlocale(LC_ALL, nullptr);
        active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        if (active_) {
            EXPECT_STREQ(std::localeconv()->decimal_point, ",");
        } else {
            ADD_FAILURE() << "the de_DE.UTF-8 locale is missing; run scripts/test-setup";
        }
    }
    ~GermanLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    GermanLocale(const GermanLocale&) = delete;
    GermanLocale& operator=(const GermanLocale&) = delete;

private:
    std::string previous_;
    bool active_ = false;
};

}  // namespace tovrelin::testing
