// The stream multiplexer's framing and de-framing of relayed bytes against a plain copy of the
// same bytes, in 64 KiB local reads (the size one data frame carries).

#include <benchmark/benchmark.h>

#include <cstring>

#include "punch/direct_punch_mux.h"

using namespace tovrelin;
using namespace tovrelin::punch;

namespace {

constexpr std::size_t kChunk = 65536;

void BM_Memcpy(benchmark::State& state) {
    const Bytes source(kChunk, 0x5A);
    Bytes target(kChunk);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kChunk);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_Memcpy);

void BM_MuxFrameAndDeframe(benchmark::State& state) {
    const Bytes source(kChunk, 0x5A);
    DirectPunchMuxDecoder decoder;
    for (auto _ : state) {
        const Bytes wire = DirectPunchMuxFrame::data(1, source).encoded();
        auto frames = decoder.feed(wire);
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_MuxFrameAndDeframe);

// QUIC hands the stream over in pieces that do not follow frame boundaries.
void BM_MuxDeframeSplitChunks(benchmark::State& state) {
    Bytes wire;
    for (int i = 0; i < 4; ++i) append(wire, DirectPunchMuxFrame::data(1, Bytes(kChunk, 0x5A)).encoded());
    DirectPunchMuxDecoder decoder;
    const std::size_t piece = 1350;
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < wire.size(); offset += piece) {
            auto frames = decoder.feed(ByteView(wire).subspan(offset, std::min(piece, wire.size() - offset)));
            benchmark::DoNotOptimize(frames);
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(4 * kChunk));
}
BENCHMARK(BM_MuxDeframeSplitChunks);

}  // namespace

BENCHMARK_MAIN();
