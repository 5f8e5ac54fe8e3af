/*
 * Checks the invitation's field rules, both of its text forms and the URL parser under them. The
 * fixture's manual clock supplies the time both for building an invitation and for judging it, so
 * expiry can be tested to the exact second. Most tests start from validInvitation() and spoil one
 * thing, so a refusal can be traced to that change. errorOf() turns a thrown PairingError into its
 * case, while malformed JSON and wrong members are expected as JsonError instead.
 */
#include "pairing/pairing_invitation.h"

#include <gtest/gtest.h>

#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing {
namespace {

using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using testing::validInvitation;

// Catches PairingError only, so a JsonError escapes and fails the test as an unexpected exception.
// If nothing is thrown, the failure is recorded here, and the value returned merely completes the
// function.
PairingErrorCase errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const PairingError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no PairingError";
    return PairingErrorCase::rejected;
}

// GoogleTest builds a new fixture for each test, so a clock advanced in one test does not affect
// the next.
class PairingInvitationTest : public ::testing::Test {
protected:
    ManualClock clock;
    double now() const { return clock.wallSinceReference(); }
};

// Each row changes a fresh valid invitation, and the row's label is printed when its expectation
// fails.
TEST_F(PairingInvitationTest, ValidationFieldByField) {
    struct Case {
        const char* what;
        std::function<void(DirectPairingInvitation&)> change;
        // Empty means that validate() must accept the changed invitation.
        std::optional<PairingErrorCase> error;
    };
    const Case cases[] = {
        {"valid", [](auto&) {}, std::nullopt},
        {"type", [](auto& i) { i.type = "tovrelin-direct-pairing2"; }, PairingErrorCase::invalid},
        {"version", [](auto& i) { i.version = 2; }, PairingErrorCase::invalid},
        {"name", [](auto& i) { i.name = " Mac"; }, PairingErrorCase::invalid},
        {"host edge", [](auto& i) { i.host = "172.31.255.255"; }, std::nullopt},
        {"host 172.32", [](auto& i) { i.host = "172.32.0.1"; }, PairingErrorCase::invalid},
        {"host link-local", [](auto& i) { i.host = "169.254.1.1"; }, PairingErrorCase::invalid},
        {"host loopback", [](auto& i) { i.host = "127.0.0.1"; }, PairingErrorCase::invalid},
        {"host public", [](auto& i) { i.host = "8.8.8.8"; }, PairingErrorCase::invalid},
        {"host leading zero", [](auto& i) { i.host = "010.0.0.1"; }, PairingErrorCase::invalid},
        {"port 1023", [](auto& i) { i.port = 1023; }, PairingErrorCase::invalid},
        {"port 1024", [](auto& i) { i.port = 1024; }, std::nullopt},
        {"token", [](auto& i) { i.token = i.token.substr(0, 43); }, PairingErrorCase::invalid},
        {"certificate", [](auto& i) { i.certificateSHA256 += "A"; }, PairingErrorCase::invalid},
        {"host key comment", [](auto& i) { i.hostPublicKey += " mac"; }, PairingErrorCase::invalid},
        {"root", [](auto& i) { i.username = "root"; }, PairingErrorCase::invalid},
        {"expired now", [this](auto& i) { i.expiresAt = now(); }, PairingErrorCase::expired},
        {"310 s", [this](auto& i) { i.expiresAt = now() + 310; }, std::nullopt},
        {"310.5 s", [this](auto& i) { i.expiresAt = now() + 310.5; }, PairingErrorCase::expired},
        {"NaN", [](auto& i) { i.expiresAt = std::nan(""); }, PairingErrorCase::expired},
        {"invalid before expired",
         [this](auto& i) {
             // Both the time and the port are wrong here. The expected case pins the order inside
             // validate(), where fields come before expiry.
             i.expiresAt = now() - 1;
             i.port = 80;
         },
         PairingErrorCase::invalid},
    };
    for (const Case& c : cases) {
        // Built anew in each pass, so one row's change cannot leak into the next.
        DirectPairingInvitation invitation = validInvitation(clock);
        c.change(invitation);
        if (c.error) {
            EXPECT_EQ(errorOf([&] { invitation.validate(now()); }), *c.error) << c.what;
        } else {
            EXPECT_NO_THROW(invitation.validate(now())) << c.what;
        }
    }
}

// The defaulted operator== compares every member, so one comparison shows that nothing was lost or
// altered on the way.
TEST_F(PairingInvitationTest, RoundTripsThroughBothForms) {
    const DirectPairingInvitation invitation = validInvitation(clock);
    const std::string json = invitation.encoded(clock);
    const std::string link = invitation.link(clock);
    EXPECT_TRUE(link.starts_with("https://pair.tovrelin.dev/pair#1.")) << link;
    // The link leaves out base64 padding, and decodeLink() has to restore it for the link
    // comparison below to hold.
    EXPECT_EQ(link.find('='), std::string::npos);
    EXPECT_EQ(DirectPairingInvitation::decode(json, now()), invitation);
    EXPECT_EQ(DirectPairingInvitation::decode(link, now()), invitation);
    // Scanned text may come with blanks or line ends around it. decode() strips them before it
    // looks for the "{" or parses the URL.
    EXPECT_EQ(DirectPairingInvitation::decode("  " + json + " \n", now()), invitation);
    EXPECT_EQ(DirectPairingInvitation::decode("\t" + link + "\r\n", now()), invitation);
    // The JSON carries every member, the key line with its slashes escaped.
    const Json parsed = parseJson(json);
    // One entry per member of the invitation, so a member added to toJson() must be counted here
    // too.
    EXPECT_EQ(parsed.size(), 11u);
    EXPECT_EQ(parsed["type"], "tovrelin-direct-pairing");
    EXPECT_EQ(parsed["macID"], invitation.macID.string());
}

TEST_F(PairingInvitationTest, ExpiredInvitationsCannotBeShownOrRead) {
    DirectPairingInvitation invitation = validInvitation(clock, 10);
    // The text has to be made before the clock moves, since encoded() refuses an expired
    // invitation.
    const std::string json = invitation.encoded(clock);
    // Now equals expiresAt exactly. The rule asks for a strictly later expiry, so this is the
    // first moment at which all three calls must fail.
    clock.advance(10);
    EXPECT_EQ(errorOf([&] { invitation.encoded(clock); }), PairingErrorCase::expired);
    EXPECT_EQ(errorOf([&] { invitation.link(clock); }), PairingErrorCase::expired);
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decode(json, now()); }), PairingErrorCase::expired);
}

TEST_F(PairingInvitationTest, JsonFormLimitsAndShapes) {
    const DirectPairingInvitation invitation = validInvitation(clock);
    Json json = invitation.toJson();

    // Padding the name member's neighbour keeps the text valid JSON of an exact size.
    auto padded = [&](std::size_t size) {
        // Measures the text with an empty padding member, then fills in the difference. An "x"
        // needs no escaping, so each one adds exactly one byte. `size` must be at least `base`,
        // because the unsigned subtraction would wrap otherwise.
        Json copy = json;
        copy["padding"] = "";
        const std::size_t base = writeJson(copy).size();
        copy["padding"] = std::string(size - base, 'x');
        return writeJson(copy);
    };
    // 3072 bytes is the last size accepted and 3073 the first refused. The first line also shows
    // that an unknown member does no harm.
    EXPECT_EQ(DirectPairingInvitation::decodeJson(padded(3072), now()), invitation);
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decodeJson(padded(3073), now()); }), PairingErrorCase::invalid);

    // The member's presence alone is enough for refusal, even when its value is null.
    Json withKey = json;
    withKey["privateKey"] = nullptr;
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decodeJson(writeJson(withKey), now()); }),
              PairingErrorCase::invalid);
    // Only the top level is searched for the name, so the same member inside another object is
    // ignored like any unknown one.
    Json nested = json;
    nested["extra"] = Json{{"privateKey", "x"}};
    EXPECT_EQ(DirectPairingInvitation::decodeJson(writeJson(nested), now()), invitation);

    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decodeJson("[1,2]", now()); }), PairingErrorCase::invalid);
    EXPECT_THROW(DirectPairingInvitation::decodeJson("42", now()), JsonError);
    EXPECT_THROW(DirectPairingInvitation::decodeJson("{\"type\":", now()), JsonError);
    // The same two texts as above, but through decode(). Neither starts with "{", so both are
    // handled as links, and "42" now gives a PairingError where decodeJson() gave a JsonError.
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decode("[1,2]", now()); }), PairingErrorCase::invalid);
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decode("42", now()); }), PairingErrorCase::invalid);

    // Each member is first removed and then given an array, a type that none of them accepts.
    // Working on copies keeps the other ten valid, so the error can only come from the named one.
    // A new required member belongs in this list.
    for (const char* member : {"type", "version", "macID", "name", "username", "hostPublicKey", "host", "port",
                               "certificateSHA256", "token", "expiresAt"}) {
        Json missing = json;
        missing.erase(member);
        EXPECT_THROW(DirectPairingInvitation::decodeJson(writeJson(missing), now()), JsonError) << member;
        Json mistyped = json;
        mistyped[member] = Json::array();
        EXPECT_THROW(DirectPairingInvitation::decodeJson(writeJson(mistyped), now()), JsonError) << member;
    }
    Json badPort = json;
    // The reader's own range check stops this, hence JsonError. A port such as 80 would get past
    // the reader and fail in validate() with a PairingError.
    badPort["port"] = 70000;
    EXPECT_THROW(DirectPairingInvitation::decodeJson(writeJson(badPort), now()), JsonError);
}

TEST_F(PairingInvitationTest, LinkFormRules) {
    const DirectPairingInvitation invitation = validInvitation(clock);
    const std::string link = invitation.link(clock);
    // Keeps the "#", so the rows can append it to any address. substr(3) in a row below then drops
    // "#1." to leave the bare payload.
    const std::string fragment = link.substr(link.find('#'));
    struct Case {
        std::string text;
        bool valid;
    };
    // The host may be in any letter case, and user, port, query and one trailing slash are
    // ignored, but scheme and path must match exactly. "@" is allowed in a fragment, so "#1.@@@@"
    // gets through the URL parser and has to be stopped later. The row ending in " x" fails in the
    // parser because of its space.
    const Case cases[] = {
        {link, true},
        {"HTTPS://pair.tovrelin.dev/pair" + fragment, false},
        {"http://pair.tovrelin.dev/pair" + fragment, false},
        {"https://PAIR.Tovrelin.DEV/pair" + fragment, true},
        {"https://user:pw@pair.tovrelin.dev:8443/pair/?q=1" + fragment, true},
        {"https://pair.tovrelin.dev/pair/x" + fragment, false},
        {"https://pair.tovrelin.dev/Pair" + fragment, false},
        {"https://example.com/pair" + fragment, false},
        {"https://pair.tovrelin.dev/pair#2." + fragment.substr(3), false},
        {"https://pair.tovrelin.dev/pair", false},
        {"https://pair.tovrelin.dev/pair#1.@@@@", false},
        {"https://pair.tovrelin.dev/pair#1." + std::string(4198, 'A'), false},  // 4200 bytes: read, then not JSON
        {"https://pair.tovrelin.dev/pair" + fragment + " x", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_EQ(DirectPairingInvitation::decode(c.text, now()), invitation) << c.text;
        } else {
            // Any exception will do, because a bad link may fail as a PairingError or, once its
            // payload is read as JSON, as a JsonError.
            EXPECT_ANY_THROW(DirectPairingInvitation::decode(c.text, now())) << c.text;
        }
    }
}

TEST_F(PairingInvitationTest, ScannedLinkLimit) {
    const std::string link = validInvitation(clock).link(clock);
    // Pads the link to 4601 bytes, one more than decode() takes, so it is refused before it is
    // parsed.
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decode(link + std::string(4601 - link.size(), 'A'), now()); }),
              PairingErrorCase::invalid);
    // Built by hand to reach decodeLink() without the scan limit. The values follow the member
    // order, with nullopt for the query, and the fragment is 2 + 4199 = 4201 bytes, one over its
    // limit.
    ParsedURL url{"https", "pair.tovrelin.dev", "/pair", std::nullopt, "1." + std::string(4199, 'A')};
    EXPECT_EQ(errorOf([&] { DirectPairingInvitation::decodeLink(url, now()); }), PairingErrorCase::invalid);
}

TEST(ParsedURLTest, SplitsAndRefuses) {
    const auto url = ParsedURL::parse("https://u@Host.example:99/a/b?x=1#frag");
    // An assertion rather than an expectation, since the lines below read through the optional.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "Host.example");
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");
    // Each text breaks one rule: a space in the host, a second "#", a non-ASCII character, a
    // scheme that starts with a digit, a letter in the port, and an escape cut short.
    for (const char* text :
         {"https://a b/", "https://x/#a#b", "https://x/\xC3\xA9", "1https://x/", "https://x:9a/", "https://x/%4"}) {
        EXPECT_FALSE(ParsedURL::parse(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace tovrelin::pairing
