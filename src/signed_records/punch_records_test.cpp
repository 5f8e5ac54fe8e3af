/*
 * Pins the exact bytes that punch requests and offers sign, and the rules under which the
 * receiving side accepts them. Fixed ids, two fixed keys and one fixed second feed a sample
 * request and a sample offer, which the validation tables copy, alter and, where the signature is
 * not the point, sign again. Because a verifier rebuilds the claim from the fields, the expected
 * strings act as a contract: a change in key order, escaping, id case or date base breaks
 * signatures between the two sides. The remaining tests cover the key line, what the constructors
 * refuse, and the JSON forms.
 */
#include "signed_records/punch_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/clock.h"
#include "base/testing/openssl_cli.h"
#include "pairing/connection_profile.h"
#include "pairing/protocol.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::signed_records {
namespace {

using pairing::transport::PairingSSH::publicKey;

const Uuid kMacID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const Uuid kDeviceID = *Uuid::parse("11111111-2222-3333-4444-555555555555");
// Parsed from lower case, yet the claims and the JSON show it in upper case, so the expected
// strings also prove that the spelling of the input is not carried through.
const Uuid kRequestID = *Uuid::parse("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
// 1800000000 s after 1970, a whole second, as the records hold dates (seconds since 2001).
const double kWhole = referenceDateFrom1970(1800000000);

// Fixed seeds keep the signatures repeatable. The two keys must differ, because some tests pass
// one side's key line where the other's is expected and count on a refusal.
crypto::Ed25519PrivateKey deviceKey() { return crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 0x0D)); }
crypto::Ed25519PrivateKey hostKey() { return crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 0x4A)); }
std::string lineOf(const crypto::Ed25519PrivateKey& key) { return publicKey(key.publicKey().raw()); }

// The half second shows the cut to a whole second. Sixteen 0xFF bytes make the base64 of the
// secret almost all slashes: 128 one-bits fill 21 groups of six, each "/", and the two bits left
// over give "w" before the padding. That forces the JSON escaping of "/" into the claim.
DirectPunchRequest sampleRequest() {
    return DirectPunchRequest::make(kMacID, kDeviceID, "203.0.114.7", 40000, deviceKey(), kWhole + 0.5, kRequestID,
                                    Bytes(16, 0xFF));
}

// The revision only has to be above 0; it happens to equal the issue second, but no rule tested
// here ties the two together. The 0xFF digest fills the claim with slashes, as the secret does in
// the request.
DirectPunchOffer sampleOffer() {
    return DirectPunchOffer::make(kMacID, kDeviceID, kRequestID, 1800000000, "203.0.114.7", 40001, Bytes(32, 0xFF),
                                  hostKey(), kWhole + 0.7);
}

TEST(DirectPunchRecords, ContextsAndLimitsArePinned) {
    EXPECT_EQ(pairing::kPunchRequestClaimContext, "tovrelin.punch-request.v1");
    EXPECT_EQ(pairing::kPunchOfferClaimContext, "tovrelin.punch-offer.v1");
    EXPECT_EQ(DirectPunchLimits::alpn, "tovrelin-punch-1");
    EXPECT_EQ(DirectPunchLimits::secretBytes, 16u);
    EXPECT_EQ(DirectPunchLimits::requestLifetime, 60);
    EXPECT_EQ(DirectPunchLimits::offerLifetime, 120);
    // Record names spell the ids in lower case, while the claims below spell the same ids in upper
    // case. The two forms must not be merged into one helper that picks a single case.
    EXPECT_EQ(DirectPunchRequest::recordName(kMacID, kDeviceID),
              "Tovrelin.PunchRequest.v1.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(DirectPunchOffer::recordName(kMacID, kDeviceID),
              "Tovrelin.PunchOffer.v1.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.11111111-2222-3333-4444-555555555555");
}

TEST(DirectPunchRecords, RequestClaimIsPinned) {
    const DirectPunchRequest request = sampleRequest();
    // Both dates stay whole although the sample is made at .5, so the claim can carry them as
    // integers without losing anything: 1800000000 and 1800000060.
    EXPECT_EQ(request.issuedAt, kWhole);
    EXPECT_EQ(request.expiresAt, kWhole + 60);
    // The claim has its keys in alphabetical order, no spaces, dates since 1970 and "/" written as
    // "\/". The signature is not part of it, which is why tests can alter the signature without
    // changing the claim.
    EXPECT_EQ(toString(request.claim()),
              R"({"context":"tovrelin.punch-request.v1","deviceID":"11111111-2222-3333-4444-555555555555",)"
              R"("expiresAt":1800000060,"host":"203.0.114.7","issuedAt":1800000000,)"
              R"("macID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","port":40000,)"
              R"("requestID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE",)"
              R"("secret":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/w==","version":1})");
    // Checking with OpenSSL instead of the project's own verifier keeps a mistake shared by
    // signing and verifying from passing unnoticed.
    EXPECT_TRUE(testing::opensslVerifiesEd25519(deviceKey().publicKey().raw(), request.signature, request.claim()));
}

TEST(DirectPunchRecords, OfferClaimIsPinned) {
    const DirectPunchOffer offer = sampleOffer();
    // Made at .7 of a second: the dates start at the whole second below.
    EXPECT_EQ(offer.issuedAt, kWhole);
    EXPECT_EQ(offer.expiresAt, kWhole + 120);
    EXPECT_EQ(
        toString(offer.claim()),
        R"({"certificateSHA256":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8=",)"
        R"("context":"tovrelin.punch-offer.v1","deviceID":"11111111-2222-3333-4444-555555555555",)"
        R"("expiresAt":1800000120,"host":"203.0.114.7","issuedAt":1800000000,)"
        R"("macID":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","port":40001,)"
        R"("requestID":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","revision":1800000000,"version":1})");
    EXPECT_TRUE(testing::opensslVerifiesEd25519(hostKey().publicKey().raw(), offer.signature, offer.claim()));

    // A verifier that leaves the solidus unescaped rebuilds other bytes, and the signature fails.
    std::string unescaped = toString(offer.claim());
    // Each pass removes one backslash and leaves its slash, so the text gets shorter and the loop
    // ends once no "\/" remains.
    for (std::size_t at; (at = unescaped.find("\\/")) != std::string::npos;) unescaped.erase(at, 1);
    EXPECT_FALSE(testing::opensslVerifiesEd25519(hostKey().publicKey().raw(), offer.signature, toBytes(unescaped)));
}

TEST(DirectPunchRecords, RequestValidation) {
    const DirectPunchRequest base = sampleRequest();
    const double now = kWhole;
    struct Case {
        const char* name;
        std::function<void(DirectPunchRequest&)> change;
        // When true, the altered record is signed again, so a refusal must come from the rule
        // under test and not from a stale signature. When false, the old signature stays and is
        // itself what the case tests.
        bool resign;
        bool accepted;
        double now;
    };
    auto dates = [](double issued, double expires) {
        // Captures by value because the returned function outlives the call that made it.
        return [=](DirectPunchRequest& r) {
            r.issuedAt = issued;
            r.expiresAt = expires;
        };
    };
    // Limits are tested on both sides of the edge: 60 s of lifetime passes and 61 fails, 30 s
    // ahead passes and 31 fails, and a request is already dead at the second it expires. The other
    // dates stay legal so that one rule decides: issued 31 s ahead and expiring at 60 leaves a
    // lifetime of only 29 s. The last case moves both dates by one second, which every date rule
    // allows, so only the signature can refuse it.
    const std::vector<Case> cases{
        {"as made", [](DirectPunchRequest&) {}, false, true, now},
        {"request id equals device id", [](DirectPunchRequest& r) { r.requestID = r.deviceID; }, true, false, now},
        {"version 2", [](DirectPunchRequest& r) { r.version = 2; }, true, false, now},
        {"other Mac", [](DirectPunchRequest& r) { r.macID = Uuid::random(); }, true, false, now},
        {"lifetime 60 s", dates(kWhole, kWhole + 60), true, true, now},
        {"lifetime 61 s", dates(kWhole, kWhole + 61), true, false, now},
        {"expires when issued", dates(kWhole, kWhole), true, false, now},
        {"issued 30 s ahead", dates(kWhole + 30, kWhole + 60), true, true, now},
        {"issued 31 s ahead", dates(kWhole + 31, kWhole + 60), true, false, now},
        {"expires now", dates(kWhole - 60, kWhole), true, false, now},
        {"private host", [](DirectPunchRequest& r) { r.host = "10.0.0.1"; }, true, false, now},
        {"shared-address host", [](DirectPunchRequest& r) { r.host = "100.64.0.1"; }, true, false, now},
        {"loopback host", [](DirectPunchRequest& r) { r.host = "127.0.0.1"; }, true, false, now},
        {"port 1", [](DirectPunchRequest& r) { r.port = 1; }, true, true, now},
        {"port 0", [](DirectPunchRequest& r) { r.port = 0; }, true, false, now},
        {"secret of 15 bytes", [](DirectPunchRequest& r) { r.secret.pop_back(); }, true, false, now},
        {"secret of 17 bytes", [](DirectPunchRequest& r) { r.secret.push_back(1); }, true, false, now},
        {"signature of 63 bytes", [](DirectPunchRequest& r) { r.signature.pop_back(); }, false, false, now},
        {"signature of 65 bytes", [](DirectPunchRequest& r) { r.signature.push_back(0); }, false, false, now},
        {"one signature byte changed", [](DirectPunchRequest& r) { r.signature[0] ^= 0x80; }, false, false, now},
        {"host changed after signing", [](DirectPunchRequest& r) { r.host = "8.8.8.8"; }, false, false, now},
        {"port changed after signing", [](DirectPunchRequest& r) { r.port = 40002; }, false, false, now},
        {"secret changed after signing", [](DirectPunchRequest& r) { r.secret[3] = 0; }, false, false, now},
        {"date moved within the window after signing", dates(kWhole - 1, kWhole + 59), false, false, now},
    };
    for (const Case& c : cases) {
        DirectPunchRequest request = base;
        c.change(request);
        if (c.resign) request.signature = deviceKey().sign(request.claim());
        bool accepted = true;
        // Only the refusal that validate promises is caught; another exception type escapes and
        // fails the test.
        try {
            request.validate(kMacID, lineOf(deviceKey()), c.now);
        } catch (const pairing::DirectMacProfileError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(DirectPunchRecords, DeviceKeyLineMustBeExact) {
    const DirectPunchRequest request = sampleRequest();
    const std::string line = lineOf(deviceKey());
    EXPECT_NO_THROW(request.validate(kMacID, line, kWhole));
    // The first 12 characters are "ssh-ed25519 ", so substr(12) is the bare base64. An Ed25519 key
    // blob has 51 bytes and encodes to 68 characters without padding; ending it in "A=" leaves
    // well-formed base64 of 50 bytes. The host key's line is correct in form but belongs to
    // another key.
    for (const std::string& bad :
         {line + " phone", "ssh-ed25519  " + line.substr(12), line.substr(0, line.size() - 2) + "A=", lineOf(hostKey()),
          std::string("ssh-rsa ") + line.substr(12), std::string()}) {
        EXPECT_THROW(request.validate(kMacID, bad, kWhole), pairing::DirectMacProfileError) << bad;
    }
}

TEST(DirectPunchRecords, OfferValidation) {
    const DirectPunchOffer base = sampleOffer();
    struct Case {
        const char* name;
        std::function<void(DirectPunchOffer&)> change;
        bool resign;
        bool accepted;
    };
    auto dates = [](double issued, double expires) {
        return [=](DirectPunchOffer& o) {
            o.issuedAt = issued;
            o.expiresAt = expires;
        };
    };
    // Offers differ from requests in their limits: 120 s of lifetime, a revision above 0, and
    // ports from 1024 up, where a request may name port 1. They are also bound to the device and
    // the request they answer, so an offer for another request is refused even when the host key
    // signed it.
    const std::vector<Case> cases{
        {"as made", [](DirectPunchOffer&) {}, false, true},
        {"version 0", [](DirectPunchOffer& o) { o.version = 0; }, true, false},
        {"other Mac", [](DirectPunchOffer& o) { o.macID = Uuid::random(); }, true, false},
        {"other device", [](DirectPunchOffer& o) { o.deviceID = Uuid::random(); }, true, false},
        {"other request", [](DirectPunchOffer& o) { o.requestID = Uuid::random(); }, true, false},
        {"revision 0", [](DirectPunchOffer& o) { o.revision = 0; }, true, false},
        {"lifetime 120 s", dates(kWhole, kWhole + 120), true, true},
        {"lifetime 121 s", dates(kWhole, kWhole + 121), true, false},
        {"expires when issued", dates(kWhole, kWhole), true, false},
        {"issued 30 s ahead", dates(kWhole + 30, kWhole + 60), true, true},
        {"issued 31 s ahead", dates(kWhole + 31, kWhole + 60), true, false},
        {"expires now", dates(kWhole - 100, kWhole), true, false},
        {"private host", [](DirectPunchOffer& o) { o.host = "10.0.0.1"; }, true, false},
        {"port 1023", [](DirectPunchOffer& o) { o.port = 1023; }, true, false},
        {"port 1024", [](DirectPunchOffer& o) { o.port = 1024; }, true, true},
        {"port 51820", [](DirectPunchOffer& o) { o.port = 51820; }, true, true},
        {"digest of 31 bytes", [](DirectPunchOffer& o) { o.certificateSHA256.pop_back(); }, true, false},
        {"signature of 63 bytes", [](DirectPunchOffer& o) { o.signature.pop_back(); }, false, false},
        {"digest changed after signing", [](DirectPunchOffer& o) { o.certificateSHA256[0] = 0; }, false, false},
        {"revision changed after signing", [](DirectPunchOffer& o) { o.revision += 1; }, false, false},
    };
    for (const Case& c : cases) {
        DirectPunchOffer offer = base;
        c.change(offer);
        if (c.resign) offer.signature = hostKey().sign(offer.claim());
        bool accepted = true;
        try {
            offer.validate(kMacID, kDeviceID, kRequestID, lineOf(hostKey()), kWhole);
        } catch (const pairing::DirectMacProfileError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
    // The offer is untouched here; only the key line is wrong, so a valid signature by the host
    // does not pass under the device's key.
    EXPECT_THROW(base.validate(kMacID, kDeviceID, kRequestID, lineOf(deviceKey()), kWhole),
                 pairing::DirectMacProfileError);
}

TEST(DirectPunchRecords, ConstructorsRefuseWhatTheyCannotSign) {
    // Each offer breaks one rule: revision 0, a private host, then a digest of 31 bytes.
    EXPECT_THROW(
        DirectPunchOffer::make(kMacID, kDeviceID, kRequestID, 0, "203.0.114.7", 40001, Bytes(32, 1), hostKey(), kWhole),
        pairing::DirectMacProfileError);
    EXPECT_THROW(DirectPunchOffer::make(kMacID, kDeviceID, kRequestID, 1, "192.168.1.20", 40001, Bytes(32, 1),
                                        hostKey(), kWhole),
                 pairing::DirectMacProfileError);
    EXPECT_THROW(
        DirectPunchOffer::make(kMacID, kDeviceID, kRequestID, 1, "203.0.114.7", 40001, Bytes(31, 1), hostKey(), kWhole),
        pairing::DirectMacProfileError);
    // The last argument is the request id. Passing the device id there breaks the rule that the
    // two differ, so make throws instead of returning a request that validate would refuse.
    EXPECT_THROW(DirectPunchRequest::make(kMacID, kDeviceID, "203.0.114.7", 40000, deviceKey(), kWhole, kDeviceID),
                 pairing::DirectMacProfileError);
    const DirectPunchRequest drawn =
        DirectPunchRequest::make(kMacID, kDeviceID, "203.0.114.7", 40000, deviceKey(), kWhole, kRequestID);
    EXPECT_EQ(drawn.secret.size(), 16u);
}

TEST(DirectPunchRecords, JsonFormsRequireEveryKey) {
    const DirectPunchRequest request = sampleRequest();
    const Json requestJson = request.toJson();
    EXPECT_EQ(requestJson["issuedAt"], kWhole);  // record dates stay in seconds since 2001
    EXPECT_EQ(requestJson["requestID"], "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
    EXPECT_EQ(DirectPunchRequest::fromJson(requestJson), request);
    // Walking the keys of the encoded record brings a newly added field under this test without an
    // edit. Null is tried as well as absence, so a null cannot slip through as a default value.
    for (const auto& [key, _] : requestJson.items()) {
        Json missing = requestJson;
        missing.erase(key);
        EXPECT_THROW(DirectPunchRequest::fromJson(missing), JsonError) << key;
        Json null = requestJson;
        null[key] = nullptr;
        EXPECT_THROW(DirectPunchRequest::fromJson(null), JsonError) << key;
    }

    const DirectPunchOffer offer = sampleOffer();
    const Json offerJson = offer.toJson();
    EXPECT_EQ(DirectPunchOffer::fromJson(offerJson), offer);
    for (const auto& [key, _] : offerJson.items()) {
        Json missing = offerJson;
        missing.erase(key);
        EXPECT_THROW(DirectPunchOffer::fromJson(missing), JsonError) << key;
    }
    Json wrong = offerJson;
    // Above 65535, the most a 16-bit port holds; cut down silently it would become 4464, a
    // plausible port.
    wrong["port"] = 70000;
    EXPECT_THROW(DirectPunchOffer::fromJson(wrong), JsonError);
    wrong = offerJson;
    // Three characters without padding are not a complete base64 group, so decoding fails before
    // any length rule is asked.
    wrong["certificateSHA256"] = "AAA";
    EXPECT_THROW(DirectPunchOffer::fromJson(wrong), JsonError);
    // Decoding does not validate: a mangled but well-typed offer decodes and then fails its check.
    wrong = offerJson;
    // The old signature no longer matches either, so this shows only that the refusal comes from
    // validate, not which rule made it.
    wrong["revision"] = 0;
    EXPECT_THROW(DirectPunchOffer::fromJson(wrong).validate(kMacID, kDeviceID, kRequestID, lineOf(hostKey()), kWhole),
                 pairing::DirectMacProfileError);
}

}  // namespace
}  // namespace tovrelin::signed_records
