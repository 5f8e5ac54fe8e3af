/*
 * Checks the profile's rules, its address filter, its JSON form and its credential id. The tests
 * start from one valid profile with fresh keys and break one thing at a time, so a refusal points
 * at the rule under test.
 */
#include "pairing/connection_profile.h"

#include <gtest/gtest.h>

#include "pairing/testing/pairing_test_fixtures.h"

namespace tovrelin::pairing {
namespace {

using testing::newKeyLine;

// The two keys come from separate calls because validate refuses a profile whose host and device
// keys are equal.
DirectMacProfile validProfile() {
    return DirectMacProfile::make(Uuid::random(), "192.168.1.23", 22, "alice", newKeyLine(), newKeyLine());
}

TEST(DirectMacProfileTest, Rules) {
    struct Case {
        const char* what;
        std::function<void(DirectMacProfile&)> change;
        bool valid;
    };
    // The first case changes nothing and proves the starting profile valid; without it the
    // refusals below would say little.
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"version 2", [](auto& p) { p.version = 2; }, false},
        {"port 0", [](auto& p) { p.port = 0; }, false},
        {"host name", [](auto& p) { p.host = "mac.local"; }, false},
        {"same keys", [](auto& p) { p.devicePublicKey = p.hostPublicKey; }, false},
        {"host key comment", [](auto& p) { p.hostPublicKey += " mac"; }, false},
        {"device key comment", [](auto& p) { p.devicePublicKey += " phone"; }, false},
        {"root", [](auto& p) { p.username = "root"; }, false},
        {"65 characters", [](auto& p) { p.username = std::string(65, 'u'); }, false},
        {"dash first", [](auto& p) { p.username = "-alice"; }, false},
    };
    for (const Case& c : cases) {
        DirectMacProfile profile = validProfile();
        c.change(profile);
        if (c.valid) {
            EXPECT_NO_THROW(profile.validate()) << c.what;
        } else {
            EXPECT_THROW(profile.validate(), DirectMacProfileError) << c.what;
        }
    }
}

TEST(DirectMacProfileTest, AddressRule) {
    for (const char* host : {"1.0.0.1", "10.0.0.2", "223.255.255.255", "203.0.113.7", "::1", "fe80::1",
                             "::ffff:10.0.0.2", "2001:DB8::1"}) {
        EXPECT_TRUE(DirectMacProfile::validAddress(host)) << host;
    }
    // The nine-group address has 44 characters, so it passes the length limit and is left to
    // inet_pton to refuse. The last one has 47 and fails on length alone.
    for (const char* host : {"0.1.2.3", "224.0.0.1", "240.0.0.1", "255.255.255.255", "::", "ff02::1", "fe80::1%en0",
                             "[::1]", "1.2.3.04", "", " 1.2.3.4", "1111:2222:3333:4444:5555:6666:7777:8888:9999",
                             "0000:0000:0000:0000:0000:ffff:255.255.255.255:1"}) {
        EXPECT_FALSE(DirectMacProfile::validAddress(host)) << host;
    }
}

TEST(DirectMacProfileTest, JsonDecodingValidatesAndRoundTrips) {
    const DirectMacProfile profile = validProfile();
    const Json json = profile.toJson();
    EXPECT_EQ(DirectMacProfile::fromJson(parseJson(writeJson(json))), profile);
    EXPECT_EQ(json["macID"], profile.macID.string());

    // The two error types show which stage refused: the reader throws JsonError for a bad port or
    // id, validate throws DirectMacProfileError for a well-formed value that breaks a rule.
    Json invalid = json;
    invalid["username"] = "root";
    EXPECT_THROW(DirectMacProfile::fromJson(invalid), DirectMacProfileError);
    Json badPort = json;
    badPort["port"] = 65536;
    EXPECT_THROW(DirectMacProfile::fromJson(badPort), JsonError);
    Json badID = json;
    badID["macID"] = "not-a-uuid";
    EXPECT_THROW(DirectMacProfile::fromJson(badID), JsonError);
    Json extra = json;
    extra["unknown"] = true;
    EXPECT_EQ(DirectMacProfile::fromJson(extra), profile);
}

TEST(DirectMacProfileTest, CredentialID) {
    const DirectMacProfile profile = validProfile();
    const std::string id = profile.credentialID();
    EXPECT_EQ(id, "direct-mac:" + profile.macID.lowerString());
    // 11 characters for the prefix including its colon, 36 for the UUID text.
    EXPECT_EQ(id.size(), 11u + 36u);
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
}

}  // namespace
}  // namespace tovrelin::pairing
