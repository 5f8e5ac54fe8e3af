#include "ssh_access/ssh_authentication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovrelin::ssh_access {
namespace {

using Event = DirectSSHAuthenticationParser::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDigest = "fK1qU8bJ0yG2vLx7nR5tW9pZ3cA6dE4hM0oS8iQ2uVw";  // 43 characters
const std::string kLine =
    std::string("Accepted publickey for ada from 127.0.0.1 port 40022 ssh2: ED25519 SHA256:") + kDigest;

// The text may be a temporary: it lives until the call returns, and consume keeps unfinished bytes
// in its own buffer.
std::vector<Event> feed(DirectSSHAuthenticationParser& parser, std::string_view text) {
    return parser.consume(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The lines around the login lack the text "Accepted ", so they pass without an event, and the
// stored fingerprint must outlast the later ones.
TEST(DirectSSHAuthenticationParserTest, ReportsTheAcceptedKeyAmongOtherLines) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    EXPECT_THAT(feed(parser, "Server listening on 127.0.0.1\r\nConnection from 127.0.0.1 port 40022\r\n"), IsEmpty());
    EXPECT_THAT(feed(parser, kLine + "\r\n"), ElementsAre(Event::accepted(std::string("SHA256:") + kDigest)));
    EXPECT_THAT(feed(parser, "Starting session: shell for ada\r\nReceived disconnect: 11\r\n"), IsEmpty());
    EXPECT_EQ(parser.fingerprint(), std::string("SHA256:") + kDigest);
    EXPECT_FALSE(parser.isInvalid());
}

// sshd names the client of the connection it was given, whatever its address family.
TEST(DirectSSHAuthenticationParserTest, AcceptsTheLineNamingItsOwnClient) {
    for (const char* address : {"192.168.77.12", "::1", "fd00::2"}) {
        SCOPED_TRACE(address);
        DirectSSHAuthenticationParser parser("ada", address, 51515);
        std::string line = kLine;
        // The replaced text is 9 + 1 + 4 + 1 + 5 = 20 characters long. Its replacement has to name
        // the same address and port as the constructor, since the whole prefix is compared.
        line.replace(line.find("127.0.0.1 port 40022"), 20, std::string(address) + " port 51515");
        EXPECT_THAT(feed(parser, line + "\n"), ElementsAre(Event::accepted(std::string("SHA256:") + kDigest)));
    }
}

TEST(DirectSSHAuthenticationParserTest, EventArrivesWithTheLineFeedWhenFedByteByByte) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    const std::string text = kLine + "\r\n";
    // Stops one byte short of the end, so the CR is still fed here and yields nothing; the line
    // feed alone completes the line.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        ASSERT_THAT(feed(parser, text.substr(i, 1)), IsEmpty()) << "at byte " << i;
    }
    EXPECT_THAT(feed(parser, "\n"), ElementsAre(Event::accepted(std::string("SHA256:") + kDigest)));
}

// Each case goes as one chunk to a new parser and must yield a single invalid event, even where a
// valid login line comes first in the chunk.
TEST(DirectSSHAuthenticationParserTest, UntrustworthyOutputEndsTheParser) {
    auto replaced = [](std::string from, std::string_view what, std::string_view with) {
        from.replace(from.find(what), what.size(), with);
        return from;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // The two prefix cases fail because the expected text goes on after the name and the address:
    // "for ada from" does not match "for adam from". In the last case the 1024 bytes and the lone
    // CR leave 1025 bytes pending, one too many, as a CR is removed only from a finished line.
    const std::vector<Case> cases = {
        {"second accepted line", kLine + "\n" + kLine + "\n"},
        {"another method", replaced(kLine, "publickey", "password") + "\n"},
        {"another user", replaced(kLine, "for ada", "for eve") + "\n"},
        {"user name prefix", replaced(kLine, "for ada", "for adam") + "\n"},
        {"another port", replaced(kLine, "40022", "40023") + "\n"},
        {"another address", replaced(kLine, "127.0.0.1", "192.168.77.12") + "\n"},
        {"address prefix", replaced(kLine, "127.0.0.1", "127.0.0.12") + "\n"},
        {"another key type", replaced(kLine, "ED25519", "RSA") + "\n"},
        {"certificate", replaced(kLine, "ED25519 SHA256", "ED25519-CERT SHA256") + "\n"},
        {"42 characters", kLine.substr(0, kLine.size() - 1) + "\n"},
        {"44 characters", kLine + "A\n"},
        {"hyphen in the digest", replaced(kLine, "fK1", "f-1") + "\n"},
        {"underscore in the digest", replaced(kLine, "fK1", "f_1") + "\n"},
        {"trailing text", kLine + " extra\n"},
        {"anything mentioning Accepted", "Accepted something else\n"},
        {"not UTF-8", "Connection from \xff\xfe\n"},
        {"1025-byte line", std::string(1025, 'x') + "\r\n"},
        {"1025 bytes without a line end", std::string(1025, 'x')},
        {"1024 bytes then CR without its LF", std::string(1024, 'x') + "\r"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
        EXPECT_THAT(feed(parser, testCase.text), ElementsAre(Event::invalid()));
        EXPECT_TRUE(parser.isInvalid());
        EXPECT_EQ(parser.fingerprint(), std::nullopt);
        // A line that a new parser would accept now yields nothing, not even a second invalid
        // event.
        EXPECT_THAT(feed(parser, kLine + "\n"), IsEmpty());
    }
}

TEST(DirectSSHAuthenticationParserTest, LineLengthIsMeasuredWithoutItsLineEnd) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    // CR and LF arrive in the same chunk, so the line is taken out before the unfinished rest is
    // measured; a chunk ending at the CR would fail.
    EXPECT_THAT(feed(parser, std::string(1024, 'x') + "\r\n"), IsEmpty());
    EXPECT_THAT(feed(parser, std::string(1024, 'y') + "\n"), IsEmpty());
    EXPECT_FALSE(parser.isInvalid());
    EXPECT_THAT(feed(parser, kLine + "\n"), ElementsAre(Event::accepted(std::string("SHA256:") + kDigest)));
}

TEST(DirectSSHAuthenticationParserTest, AcceptsExactly64KiBOfOutput) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    const std::string filler = std::string(99, 'z') + "\n";
    // 655 fillers of 100 bytes make 65500, and the next 36 bytes reach 65536. Finished lines still
    // count although they have left the buffer, so even an empty line is then too much.
    for (int i = 0; i < 655; ++i) ASSERT_THAT(feed(parser, filler), IsEmpty());
    EXPECT_THAT(feed(parser, std::string(35, 'q') + "\n"), IsEmpty());  // bytes 65501 to 65536
    EXPECT_FALSE(parser.isInvalid());
    EXPECT_THAT(feed(parser, "\n"), ElementsAre(Event::invalid()));  // byte 65537
}

TEST(DirectSSHAuthenticationParserTest, OneByteTooManyFailsEvenWhenItWouldCompleteTheLine) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    const std::string filler = std::string(99, 'z') + "\n";
    std::size_t total = 0;
    while (total + filler.size() + kLine.size() < 65536) {
        ASSERT_THAT(feed(parser, filler), IsEmpty());
        total += filler.size();
    }
    // The login line has 117 bytes and the loop ends at 65400, which leaves 65536 - 65400 - 117 -
    // 1 = 18 bytes of padding before its line feed. The strict comparison in the loop keeps this
    // subtraction from going below zero, where std::size_t would wrap.
    const std::string padding(65536 - total - kLine.size() - 1, 'p');
    ASSERT_THAT(feed(parser, padding + "\n"), IsEmpty());
    EXPECT_THAT(feed(parser, kLine), IsEmpty());  // exactly 65536 bytes so far
    EXPECT_FALSE(parser.isInvalid());
    // The total is checked before any line is handled, so the login that this byte completes is
    // not reported.
    EXPECT_THAT(feed(parser, "\n"), ElementsAre(Event::invalid()));
}

// The accepted event for the first line is already collected when the second line fails the
// parser; fail() returns a new list, so the caller never sees it.
TEST(DirectSSHAuthenticationParserTest, OnlyInvalidWhenBothLinesArriveTogether) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    EXPECT_THAT(feed(parser, kLine + "\r\n" + kLine + "\r\n"), ElementsAre(Event::invalid()));
}

// The interval runs from the last posted notice and excludes its end: 2799 - 1000 = 1799 is
// refused, 2800 - 1000 = 1800 is posted. That post restarts it, so 2801 is only one second in.
// Another device or another address has an entry of its own.
TEST(DirectExternalAccessNoticePolicyTest, OncePerDeviceAndAddressEvery30Minutes) {
    DirectExternalAccessNoticePolicy policy;
    const Uuid phone = Uuid::random();
    const Uuid tablet = Uuid::random();
    EXPECT_TRUE(policy.shouldNotify(phone, "203.0.113.7", 1000));
    EXPECT_FALSE(policy.shouldNotify(phone, "203.0.113.7", 1000 + 1799));
    EXPECT_TRUE(policy.shouldNotify(phone, "203.0.113.8", 1000 + 1799));
    EXPECT_TRUE(policy.shouldNotify(tablet, "203.0.113.7", 1000 + 1799));
    EXPECT_TRUE(policy.shouldNotify(phone, "203.0.113.7", 1000 + 1800));
    EXPECT_FALSE(policy.shouldNotify(phone, "203.0.113.7", 1000 + 1801));
}

TEST(DirectExternalAccessNoticePolicyTest, BadInputAnswersFalseAndIsNotRemembered) {
    DirectExternalAccessNoticePolicy policy;
    const Uuid phone = Uuid::random();
    EXPECT_FALSE(policy.shouldNotify(phone, "", 10));
    EXPECT_FALSE(policy.shouldNotify(phone, std::string(129, 'a'), 10));
    EXPECT_FALSE(policy.shouldNotify(phone, "203.0.113.7", std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(policy.shouldNotify(phone, "203.0.113.7", std::numeric_limits<double>::quiet_NaN()));
    // The rejections return before the table is touched, so none of the four calls leaves an
    // entry.
    EXPECT_EQ(policy.size(), 0u);
    EXPECT_TRUE(policy.shouldNotify(phone, std::string(128, 'a'), 10));
}

TEST(DirectExternalAccessNoticePolicyTest, ForgetsEntriesFromTheFutureAndEvictsTheOldest) {
    DirectExternalAccessNoticePolicy policy;
    const Uuid phone = Uuid::random();
    EXPECT_TRUE(policy.shouldNotify(phone, "a", 5000));
    // A clock that went back (a later entry than now) does not block a notice.
    EXPECT_TRUE(policy.shouldNotify(phone, "a", 4000));

    DirectExternalAccessNoticePolicy full;
    std::vector<Uuid> devices;
    // The times run from 100 to 101.023, all different and far inside the interval at 101.5.
    // Nothing expires, so the size limit alone decides who leaves.
    for (std::size_t i = 0; i < 1024; ++i) {
        devices.push_back(Uuid::random());
        ASSERT_TRUE(full.shouldNotify(devices.back(), "198.51.100.1", 100 + static_cast<double>(i) / 1000));
    }
    EXPECT_EQ(full.size(), 1024u);
    EXPECT_TRUE(full.shouldNotify(Uuid::random(), "198.51.100.1", 101.5));
    EXPECT_EQ(full.size(), 1024u);
    // The oldest was evicted and is notified again; the second oldest is still remembered.
    EXPECT_FALSE(full.shouldNotify(devices[1], "198.51.100.1", 101.5));
    // Has to follow the check of devices[1]: posting this notice needs a place in the full table
    // and evicts devices[1], by now the oldest entry.
    EXPECT_TRUE(full.shouldNotify(devices[0], "198.51.100.1", 101.5));
}

TEST(DirectSSHAuthenticationTest, JsonRoundTrip) {
    // The session ID is given in lower case to show that it is written in upper case. The fraction
    // .25 is exact in binary, so the date can be compared for equality after the round trip.
    DirectSSHAuthentication record{*Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"),
                                   *Uuid::parse("11111111-2222-4333-8444-555555555555"),
                                   std::string("SHA256:") + kDigest,
                                   DirectSSHRoute::wan,
                                   "203.0.113.7",
                                   787654321.25};
    const Json json = record.toJson();
    EXPECT_EQ(writeJson(json),
              std::string("{\"date\":787654321.25,\"deviceID\":\"11111111-2222-4333-8444-555555555555\","
                          "\"fingerprint\":\"SHA256:") +
                  kDigest +
                  "\",\"route\":\"wan\",\"sessionID\":\"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9\","
                  "\"sourceAddress\":\"203.0.113.7\"}");
    EXPECT_EQ(DirectSSHAuthentication::fromJson(json), record);
    record.route = DirectSSHRoute::lan;
    EXPECT_EQ(record.toJson()["route"], "lan");

    for (const char* key : {"sessionID", "deviceID", "fingerprint", "route", "sourceAddress", "date"}) {
        SCOPED_TRACE(key);
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(DirectSSHAuthentication::fromJson(missing), JsonError);
        Json wrongType = json;
        // A number is the wrong type for the five text keys but the right one for date, which
        // therefore gets text.
        wrongType[key] = key == std::string("date") ? Json("now") : Json(7);
        EXPECT_THROW(DirectSSHAuthentication::fromJson(wrongType), JsonError);
    }
    Json otherRoute = json;
    // The type is right here, so only the check of the value can reject it.
    otherRoute["route"] = "moon";
    EXPECT_THROW(DirectSSHAuthentication::fromJson(otherRoute), JsonError);
}

}  // namespace
}  // namespace tovrelin::ssh_access
