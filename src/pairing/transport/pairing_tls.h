#pragma once
// The pairing exchange's framing and its device side. Each TLS 1.3 connection carries one frame
// each way: a 4-byte big-endian length of 1 to 8192, then that many body bytes.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovrelin::pairing::transport {

// The caller of a device-side exchange asked it to stop.
class CancellationError : public Error {
public:
    CancellationError() : Error("The pairing exchange was cancelled.") {}
};

namespace PairingTLS {

inline constexpr std::size_t maximumMessage = 8192;

// Length prefix and body; throws PairingError::invalid for an empty or oversized body.
Bytes frame(ByteView body);

// Reads one frame from bytes as they arrive, never asking for more than the frame holds.
class FrameReader {
public:
    enum class State { reading, complete, failed };

    State state() const { return state_; }
    // How many bytes the frame still needs in its current part (length or body); 0 when done.
    std::size_t wanted() const;
    // Takes at most wanted() bytes; extra bytes are a caller error and fail the frame.
    State feed(ByteView chunk);
    // Ends the input early (error or end of stream): a frame not complete by now has failed.
    void fail();
    const Bytes& body() const { return body_; }

private:
    State state_ = State::reading;
    std::uint8_t header_[4] = {};
    std::size_t headerHeld_ = 0;
    std::size_t length_ = 0;
    Bytes body_;
};

// Device side: one pinned exchange with the Mac's pairing server. Checks its arguments first
// (private IPv4 host, port above 1023, pin that is canonical Base64 of 32 bytes), then runs
// exchangeDataValidated. Blocks the caller for at most 8 s; a stop request ends it with
// CancellationError. Throws PairingError: invalid for bad arguments or a missing or bad reply
// frame, unavailable when the connection fails (including a certificate that does not match the
// pin) or no reply comes in time.
Bytes exchangeData(ByteView request, const std::string& host, std::uint16_t port, const std::string& certificateSHA256,
                   std::stop_token stop = {});
Bytes exchangeDataValidated(ByteView request, const std::string& host, std::uint16_t port,
                            const std::string& certificateSHA256, std::stop_token stop = {});

}  // namespace PairingTLS

}  // namespace tovrelin::pairing::transport
