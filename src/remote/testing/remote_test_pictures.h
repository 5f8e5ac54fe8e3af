#pragma once
// Test pictures for the codec tests: RGB made into the capture format by the textbook BT.709
// limited-range formulas (independent of the code under test), and picture comparisons.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "platform/media/pixel_buffer.h"

namespace tovrelin::remote::testing {

struct Rgb {
    double r, g, b;  // 0 ... 255
};

inline std::uint8_t toByte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// BT.709, limited range: Y in 16 ... 235, Cb and Cr in 16 ... 240 around 128.
inline void rgbToYcc(const Rgb& c, double& y, double& cb, double& cr) {
    constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
    double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    double luma = kr * r + kg * g + kb * b;
    y = 16.0 + 219.0 * luma;
    cb = 128.0 + 224.0 * (b - luma) / (2.0 * (1.0 - kb));
    cr = 128.0 + 224.0 * (r - luma) / (2.0 * (1.0 - kr));
}

// An NV12 picture of `pixel(x, y)`, chroma averaged over each 2x2 block.
inline media::PixelBuffer makeNv12(int width, int height, const std::function<Rgb(int, int)>& pixel) {
    media::PixelBuffer picture(media::PixelFormat::nv12, width, height);
    for (int cy = 0; cy < (height + 1) / 2; ++cy) {
        std::uint8_t* uv = picture.plane(1) + cy * picture.stride(1);
        for (int cx = 0; cx < (width + 1) / 2; ++cx) {
            double cbSum = 0, crSum = 0;
            int count = 0;
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    int x = cx * 2 + dx, y = cy * 2 + dy;
                    if (x >= width || y >= height) continue;
                    double luma, cb, cr;
                    rgbToYcc(pixel(x, y), luma, cb, cr);
                    picture.plane(0)[y * picture.stride(0) + x] = toByte(luma);
                    cbSum += cb;
                    crSum += cr;
                    ++count;
                }
            }
            uv[cx * 2] = toByte(cbSum / count);
            uv[cx * 2 + 1] = toByte(crSum / count);
        }
    }
    return picture;
}

inline media::PixelBuffer makeBgra(int width, int height, const std::function<Rgb(int, int)>& pixel) {
    media::PixelBuffer picture(media::PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.plane(0) + y * picture.stride(0);
        for (int x = 0; x < width; ++x) {
            Rgb c = pixel(x, y);
            row[x * 4] = toByte(c.b);
            row[x * 4 + 1] = toByte(c.g);
            row[x * 4 + 2] = toByte(c.r);
            row[x * 4 + 3] = 255;
        }
    }
    return picture;
}

// Peak signal-to-noise ratio in dB of two sample grids read through `a(x, y)` and `b(x, y)`.
inline double psnr(int width, int height, const std::function<int(int, int)>& a,
                   const std::function<int(int, int)>& b) {
    double squares = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double d = a(x, y) - b(x, y);
            squares += d * d;
        }
    }
    double mse = squares / (static_cast<double>(width) * height);
    if (mse == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// PSNR of one plane of two pictures (plane 0 is luma; chroma planes compared sample by sample,
// NV12's interleaved Cb/Cr against I420's separate planes).
inline double planePsnr(const media::PixelBuffer& source, const media::PixelBuffer& decoded, int component) {
    auto sample = [](const media::PixelBuffer& p, int component, int x, int y) -> int {
        if (component == 0) return p.plane(0)[y * p.stride(0) + x];
        if (p.format() == media::PixelFormat::nv12) return p.plane(1)[y * p.stride(1) + x * 2 + (component - 1)];
        return p.plane(component)[y * p.stride(component) + x];
    };
    int w = component == 0 ? source.width() : (source.width() + 1) / 2;
    int h = component == 0 ? source.height() : (source.height() + 1) / 2;
    return psnr(
        w, h, [&](int x, int y) { return sample(source, component, x, y); },
        [&](int x, int y) { return sample(decoded, component, x, y); });
}

// Mean R, G and B of a BGRA picture over a rectangle.
inline Rgb meanRgb(const media::PixelBuffer& bgra, int left, int top, int width, int height) {
    double r = 0, g = 0, b = 0;
    for (int y = top; y < top + height; ++y) {
        const std::uint8_t* row = bgra.plane(0) + y * bgra.stride(0);
        for (int x = left; x < left + width; ++x) {
            b += row[x * 4];
            g += row[x * 4 + 1];
            r += row[x * 4 + 2];
        }
    }
    double n = static_cast<double>(width) * height;
    return Rgb{r / n, g / n, b / n};
}

}  // namespace tovrelin::remote::testing
