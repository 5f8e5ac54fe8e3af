// Feeds arbitrary bytes to a framer in chunks whose sizes come from the input itself. Checks that
// a framer only fails with its own errors, never returns more than 64 messages, keeps at most one
// incomplete frame, and that every message it yields encodes and decodes again.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_desktop_framer.h"

using tovrelin::ByteView;
using tovrelin::JsonError;
using tovrelin::remote::RemoteDesktopError;
using tovrelin::remote::RemoteDesktopFramer;
using tovrelin::remote::RemoteDesktopMessage;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool holdsOnlyAnIncompleteFrame(const tovrelin::Bytes& buffer) {
    if (buffer.size() < 4) return true;
    std::size_t length = (std::size_t{buffer[0]} << 24) | (std::size_t{buffer[1]} << 16) |
                         (std::size_t{buffer[2]} << 8) | std::size_t{buffer[3]};
    return length >= 1 && length <= RemoteDesktopFramer::maximumFrame && buffer.size() < length + 4;
}

// Builds a byte stream mostly of real frames from the input, so the frame boundaries, the
// per-call message limit and the length checks get exercised, not only the first header.
tovrelin::Bytes shapedStream(ByteView input) {
    static const tovrelin::Bytes frame = [] {
        RemoteDesktopMessage message(RemoteDesktopMessage::Kind::ack, tovrelin::Uuid{});
        message.width = 1;
        return message.frame();
    }();
    tovrelin::Bytes stream;
    // Each whole frame costs a full message decode, so there are only just enough of them to cross
    // the 64-message limit once; more would only slow every run down.
    std::size_t frames = 0;
    for (std::uint8_t byte : input.first(std::min<std::size_t>(input.size(), 80))) {
        if (byte < 0xf8) {
            if (frames++ <= RemoteDesktopFramer::maximumMessagesPerCall) {
                tovrelin::append(stream, frame);
            } else {
                stream.push_back(byte);  // past the limit: what follows is junk after a failed framer
            }
        } else if (byte < 0xfc) {  // a cut frame: what follows lands inside its body
            tovrelin::append(stream, ByteView(frame).first(byte * 7 % frame.size()));
        } else {
            stream.push_back(byte);
        }
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk size, so both byte-by-byte and whole-input feeding get covered.
    const std::size_t chunk = (data[0] >> 1) == 0 ? size * 64 : (data[0] >> 1) * ((data[0] & 1) ? 64 : 1);
    tovrelin::Bytes shaped;
    ByteView input(data + 1, size - 1);
    if (data[0] & 1) {
        shaped = shapedStream(input);
        input = shaped;
    }
    RemoteDesktopFramer framer;
    bool checked = false;
    for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
        ByteView piece = input.subspan(offset, std::min(chunk, input.size() - offset));
        try {
            auto messages = framer.receive(piece);
            check(messages.size() <= RemoteDesktopFramer::maximumMessagesPerCall);
            check(holdsOnlyAnIncompleteFrame(framer.bytes()));
            if (!messages.empty() && !checked) {
                checked = true;
                // The message target covers decoding in depth; one message per input is enough to
                // see that what the framer hands out is whole. Reading can normalize a value once
                // (5.0 becomes 5, -0.0 becomes 0); after that encoding and decoding are stable.
                std::string once =
                    RemoteDesktopMessage::decode(tovrelin::toBytes(messages.back().encodeJson())).encodeJson();
                std::string twice = RemoteDesktopMessage::decode(tovrelin::toBytes(once)).encodeJson();
                check(once == twice);
            }
        } catch (const RemoteDesktopError&) {
            return 0;  // a failed framer is not used again
        } catch (const JsonError&) {
            return 0;
        }
    }
    return 0;
}
