/*
 * Tests the endpoint record from its signed bytes to its effect on a registration. Most cases
 * start from sampleRecord(), a valid record signed with a fixed key, change one thing and ask
 * valid() whether it still passes. Clock values are passed in, so the results do not depend on the
 * time of the run. The exact claim text is pinned and the signature is also checked through
 * OpenSSL, which catches a change that signer and checker would otherwise share unnoticed.
 */
#include "signed_records/endpoint_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/testing/openssl_cli.h"
#include "pairing/connection_profile.h"
#include "pairing/protocol.h"
#include "pairing/mac_registration.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::signed_records {
namespace {

using pairing::transport::PairingSSH::publicKey;

// Contains hex letters, so the tests can tell the upper case form in the claim from the lower case
// form in the record names.
const Uuid kMacID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
// The quarter second is exact in binary, so adding 600 gives exactly 787000600.25 and the claim
// text stays short.
constexpr double kNow = 787000000.25;

// The fixed 32 bytes give the same key on each call, so separate calls to hostKey() and hostLine()
// belong together.
crypto::Ed25519PrivateKey hostKey() { return crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 0x42)); }
std::string hostLine() { return publicKey(hostKey().publicKey().raw()); }

// Filled by hand instead of through make(), so that a test can change fields freely and sign
// again. version keeps its default of 1. The LAN port is 51820, a number that is refused as an
// outside port, so the unchanged sample also shows that the LAN side accepts it.
DirectEndpointUpdate sampleRecord() {
    DirectEndpointUpdate record;
    record.macID = kMacID;
    record.revision = 17;
    record.issuedAt = kNow;
    record.expiresAt = kNow + 600;
    record.host = "203.0.114.7";
    record.port = 47000;
    record.lanHost = "192.168.1.23";
    record.lanPort = 51820;
    record.signature = hostKey().sign(record.claim());
    return record;
}

// Turns the outcome of validate() into a bool. Only DirectMacProfileError counts as a refusal;
// another exception type escapes and fails the test instead of passing as an expected false.
bool valid(const DirectEndpointUpdate& record, double now = kNow, bool requireFresh = true,
           const std::string& line = hostLine()) {
    try {
        record.validate(kMacID, line, now, requireFresh);
        return true;
    } catch (const pairing::DirectMacProfileError&) {
        return false;
    }
}

TEST(DirectEndpointUpdate, ClaimBytesArePinned) {
    DirectEndpointUpdate record = sampleRecord();
    EXPECT_EQ(toString(record.claim()),
              "{\"context\":\"tovrelin.direct-endpoint.v1\",\"expiresAt\":787000600.25,\"host\":\"203.0.114.7\","
              "\"issuedAt\":787000000.25,\"lanHost\":\"192.168.1.23\",\"lanPort\":51820,"
              "\"macID\":\"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\",\"port\":47000,\"revision\":17,\"version\":1}");

    // With both pairs gone, their four keys must vanish from the text and not appear as null.
    record.host.reset();
    record.port.reset();
    record.lanHost.reset();
    record.lanPort.reset();
    // The largest 64-bit value must come out with all 20 digits. A detour through double would
    // round it, as a double holds whole numbers exactly only up to 2^53.
    record.revision = std::numeric_limits<std::uint64_t>::max();
    // A whole second must be written without a decimal part, and the expiry below must keep its
    // six decimals.
    record.issuedAt = 787000000;
    record.expiresAt = 787000599.123456;
    EXPECT_EQ(toString(record.claim()),
              "{\"context\":\"tovrelin.direct-endpoint.v1\",\"expiresAt\":787000599.123456,\"issuedAt\":787000000,"
              "\"macID\":\"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\",\"revision\":18446744073709551615,\"version\":1}");
}

// Stored records are found by these names and signatures cover the context text, so a changed
// constant would cut the program off from records already written.
TEST(DirectEndpointUpdate, ContextTextsArePinned) {
    EXPECT_EQ(pairing::kEndpointClaimContext, "tovrelin.direct-endpoint.v1");
    EXPECT_EQ(DirectEndpointUpdate::category, "Tovrelin.Endpoint.v1");
    EXPECT_EQ(DirectEndpointUpdate::lanCategory, "Tovrelin.Endpoint.v2");
    EXPECT_EQ(DirectEndpointUpdate::recordName(kMacID), "Tovrelin.Endpoint.v1.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(DirectEndpointUpdate::lanRecordName(kMacID), "Tovrelin.Endpoint.v2.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // 20 characters of category, one dot and 36 characters of UUID make 57.
    EXPECT_EQ(DirectEndpointUpdate::recordName(kMacID).size(), 57u);
}

// Verifies the signature with a second implementation, over the bytes that claim() returns. A
// check through validate() alone would use the same crypto wrapper for signing and verifying.
TEST(DirectEndpointUpdate, MadeRecordsVerifyWithOpenssl) {
    const auto key = hostKey();
    const DirectEndpointUpdate record =
        DirectEndpointUpdate::make(kMacID, 3, "203.0.114.7", 47000, "10.0.0.5", 52000, key, kNow);
    EXPECT_EQ(record.version, 1);
    EXPECT_EQ(record.issuedAt, kNow);
    EXPECT_EQ(record.expiresAt, kNow + 600);
    EXPECT_TRUE(record.available());
    EXPECT_TRUE(testing::opensslVerifiesEd25519(key.publicKey().raw(), record.signature, record.claim()));

    Bytes tampered = record.claim();
    // The claim ends in 1}, so the second byte from the end is the version digit. One changed
    // digit must be enough to break the signature.
    tampered[tampered.size() - 2] = '2';  // "version":2
    EXPECT_FALSE(testing::opensslVerifiesEd25519(key.publicKey().raw(), record.signature, tampered));
}

TEST(DirectEndpointUpdate, MakeRefusesRecordsThatBreakARule) {
    const auto key = hostKey();
    // The result is dropped because only the throw matters. Revision defaults to 1, the lowest
    // accepted value, so a case fails for its address unless it passes a revision itself.
    auto make = [&](std::optional<std::string> host, std::optional<std::uint16_t> port,
                    std::optional<std::string> lanHost, std::optional<std::uint16_t> lanPort,
                    std::uint64_t revision = 1) {
        DirectEndpointUpdate::make(kMacID, revision, host, port, lanHost, lanPort, key, kNow);
    };
    // A record without an address is valid: both pairs may be absent, only half a pair is refused.
    EXPECT_NO_THROW(make(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_THROW(make("192.168.1.20", 47000, std::nullopt, std::nullopt), pairing::DirectMacProfileError);
    EXPECT_THROW(make(std::nullopt, std::nullopt, "192.168.1.20", std::nullopt), pairing::DirectMacProfileError);
    EXPECT_THROW(make("203.0.114.7", 51821, std::nullopt, std::nullopt), pairing::DirectMacProfileError);
    EXPECT_THROW(make(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0), pairing::DirectMacProfileError);
}

// Runs validate() over a table of small changes to the sample. Limits are tested from both sides,
// for example outside ports 1023 and 1024, or lifetimes of 600 and 600.001 seconds, so moving a
// limit or swapping > for >= makes a named case fail.
TEST(DirectEndpointUpdate, ValidationRules) {
    struct Case {
        const char* name;
        // Receives a fresh sample record and edits it in place.
        std::function<void(DirectEndpointUpdate&)> change;
        bool resign;  // sign again after the change, so only the rule can refuse it
        bool accepted;
        // The defaults suit most rows; a row that drops the freshness check has to spell out now
        // as well, because requireFresh comes after it.
        double now = kNow;
        bool requireFresh = true;
    };
    // The inner lambda copies both dates, since it is called after setDates has returned and its
    // parameters are gone.
    auto setDates = [](double issued, double expires) {
        return [=](DirectEndpointUpdate& r) {
            r.issuedAt = issued;
            r.expiresAt = expires;
        };
    };
    // Rows that are refused without a new signature test either the signature itself, such as a
    // port changed after signing, or a rule that comes before the signature check, such as a date
    // that is not finite. In the refused rows that are signed again the signature is good, so the
    // refusal has to come from the rule.
    const std::vector<Case> cases{
        {"as signed", [](DirectEndpointUpdate&) {}, false, true},
        {"no address at all",
         [](DirectEndpointUpdate& r) { r.host.reset(), r.port.reset(), r.lanHost.reset(), r.lanPort.reset(); }, true,
         true},
        {"only the LAN pair", [](DirectEndpointUpdate& r) { r.host.reset(), r.port.reset(); }, true, true},
        {"host without port", [](DirectEndpointUpdate& r) { r.port.reset(); }, true, false},
        {"LAN port without LAN host", [](DirectEndpointUpdate& r) { r.lanHost.reset(); }, true, false},
        {"outside port 1023", [](DirectEndpointUpdate& r) { r.port = 1023; }, true, false},
        {"outside port 1024", [](DirectEndpointUpdate& r) { r.port = 1024; }, true, true},
        {"outside port 51819", [](DirectEndpointUpdate& r) { r.port = 51819; }, true, true},
        {"outside port 51820", [](DirectEndpointUpdate& r) { r.port = 51820; }, true, false},
        {"outside port 51821", [](DirectEndpointUpdate& r) { r.port = 51821; }, true, false},
        {"outside port 51822", [](DirectEndpointUpdate& r) { r.port = 51822; }, true, true},
        {"LAN port 1023", [](DirectEndpointUpdate& r) { r.lanPort = 1023; }, true, false},
        {"private outside host", [](DirectEndpointUpdate& r) { r.host = "192.168.1.20"; }, true, false},
        {"outside host with a leading zero", [](DirectEndpointUpdate& r) { r.host = "08.8.8.8"; }, true, false},
        {"public LAN host", [](DirectEndpointUpdate& r) { r.lanHost = "8.8.8.8"; }, true, false},
        {"LAN host 172.31.255.255", [](DirectEndpointUpdate& r) { r.lanHost = "172.31.255.255"; }, true, true},
        {"LAN network address", [](DirectEndpointUpdate& r) { r.lanHost = "192.168.1.0"; }, true, true},
        {"LAN host 100.64.0.1", [](DirectEndpointUpdate& r) { r.lanHost = "100.64.0.1"; }, true, false},
        {"LAN host 169.254.1.1", [](DirectEndpointUpdate& r) { r.lanHost = "169.254.1.1"; }, true, false},
        {"lifetime of exactly 600 s", setDates(kNow, kNow + 600), true, true},
        {"lifetime of 600.001 s", setDates(kNow, kNow + 600.001), true, false},
        {"expires when issued", setDates(kNow, kNow), true, false},
        {"expires before issued", setDates(kNow, kNow - 1), true, false},
        {"issued 30 s ahead", setDates(kNow + 30, kNow + 90), true, true},
        {"issued 30.001 s ahead", setDates(kNow + 30.001, kNow + 90), true, false},
        {"issued far ahead without freshness", setDates(kNow + 3000, kNow + 3100), true, true, kNow, false},
        {"expires now", setDates(kNow - 100, kNow), true, false},
        {"expired, freshness not asked", setDates(kNow - 1000, kNow - 500), true, true, kNow, false},
        {"infinite expiry", setDates(kNow, INFINITY), false, false},
        {"NaN issue date", setDates(NAN, kNow + 10), false, false},
        {"revision 0", [](DirectEndpointUpdate& r) { r.revision = 0; }, true, false},
        {"revision 1", [](DirectEndpointUpdate& r) { r.revision = 1; }, true, true},
        {"version 2", [](DirectEndpointUpdate& r) { r.version = 2; }, true, false},
        {"other Mac", [](DirectEndpointUpdate& r) { r.macID = Uuid::random(); }, true, false},
        {"63-byte signature", [](DirectEndpointUpdate& r) { r.signature.pop_back(); }, false, false},
        {"one signature bit flipped", [](DirectEndpointUpdate& r) { r.signature[10] ^= 1; }, false, false},
        {"port changed after signing", [](DirectEndpointUpdate& r) { r.port = 47001; }, false, false},
        {"later expiry after signing", [](DirectEndpointUpdate& r) { r.expiresAt += 1; }, false, false},
        {"LAN pair dropped after signing", [](DirectEndpointUpdate& r) { r.lanHost.reset(), r.lanPort.reset(); }, false,
         false},
    };
    for (const Case& c : cases) {
        DirectEndpointUpdate record = sampleRecord();
        c.change(record);
        // Must follow the change, because the signature covers the changed fields. Signing first
        // would make these rows fail on the signature and hide whether the rule works.
        if (c.resign) record.signature = hostKey().sign(record.claim());
        EXPECT_EQ(valid(record, c.now, c.requireFresh), c.accepted) << c.name;
    }
}

// The key line has to match the expected form exactly: a trailing comment or a second space is
// refused even though the key in it is the right one.
TEST(DirectEndpointUpdate, HostKeyLineMustBeExact) {
    const DirectEndpointUpdate record = sampleRecord();
    EXPECT_TRUE(valid(record));
    EXPECT_FALSE(valid(record, kNow, true, hostLine() + " mac@home"));
    // The type name and its space take 12 characters. Cutting them off and putting back the name
    // with two spaces leaves the same key, so the spacing is the sole difference.
    EXPECT_FALSE(valid(record, kNow, true, "ssh-ed25519  " + hostLine().substr(12)));
    // This line is well formed but holds another key, so the refusal comes from the signature
    // check, not from the format.
    EXPECT_FALSE(valid(record, kNow, true, publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw())));
}

TEST(DirectEndpointUpdate, PublicIPv4Test) {
    for (const char* text :
         {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.15.255.255", "172.32.0.1", "192.0.1.1", "192.0.3.1",
          "198.17.255.255", "198.20.0.1", "198.51.101.1", "223.255.255.255", "1.0.0.0", "192.88.98.255"}) {
        EXPECT_TRUE(DirectEndpointUpdate::isPublicIPv4(text)) << text;
    }
    for (const char* text : {"100.64.0.1",   "169.254.1.1",
                             "192.0.0.8",    "192.0.2.1",
                             "192.88.99.1",  "198.19.0.1",
                             "198.51.100.7", "203.0.113.9",
                             "224.0.0.1",    "255.255.255.255",
                             "0.1.2.3",      "10.0.0.1",
                             "127.0.0.1",    "172.16.0.1",
                             "192.168.0.1",  "08.8.8.8",
                             "8.8.8",        "8.8.8.8.8",
                             " 8.8.8.8",     "8.8.8.8 ",
                             "8.8.8.256",    "",
                             "host"}) {
        EXPECT_FALSE(DirectEndpointUpdate::isPublicIPv4(text)) << text;
    }
}

TEST(DirectEndpointUpdate, JsonForm) {
    const DirectEndpointUpdate record = sampleRecord();
    const Json json = record.toJson();
    EXPECT_EQ(json["macID"], "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    // Base64 writes 4 characters for each started group of 3 bytes: 64 bytes make 22 groups and so
    // 88 characters.
    EXPECT_EQ(json["signature"].get<std::string>().size(), 88u);
    // Equality compares all fields, so the dates have to survive the way through JSON without
    // rounding.
    EXPECT_EQ(DirectEndpointUpdate::fromJson(json), record);

    // A reader takes its keys in any order and with any spacing; the claim is rebuilt, so the
    // signature still verifies.
    const std::string text = writeJson(json);
    std::string spaced;
    for (char c : text) {
        spaced.push_back(c);
        // Adding spaces this way is harmless to the values, because none of the strings in this
        // record contains a comma or a colon.
        if (c == ',' || c == ':') spaced.push_back(' ');
    }
    EXPECT_TRUE(valid(DirectEndpointUpdate::fromJson(parseJson(spaced))));

    // lanHost is null and lanPort is missing; both must read as absent. A key the reader doesn't
    // know must not cause an error.
    Json withNulls = json;
    withNulls.erase("lanHost");
    withNulls.erase("lanPort");
    withNulls["lanHost"] = nullptr;
    withNulls["unknown"] = "ignored";
    const DirectEndpointUpdate withoutLAN = DirectEndpointUpdate::fromJson(withNulls);
    EXPECT_FALSE(withoutLAN.lanHost.has_value());
    EXPECT_FALSE(withoutLAN.lanPort.has_value());
    EXPECT_TRUE(withoutLAN.host.has_value());

    Json largest = json;
    // Guards the upper half of the unsigned range, which a signed 64-bit read could not hold.
    largest["revision"] = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(DirectEndpointUpdate::fromJson(largest).revision, std::numeric_limits<std::uint64_t>::max());

    // One broken input: the key to spoil and the value to put there.
    struct Bad {
        const char* key;
        Json value;  // null erases the key
    };
    // Covers missing keys, wrong types and values out of range. These must fail while decoding, as
    // JsonError, and not later in validate(). Port 65536 is one above what 16 bits hold and must
    // not wrap to 0.
    for (const Bad& bad : std::vector<Bad>{{"version", nullptr},
                                           {"macID", "not-a-uuid"},
                                           {"revision", -1},
                                           {"revision", 1.5},
                                           {"revision", "17"},
                                           {"issuedAt", "now"},
                                           {"expiresAt", nullptr},
                                           {"port", 65536},
                                           {"port", "47000"},
                                           {"lanPort", -1},
                                           {"host", 7},
                                           {"signature", "not base64"},
                                           {"signature", nullptr}}) {
        // Each round starts from a copy of the good JSON, so exactly one key is wrong and the
        // error can only come from it.
        Json spoiled = json;
        if (bad.value.is_null()) {
            spoiled.erase(bad.key);
        } else {
            spoiled[bad.key] = bad.value;
        }
        EXPECT_THROW(DirectEndpointUpdate::fromJson(spoiled), JsonError) << bad.key << " " << bad.value.dump();
    }
}

TEST(DirectEndpointUpdate, ApplyingPointsTheRegistrationAtTheRecord) {
    // The device key uses other seed bytes than the host key, so mixing up the two lines would be
    // noticed.
    const std::string deviceLine = publicKey(crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 7)).publicKey().raw());
    const pairing::DirectMacRegistration registration = pairing::DirectMacRegistration::make(
        "Phone", Uuid::random(),
        pairing::DirectMacProfile::make(kMacID, "192.168.1.23", 51000, "alice", hostLine(), deviceLine), "192.168.1.23",
        51000, pairing::DirectDeviceAccess::full);

    // With no outside pair, the LAN address must replace both the profile address and the local
    // one.
    const auto lanOnly =
        DirectEndpointUpdate::make(kMacID, 5, std::nullopt, std::nullopt, "192.168.1.40", 52000, hostKey(), kNow);
    const pairing::DirectMacRegistration moved = lanOnly.applying(registration, kNow);
    EXPECT_EQ(moved.profile.host, "192.168.1.40");
    EXPECT_EQ(moved.profile.port, 52000);
    EXPECT_EQ(moved.localHost, "192.168.1.40");
    EXPECT_EQ(moved.localPort, 52000);
    EXPECT_EQ(moved.deviceID, registration.deviceID);

    // The reverse case: the profile moves to the outside address, while the local address keeps
    // its old value because the record says nothing about it.
    const auto both =
        DirectEndpointUpdate::make(kMacID, 6, "203.0.114.7", 47000, std::nullopt, std::nullopt, hostKey(), kNow);
    const pairing::DirectMacRegistration outside = both.applying(registration, kNow);
    EXPECT_EQ(outside.profile.host, "203.0.114.7");
    EXPECT_EQ(outside.profile.port, 47000);
    EXPECT_EQ(outside.localHost, "192.168.1.23");

    // A stale record or one from another Mac's key is refused and changes nothing.
    EXPECT_THROW(both.applying(registration, kNow + 601), pairing::DirectMacProfileError);
    // Only the pinned host key differs in this copy. The Mac id still matches, so the refusal must
    // come from the signature. The stale case above is one second past the 600 second lifetime.
    pairing::DirectMacRegistration otherKey = registration;
    otherKey.profile.hostPublicKey = publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw());
    EXPECT_THROW(both.applying(otherKey, kNow), pairing::DirectMacProfileError);
}

}  // namespace
}  // namespace tovrelin::signed_records
