// Fuzz target: what a device can put on the wire to the pairing server. The bytes are read as one
// frame (in pieces whose sizes the input also chooses), the body is decoded as a request and
// handed to a fresh session (or, as a JSON array, a conversation with one session), and decoded
// as a reply as the device side would. Decoding may refuse the input with our errors; it must never
// crash, and the session must never throw.

#include <cstddef>
#include <cstdint>

#include "base/base64.h"
#include "base/clock.h"
#include "pairing/mac_registration.h"
#include "pairing/pairing_session.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_tls.h"

using namespace tovrelin;
using namespace tovrelin::pairing;

namespace {

const ManualClock& fuzzClock() {
    static const ManualClock clock;
    return clock;
}

const DirectPairingInvitation& fuzzInvitation() {
    static const DirectPairingInvitation invitation = DirectPairingInvitation::make(
        *Uuid::parse("00000000-0000-4000-8000-000000000001"), "Mac", "alice",
        pairing::transport::PairingSSH::publicKey(Bytes(32, 1)), "192.168.1.2", 50000, base64Encode(Bytes(32, 2)),
        base64Encode(Bytes(32, 3)), fuzzClock().wallSinceReference() + 300);
    return invitation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const ByteView wire(data + 1, size - 1);

    pairing::transport::PairingTLS::FrameReader reader;
    std::size_t offset = 0;
    while (reader.state() == pairing::transport::PairingTLS::FrameReader::State::reading) {
        if (offset == wire.size()) {
            reader.fail();
            break;
        }
        const std::size_t count = std::min({piece, reader.wanted(), wire.size() - offset});
        reader.feed(wire.subspan(offset, count));
        offset += count;
    }
    // With the top bit of the first byte set, the rest is taken as a body as it is, so that the
    // decoders get inputs that need not start with a valid length.
    const bool unframed = (data[0] & 0x80) != 0;
    if (!unframed && reader.state() != pairing::transport::PairingTLS::FrameReader::State::complete) return 0;

    Json json;
    try {
        json = parseJson(unframed ? wire : ByteView(reader.body()));
    } catch (const tovrelin::Error&) {
        return 0;
    }
    // An object is one request, sent twice to a fresh session. An array is a conversation with one
    // session: each object is a request, the text "approve" approves the held request as the user
    // would, "cancel" cancels the session; so polls, acknowledgements and rivals get reached too.
    const Json steps = json.is_array() ? json : Json::array({json, json});
    DirectPairingSession session(fuzzInvitation(), fuzzClock().uptime(), fuzzClock());
    std::size_t count = 0;
    for (const Json& step : steps) {
        if (++count > 8) break;
        try {
            if (step == "approve") {
                const auto held = session.pending();
                if (held) {
                    const DirectPairingInvitation& invitation = fuzzInvitation();
                    session.approve(
                        held->requestID,
                        DirectMacRegistration::make(
                            invitation.name, held->requestID,
                            DirectMacProfile::make(invitation.macID, invitation.host, 2222, invitation.username,
                                                   invitation.hostPublicKey, held->publicKey),
                            invitation.host, 2222, DirectDeviceAccess::full),
                        fuzzClock().uptime());
                }
                continue;
            }
            if (step == "cancel") {
                session.cancel();
                continue;
            }
            const DirectPairingRequest request = DirectPairingRequest::fromJson(step);
            (void)request.verificationCode();
            const DirectPairingReply reply = session.handle(request, fuzzClock().uptime());
            // What the server answers, the device must be able to read back.
            if (!(DirectPairingReply::fromJson(reply.toJson()).state == reply.state)) __builtin_trap();
        } catch (const tovrelin::Error&) {
        }
    }
    try {
        (void)DirectPairingReply::fromJson(json);
    } catch (const tovrelin::Error&) {
    }
    return 0;
}
