/*
 * Builds length-prefixed frames and reassembles one from chunks. The caller of a FrameReader asks
 * wanted(), passes at most that many bytes to feed(), and repeats until the state leaves reading.
 * Complete and failed are both final, and body() holds a whole message only in complete.
 */
#include "pairing/transport/pairing_tls.h"

#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing::transport::PairingTLS {

Bytes frame(ByteView body) {
    if (body.empty() || body.size() > maximumMessage) throw PairingError::invalid();
    const auto length = static_cast<std::uint32_t>(body.size());
    // A 300-byte body gets the prefix 00 00 01 2C.
    Bytes out{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    append(out, body);
    return out;
}

std::size_t FrameReader::wanted() const {
    if (state_ != State::reading) return 0;
    if (headerHeld_ < sizeof header_) return sizeof header_ - headerHeld_;
    return length_ - body_.size();
}

FrameReader::State FrameReader::feed(ByteView chunk) {
    if (state_ != State::reading) return state_;
    if (chunk.size() > wanted()) {
        state_ = State::failed;
        return state_;
    }
    std::size_t used = 0;
    if (headerHeld_ < sizeof header_) {
        while (used < chunk.size() && headerHeld_ < sizeof header_) header_[headerHeld_++] = chunk[used++];
        if (headerHeld_ < sizeof header_) return state_;
        length_ = (std::size_t(header_[0]) << 24) | (std::size_t(header_[1]) << 16) | (std::size_t(header_[2]) << 8) |
                  std::size_t(header_[3]);
        // A bad length ends the frame before any body byte is read.
        if (length_ == 0 || length_ > maximumMessage) {
            state_ = State::failed;
            return state_;
        }
        body_.reserve(length_);
    }
    // wanted() stops at the end of the length, so the chunk that completes it carries no body
    // bytes. This then appends nothing and the state stays reading, as length_ is at least 1.
    body_.insert(body_.end(), chunk.begin() + long(used), chunk.end());
    if (body_.size() == length_) state_ = State::complete;
    return state_;
}

void FrameReader::fail() {
    if (state_ == State::reading) state_ = State::failed;
}

}  // namespace tovrelin::pairing::transport::PairingTLS
