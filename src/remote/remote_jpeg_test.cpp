#include "remote/remote_jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

#include "platform/media/jpeg_encoder.h"
#include "platform/media/media_error.h"
#include "remote/testing/remote_test_pictures.h"

namespace tovrelin::remote {
namespace {

using testing::makeBgra;
using testing::makeNv12;
using testing::Rgb;

struct Decoded {
    int width = 0, height = 0;
    media::PixelBuffer bgra;
};

// Decodes with libjpeg-turbo the way any viewer would (JFIF: full-range BT.601).
Decoded decodeJpeg(const Bytes& jpeg) {
    Decoded result;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &result.width, &result.height, &subsampling,
                                  &colourspace),
              0);
    result.bgra = media::PixelBuffer(media::PixelFormat::bgra, result.width, result.height);
    EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), result.bgra.plane(0), result.width,
                            static_cast<int>(result.bgra.stride(0)), result.height, TJPF_BGRX, 0),
              0);
    tjDestroy(handle);
    return result;
}

const Rgb kPatches[] = {{230, 30, 30},  {30, 200, 40}, {40, 60, 220},   {128, 128, 128},
                        {250, 220, 60}, {20, 20, 20},  {235, 235, 235}, {90, 200, 210}};
constexpr int kPatchSize = 96;

Rgb patchPicture(int x, int y) { return kPatches[(y / kPatchSize) * 4 + x / kPatchSize]; }

// The capture's limited-range BT.709 must not reach the JPEG as if it were JFIF's full-range
// BT.601: greys would lose contrast and colours would turn.
TEST(RemoteJpegTest, ColoursSurviveFromEitherLayout) {
    const media::PixelBuffer pictures[] = {makeNv12(4 * kPatchSize, 2 * kPatchSize, patchPicture),
                                           makeBgra(4 * kPatchSize, 2 * kPatchSize, patchPicture)};
    for (const media::PixelBuffer& picture : pictures) {
        std::optional<Bytes> jpeg = encodeJPEG(picture, 0.9, 8'388'608);
        ASSERT_TRUE(jpeg);
        Decoded decoded = decodeJpeg(*jpeg);
        ASSERT_EQ(decoded.width, 4 * kPatchSize);
        ASSERT_EQ(decoded.height, 2 * kPatchSize);
        for (int p = 0; p < 8; ++p) {
            Rgb mean = testing::meanRgb(decoded.bgra, (p % 4) * kPatchSize + 16, (p / 4) * kPatchSize + 16,
                                        kPatchSize - 32, kPatchSize - 32);
            EXPECT_NEAR(mean.r, kPatches[p].r, 3.0) << "patch " << p;
            EXPECT_NEAR(mean.g, kPatches[p].g, 3.0) << "patch " << p;
            EXPECT_NEAR(mean.b, kPatches[p].b, 3.0) << "patch " << p;
        }
    }
}

Rgb photo(int x, int y) {
    double wave = 40.0 * std::sin(x / 23.0) * std::cos(y / 31.0);
    return Rgb{120 + wave + x % 50, 100 + y * 0.08 - wave, 150 + 0.05 * x + wave * 0.5};
}

TEST(RemoteJpegTest, StillDecodesCloseToTheSourceAndQualityCounts) {
    constexpr int width = 1600, height = 1000;
    media::PixelBuffer picture = makeNv12(width, height, photo);
    std::optional<Bytes> low = encodeJPEG(picture, 0.6, 2'800'000);
    std::optional<Bytes> high = encodeJPEG(picture, 0.9, 2'800'000);
    ASSERT_TRUE(low && high);
    EXPECT_LT(low->size(), high->size());
    for (const Bytes* jpeg : {&*low, &*high}) {
        Decoded decoded = decodeJpeg(*jpeg);
        ASSERT_EQ(decoded.width, width);
        ASSERT_EQ(decoded.height, height);
        for (int channel = 0; channel < 3; ++channel) {
            double value = testing::psnr(
                width, height,
                [&](int x, int y) {
                    Rgb c = photo(x, y);
                    return static_cast<int>(testing::toByte(channel == 0 ? c.b : channel == 1 ? c.g : c.r));
                },
                [&](int x, int y) {
                    return static_cast<int>(decoded.bgra.plane(0)[y * decoded.bgra.stride(0) + x * 4 + channel]);
                });
            EXPECT_GT(value, 30.0) << "channel " << channel << " of " << jpeg->size() << " bytes";
        }
    }
}

// The same samples as NV12 or as I420 make the same bytes, whichever way each layout is converted
// (the interleaved one takes sixteen samples a step where the processor allows).
TEST(RemoteJpegTest, BothYuvLayoutsMakeTheSameBytes) {
    for (auto [width, height] : {std::pair{1600, 1000}, std::pair{47, 33}, std::pair{31, 5}}) {
        const media::PixelBuffer nv12 = makeNv12(width, height, photo);
        media::PixelBuffer i420(media::PixelFormat::i420, width, height);
        for (int row = 0; row < nv12.rows(0); ++row) {
            std::copy_n(nv12.plane(0) + row * nv12.stride(0), nv12.rowBytes(0), i420.plane(0) + row * i420.stride(0));
        }
        for (int row = 0; row < nv12.rows(1); ++row) {
            for (int x = 0; x < i420.rowBytes(1); ++x) {
                i420.plane(1)[row * i420.stride(1) + x] = nv12.plane(1)[row * nv12.stride(1) + 2 * x];
                i420.plane(2)[row * i420.stride(2) + x] = nv12.plane(1)[row * nv12.stride(1) + 2 * x + 1];
            }
        }
        EXPECT_EQ(encodeJPEG(nv12, 0.6, 8'388'608), encodeJPEG(i420, 0.6, 8'388'608)) << width << "x" << height;
    }
}

// Samples of every value, in the capture's range or not, so that each clamp is reached.
media::PixelBuffer noise(media::PixelFormat format, int width, int height) {
    media::PixelBuffer picture(format, width, height);
    std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
    for (int plane = 0; plane < picture.planeCount(); ++plane) {
        for (int row = 0; row < picture.rows(plane); ++row) {
            std::uint8_t* samples = picture.plane(plane) + row * picture.stride(plane);
            for (int x = 0; x < picture.rowBytes(plane); ++x) samples[x] = static_cast<std::uint8_t>(random());
        }
    }
    return picture;
}

// The vector conversion works in blocks of 32 luma samples and leaves the rest of a row to the
// plain loop: widths around those blocks, both layouts, and a still large enough to outgrow the
// first output buffer must make the same bytes either way, one after another on one thread.
TEST(RemoteJpegTest, EveryInstructionSetMakesTheSameBytes) {
    using media::JpegInstructions;
    try {
        media::encodeJpeg(makeNv12(32, 32, photo), 60, JpegInstructions::avx2);
    } catch (const media::MediaError&) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    struct Case {
        int width, height, quality;
        bool noisy;
    };
    const Case cases[] = {{1600, 1000, 60, false}, {31, 5, 82, true},  {32, 16, 82, true},
                          {33, 17, 82, true},      {63, 33, 82, true}, {64, 2, 82, true},
                          {95, 47, 90, true},      {1, 1, 82, true},   {1600, 1000, 100, true}};
    for (const Case& c : cases) {
        for (media::PixelFormat format : {media::PixelFormat::nv12, media::PixelFormat::i420}) {
            const media::PixelBuffer picture =
                c.noisy ? noise(format, c.width, c.height) : makeNv12(c.width, c.height, photo);
            const Bytes plain = media::encodeJpeg(picture, c.quality, JpegInstructions::plain);
            EXPECT_EQ(media::encodeJpeg(picture, c.quality, JpegInstructions::avx2), plain)
                << c.width << "x" << c.height << " at " << c.quality
                << (format == media::PixelFormat::nv12 ? " NV12" : " I420");
            EXPECT_EQ(media::encodeJpeg(picture, c.quality), plain) << c.width << "x" << c.height;
        }
    }
}

TEST(RemoteJpegTest, SizeLimitAndBadInput) {
    media::PixelBuffer picture = makeNv12(641, 361, photo);  // odd sizes keep their last row and column
    std::optional<Bytes> jpeg = encodeJPEG(picture, 0.82, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(jpeg);
    Decoded decoded = decodeJpeg(*jpeg);
    EXPECT_EQ(decoded.width, 641);
    EXPECT_EQ(decoded.height, 361);
    auto size = static_cast<std::int64_t>(jpeg->size());
    EXPECT_EQ(encodeJPEG(picture, 0.82, size), jpeg) << "exactly the limit is accepted";
    EXPECT_FALSE(encodeJPEG(picture, 0.82, size - 1));
    EXPECT_FALSE(encodeJPEG(picture, std::nan(""), size));
    EXPECT_FALSE(encodeJPEG(media::PixelBuffer(), 0.82, size));
    // Qualities outside 0 ... 1 are held to the ends of the scale.
    EXPECT_EQ(encodeJPEG(picture, 1.5, size * 10), encodeJPEG(picture, 1.0, size * 10));
    EXPECT_EQ(encodeJPEG(picture, -1.0, size * 10), encodeJPEG(picture, 0.0, size * 10));
}

}  // namespace
}  // namespace tovrelin::remote
