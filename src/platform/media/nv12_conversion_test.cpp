#include "platform/media/nv12_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovrelin::media {
namespace {

struct Rgb {
    int r, g, b;
};

// Pictures that reach the fixed-point sums' limits (channels at 0 and 255, blocks mixing them) and
// ordinary gradients.
Rgb extremes(int x, int y) { return {(x / 2 + y) % 2 ? 255 : 0, (x + y / 2) % 3 ? 0 : 255, x % 2 ? 255 : 0}; }
Rgb gradient(int x, int y) { return {(x * y * 3) % 256, (y * 37) % 256, (x * 11 + y) % 256}; }

// The BT.709 limited-range conversion in real numbers: luma per pixel, chroma of each 2x2 block's
// mean colour.
struct Reference {
    std::vector<double> luma, cb, cr;
};
Reference referenceOf(int width, int height, Rgb (*colour)(int, int)) {
    Reference out;
    auto lumaOf = [](double r, double g, double b) { return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255; };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            out.luma.push_back(16 + 219 * lumaOf(c.r, c.g, c.b));
        }
    }
    for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2) {
            double r = 0, g = 0, b = 0;
            for (int d = 0; d < 4; ++d) {
                const Rgb c = colour(x + d % 2, y + d / 2);
                r += c.r / 4.0;
                g += c.g / 4.0;
                b += c.b / 4.0;
            }
            const double luma = lumaOf(r, g, b);
            out.cb.push_back(128 + 224 * ((b / 255 - luma) / 1.8556));
            out.cr.push_back(128 + 224 * ((r / 255 - luma) / 1.5748));
        }
    }
    return out;
}

// Rows of 4-byte pixels in `order`, `padding` bytes of garbage after each row, the fourth byte of
// each pixel garbage too (padding of BGRx, or an alpha the conversion must not read).
std::vector<std::uint8_t> pixelsIn(RgbOrder order, int width, int height, int padding, Rgb (*colour)(int, int)) {
    const int stride = width * 4 + padding;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * height, 0xA5);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            std::uint8_t* p = bytes.data() + y * stride + x * 4;
            p[0] = static_cast<std::uint8_t>(order == RgbOrder::bgr ? c.b : c.r);
            p[1] = static_cast<std::uint8_t>(c.g);
            p[2] = static_cast<std::uint8_t>(order == RgbOrder::bgr ? c.r : c.b);
            p[3] = static_cast<std::uint8_t>(x * 29 + y * 71);
        }
    }
    return bytes;
}

// Pixels read where they lie, in either order and at any stride, give the reference's picture
// (within the fixed point's rounding), and exactly the bytes of the same picture as a BGRA picture
// of ours: sixteen pixels a step (widths of 16 and more) and one block at a time (the rest).
TEST(Nv12ConversionTest, PixelsInEitherOrderAtAnyStrideFollowBt709LimitedRange) {
    struct Case {
        int width, height, padding;
        RgbOrder order;
        Rgb (*colour)(int, int);
    };
    const Case cases[] = {
        {2, 2, 0, RgbOrder::bgr, extremes},    {2, 2, 4, RgbOrder::rgb, extremes},
        {16, 2, 0, RgbOrder::rgb, gradient},   {18, 4, 12, RgbOrder::rgb, extremes},
        {34, 6, 8, RgbOrder::bgr, gradient},   {64, 8, 0, RgbOrder::rgb, extremes},
        {70, 10, 36, RgbOrder::rgb, gradient}, {70, 10, 36, RgbOrder::bgr, extremes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "+" + std::to_string(c.padding) +
                     (c.order == RgbOrder::bgr ? " bgr" : " rgb"));
        const auto bytes = pixelsIn(c.order, c.width, c.height, c.padding, c.colour);
        PixelBuffer nv12(PixelFormat::nv12, c.width, c.height);
        convertToNv12({bytes.data(), c.width * 4 + c.padding, c.width, c.height, c.order}, nv12, 0, 0);

        PixelBuffer bgra(PixelFormat::bgra, c.width, c.height);
        const auto ours = pixelsIn(RgbOrder::bgr, c.width, c.height, 0, c.colour);
        for (int y = 0; y < c.height; ++y)
            std::copy_n(ours.data() + y * c.width * 4, c.width * 4, bgra.plane(0) + y * bgra.stride(0));
        PixelBuffer fromBgra(PixelFormat::nv12, c.width, c.height);
        convertToNv12(pixelsOf(bgra), fromBgra, 0, 0);

        const Reference reference = referenceOf(c.width, c.height, c.colour);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const int luma = nv12.plane(0)[y * nv12.stride(0) + x];
                ASSERT_EQ(luma, fromBgra.plane(0)[y * fromBgra.stride(0) + x]) << x << "," << y;
                ASSERT_LE(std::abs(luma - reference.luma[static_cast<std::size_t>(y * c.width + x)]), 1.5)
                    << x << "," << y;
            }
        }
        for (int y = 0; y < c.height / 2; ++y) {
            for (int x = 0; x < c.width / 2; ++x) {
                const std::uint8_t* chroma = nv12.plane(1) + y * nv12.stride(1) + x * 2;
                const std::uint8_t* expected = fromBgra.plane(1) + y * fromBgra.stride(1) + x * 2;
                ASSERT_EQ(chroma[0], expected[0]) << x << "," << y;
                ASSERT_EQ(chroma[1], expected[1]) << x << "," << y;
                const auto block = static_cast<std::size_t>(y * (c.width / 2) + x);
                ASSERT_LE(std::abs(chroma[0] - reference.cb[block]), 1.5) << x << "," << y;
                ASSERT_LE(std::abs(chroma[1] - reference.cr[block]), 1.5) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace tovrelin::media
