// Fuzz target: what a device can leave in the iCloud database for the Mac to read, and what the
// Mac leaves there for the device. The first byte picks the record (its value modulo 3: punch
// request, punch offer, endpoint record) and how the rest is read: below 128 as JSON taken whole,
// from 128 on as a one-leaf change to a valid signed record of that kind (fuzz_splice.h), so that
// inputs reach every validation rule behind the signature. Decoding may refuse the input with
// JsonError and validation with DirectMacProfileError; nothing may crash or throw anything else.

#include <cstddef>
#include <cstdint>

#include "base/crypto.h"
#include "base/testing/fuzz_splice.h"
#include "pairing/connection_profile.h"
#include "signed_records/endpoint_update.h"
#include "signed_records/punch_records.h"
#include "pairing/transport/pairing_ssh.h"

using namespace tovrelin;
using namespace tovrelin::signed_records;

namespace {

const std::string& keyLine() {
    static const std::string line =
        pairing::transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 5)).publicKey().raw());
    return line;
}

const Uuid kMacID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
constexpr double kNow = 787000000;

const crypto::Ed25519PrivateKey& signingKey() {
    static const crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 5));
    return key;
}

const Uuid kDeviceID = *Uuid::parse("11111111-2222-3333-4444-555555555555");
const Uuid kRequestID = *Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

const Json& sample(int kind) {
    static const Json samples[] = {
        DirectPunchRequest::make(kMacID, kDeviceID, "203.0.114.7", 40000, signingKey(), kNow, kRequestID,
                                 Bytes(16, 0xFF))
            .toJson(),
        DirectPunchOffer::make(kMacID, kDeviceID, kRequestID, 3, "203.0.114.8", 40001, Bytes(32, 2), signingKey(), kNow)
            .toJson(),
        DirectEndpointUpdate::make(kMacID, 4, "203.0.114.9", 40002, "192.168.1.5", 2222, signingKey(), kNow).toJson(),
    };
    return samples[kind];
}

template <class Work>
void refusedOnlyByOurErrors(Work work) {
    try {
        work();
    } catch (const JsonError&) {
    } catch (const pairing::DirectMacProfileError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 3;
    Json json;
    if (data[0] >= 128) {
        json = testing::spliceLeaf(sample(kind), data + 1, size - 1);
    } else {
        try {
            json = parseJson(ByteView(data + 1, size - 1));
        } catch (const JsonError&) {
            return 0;
        }
    }
    switch (kind) {
        case 0:
            refusedOnlyByOurErrors([&] { DirectPunchRequest::fromJson(json).validate(kMacID, keyLine(), kNow); });
            break;
        case 1:
            refusedOnlyByOurErrors(
                [&] { DirectPunchOffer::fromJson(json).validate(kMacID, kDeviceID, kRequestID, keyLine(), kNow); });
            break;
        default:
            refusedOnlyByOurErrors(
                [&] { DirectEndpointUpdate::fromJson(json).validate(kMacID, keyLine(), kNow, true); });
            break;
    }
    return 0;
}
