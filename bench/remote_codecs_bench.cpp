// Codec costs of the screen library: H.264 encode latency per frame (our whole path against raw
// libx264 with the same settings, interleaved frame by frame in one run), JPEG time per 1080p
// still at three qualities (against raw libjpeg-turbo on the same samples, still by still), AAC
// time per 1,024-frame unit (against FFmpeg's encoder alone on the same buffers, buffer by
// buffer), and what other x264 settings would change in memory, encode time and quality against
// the product's settings measured in the same run (BM_X264Settings, one run:
// --benchmark_filter=BM_X264Settings; its ratio is the product's encode time over the setting's).
//
// Run: build/bench/bench/remote_codecs_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The encode benchmarks report their own medians as counters (ours_ms, x264_ms, overhead_pct).

#include <benchmark/benchmark.h>

#include "raw_turbojpeg.h"
#include "raw_x264.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "platform/media/h264_x264_settings.h"
#include "platform/media/pcm_buffer.h"
#include "platform/media/pixel_buffer.h"
#include "remote/remote_audio_codec.h"
#include "remote/remote_jpeg.h"
#include "remote/remote_video_encoder.h"
#include "remote/remote_video_limits.h"

namespace {

using namespace tovrelin;
using Clock = std::chrono::steady_clock;

// A desktop-like NV12 frame: gradient, text-like stripes and a window that moves with `n`.
media::PixelBuffer desktopFrame(int n, int width, int height) {
    media::PixelBuffer picture(media::PixelFormat::nv12, width, height);
    int boxLeft = 64 + n * 16, boxTop = 48 + n * 6;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.plane(0) + y * picture.stride(0);
        for (int x = 0; x < width; ++x) {
            bool box = x >= boxLeft && x < boxLeft + width / 4 && y >= boxTop && y < boxTop + height / 4;
            bool text = y > height / 2 && y < height / 2 + height / 6 && ((x / 3 + y / 7) % 5 == 0 || y % 24 < 2);
            row[x] = static_cast<std::uint8_t>(box ? 80 + (x - boxLeft) % 64 : text ? 30 : 40 + 160 * x / width);
        }
    }
    for (int y = 0; y < picture.rows(1); ++y) {
        std::uint8_t* row = picture.plane(1) + y * picture.stride(1);
        for (int x = 0; x < picture.rowBytes(1) / 2; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(100 + 50 * x / (width / 2));
            row[2 * x + 1] = static_cast<std::uint8_t>(150 - 40 * y / (height / 2));
        }
    }
    return picture;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

using bench::RawX264;

// Each iteration encodes the same frame with both, ours first on odd iterations and x264 first on
// even ones, so drifting machine load hits both alike. The iteration time is ours.
void BM_VideoEncode(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    constexpr int kFrames = 16;
    std::vector<media::PixelBuffer> frames;
    for (int n = 0; n < kFrames; ++n) frames.push_back(desktopFrame(n, width, height));
    remote::RemoteVideoEncoder ours(width, height, false);
    RawX264 raw(width, height);
    std::vector<double> oursTimes, rawTimes;
    std::int64_t n = 0;
    double bytes = 0;
    for (auto _ : state) {
        const media::PixelBuffer& frame = frames[static_cast<std::size_t>(n % kFrames)];
        double oursSeconds = 0, rawSeconds = 0;
        auto runOurs = [&] {
            auto start = Clock::now();
            remote::RemoteVideoPacket packet = ours.encode(frame, false);
            oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            bytes += static_cast<double>(packet.data.size());
            benchmark::DoNotOptimize(packet);
        };
        auto runRaw = [&] {
            auto start = Clock::now();
            int size = raw.encode(frame, n);
            rawSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(size);
        };
        if (n % 2) {
            runOurs();
            runRaw();
        } else {
            runRaw();
            runOurs();
        }
        state.SetIterationTime(oursSeconds);
        oursTimes.push_back(oursSeconds);
        rawTimes.push_back(rawSeconds);
        ++n;
    }
    double oursMedian = median(oursTimes), rawMedian = median(rawTimes);
    state.counters["ours_ms"] = oursMedian * 1e3;
    state.counters["x264_ms"] = rawMedian * 1e3;
    state.counters["overhead_pct"] = rawMedian > 0 ? (oursMedian / rawMedian - 1.0) * 100.0 : 0;
    state.counters["baseline_ratio"] = oursMedian > 0 ? rawMedian / oursMedian : 0;  // x264 alone
    state.counters["bytes_per_frame"] = n ? bytes / static_cast<double>(n) : 0;
}
BENCHMARK(BM_VideoEncode)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5);

// Each quality against raw libjpeg-turbo on the same samples (see raw_turbojpeg.h).
void BM_JpegStill1080p(benchmark::State& state) {
    media::PixelBuffer frame = desktopFrame(3, 1920, 1080);
    const int quality = static_cast<int>(state.range(0));
    bench::RawTurboJpeg raw(frame);
    bench::compareWithTurboJpeg(state, raw, quality, [&] {
        auto jpeg = remote::encodeJPEG(frame, quality / 100.0, 8'388'608);
        return jpeg ? jpeg->size() : 0;  // bytes = 0 tells of a failure
    });
}
BENCHMARK(BM_JpegStill1080p)->Arg(60)->Arg(82)->Arg(90)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// FFmpeg's AAC encoder with the settings the product gives it (48 kHz, stereo, float planes, its
// bit rate, low complexity), fed the same buffers: a buffer of another format goes through
// swresample first and waits in a sample queue for whole units, as the product's path does.
class RawAac {
public:
    explicit RawAac(const media::PcmFormat& input) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!context_) throw std::runtime_error("no AAC encoder");
        context_->sample_rate = kRate;
        context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&context_->ch_layout, kChannels);
        context_->bit_rate = remote::RemoteAudioLimits::bitRate;
        context_->profile = FF_PROFILE_AAC_LOW;
        context_->time_base = AVRational{1, kRate};
        if (avcodec_open2(context_, codec, nullptr) < 0 || context_->frame_size != kUnit) {
            throw std::runtime_error("the AAC encoder did not open");
        }
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) throw std::runtime_error("out of memory");
        frame_->nb_samples = kUnit;
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = kRate;
        if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
            throw std::runtime_error("no frame");
        if (input == remote::RemoteAudioLimits::pcmFormat()) return;
        AVChannelLayout inputLayout;
        av_channel_layout_default(&inputLayout, static_cast<int>(input.channels));
        const AVSampleFormat inputFormat = input.type == media::SampleType::int16
                                               ? (input.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P)
                                               : (input.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP);
        if (swr_alloc_set_opts2(&resampler_, &context_->ch_layout, AV_SAMPLE_FMT_FLTP, kRate, &inputLayout, inputFormat,
                                static_cast<int>(input.sampleRate), 0, nullptr) < 0 ||
            swr_init(resampler_) < 0) {
            throw std::runtime_error("no resampler");
        }
        queue_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, 4 * kUnit);
        if (!queue_) throw std::runtime_error("no sample queue");
    }
    ~RawAac() {
        av_audio_fifo_free(queue_);
        swr_free(&resampler_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    RawAac(const RawAac&) = delete;
    RawAac& operator=(const RawAac&) = delete;

    // The units this buffer completes.
    std::size_t encode(const media::PcmBuffer& buffer) {
        if (!resampler_) {
            av_frame_make_writable(frame_);
            for (int c = 0; c < kChannels; ++c)
                std::memcpy(frame_->data[c], buffer.floatChannel(c), kUnit * sizeof(float));
            return send();
        }
        const std::uint8_t* in[] = {buffer.data(0), buffer.format().interleaved ? nullptr : buffer.data(1)};
        const int room = swr_get_out_samples(resampler_, static_cast<int>(buffer.frameLength()));
        converted_.resize(static_cast<std::size_t>(room) * kChannels);
        std::uint8_t* out[] = {reinterpret_cast<std::uint8_t*>(converted_.data()),
                               reinterpret_cast<std::uint8_t*>(converted_.data() + room)};
        const int made = swr_convert(resampler_, out, room, in, static_cast<int>(buffer.frameLength()));
        if (made < 0) throw std::runtime_error("resampling failed");
        av_audio_fifo_write(queue_, reinterpret_cast<void**>(out), made);
        std::size_t units = 0;
        while (av_audio_fifo_size(queue_) >= kUnit) {
            av_frame_make_writable(frame_);
            av_audio_fifo_read(queue_, reinterpret_cast<void**>(frame_->data), kUnit);
            units += send();
        }
        return units;
    }

private:
    static constexpr int kRate = 48'000, kChannels = 2, kUnit = 1024;

    std::size_t send() {
        frame_->pts = pts_;
        pts_ += kUnit;
        if (avcodec_send_frame(context_, frame_) < 0) throw std::runtime_error("encoding failed");
        std::size_t units = 0;
        while (avcodec_receive_packet(context_, packet_) == 0) {
            ++units;
            av_packet_unref(packet_);
        }
        return units;
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVAudioFifo* queue_ = nullptr;
    std::vector<float> converted_;
    std::int64_t pts_ = 0;
};

// One 1,024-frame buffer per iteration, which completes one AAC unit per call, through ours and
// through FFmpeg alone (RawAac) on the same buffer, ours first on odd iterations and FFmpeg first
// on even ones. The iteration time is ours.
void BM_AacUnit(benchmark::State& state) {
    const bool resample = state.range(0) != 0;
    media::PcmFormat format = resample ? media::PcmFormat{44'100.0, 2, media::SampleType::int16, true}
                                       : remote::RemoteAudioLimits::pcmFormat();
    constexpr std::uint32_t kFrames = 1024;
    std::vector<media::PcmBuffer> buffers;
    for (int b = 0; b < 8; ++b) {
        media::PcmBuffer buffer(format, kFrames);
        buffer.setFrameLength(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i) {
            double t = static_cast<double>(b * kFrames + i) / format.sampleRate;
            double value =
                0.4 * std::sin(2 * std::numbers::pi * 440 * t) + 0.2 * std::sin(2 * std::numbers::pi * 3150 * t);
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                if (resample) {
                    reinterpret_cast<std::int16_t*>(buffer.data(0))[i * format.channels + c] =
                        static_cast<std::int16_t>(value * 32767);
                } else {
                    buffer.floatChannel(c)[i] = static_cast<float>(value);
                }
            }
        }
        buffers.push_back(std::move(buffer));
    }
    remote::RemoteAudioEncoder encoder;
    RawAac raw(format);
    std::size_t n = 0, units = 0;
    std::vector<double> oursTimes, rawTimes;
    for (auto _ : state) {
        const media::PcmBuffer& buffer = buffers[n++ % buffers.size()];
        auto runOurs = [&] {
            const auto start = Clock::now();
            auto out = encoder.encode(buffer);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            units += out.size();
            benchmark::DoNotOptimize(out);
            oursTimes.push_back(seconds);
            return seconds;
        };
        auto runRaw = [&] {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(raw.encode(buffer));
            rawTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        };
        double ours = 0;
        if (n % 2) {
            ours = runOurs();
            runRaw();
        } else {
            runRaw();
            ours = runOurs();
        }
        state.SetIterationTime(ours);
    }
    const double oursMedian = median(oursTimes), rawMedian = median(rawTimes);
    state.counters["units_per_call"] = n ? static_cast<double>(units) / static_cast<double>(n) : 0;
    state.counters["ours_us"] = oursMedian * 1e6;
    state.counters["ffmpeg_us"] = rawMedian * 1e6;
    state.counters["baseline_ratio"] = oursMedian > 0 ? rawMedian / oursMedian : 0;  // FFmpeg alone
}
BENCHMARK(BM_AacUnit)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What one x264 setting costs at a 1080p screen's stream size (1600x900): resident memory after
// 60 frames, encode time and quality (x264's own PSNR and SSIM of the luma), beside the product's
// settings measured the same way in the same run (ratios, and the PSNR difference in dB). Each
// encoder runs in a child process of its own, memory and time without the quality statistics and
// quality in another child: memory freed by an earlier encoder would hide what the next one takes.
// Content (range 0): 0 text scrolled by whole rows (what most screens do), 1 a picture panned by
// fractions of a pixel (video, smooth scrolling). Setting (range 1): 0 the product's, 1 one
// thread, 2 two slice threads, 4 four, 5 full-pixel motion search only (no half-pixel planes).
struct EncodeFigures {
    double mib = 0, ms = 0, psnr = 0, ssim = 0, kbytes = 0, threads = 0;
};

constexpr int kSettingsWidth = 1600, kSettingsHeight = 900, kSettingsFrames = 60;

media::PixelBuffer settingsFrame(int content, int n) {
    media::PixelBuffer picture(media::PixelFormat::nv12, kSettingsWidth, kSettingsHeight);
    for (int y = 0; y < kSettingsHeight; ++y) {
        std::uint8_t* row = picture.plane(0) + y * picture.stride(0);
        for (int x = 0; x < kSettingsWidth; ++x) {
            int value;
            if (content == 0) {
                // Glyph-sized marks on lines of 18 rows, scrolled by 3 rows a frame.
                const int line = (y + 3 * n) / 18, inLine = (y + 3 * n) % 18, glyph = x / 9, inGlyph = x % 9;
                const unsigned hash = static_cast<unsigned>(line * 7919 + glyph * 104729) * 2654435761u;
                const bool ink = inLine > 3 && inLine < 15 && inGlyph < 7 && ((hash >> (inLine + inGlyph)) & 3) == 0 &&
                                 glyph % 12 != 0;
                value = ink ? 40 : 230;
            } else {
                const double u = x + 0.4 * n, v = y + 0.25 * n;
                value = static_cast<int>(128 + 50 * std::sin(u * 0.02) * std::cos(v * 0.03) +
                                         30 * std::sin((u + v) * 0.11) + 15 * std::sin(u * 0.37 + v * 0.23));
            }
            row[x] = static_cast<std::uint8_t>(std::clamp(value, 16, 235));
        }
    }
    for (int y = 0; y < picture.rows(1); ++y) {
        std::uint8_t* row = picture.plane(1) + y * picture.stride(1);
        for (int x = 0; x < kSettingsWidth / 2; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(content == 0 ? 128 : 128 + 20 * std::sin((x + 0.2 * n) * 0.05));
            row[2 * x + 1] = static_cast<std::uint8_t>(content == 0 ? 128 : 128 + 20 * std::cos(y * 0.04));
        }
    }
    return picture;
}

std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void adjustSetting(x264_param_t& param, int setting) {
    if (setting >= 1 && setting <= 4) param.i_threads = setting;
    if (setting == 5) param.analyse.i_subpel_refine = 0;
}

// One encoder of this setting over the frames, in a child process; `quality`: with x264's
// statistics (which cost time of their own).
EncodeFigures measureInChild(const std::vector<media::PixelBuffer>& frames, int setting, bool quality) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(pipeEnds[0]);
        EncodeFigures figures;
        const auto before = residentBytes();
        {
            RawX264 raw(kSettingsWidth, kSettingsHeight, [&](x264_param_t& param) {
                adjustSetting(param, setting);
                param.analyse.b_psnr = quality ? 1 : 0;
                param.analyse.b_ssim = quality ? 1 : 0;
            });
            std::vector<double> times;
            for (int n = 0; n < kSettingsFrames; ++n) {
                x264_picture_t out;
                const auto start = Clock::now();
                const int size = raw.encode(frames[static_cast<std::size_t>(n)], n, &out);
                times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                figures.kbytes += size / 1024.0;
                // The first frame is the key frame; the others show what motion search does.
                if (n > 0) {
                    figures.psnr += out.prop.f_psnr[0] / (kSettingsFrames - 1);
                    figures.ssim += out.prop.f_ssim / (kSettingsFrames - 1);
                }
            }
            figures.mib = static_cast<double>(residentBytes() - before) / (1 << 20);
            figures.ms = median(times) * 1e3;
            figures.threads = raw.threads();
        }
        [[maybe_unused]] auto written = ::write(pipeEnds[1], &figures, sizeof figures);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    EncodeFigures figures;
    const auto got = ::read(pipeEnds[0], &figures, sizeof figures);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measuring child failed");
    }
    return figures;
}

void BM_X264Settings(benchmark::State& state) {
    const int content = static_cast<int>(state.range(0)), setting = static_cast<int>(state.range(1));
    std::vector<media::PixelBuffer> frames;
    for (int n = 0; n < kSettingsFrames; ++n) frames.push_back(settingsFrame(content, n));
    for (auto _ : state) {
        // The product's settings and this one, alternately, three times each: the medians count.
        std::vector<double> baseMib, baseMs, mib, ms;
        for (int round = 0; round < 3; ++round) {
            const auto base = measureInChild(frames, 0, false);
            const auto ours = measureInChild(frames, setting, false);
            baseMib.push_back(base.mib);
            baseMs.push_back(base.ms);
            mib.push_back(ours.mib);
            ms.push_back(ours.ms);
            state.counters["threads"] = ours.threads;
            state.counters["kbytes"] = ours.kbytes;
        }
        // The product's quality on one content is the same for every row: measured once.
        static std::optional<EncodeFigures> baseQualities[2];
        auto& baseQualityOnce = baseQualities[content];
        if (!baseQualityOnce) baseQualityOnce = measureInChild(frames, 0, true);
        const EncodeFigures& baseQuality = *baseQualityOnce;
        const auto quality = setting == 0 ? baseQuality : measureInChild(frames, setting, true);
        state.counters["mib"] = median(mib);
        state.counters["baseline_mib"] = median(baseMib);
        state.counters["mib_ratio"] = median(mib) / median(baseMib);
        state.counters["encode_ms"] = median(ms);
        state.counters["baseline_encode_ms"] = median(baseMs);
        state.counters["encode_ratio"] = median(ms) / median(baseMs);
        state.counters["psnr_db"] = quality.psnr;
        state.counters["psnr_delta_db"] = quality.psnr - baseQuality.psnr;
        state.counters["ssim"] = quality.ssim;
        state.counters["baseline_ssim"] = baseQuality.ssim;
    }
}
BENCHMARK(BM_X264Settings)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 4, 5}})
    ->ArgNames({"content", "setting"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
