/*
 * Exercises endpoint validation, the JSON form, token matching and both token stores. Most tokens
 * are freshly random, so tests compare against the text they issued; fixed bytes are used where
 * the exact encoding or length matters. The one-use tests share a fixture whose manual clock moves
 * only when a test advances it, which lets the expiry boundary be hit exactly without waiting.
 */
#include "base/testing/expect.h"
#include "remote/remote_desktop_endpoint.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {
namespace {

// 32 bytes make ten full groups of three plus two bytes, hence 11 * 4 = 44 characters with one
// padding sign.
std::string newToken() { return base64Encode(crypto::randomBytes(32)); }

// Goes through the validating constructor, so a bad token or port throws from this helper; the
// invalid-input tests rely on that.
RemoteDesktopEndpoint endpoint(const std::string& token, std::int64_t port = 50000) {
    return RemoteDesktopEndpoint(port, token);
}

void expectInvalid(const std::function<void()>& call) {
    tovrelin::testing::expectCase(call, RemoteDesktopErrorCase::invalid);
}

TEST(RemoteDesktopEndpointTest, TokenForm) {
    std::string token = newToken();
    ASSERT_EQ(token.size(), 44u);
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The 31-byte and 33-byte texts are also 44 characters long, so only the decoded size tells
    // them from a valid token. The 0xfb bytes are chosen because their URL form contains "-" and
    // "_", which standard Base64 lacks.
    const Case cases[] = {
        {"32 random bytes", token, true},
        {"31 bytes", base64Encode(Bytes(31, 7)), false},
        {"33 bytes", base64Encode(Bytes(33, 7)), false},
        {"with a space", token.substr(0, 20) + " " + token.substr(20), false},
        {"with a line break", token.substr(0, 20) + "\n" + token.substr(20), false},
        {"padding missing", token.substr(0, 43), false},
        {"URL alphabet", base64UrlEncode(Bytes(32, 0xfb)) + "=", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidScreenToken(c.text), c.valid);
    }
}

TEST(RemoteDesktopEndpointTest, ConstructionAndValidation) {
    std::string token = newToken();
    // 1023 and 65536 lie one step outside each end of the range; 1024 and 65535 below must pass.
    expectInvalid([&] { endpoint(token, 1023); });
    expectInvalid([&] { endpoint(token, 65536); });
    expectInvalid([&] { endpoint(base64Encode(Bytes(31, 1)), 2000); });
    RemoteDesktopEndpoint low = endpoint(token, 1024);
    EXPECT_EQ(low.version(), 1);
    EXPECT_EQ(low.port(), 1024);
    EXPECT_EQ(low.token(), token);
    EXPECT_NO_THROW(endpoint(token, 65535));

    // Decoding checks the JSON types only; validate() does the rest.
    const char* const unchecked[] = {
        R"({"version":2,"port":50000,"token":"AAAA"})",
        R"({"version":1,"port":80,"token":"AAAA"})",
    };
    // "AAAA" decodes to three bytes, so each text has a bad token besides its bad version or port.
    // Decoding must still succeed for validate() to be what throws.
    for (const char* json : unchecked) {
        SCOPED_TRACE(json);
        RemoteDesktopEndpoint decoded = RemoteDesktopEndpoint::fromJson(parseJson(json));
        expectInvalid([&] { decoded.validate(); });
    }
    // Here the port and token are good, so the version alone must cause the refusal.
    Json versionTwo = low.toJson();
    versionTwo["version"] = 2;
    expectInvalid([&] { RemoteDesktopEndpoint::fromJson(versionTwo).validate(); });

    // A missing version, a port given as a string, and a token that is a number or null fail while
    // reading, with JsonError rather than RemoteDesktopError.
    for (const char* json : {R"({"port":50000,"token":"AAAA"})", R"({"version":1,"port":"50000","token":"AAAA"})",
                             R"({"version":1,"port":50000,"token":7})", R"({"version":1,"port":50000,"token":null})"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(RemoteDesktopEndpoint::fromJson(parseJson(json)), JsonError);
    }
}

TEST(RemoteDesktopEndpointTest, JsonForm) {
    // A token holding "/" is written with the escaped slash and read back from either form.
    Bytes raw(32, 0xff);
    // All 256 bits are set: 42 full digits of "/" and four bits left over, which pad to 111100,
    // the digit "8", before the "=".
    std::string token = base64Encode(raw);
    ASSERT_NE(token.find('/'), std::string::npos);
    RemoteDesktopEndpoint original = endpoint(token, 49152);
    std::string json = original.encodeJson();
    EXPECT_EQ(
        json,
        R"({"port":49152,"token":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8=","version":1})");
    EXPECT_EQ(RemoteDesktopEndpoint::fromJson(parseJson(json)), original);
    // Member order must not matter on reading: the token comes first here, while encodeJson writes
    // the port first.
    Json plain = parseJson(R"({"token":"","version":1,"port":49152})");
    plain["token"] = token;
    EXPECT_EQ(RemoteDesktopEndpoint::fromJson(plain), original);

    // The text is written without a tree: byte for byte what the tree's writer makes, for tokens
    // of every alphabet character and the ends of the port range.
    Bytes everyDigit(32);
    // Gives 3, 11, 19 and so on up to 31 * 8 + 3 = 251, so the cast to a byte loses nothing.
    for (std::size_t n = 0; n < everyDigit.size(); ++n) everyDigit[n] = static_cast<std::uint8_t>(n * 8 + 3);
    const std::string tokens[] = {token, base64Encode(Bytes(32, 0)), base64Encode(Bytes(32, 0xfb)),
                                  base64Encode(everyDigit), newToken()};
    for (const auto& text : tokens) {
        for (std::int64_t port : {1024, 8080, 65535}) {
            SCOPED_TRACE(text + " " + std::to_string(port));
            const RemoteDesktopEndpoint value = endpoint(text, port);
            // Guards the hand-written member order and escaping in encodeJson: a member added to
            // toJson alone, or written out of order, breaks this equality.
            EXPECT_EQ(value.encodeJson(), writeJson(value.toJson()));
        }
    }
}

TEST(RemoteDesktopEndpointTest, AcceptsComparesDecodedTokens) {
    std::string token = newToken();
    RemoteDesktopEndpoint session = endpoint(token);
    EXPECT_FALSE(session.accepts(std::nullopt));
    EXPECT_TRUE(session.accepts(token));
    EXPECT_TRUE(session.accepts(token));  // never consumed
    std::string other = token;
    // Swapping one letter for another keeps the text valid Base64 of 32 bytes, so the refusal
    // comes from the byte comparison and not from decoding.
    other[5] = other[5] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(session.accepts(other));
    EXPECT_FALSE(session.accepts(token.substr(0, 43)));
    EXPECT_FALSE(session.accepts(" " + token));
    // Equal texts are passed on both sides here and below, to show that equality is not enough:
    // the first does not decode, the second decodes to 16 bytes.
    EXPECT_FALSE(screenTokensMatch("not base64", std::string_view("not base64")));
    EXPECT_FALSE(screenTokensMatch(base64Encode(Bytes(16, 1)), base64Encode(Bytes(16, 1))));
}

TEST(RemoteDesktopDeviceTokensTest, GrantReplaceAndRevoke) {
    Uuid phone = Uuid::random();
    Uuid tablet = Uuid::random();
    std::string first = newToken();
    std::string second = newToken();
    std::string tabletToken = newToken();
    RemoteDesktopDeviceTokens tokens;
    tokens.grant(phone, endpoint(first), true);
    tokens.grant(tablet, endpoint(tabletToken, 60000), false);
    EXPECT_EQ(tokens.control(first), true);
    // Compares an optional with false: a missing grant would be nullopt and fail, so this proves a
    // view-only grant was found.
    EXPECT_EQ(tokens.control(tabletToken), false);
    EXPECT_EQ(tokens.control(std::nullopt), std::nullopt);

    // The replacement changes token, port and control flag together; the first token must stop
    // working at once.
    tokens.grant(phone, endpoint(second, 1024), false);
    EXPECT_EQ(tokens.control(first), std::nullopt);
    EXPECT_EQ(tokens.control(second), false);
    EXPECT_EQ(tokens.control(second), false);  // standing tokens are not consumed

    tokens.revokeAll();
    EXPECT_EQ(tokens.control(second), std::nullopt);
    EXPECT_EQ(tokens.control(tabletToken), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so no grant or clock reading carries over from
// one to the next.
class RemoteDesktopOneUseTokensTest : public ::testing::Test {
protected:
    // Issues a random token to the fixture's device at the clock's current reading and returns the
    // text needed to consume it.
    std::string grant(bool control) {
        std::string token = newToken();
        tokens.grant(device, endpoint(token), control, clock);
        return token;
    }

    ManualClock clock;
    Uuid device = Uuid::random();
    RemoteDesktopOneUseTokens tokens;
};

TEST_F(RemoteDesktopOneUseTokensTest, LiveForSixtySecondsOnTheInjectedClock) {
    std::string early = grant(true);
    clock.advance(59.9);
    EXPECT_EQ(tokens.consume(early, clock), (RemoteDesktopOneUseTokens::Access{device, true}));

    std::string late = grant(true);
    clock.advance(60);  // exactly the lifetime after issue
    // The expiry is the grant time plus 60 and must be strictly later than now, so equality
    // already counts as expired.
    EXPECT_EQ(tokens.consume(late, clock), std::nullopt);

    // The plain form takes the caller's reading directly.
    std::string token = newToken();
    // Expires at 160.0, so the consume at that reading prunes it. The store is then empty, and the
    // same text can be granted again at 100.0 and still be live at 159.999.
    tokens.grant(device, endpoint(token), false, 100.0);
    EXPECT_EQ(tokens.consume(token, 160.0), std::nullopt);
    tokens.grant(device, endpoint(token), false, 100.0);
    EXPECT_TRUE(tokens.consume(token, 159.999).has_value());
}

TEST_F(RemoteDesktopOneUseTokensTest, ConsumedOnce) {
    std::string a = grant(false);
    std::string b = grant(false);
    std::string c = grant(false);
    // The middle token goes first, to show that removing it leaves its older and newer neighbours
    // usable.
    EXPECT_EQ(tokens.consume(b, clock), (RemoteDesktopOneUseTokens::Access{device, false}));
    EXPECT_EQ(tokens.consume(b, clock), std::nullopt);
    EXPECT_TRUE(tokens.consume(a, clock).has_value());
    EXPECT_TRUE(tokens.consume(c, clock).has_value());
    EXPECT_EQ(tokens.consume(std::nullopt, clock), std::nullopt);
}

TEST_F(RemoteDesktopOneUseTokensTest, FourNewestStayPerDevice) {
    std::vector<std::string> issued;
    // The clock stands still across the five grants, so the first can only be lost to the limit of
    // four, not to expiry.
    for (int i = 0; i < 5; ++i) issued.push_back(grant(true));
    EXPECT_EQ(tokens.consume(issued[0], clock), std::nullopt);
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(tokens.consume(issued[i], clock).has_value()) << i;
}

TEST_F(RemoteDesktopOneUseTokensTest, OtherControlLevelDiscardsOlderTokens) {
    std::vector<std::string> withControl{grant(true), grant(true), grant(true)};
    std::string viewOnly = grant(false);
    // The view-only grant cleared all three. These failed attempts must not use up the view-only
    // token, which is checked next.
    for (const std::string& token : withControl) EXPECT_EQ(tokens.consume(token, clock), std::nullopt);
    EXPECT_EQ(tokens.consume(viewOnly, clock), (RemoteDesktopOneUseTokens::Access{device, false}));
}

TEST_F(RemoteDesktopOneUseTokensTest, DevicesAreIndependentAndRevokeAllEndsEverything) {
    std::string mine = grant(true);
    Uuid other = Uuid::random();
    std::string theirs = newToken();
    tokens.grant(other, endpoint(theirs, 2000), false, clock);
    // A grant for one device leaves the other's tokens alone, and the port plays no part.
    grant(false);
    // The token alone finds the grant, and the device ID returned is the one it was issued to.
    EXPECT_EQ(tokens.consume(theirs, clock), (RemoteDesktopOneUseTokens::Access{other, false}));
    EXPECT_EQ(tokens.consume(mine, clock), std::nullopt);  // discarded by the view-only grant

    std::string a = grant(false);
    // This text was consumed above, yet granting it again makes it live: the store keeps no record
    // of used tokens. Both devices therefore hold a live token when revokeAll runs.
    tokens.grant(other, endpoint(theirs, 2000), false, clock);
    tokens.revokeAll();
    EXPECT_EQ(tokens.consume(a, clock), std::nullopt);
    EXPECT_EQ(tokens.consume(theirs, clock), std::nullopt);
}

}  // namespace
}  // namespace tovrelin::remote
