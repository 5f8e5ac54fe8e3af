// Fuzz target: the byte stream a phone sends over a punched QUIC stream. The leading byte sets
// the chunk size in which the rest is fed to the decoder (1 to 256 bytes), so frame boundaries
// fall anywhere. Every decoded frame must re-encode to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "punch/direct_punch_mux.h"

using namespace tovrelin;
using namespace tovrelin::punch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const ByteView stream(data + 1, size - 1);
    DirectPunchMuxDecoder decoder;
    Bytes reencoded;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        const std::size_t take = std::min(chunk, stream.size() - offset);
        const auto frames = decoder.feed(stream.subspan(offset, take));
        offset += take;
        if (!frames) return 0;
        for (const auto& frame : *frames) append(reencoded, frame.encoded());
        if (reencoded.size() + decoder.buffered() != offset) std::abort();
    }
    if (!std::equal(reencoded.begin(), reencoded.end(), stream.begin())) std::abort();
    return 0;
}
