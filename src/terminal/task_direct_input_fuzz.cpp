// Outside input of the direct task channel: the bytes a phone sends. The first byte picks what
// reads the rest: 0 the framer (in chunks), 1 the message decoder, 2 the device-address rule.

#include <cstddef>
#include <cstdint>
#include <string>

#include "terminal/task_direct_protocol.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::terminal;

constexpr double kNow = 800'000'000.0;  // seeds carry events dated about then

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A message that passed validation must survive its own framing unchanged.
void roundTrip(const TaskDirectMessage& message) {
    Bytes line = message.frame(kNow);
    check(line.size() <= TaskDirectMessage::kMaximumLineBytes + 1 && line.back() == '\n');
    TaskDirectFramer framer;
    auto again = framer.receive(line, kNow);
    check(again.size() == 1 && again[0] == message && framer.bufferedBytes() == 0);
}

void framer(ByteView input) {
    if (input.empty()) return;
    std::size_t chunk = std::size_t(input[0]) * 64 + 1;
    input = input.subspan(1);
    TaskDirectFramer framer;
    while (!input.empty()) {
        ByteView piece = input.subspan(0, std::min(chunk, input.size()));
        input = input.subspan(piece.size());
        try {
            for (const TaskDirectMessage& message : framer.receive(piece, kNow)) roundTrip(message);
        } catch (const Error&) {
            return;  // the connection would be dropped here
        }
        check(framer.bufferedBytes() <= TaskDirectMessage::kMaximumLineBytes);
    }
}

void decoder(std::string_view text) {
    try {
        TaskDirectMessage message = TaskDirectMessage::fromJson(parseJson(text));
        message.validate(kNow);
        roundTrip(message);
    } catch (const Error&) {
    }
}

void address(std::string_view text) {
    if (!TaskDirectMessage::isDeviceAddress(text)) return;
    bool found = false;
    for (int host = 2; host <= 33; ++host) found = found || text == "10.77.88." + std::to_string(host);
    check(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView rest(data + 1, size - 1);
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: framer(rest); break;
        case 1: decoder(text); break;
        default: address(text); break;
    }
    return 0;
}
