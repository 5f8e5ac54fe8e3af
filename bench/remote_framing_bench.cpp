// Screen protocol framing and de-framing throughput: small input messages (the bulk of what a
// viewer sends) and large picture frames of several MiB (what the host sends), each beside a plain
// memcpy of the same bytes in the same run, as the floor any framing cost is measured against.
// Large frames are also measured against OpenSSL's Base64 block encoder and decoder on the same
// picture bytes: framing is mostly Base64 work, so those are the baselines of the ratio.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"

#include "remote/remote_desktop_framer.h"
#include "remote/remote_desktop_message.h"

namespace {

using tovrelin::Bytes;
using tovrelin::ByteView;
using tovrelin::Uuid;
using tovrelin::remote::RemoteDesktopFramer;
using tovrelin::remote::RemoteDesktopInput;
using tovrelin::remote::RemoteDesktopMessage;
using tovrelin::remote::RemoteVideoPacket;

constexpr std::size_t kReadChunk = 16'384;  // what the screen service reads per call

RemoteDesktopMessage scrollInput(int index) {
    RemoteDesktopInput input;
    input.kind = RemoteDesktopInput::Kind::scroll;
    input.geometryID = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
    input.points = {{0.4375 + index * 1e-4, 0.61328125}};
    input.deltaY = -12.5;
    input.scrollPhase = RemoteDesktopInput::ScrollPhase::changed;
    RemoteDesktopMessage message(RemoteDesktopMessage::Kind::input, Uuid::random());
    message.input = input;
    return message;
}

// A key frame of `mebibytes` MiB of encoded data: about 4/3 of that in JSON.
RemoteDesktopMessage videoFrame(std::int64_t mebibytes) {
    RemoteVideoPacket packet;
    packet.data.resize(static_cast<std::size_t>(mebibytes) << 20);
    std::uint32_t state = 0x9e3779b9;
    for (auto& byte : packet.data) {
        state = state * 1664525 + 1013904223;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    packet.keyframe = true;
    packet.parameterSets = {Bytes{0x67, 0x64, 0x00, 0x33}, Bytes{0x68, 0xee, 0x3c, 0x80}};
    packet.width = 3840;
    packet.height = 2160;
    RemoteDesktopMessage message(RemoteDesktopMessage::Kind::videoFrame, Uuid::random());
    message.geometryID = Uuid::random();
    message.width = 3840;
    message.height = 2160;
    message.selectedDisplayID = 1;
    message.streamSequence = 12345;
    message.video = std::move(packet);
    return message;
}

// 64 small frames back to back: the most one receive call may return.
Bytes smallStream() {
    Bytes stream;
    for (int i = 0; i < 64; ++i) {
        Bytes frame = scrollInput(i).frame();
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

void feed(RemoteDesktopFramer& framer, ByteView stream, std::size_t chunk, std::size_t& messages) {
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
        messages += framer.receive(stream.subspan(offset, std::min(chunk, stream.size() - offset))).size();
    }
}

void memcpyOnce(benchmark::State& state, const Bytes& source) {
    Bytes target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

// --- small input messages ---

void FrameSmallInputs(benchmark::State& state) {
    std::vector<RemoteDesktopMessage> messages;
    for (int i = 0; i < 64; ++i) messages.push_back(scrollInput(i));
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const RemoteDesktopMessage& message : messages) {
            Bytes frame = message.frame();
            bytes += frame.size();
            benchmark::DoNotOptimize(frame.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void DeframeSmallInputs(benchmark::State& state) {
    const Bytes stream = smallStream();
    std::size_t messages = 0;
    for (auto _ : state) {
        RemoteDesktopFramer framer;
        feed(framer, stream, stream.size(), messages);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void MemcpySmallInputs(benchmark::State& state) { memcpyOnce(state, smallStream()); }

// --- large video frames ---

std::string sizeArgument(const benchmark::State& state) {
    std::string argument = "/";
    argument += std::to_string(state.range(0));
    return argument;
}

void FrameLargeVideo(benchmark::State& state) {
    state.SetLabel("baseline=OpenSSLEncodeLargeVideo" + sizeArgument(state));
    const RemoteDesktopMessage message = videoFrame(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        Bytes frame = message.frame();
        bytes += frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void DeframeLargeVideo(benchmark::State& state) {
    state.SetLabel("baseline=OpenSSLDecodeLargeVideo" + sizeArgument(state));
    const Bytes stream = videoFrame(state.range(0)).frame();
    std::size_t messages = 0;
    for (auto _ : state) {
        RemoteDesktopFramer framer;
        feed(framer, stream, kReadChunk, messages);
    }
    if (messages != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame was lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void MemcpyLargeVideo(benchmark::State& state) { memcpyOnce(state, videoFrame(state.range(0)).frame()); }

// The picture bytes alone through OpenSSL, into a buffer made once: the encoder's and decoder's
// own speed, nothing of JSON or framing. Bytes counted are the Base64 text, as in the frames.
void OpenSSLEncodeLargeVideo(benchmark::State& state) {
    const Bytes data = videoFrame(state.range(0)).video->data;
    std::vector<unsigned char> text((data.size() + 2) / 3 * 4 + 1);
    int written = 0;
    for (auto _ : state) {
        written = EVP_EncodeBlock(text.data(), data.data(), static_cast<int>(data.size()));
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * written);
}

void OpenSSLDecodeLargeVideo(benchmark::State& state) {
    const std::string text = tovrelin::base64Encode(videoFrame(state.range(0)).video->data);
    std::vector<unsigned char> data(text.size() / 4 * 3);
    for (auto _ : state) {
        int decoded = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
        if (decoded < 0) state.SkipWithError("OpenSSL refused the text");
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(FrameSmallInputs);
BENCHMARK(DeframeSmallInputs);
BENCHMARK(MemcpySmallInputs);
BENCHMARK(FrameLargeVideo)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(DeframeLargeVideo)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(MemcpyLargeVideo)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSLEncodeLargeVideo)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSLDecodeLargeVideo)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
