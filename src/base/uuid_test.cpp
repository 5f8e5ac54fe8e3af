#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"

namespace tovrelin {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesBothForms) {
    struct Case {
        const char* text;
        const char* bytesHex;
    };
    const Case cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"e621E1f8-C36c-495A-93fC-0c247A3E6e5F", "e621e1f8c36c495a93fc0c247a3e6e5f"},
        {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000000000"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "ffffffffffffffffffffffffffffffff"},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uuid = Uuid::parse(c.text);
        ASSERT_TRUE(uuid);
        EXPECT_EQ(hexEncode(uuid->bytes), c.bytesHex);
        std::string upper = c.text;
        std::string lower = c.text;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(uuid->string(), upper);
        EXPECT_EQ(uuid->lowerString(), lower);
    }
}

TEST(Uuid, RefusesEverythingButTheGroupedForm) {
    const char* refused[] = {
        "",
        "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // one digit short
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // one digit long
        "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
        "urn:uuid:E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "E621E1F8C-36C-495A-93FC-0C247A3E6E5F",    // dash moved
        "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",    // dash moved
        "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",    // dash moved
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",    // not hexadecimal
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",    // space
        " E621E1F8-C36C-495A-93FC-0C247A3E6E5",    // space
        "E621E1F8_C36C_495A_93FC_0C247A3E6E5F",    // wrong separator
        "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",    // wrong separator
        "+621E1F8-C36C-495A-93FC-0C247A3E6E5F",    // sign
        "E621E1F8-C36C-495A-93FC--C247A3E6E5F",    // dash as digit
    };
    for (const char* text : refused) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid uuid = Uuid::random();
        ASSERT_EQ(uuid.bytes[6] >> 4, 4);
        ASSERT_EQ(uuid.bytes[8] >> 6, 2);
        std::string text = uuid.string();
        ASSERT_EQ(text[14], '4');
        ASSERT_EQ(Uuid::parse(text), uuid);
        ASSERT_TRUE(seen.insert(uuid).second) << text;
    }
}

}  // namespace
}  // namespace tovrelin
