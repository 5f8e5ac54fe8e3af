// The stream multiplexer's framing and de-framing of relayed bytes against a plain copy of the
// same bytes (the baseline, in the same run), one full data frame's payload per iteration (the
// size of one local read). As in the relay, each decoded payload goes back to the spare buffers once
// it is written on. With glibc's default thresholds the whole-frame loop, which frees its two
// quarter-MiB buffers together, hands that memory back to the system every iteration (about 100
// page faults each); a relay keeps more memory live and does not (its punch thread's page faults
// over a whole transfer are the figure to watch there).

#include <benchmark/benchmark.h>

#include <cstring>

#include "platform/quic/connection.h"
#include "punch/direct_punch_mux.h"

using namespace tovrelin;
using namespace tovrelin::punch;

namespace {

constexpr std::size_t kChunk = DirectPunchMuxFrame::maximumPayload;

void giveBack(std::optional<std::vector<DirectPunchMuxFrame>>& frames) {
    if (!frames) return;
    for (auto& frame : *frames) quic::SpareBuffers::giveBack(std::move(frame.payload));
}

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
    state.SetLabel("baseline=BM_Memcpy");
    const Bytes source(kChunk, 0x5A);
    DirectPunchMuxDecoder decoder;
    for (auto _ : state) {
        const Bytes wire = DirectPunchMuxFrame::data(1, source).encoded();
        auto frames = decoder.feed(wire);
        benchmark::DoNotOptimize(frames);
        giveBack(frames);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_MuxFrameAndDeframe);

// QUIC hands the stream over in pieces that do not follow frame boundaries.
void BM_MuxDeframeSplitChunks(benchmark::State& state) {
    state.SetLabel("baseline=BM_Memcpy");
    const Bytes wire = DirectPunchMuxFrame::data(1, Bytes(kChunk, 0x5A)).encoded();
    DirectPunchMuxDecoder decoder;
    const std::size_t piece = 65536 + 1350;
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < wire.size(); offset += piece) {
            auto frames = decoder.feed(ByteView(wire).subspan(offset, std::min(piece, wire.size() - offset)));
            benchmark::DoNotOptimize(frames);
            giveBack(frames);
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kChunk));
}
BENCHMARK(BM_MuxDeframeSplitChunks);

}  // namespace

BENCHMARK_MAIN();
