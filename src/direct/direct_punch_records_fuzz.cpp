// Fuzz target: what a device can leave in the iCloud database for the Mac to read. Input that is
// JSON is taken whole; other input rewrites one member of a valid signed request, so that short
// random inputs reach the validators too. The result is decoded as a punch request (and, as a
// device would, as an offer and an endpoint record) and every decoded record is validated.
// Decoding may refuse the input with JsonError and validation with DirectMacProfileError; nothing
// may crash or throw anything else.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"
#include "direct/connection_profile.h"
#include "direct/direct_endpoint_update.h"
#include "direct/direct_punch_records.h"
#include "pairing_transport/pairing_ssh.h"

using namespace tovrelin;
using namespace tovrelin::direct;

namespace {

const std::string& keyLine() {
    static const std::string line =
        pairing_transport::PairingSSH::publicKey(crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 5)).publicKey().raw());
    return line;
}

const Uuid kMacID = *Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
constexpr double kNow = 787000000;

Json sampleRequest() {
    static const Json json =
        DirectPunchRequest::make(kMacID, *Uuid::parse("11111111-2222-3333-4444-555555555555"), "203.0.114.7", 40000,
                                 crypto::Ed25519PrivateKey::fromRaw(Bytes(32, 5)), kNow,
                                 *Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"), Bytes(16, 0xFF))
            .toJson();
    return json;
}

// One member of the sample replaced by a value made from the input: text, integer, number or absent.
Json spliced(const std::uint8_t* data, std::size_t size) {
    Json json = sampleRequest();
    if (size < 2) return json;
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    const std::string& key = keys[data[0] % keys.size()];
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::uint64_t bits = 0;
    std::memcpy(&bits, rest.data(), std::min<std::size_t>(rest.size(), sizeof bits));
    switch (data[1] % 5) {
        case 0: json[key] = rest; break;
        case 1: json[key] = std::int64_t(bits); break;
        case 2: json[key] = bits; break;
        case 3: {
            double number;
            std::memcpy(&number, &bits, sizeof number);
            if (std::isfinite(number)) json[key] = number;
            break;
        }
        default: json.erase(key); break;
    }
    return json;
}

template <class Work>
void refusedOnlyByOurErrors(Work work) {
    try {
        work();
    } catch (const JsonError&) {
    } catch (const DirectMacProfileError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json json;
    try {
        json = parseJson(ByteView(data, size));
    } catch (const JsonError&) {
        json = spliced(data, size);
    }
    refusedOnlyByOurErrors([&] { DirectPunchRequest::fromJson(json).validate(kMacID, keyLine(), kNow); });
    refusedOnlyByOurErrors([&] {
        const DirectPunchOffer offer = DirectPunchOffer::fromJson(json);
        offer.validate(kMacID, offer.deviceID, offer.requestID, keyLine(), kNow);
    });
    refusedOnlyByOurErrors([&] { DirectEndpointUpdate::fromJson(json).validate(kMacID, keyLine(), kNow, true); });
    return 0;
}
