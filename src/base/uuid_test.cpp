#include "base/uuid.h"

#include <gtest/gtest.h>

#include <compare>
#include <set>
#include <string>
#include <vector>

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
        "E621E1F8-C36C-495A-93FC-0C247A3E6E5\xC6",  // a byte past ASCII
        "E621E1F8-C36C-495A-93FC-0C247A3E6E:F",    // the character after '9'
        "E621E1F8-C36C-495A-93FC-0C247A3E6E@F",    // the character before 'A'
    };
    for (const char* text : refused) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

// Ids sort as their bytes do, first byte first, whatever the machine's integer order; sets of
// them iterate in the order of their text.
TEST(Uuid, OrdersAsItsBytes) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const Case cases[] = {
        {"00000000-0000-0000-0000-0000000000FF", "01000000-0000-0000-0000-000000000000"},  // first byte decides
        {"00000000-0000-00FF-0000-000000000000", "00000000-0000-0100-0000-000000000000"},  // last byte of a half
        {"00000000-0000-0000-00FF-FFFFFFFFFFFF", "00000000-0000-0000-0100-000000000000"},  // second half
        {"7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "80000000-0000-0000-0000-000000000000"},  // no sign bit
        {"FFFFFFFF-FFFF-FFFF-7FFF-FFFFFFFFFFFF", "FFFFFFFF-FFFF-FFFF-8000-000000000000"},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5E", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},  // last byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        const Uuid a = *Uuid::parse(c.lower);
        const Uuid b = *Uuid::parse(c.higher);
        EXPECT_TRUE(a < b);
        EXPECT_FALSE(b < a);
        EXPECT_TRUE(a != b);
        EXPECT_EQ(a <=> a, std::strong_ordering::equal);
        EXPECT_EQ(b <=> a, std::strong_ordering::greater);
    }
    std::set<Uuid> ids;
    std::set<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        const Uuid id = Uuid::random();
        ids.insert(id);
        texts.insert(id.string());
    }
    std::vector<std::string> inOrder;
    for (const Uuid& id : ids) inOrder.push_back(id.string());
    EXPECT_EQ(inOrder, std::vector<std::string>(texts.begin(), texts.end()));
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
