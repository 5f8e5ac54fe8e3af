#pragma once
// libjpeg-turbo driven directly: the baseline of the still benchmarks. It is given the picture's
// samples as separate Y, Cb and Cr planes (made once, outside the timing), which TurboJPEG takes
// without help, and makes a baseline 4:2:0 JPEG at the quality asked for with TurboJPEG's own
// settings (the fast DCT below quality 96), keeping its compressor and output buffer from one
// still to the next as ours does. It leaves out what ours adds: the capture's BT.709
// limited-range colours carried over into JFIF's, and the deinterleaving of NV12's chroma.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/media/pixel_buffer.h"

namespace tovrelin::bench {

class RawTurboJpeg {
public:
    // `picture`: NV12.
    explicit RawTurboJpeg(const media::PixelBuffer& picture)
        : width_(picture.width()),
          height_(picture.height()),
          chromaWidth_((width_ + 1) / 2),
          y_(static_cast<std::size_t>(width_) * height_),
          cb_(static_cast<std::size_t>(chromaWidth_) * ((height_ + 1) / 2)),
          cr_(cb_.size()),
          capacity_(tjBufSize(width_, height_, TJSAMP_420)) {
        for (int row = 0; row < height_; ++row) {
            const std::uint8_t* samples = picture.plane(0) + row * picture.stride(0);
            std::copy(samples, samples + width_, y_.begin() + static_cast<std::ptrdiff_t>(row) * width_);
        }
        for (int row = 0; row < (height_ + 1) / 2; ++row) {
            const std::uint8_t* pairs = picture.plane(1) + row * picture.stride(1);
            for (int x = 0; x < chromaWidth_; ++x) {
                cb_[static_cast<std::size_t>(row * chromaWidth_ + x)] = pairs[2 * x];
                cr_[static_cast<std::size_t>(row * chromaWidth_ + x)] = pairs[2 * x + 1];
            }
        }
        handle_ = tjInitCompress();
        output_ = tjAlloc(static_cast<int>(capacity_));
        if (!handle_ || !output_) throw std::runtime_error("TurboJPEG could not be set up");
    }
    ~RawTurboJpeg() {
        tjFree(output_);
        tjDestroy(handle_);
    }
    RawTurboJpeg(const RawTurboJpeg&) = delete;
    RawTurboJpeg& operator=(const RawTurboJpeg&) = delete;

    // One still at `quality` (1 ... 100); answers its size in bytes.
    unsigned long encode(int quality) {
        const unsigned char* planes[3] = {y_.data(), cb_.data(), cr_.data()};
        int strides[3] = {width_, chromaWidth_, chromaWidth_};
        unsigned long size = capacity_;
        if (tjCompressFromYUVPlanes(handle_, planes, width_, strides, height_, TJSAMP_420, &output_, &size, quality,
                                    TJFLAG_NOREALLOC) != 0) {
            throw std::runtime_error(tjGetErrorStr2(handle_));
        }
        return size;
    }

private:
    int width_, height_, chromaWidth_;
    std::vector<std::uint8_t> y_, cb_, cr_;
    unsigned long capacity_;
    tjhandle handle_ = nullptr;
    unsigned char* output_ = nullptr;
};

// Times `ours` (a still of the same picture at the same quality; answers its size in bytes) and
// the baseline once each per iteration, alternating which goes first so that neither always finds
// its input pushed out of the cache by the other; the iteration time is ours. Reports the medians
// (ours_ms, turbojpeg_ms), the median over the pairs of our time over the baseline's
// (ratio_to_turbojpeg: a busy moment of the machine spoils one pair, not the run), its inverse
// (baseline_ratio) and both sizes (bytes, turbojpeg_bytes).
template <class Ours>
void compareWithTurboJpeg(benchmark::State& state, RawTurboJpeg& raw, int quality, Ours&& ours) {
    using Clock = std::chrono::steady_clock;
    auto median = [](std::vector<double> values) {
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::vector<double> oursTimes, rawTimes, ratios;
    double oursBytes = 0, rawBytes = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        double oursSeconds = 0, rawSeconds = 0;
        auto runOurs = [&] {
            const auto start = Clock::now();
            oursBytes = static_cast<double>(ours());
            oursSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        };
        auto runRaw = [&] {
            const auto start = Clock::now();
            rawBytes = static_cast<double>(raw.encode(quality));
            rawSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        };
        if (n++ % 2) {
            runOurs();
            runRaw();
        } else {
            runRaw();
            runOurs();
        }
        oursTimes.push_back(oursSeconds);
        rawTimes.push_back(rawSeconds);
        ratios.push_back(oursSeconds / rawSeconds);
        state.SetIterationTime(oursSeconds);
    }
    const double ratio = median(ratios);
    state.counters["ours_ms"] = median(oursTimes) * 1e3;
    state.counters["turbojpeg_ms"] = median(rawTimes) * 1e3;
    state.counters["ratio_to_turbojpeg"] = ratio;
    state.counters["baseline_ratio"] = ratio > 0 ? 1 / ratio : 0;
    state.counters["bytes"] = oursBytes;
    state.counters["turbojpeg_bytes"] = rawBytes;
}

}  // namespace tovrelin::bench
