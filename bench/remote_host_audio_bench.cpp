// The host's cost of streaming the desktop's sound: PulseAudio → AAC → a viewer over loopback TCP.
// A private PulseAudio server (PipeWire's) plays a 440 Hz sine into its null sink, and the monitor of that sink is
// recorded for a viewer that asked for sound.
//
// BM_AudioPathService is ours: the screen service with `PulseAudioCapture`, a viewer connected to
// the service's own listener asks for a stream with sound, and reads the audio packets on its own
// thread. BM_AudioPathRawLibraries is its baseline, doing the same work with the same settings
// and nothing else: libpulse's threaded loop records the same monitor (float32, 48 kHz, stereo,
// 20 ms fragments) and, in its read callback, libavcodec's AAC encoder makes units at the same
// bit rate, sample rate and channel count, three units (the protocol's packet) go in one write to
// a loopback socket, and a thread reads them. Ours sends the same units, in the protocol's
// framing. Both start measuring once a few packets have arrived, so connecting and opening the
// encoder count in neither.
//
// Reported time (manual, in ms): the host's CPU per second of sound received, that is the
// process's CPU less the viewer's (or reader's) thread, over the seconds of sound in the packets
// received meanwhile. The summary compares the baseline's over ours (higher is better). Counters:
// "latency_p50_ms", "latency_p99_ms": from the moment the client library handed over the buffer
// that completed a packet's last unit to the viewer having the packet; "packets" measured.
//
// Run: build/bench/bench/remote_host_audio_bench (needs pipewire, wireplumber, pipewire-pulse); three repetitions of
// each, interleaved, unless asked otherwise.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/defaults.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "base/testing/openssl_cli.h"
#include "fixture_main.h"
#include "interleaved_repetitions.h"
#include "platform/audio/pulse_audio_capture.h"
#include "platform/audio/testing/pulse_test_server.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "remote/remote_audio_codec.h"
#include "remote_host/remote_desktop_service.h"
#include "screen_viewer/screen_viewer.h"

namespace {

using namespace tovrelin;
using SteadyClock = std::chrono::steady_clock;
using Kind = remote::RemoteDesktopMessage::Kind;
using Limits = remote::RemoteAudioLimits;

constexpr int kFramesPerUnit = static_cast<int>(Limits::framesPerUnit);
constexpr int kUnitsPerPacket = static_cast<int>(Limits::unitsPerPacket);
constexpr int kRate = static_cast<int>(Limits::sampleRate);
constexpr int kChannels = static_cast<int>(Limits::channels);
constexpr std::uint32_t kFragmentFrames = 960;  // 20 ms, the fragment our capture asks for
constexpr std::uint64_t kWarmupPackets = 8;
constexpr std::uint64_t kMeasuredPackets = 125;  // 8 s of sound

double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// When each captured buffer was handed over, by the number of frames captured up to and including it.
class CaptureTimes {
public:
    CaptureTimes() { stamps_.reserve(4096); }

    void captured(std::uint64_t frames) {
        const auto now = SteadyClock::now();
        std::lock_guard lock(mutex_);
        total_ += frames;
        stamps_.push_back({total_, now});
    }

    // When the buffer that brought the total to `frames` was handed over.
    std::optional<SteadyClock::time_point> when(std::uint64_t frames) {
        std::lock_guard lock(mutex_);
        auto found = std::lower_bound(stamps_.begin(), stamps_.end(), frames,
                                      [](const Stamp& stamp, std::uint64_t wanted) { return stamp.total < wanted; });
        if (found == stamps_.end()) return std::nullopt;
        return found->at;
    }

private:
    struct Stamp {
        std::uint64_t total;
        SteadyClock::time_point at;
    };
    std::mutex mutex_;
    std::uint64_t total_ = 0;
    std::vector<Stamp> stamps_;
};

// FFmpeg's own AAC encoder with the settings the host uses; the baseline's raw calls.
AVCodecContext* openRawAac() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) return nullptr;
    context->sample_rate = kRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context->ch_layout, kChannels);
    context->bit_rate = Limits::bitRate;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, kRate};
    context->flags |= AV_CODEC_FLAG_BITEXACT;
    if (avcodec_open2(context, codec, nullptr) < 0 || context->frame_size != kFramesPerUnit) {
        avcodec_free_context(&context);
        return nullptr;
    }
    return context;
}

AVFrame* unitFrame(const AVCodecContext* context) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return nullptr;
    frame->nb_samples = kFramesPerUnit;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kRate;
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
    }
    return frame;
}

// How many units the encoder takes in before it gives out its first: the n-th unit (from 1) comes
// out once 1,024 × (n + delay) frames went in, the same for ours and the baseline.
int encoderDelayUnits() {
    AVCodecContext* context = openRawAac();
    AVFrame* frame = context ? unitFrame(context) : nullptr;
    AVPacket* packet = av_packet_alloc();
    int delay = -1;
    for (int sent = 1; frame && packet && delay < 0 && sent <= 8; ++sent) {
        av_frame_make_writable(frame);
        for (int c = 0; c < kChannels; ++c) std::memset(frame->data[c], 0, kFramesPerUnit * sizeof(float));
        frame->pts = static_cast<std::int64_t>(sent - 1) * kFramesPerUnit;
        if (avcodec_send_frame(context, frame) < 0) break;
        if (avcodec_receive_packet(context, packet) == 0) delay = sent - 1;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return delay;
}

// The receiving side's account, kept on the viewer's (or reader's) thread: it opens the CPU
// window at the warm-up's last packet and closes it after the measured ones, and times each
// measured packet from the capture of the buffer that completed it.
class Measurement {
public:
    Measurement(CaptureTimes& times, int delayUnits) : times_(times), delayUnits_(delayUnits) {
        latencies_.reserve(kMeasuredPackets);
    }

    // A packet numbered from 1 arrived; true once the measured ones are all in.
    bool received(std::uint64_t packet) {
        const auto now = SteadyClock::now();
        if (packet == kWarmupPackets) {
            processStart_ = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            threadStart_ = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            opened_ = true;
            return false;
        }
        if (!opened_ || packet <= kWarmupPackets) return false;
        const std::uint64_t frames = static_cast<std::uint64_t>(kFramesPerUnit) *
                                     (packet * kUnitsPerPacket + static_cast<std::uint64_t>(delayUnits_));
        if (auto captured = times_.when(frames)) {
            latencies_.push_back(std::chrono::duration<double, std::milli>(now - *captured).count());
        }
        if (packet < kWarmupPackets + kMeasuredPackets) return false;
        hostCpu_ = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart_) -
                   (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - threadStart_);
        done_ = true;
        return true;
    }

    bool done() const { return done_; }

    // Fills the benchmark's figures; false (with the reason given) when the measurement did not finish.
    bool report(benchmark::State& state) {
        if (!done_) {
            state.SkipWithError("the viewer did not get the packets in time");
            return false;
        }
        const double sound = static_cast<double>(kMeasuredPackets * kUnitsPerPacket * kFramesPerUnit) / kRate;
        state.SetIterationTime(hostCpu_ / sound);
        std::sort(latencies_.begin(), latencies_.end());
        auto at = [&](double share) {
            return latencies_.empty()
                       ? 0.0
                       : latencies_[std::min(latencies_.size() - 1,
                                             static_cast<std::size_t>(share * static_cast<double>(latencies_.size())))];
        };
        state.counters["latency_p50_ms"] = at(0.5);
        state.counters["latency_p99_ms"] = at(0.99);
        state.counters["packets"] = static_cast<double>(kMeasuredPackets);
        return true;
    }

private:
    CaptureTimes& times_;
    int delayUnits_;
    bool opened_ = false;
    bool done_ = false;
    double processStart_ = 0, threadStart_ = 0, hostCpu_ = 0;
    std::vector<double> latencies_;
};

// The desktop's sound as the host captures it, with each buffer's arrival noted first.
class TimedCapture final : public audio::AudioCapture {
public:
    explicit TimedCapture(std::string server) : inner_(std::move(server)) {}

    void noteInto(std::shared_ptr<CaptureTimes> times) {
        std::lock_guard lock(mutex_);
        times_ = std::move(times);
    }

    std::unique_ptr<audio::AudioCaptureSession> start(std::function<void(media::PcmBuffer)> samples,
                                                      std::function<void()> stopped) override {
        std::shared_ptr<CaptureTimes> times;
        {
            std::lock_guard lock(mutex_);
            times = times_;
        }
        return inner_.start(
            [times, samples = std::move(samples)](media::PcmBuffer buffer) {
                if (times) times->captured(buffer.frameLength());
                samples(std::move(buffer));
            },
            std::move(stopped));
    }

private:
    audio::PulseAudioCapture inner_;
    std::mutex mutex_;
    std::shared_ptr<CaptureTimes> times_;
};

// Made once for the program: the sound server, its sine, and the service.
struct Fixture {
    Fixture() {
        // The client library reads its settings from these; nothing of the user's may change them.
        ::setenv("HOME", temp.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", temp.path().c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_COOKIE");
        ::unsetenv("PULSE_CLIENTCONFIG");
        pulse = std::make_unique<audio::testing::PulseServer>();
        if (!pulse->playSine(440)) throw std::runtime_error("no sine");
        delayUnits = encoderDelayUnits();
        if (delayUnits < 0) throw std::runtime_error("no AAC encoder");
        capture = std::make_shared<TimedCapture>(pulse->address());
        desktop::FakeDesktop fakes;
        remote_host::RemoteDesktopServiceOptions options;
        options.directory = (temp.path() / "RemoteDesktop").string();
        options.preferences = &preferences;
        options.desktop = fakes.platform();
        options.audio = capture;
        service = std::make_unique<remote_host::RemoteDesktopService>(loop, std::move(options));
        service->configure([] { return true; });
        service->useDirectScreenSecurity();
        service->enable();
        loop.runUntil([&] { return service->connectionEndpoint().has_value(); });
    }
    ~Fixture() {
        service.reset();
        loop.runFor(std::chrono::milliseconds(100));
    }

    tovrelin::testing::TempDir temp;
    std::unique_ptr<audio::testing::PulseServer> pulse;
    int delayUnits = -1;
    MainLoop loop;
    UserDefaults preferences{(temp.path() / "defaults.json").string()};
    std::shared_ptr<TimedCapture> capture;
    std::unique_ptr<remote_host::RemoteDesktopService> service;
};

Fixture* fixture = nullptr;

// A viewer that said hello and was answered "ready"; none otherwise.
std::unique_ptr<screen_viewer::ScreenViewer> openViewer(Fixture& host) {
    auto endpoint = host.service->deviceEndpoint(Uuid::random(), false);
    if (!endpoint) return nullptr;
    screen_viewer::HelloOptions hello;
    hello.token = parseJson(*endpoint).at("token").get<std::string>();
    hello.videoCodecs = std::vector<std::string>{"h264"};
    hello.audioCodecs = std::vector<std::string>{std::string(Limits::codec)};
    auto viewer = std::make_unique<screen_viewer::ScreenViewer>(
        static_cast<std::uint16_t>(host.service->connectionEndpoint()->port()));
    viewer->hello(hello);
    host.loop.runUntil([&] { return (viewer->pump(), !viewer->messages().empty() || viewer->closed()); },
                       std::chrono::seconds(5));
    auto ready = viewer->take();
    if (!ready || ready->kind != Kind::ready) return nullptr;
    return viewer;
}

void BM_AudioPathService(benchmark::State& state) {
    state.SetLabel("baseline=BM_AudioPathRawLibraries");
    Fixture& host = *fixture;
    for (auto _ : state) {
        auto times = std::make_shared<CaptureTimes>();
        host.capture->noteInto(times);
        auto viewer = openViewer(host);
        if (!viewer) {
            state.SkipWithError("no session");
            break;
        }
        viewer->send(remote::RemoteDesktopMessage(Kind::audioStart, Uuid::random()));
        viewer->send(remote::RemoteDesktopMessage(Kind::streamStart, Uuid::random()));
        Measurement measurement(*times, host.delayUnits);
        std::atomic<bool> finished{false};
        std::thread viewerThread([&] {
            const auto until = SteadyClock::now() + std::chrono::seconds(30);
            while (!measurement.done() && !viewer->closed() && SteadyClock::now() < until) {
                auto message = viewer->waitMessage(std::chrono::milliseconds(100));
                if (message && message->kind == Kind::audioFrame && message->audio) {
                    measurement.received(message->audio->sequence);
                }
            }
            finished = true;
        });
        host.loop.runUntil([&] { return finished.load(); }, std::chrono::seconds(40));
        viewerThread.join();
        viewer.reset();
        host.loop.runFor(std::chrono::milliseconds(300));  // the host sees the viewer go and stops the sound
        host.capture->noteInto(nullptr);
        if (!measurement.report(state)) break;
    }
}

// A loopback TCP connection: the writer's end and the reader's.
struct LoopbackPair {
    int writer = -1, reader = -1;
    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            writer = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                reader = ::accept(listener, nullptr, nullptr);
            }
            int on = 1;
            ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // as the host's viewer sockets
        }
        ::close(listener);
    }
    ~LoopbackPair() {
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }
    bool ok() const { return writer >= 0 && reader >= 0; }
};

// The least pipeline: the client library's own thread records the monitor and, in its read
// callback, each fragment is spread straight into the encoder's frame, every completed unit
// encoded, and every three units written to the socket in one write.
class RawRecorder {
public:
    RawRecorder(int socket, CaptureTimes& times) : socket_(socket), times_(times) {}

    ~RawRecorder() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
        }
        if (context_) pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        if (stream_) pa_stream_unref(stream_);
        if (context_) pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&encoder_);
    }

    // Records with the host's settings: float32, 48 kHz, stereo, 20 ms fragments.
    bool start(const std::string& server) {
        encoder_ = openRawAac();
        frame_ = encoder_ ? unitFrame(encoder_) : nullptr;
        packet_ = av_packet_alloc();
        loop_ = pa_threaded_mainloop_new();
        if (!frame_ || !packet_ || !loop_) return false;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "baseline");
        if (!context_) return false;
        pa_context_set_state_callback(context_, &RawRecorder::changed, this);
        if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_) < 0) {
            return false;
        }
        pa_threaded_mainloop_lock(loop_);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY) {
            pa_threaded_mainloop_wait(loop_);
        }
        bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY;
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate),
                                    static_cast<std::uint8_t>(kChannels)};
        if (ready) stream_ = pa_stream_new(context_, "baseline sound", &format, nullptr);
        if (stream_) {
            pa_stream_set_state_callback(stream_, &RawRecorder::streamChanged, this);
            pa_stream_set_read_callback(stream_, &RawRecorder::readable, this);
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.fragsize = kFragmentFrames * kChannels * sizeof(float);
            ready = pa_stream_connect_record(stream_, audio::PulseAudioCapture::kDefaultMonitor, &attributes,
                                             PA_STREAM_ADJUST_LATENCY) >= 0;
            while (ready && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
                   pa_stream_get_state(stream_) != PA_STREAM_READY) {
                pa_threaded_mainloop_wait(loop_);
            }
            ready = ready && pa_stream_get_state(stream_) == PA_STREAM_READY;
        }
        pa_threaded_mainloop_unlock(loop_);
        return ready && stream_;
    }

    bool failed() const { return failed_; }

private:
    static void changed(pa_context*, void* data) {
        pa_threaded_mainloop_signal(static_cast<RawRecorder*>(data)->loop_, 0);
    }
    static void streamChanged(pa_stream*, void* data) {
        pa_threaded_mainloop_signal(static_cast<RawRecorder*>(data)->loop_, 0);
    }

    static void readable(pa_stream* stream, std::size_t, void* data) {
        auto* self = static_cast<RawRecorder*>(data);
        const void* bytes = nullptr;
        std::size_t size = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
            if (bytes)
                self->take(static_cast<const float*>(bytes),
                           static_cast<std::uint32_t>(size / (kChannels * sizeof(float))));
            pa_stream_drop(stream);
        }
    }

    void take(const float* samples, std::uint32_t frames) {
        times_.captured(frames);
        for (std::uint32_t i = 0; i < frames;) {
            if (filled_ == 0 && av_frame_make_writable(frame_) < 0) failed_ = true;
            auto* left = reinterpret_cast<float*>(frame_->data[0]);
            auto* right = reinterpret_cast<float*>(frame_->data[1]);
            for (; i < frames && filled_ < kFramesPerUnit; ++i, ++filled_) {
                left[filled_] = samples[i * 2];
                right[filled_] = samples[i * 2 + 1];
            }
            if (filled_ < kFramesPerUnit) break;
            filled_ = 0;
            frame_->pts = pts_;
            pts_ += kFramesPerUnit;
            if (avcodec_send_frame(encoder_, frame_) < 0) failed_ = true;
            while (avcodec_receive_packet(encoder_, packet_) == 0) {
                if (units_ == 0) out_.assign(4, 0);
                const auto size = static_cast<std::uint16_t>(packet_->size);
                out_.push_back(static_cast<std::uint8_t>(size >> 8));
                out_.push_back(static_cast<std::uint8_t>(size));
                out_.insert(out_.end(), packet_->data, packet_->data + packet_->size);
                av_packet_unref(packet_);
                if (++units_ < kUnitsPerPacket) continue;
                units_ = 0;
                const auto body = static_cast<std::uint32_t>(out_.size() - 4);
                for (int b = 0; b < 4; ++b)
                    out_[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(body >> (24 - 8 * b));
                if (::send(socket_, out_.data(), out_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out_.size())) {
                    failed_ = true;
                }
            }
        }
    }

    int socket_;
    CaptureTimes& times_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::atomic<bool> failed_{false};
    int filled_ = 0, units_ = 0;
    std::int64_t pts_ = 0;
    std::vector<std::uint8_t> out_;
};

void BM_AudioPathRawLibraries(benchmark::State& state) {
    Fixture& host = *fixture;
    for (auto _ : state) {
        LoopbackPair sockets;
        if (!sockets.ok()) {
            state.SkipWithError("no loopback connection");
            break;
        }
        CaptureTimes times;
        Measurement measurement(times, host.delayUnits);
        RawRecorder recorder(sockets.writer, times);
        if (!recorder.start(host.pulse->address())) {
            state.SkipWithError("the raw pipeline did not start");
            break;
        }
        // The reader ends once the measured packets are in or at its deadline; meanwhile this
        // thread sleeps in the join.
        std::thread reader([&] {
            std::vector<std::uint8_t> buffer;
            std::vector<std::uint8_t> chunk(64 * 1024);
            std::uint64_t packets = 0;
            const auto until = SteadyClock::now() + std::chrono::seconds(30);
            while (!measurement.done() && !recorder.failed() && SteadyClock::now() < until) {
                pollfd entry{sockets.reader, POLLIN, 0};
                if (::poll(&entry, 1, 100) <= 0) continue;
                const auto count = ::recv(sockets.reader, chunk.data(), chunk.size(), 0);
                if (count <= 0) break;
                buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + count);
                std::size_t at = 0;
                while (buffer.size() - at >= 4) {
                    const std::uint32_t body = static_cast<std::uint32_t>(buffer[at]) << 24 | buffer[at + 1] << 16 |
                                               buffer[at + 2] << 8 | buffer[at + 3];
                    if (buffer.size() - at - 4 < body) break;
                    at += 4 + body;
                    measurement.received(++packets);
                }
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
            }
        });
        reader.join();
        const bool failed = recorder.failed();
        if (failed) {
            state.SkipWithError("the raw pipeline failed");
            break;
        }
        if (!measurement.report(state)) break;
    }
}

}  // namespace

BENCHMARK(BM_AudioPathService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioPathRawLibraries)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    auto arguments = tovrelin::bench::withInterleavedRepetitions(argc, argv);
    argc = static_cast<int>(arguments.size()) - 1;
    argv = arguments.data();
    std::unique_ptr<Fixture> made;
    const bool ran = tovrelin::bench::runWithFixture(argc, argv, [&] {
        made = std::make_unique<Fixture>();
        fixture = made.get();
    });
    return ran ? 0 : 1;
}
