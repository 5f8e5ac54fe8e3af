/*
 * Holds the registration code to its wire format and its rules. One test fixes the claim bytes as
 * literal text; others change a good registration one way at a time, compare the low-order table
 * with the key agreement itself, and take the JSON forms and the command line there and back. A
 * TestDevice signs the registrations, and times are given relative to kNow, so no result hangs on
 * the real clock.
 */
#include "terminal/cloud_task_registration.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "terminal/cloud_task_protocol.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::terminal {
namespace {

using namespace testing;
using Action = CloudTaskRegistration::Action;

const Uuid kMac = *Uuid::parse("12345678-9abc-4def-8123-456789abcdef");

// The expected claim is literal text, since one built by the same writer would follow any change
// in it. The key line need not be valid here: claimBytes() checks nothing.
TEST(CloudTaskRegistration, GoldenClaimBytes) {
    CloudTaskRegistration r;
    r.macID = kMac;
    r.deviceID = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    r.recipientID = *Uuid::parse("01234567-89ab-4cde-8f01-23456789abcd");
    // 32 bytes of ff encode as 42 sextets of 63, each a "/", then one of 60, which is "8", and the
    // "=". Each of those slashes must come out escaped.
    r.recipientKey = Bytes(32, 0xFF);
    r.devicePublicKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI/+x";
    r.action = Action::enable;
    r.signature = Bytes(64, 1);  // not part of the claim
    // A whole number must be written without a decimal point; .25 has an exact binary form, so its
    // digits are not open to rounding.
    const std::pair<double, std::string> dates[] = {{800000000, "800000000"}, {800000000.25, "800000000.25"}};
    for (const auto& [date, text] : dates) {
        r.createdAt = date;
        EXPECT_EQ(
            toString(r.claimBytes()),
            R"({"action":"enable","context":"Tovrelin.CloudTaskRegistration.v1","createdAt":)" + text +
                R"(,"deviceID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)"
                R"("devicePublicKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI\/+x",)"
                R"("macID":"12345678-9ABC-4DEF-8123-456789ABCDEF","recipientID":"01234567-89AB-4CDE-8F01-23456789ABCD",)"
                R"("recipientKey":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8="})");
    }
}

TEST(CloudTaskRegistration, DeviceSignatureVerifiesWithOpenSSL) {
    TestDevice device;
    CloudTaskRegistration r = device.registration(kMac, Action::enable, kNow);
    EXPECT_EQ(r.createdAt, kNow);
    // A second verifier over the same bytes, so that signing and validate cannot merely agree with
    // each other.
    EXPECT_TRUE(
        tovrelin::testing::opensslVerifiesEd25519(device.sshKey.publicKey().raw(), r.signature, r.claimBytes()));
    EXPECT_NO_THROW(r.validate(kMac, device.id, device.keyLine(), kNow, true));
}

// Each case starts from the same good registration and changes the claim, the paired key line, the
// clock or the freshness rule; validate must then pass or throw the invalid error.
TEST(CloudTaskRegistration, ValidationRules) {
    TestDevice device;
    const CloudTaskRegistration good = device.registration(kMac, Action::enable, kNow);
    const std::string line = device.keyLine();
    const std::string blob = line.substr(12);
    Bytes blobBytes = *base64Decode(blob);
    auto lineWithBlob = [](Bytes bytes) { return "ssh-ed25519 " + base64Encode(bytes); };
    Bytes otherType = blobBytes;
    // Bytes 0 to 3 hold the length 11, so byte 6 is the "h" of "ssh". The blob keeps its 51 bytes,
    // which leaves the comparison of the head to refuse it.
    otherType[6] = 'x';

    struct Case {
        std::string label;
        std::function<void(CloudTaskRegistration&, std::string& approved, double& now, bool& fresh)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"as signed", [](auto&, auto&, auto&, auto&) {}, true},
        {"other computer", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.macID = Uuid::random(); }, false},
        {"other device", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.deviceID = Uuid::random(); }, false},
        {"registry line with a comment",
         [&](auto&, std::string& approved, auto&, auto&) { approved = line + " phone"; }, false},
        {"registry line with an extra space",
         [&](auto&, std::string& approved, auto&, auto&) { approved = line + " "; }, false},
        {"comment on both sides",
         [&](CloudTaskRegistration& r, std::string& approved, auto&, auto&) {
             // With the same change on both sides the lines are equal and pass that comparison;
             // the third piece is what gets them refused.
             approved = r.devicePublicKey = line + " phone";
         },
         false},
        {"50-byte blob",
         [&](CloudTaskRegistration& r, std::string& approved, auto&, auto&) {
             approved = r.devicePublicKey = lineWithBlob(Bytes(blobBytes.begin(), blobBytes.end() - 1));
         },
         false},
        {"52-byte blob",
         [&](CloudTaskRegistration& r, std::string& approved, auto&, auto&) {
             Bytes longer = blobBytes;
             longer.push_back(0);
             approved = r.devicePublicKey = lineWithBlob(longer);
         },
         false},
        {"blob of another type",
         [&](CloudTaskRegistration& r, std::string& approved, auto&, auto&) {
             approved = r.devicePublicKey = lineWithBlob(otherType);
         },
         false},
        {"31-byte recipient key", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.recipientKey.pop_back(); },
         false},
        {"33-byte recipient key", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.recipientKey.push_back(1); },
         false},
        {"63-byte signature", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.signature.pop_back(); }, false},
        {"65-byte signature", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.signature.push_back(0); }, false},
        {"signed exactly 30 s ahead", [](auto&, auto&, double& now, auto&) { now = kNow - 30; }, true},
        {"signed 30.001 s ahead", [](auto&, auto&, double& now, auto&) { now = kNow - 30.001; }, false},
        {"signed 30.001 s ahead, not fresh",
         [](auto&, auto&, double& now, bool& fresh) {
             // createdAt is then now + 30.001. The limit on future dates must hold without the
             // freshness rule too.
             now = kNow - 30.001;
             fresh = false;
         },
         false},
        {"exactly 300 s old", [](auto&, auto&, double& now, auto&) { now = kNow + 300; }, true},
        {"300.001 s old", [](auto&, auto&, double& now, auto&) { now = kNow + 300.001; }, false},
        {"a year old, not fresh",
         [](auto&, auto&, double& now, bool& fresh) {
             now = kNow + 365 * 86400.0;
             fresh = false;
         },
         true},
        {"action changed after signing",
         [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.action = Action::disable; }, false},
        {"recipient changed after signing",
         [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.recipientID = Uuid::random(); }, false},
        {"recipient key changed after signing",
         [](CloudTaskRegistration& r, auto&, auto&, auto&) {
             // A well-formed key of the right size, so the signature check is the one left to
             // refuse it.
             r.recipientKey = crypto::X25519PrivateKey::generate().publicKey().raw();
         },
         false},
        {"date changed after signing", [](CloudTaskRegistration& r, auto&, auto&, auto&) { r.createdAt += 1; }, false},
        // A low-order point would make every notification to this device fail (and reveal it).
        {"low-order recipient key, re-signed",
         [&](CloudTaskRegistration& r, auto&, auto&, auto&) {
             r.recipientKey = Bytes(32, 0);
             r.recipientKey[0] = 1;  // u = 1, a point of order 4
             // Without a new signature the signature check would refuse first and the low-order
             // rule would go untested.
             r.signature = device.sshKey.sign(r.claimBytes());
         },
         false},
    };
    for (const Case& c : cases) {
        // Checked first, so that a remembered verification of the good claim is at hand and
        // must not answer for the changed one.
        EXPECT_NO_THROW(good.validate(kMac, device.id, line, kNow, true));
        CloudTaskRegistration r = good;
        std::string approved = line;
        double now = kNow;
        bool fresh = true;
        c.change(r, approved, now, fresh);
        if (c.valid) {
            EXPECT_NO_THROW(r.validate(kMac, device.id, approved, now, fresh)) << c.label;
        } else {
            // The error kind does not tell which rule refused, so each change has to get past the
            // checks ahead of the one it is meant for.
            expectTaskPushError([&] { r.validate(kMac, device.id, approved, now, fresh); }, TaskPushErrorCase::invalid,
                                c.label);
        }
    }
}

// The table of low-order points must refuse exactly what the key agreement itself refuses, in
// every encoding X25519 accepts (top bit set, values at or above p).
TEST(CloudTaskRegistration, LowOrderPointsAreThoseTheKeyAgreementRefuses) {
    // The private key may be random: X25519 scalars are multiples of 8, so a point of order 1, 2,
    // 4 or 8 gives zero with each of them.
    auto agreementRefuses = [](const Bytes& point) {
        try {
            (void)crypto::X25519PrivateKey::generate().sharedSecret(crypto::X25519PublicKey::fromRaw(point));
            return false;
        } catch (const crypto::CryptoError&) {
            return true;
        }
    };
    // low is byte 0, high is byte 31 and fill the thirty between: little(0xec, 0xff, 0x7f) is p -
    // 1.
    auto little = [](std::uint8_t low, std::uint8_t fill, std::uint8_t high) {
        Bytes point(32, fill);
        point[0] = low;
        point[31] = high;
        return point;
    };
    std::vector<Bytes> points;
    for (int low = 0; low < 64; ++low) points.push_back(little(std::uint8_t(low), 0, 0));              // 0 ... 63
    // Runs up to 2^255 - 1. First byte ec is p - 1, ed is p and reads as 0, ee reads as 1; the 17
    // values from ef on reduce to 2 ... 18 and must be accepted.
    for (int low = 0xc0; low <= 0xff; ++low) points.push_back(little(std::uint8_t(low), 0xff, 0x7f));  // p - 45 ...
    // The two points of order 8 in Base64: "4Ot6" is e0 eb 7a and "X5yV" is 5f 9c 95, the first
    // bytes of their table rows.
    const Bytes order8a = *base64Decode("4Ot6fDtBuK4WVuP68Z/EatoJjeucMrH9hmIFFl9JuAA=");
    const Bytes order8b = *base64Decode("X5yVvKNQjCSx0LFVnIPvWwREXMRYHI6G2CJO3dCfEVc=");
    points.push_back(order8a);
    points.push_back(order8b);
    for (int i = 0; i < 16; ++i) points.push_back(crypto::X25519PrivateKey::generate().publicKey().raw());
    // Taken before the loop, which adds to points as it goes; a bound read from points.size()
    // would never be reached. The 64 + 64 + 2 + 16 = 146 entries become 292.
    const std::size_t plain = points.size();
    for (std::size_t i = 0; i < plain; ++i) {
        Bytes high = points[i];
        high[31] |= 0x80;
        points.push_back(high);
    }
    int refused = 0;
    for (const Bytes& point : points) {
        const bool expected = agreementRefuses(point);
        refused += expected;
        EXPECT_EQ(isLowOrderX25519Point(point), expected) << base64Encode(point);
    }
    // 0, 1, p - 1, p, p + 1 and the two of order 8 make 7, or 14 with the top-bit forms. The bound
    // makes sure the loop compared refusals too, not just accepted keys.
    EXPECT_GE(refused, 10) << "the candidates hold the small-order points";
    EXPECT_FALSE(isLowOrderX25519Point(Bytes(31, 0)));
}

TEST(CloudTaskRegistration, JsonFormAndLowerCaseIds) {
    TestDevice device;
    // 0.125 has an exact binary form, so equality after the round trip is a fair demand. The date
    // lies ahead of kNow but within the 30 s that validate allows below.
    CloudTaskRegistration r = device.registration(kMac, Action::prepare, kNow + 0.125);
    Json json = r.toJson();
    // Seven claim fields and the signature; the context is not sent.
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(json["action"], "prepare");
    EXPECT_EQ(CloudTaskRegistration::fromJson(parseJson(writeJson(json))), r);

    // The device may send lower-case ids; the claim is always written upper case.
    Json lower = json;
    lower["macID"] = kMac.lowerString();
    lower["deviceID"] = device.id.lowerString();
    CloudTaskRegistration decoded = CloudTaskRegistration::fromJson(lower);
    // Passes with the old signature, because the ids are parsed and written anew rather than kept
    // as text.
    EXPECT_NO_THROW(decoded.validate(kMac, device.id, device.keyLine(), kNow, true));

    // One member is taken out per round: the action, the signature, the date and an id, which
    // fromJson reads through four different reader calls.
    const char* broken[] = {"action", "signature", "createdAt", "macID"};
    for (const char* key : broken) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(CloudTaskRegistration::fromJson(missing), JsonError) << key;
    }
    Json badAction = json;
    badAction["action"] = "Enable";
    EXPECT_THROW(CloudTaskRegistration::fromJson(badAction), JsonError);
    Json badDate = json;
    // A number in quotes must be refused, not converted.
    badDate["createdAt"] = "800000000";
    EXPECT_THROW(CloudTaskRegistration::fromJson(badDate), JsonError);
}

TEST(CloudTaskAcknowledgement, ChannelIsOptional) {
    // A key of ff bytes begins with slashes in Base64, which the check of the written text below
    // needs.
    CloudTaskAcknowledgement withChannel(kMac, Uuid::random(), Bytes(32, 0xFF), Uuid::random());
    CloudTaskAcknowledgement without(kMac, Uuid::random(), Bytes(32, 7), std::nullopt);
    EXPECT_FALSE(without.toJson().contains("channelID"));
    EXPECT_EQ(CloudTaskAcknowledgement::fromJson(parseJson(writeJson(without.toJson()))), without);
    std::string text = writeJson(withChannel.toJson());
    EXPECT_NE(text.find(R"("senderKey":"\/\/\/)"), std::string::npos) << text;
    EXPECT_EQ(CloudTaskAcknowledgement::fromJson(parseJson(text)), withChannel);
}

TEST(CloudTaskRegistration, DeviceCommandLine) {
    TestDevice device;
    CloudTaskRegistration r = device.registration(kMac, Action::enable, kNow);
    std::string command = registerCloudCommand(r);
    const std::string head =
        "'/Applications/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge' register-cloud '";
    // These assertions end the test on failure, since cutting out the argument below relies on the
    // head and the closing quote.
    ASSERT_EQ(command.substr(0, head.size()), head);
    ASSERT_EQ(command.back(), '\'');
    // The final 1 drops the closing quote. Nothing inside needs unquoting, as Base64 has no quote
    // characters.
    std::string encoded = command.substr(head.size(), command.size() - head.size() - 1);
    auto bytes = base64Decode(encoded);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(CloudTaskRegistration::fromJson(parseJson(*bytes)), r);
}

}  // namespace
}  // namespace tovrelin::terminal
