/*
 * Tests the video limits as plain arithmetic first, then runs real encoders and decoders on
 * generated pictures. Frames are computed from a frame number, so a test can rebuild the source of
 * any packet and compare it with the decoded picture by PSNR or mean colour. Encoder and decoder
 * both keep state: a packet is usable only after a key frame and the packets it builds on, so most
 * loops feed them in order. Rate tests use noisy pictures and measure packet sizes, while the
 * decoder tests share one stream encoded once for the suite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/testing/stderr_capture.h"
#include "remote/remote_video_decoder.h"
#include "remote/remote_video_encoder.h"
#include "remote/remote_video_limits.h"
#include "remote/testing/remote_test_pictures.h"

namespace tovrelin::remote {
namespace {

using testing::makeNv12;
using testing::planePsnr;
using testing::Rgb;

// Runs the call and reports which error case it threw, or nothing if it returned normally. Only
// RemoteVideoError is caught; another exception type passes through and fails the test.
template <class F>
std::optional<RemoteVideoErrorCase> videoErrorOf(F&& f) {
    try {
        f();
    } catch (const RemoteVideoError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// A desktop-like scene: a soft colour gradient, fine "text" stripes, and a coloured window that
// moves with the frame number, so every frame has new content to code.
Rgb scene(int frame, int x, int y, int width, int height) {
    // The box moves 24 pixels right and 8 down per frame. It starts at (100, 120), so it shows
    // only in pictures larger than that.
    int boxLeft = 100 + frame * 24, boxTop = 120 + frame * 8;
    if (x >= boxLeft && x < boxLeft + width / 4 && y >= boxTop && y < boxTop + height / 4) {
        return Rgb{220, 60.0 + (x - boxLeft) % 64, 40};
    }
    // The stripes keep a margin of 200 pixels on both sides, so they need a picture wider than
    // 400.
    if (y > height / 2 && y < height / 2 + 200 && x > 200 && x < width - 200) {
        bool ink = ((x / 3 + y / 7) % 5 == 0) || ((y % 24) < 2);
        return ink ? Rgb{20, 20, 30} : Rgb{245, 245, 240};
    }
    return Rgb{40.0 + 160.0 * x / width, 70.0 + 120.0 * y / height, 180.0 - 100.0 * x / width};
}

media::PixelBuffer sceneFrame(int frame, int width, int height) {
    return makeNv12(width, height, [&](int x, int y) { return scene(frame, x, y, width, height); });
}

// Walks the units of a packet, each a four-byte big-endian length followed by that many bytes, and
// collects their H.264 types. It relies on every unit holding at least one byte, as the packet
// rules demand.
std::vector<int> nalTypes(const Bytes& avcc) {
    std::vector<int> types;
    std::size_t offset = 0;
    while (offset + 4 <= avcc.size()) {
        std::size_t length = std::size_t{avcc[offset]} << 24 | std::size_t{avcc[offset + 1]} << 16 |
                             std::size_t{avcc[offset + 2]} << 8 | avcc[offset + 3];
        // The low five bits of a unit's first byte are its type: 0x65 gives 5, 0x41 gives 1.
        types.push_back(avcc[offset + 4] & 0x1f);
        offset += 4 + length;
    }
    return types;
}

// The default size is a valid one, so a test case can break a single rule and leave the rest
// intact.
RemoteVideoPacket packetWith(Bytes data, bool keyframe, std::vector<Bytes> sets, std::int64_t width = 1280,
                             std::int64_t height = 720) {
    return RemoteVideoPacket{std::move(data), keyframe, std::move(sets), width, height};
}

// ---- limits ----

TEST(RemoteVideoLimitsTest, ScaleFactor) {
    struct Case {
        std::int64_t width, height, edge, pixels;
        double factor;
    };
    // The stricter of the edge and pixel limits decides. 3840 to 2560 is 2/3 by either limit, 1920
    // to 1600 is set by the edge, and 2560 x 1600 fits the edge but has 4,096,000 pixels, giving
    // the root of 0.9. Sizes of zero or below give 1.
    const Case cases[] = {
        {3840, 2160, 2560, 3'686'400, 2.0 / 3.0},
        {1920, 1080, 1600, 3'686'400, 1600.0 / 1920.0},
        {2560, 1600, 3840, 3'686'400, std::sqrt(3'686'400.0 / (2560.0 * 1600.0))},
        {0, 1080, 1600, 3'686'400, 1.0},
        {1920, 0, 1600, 3'686'400, 1.0},
        {-5, 100, 1600, 3'686'400, 1.0},
        {800, 600, 1600, 3'686'400, 1.0},  // smaller than both limits: never enlarged
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(RemoteVideoLimits::scale(c.width, c.height, c.edge, c.pixels), c.factor, 1e-9)
            << c.width << "x" << c.height;
    }
    EXPECT_NEAR(RemoteVideoLimits::scale(3840, 2160, 2560, 3'686'400), 0.6667, 1e-4);
    EXPECT_NEAR(RemoteVideoLimits::scale(2560, 1600, 3840, 3'686'400), 0.9487, 1e-4);
}

TEST(RemoteVideoLimitsTest, ExpectedFrameRateFollowsMacroblocks) {
    struct Case {
        std::int64_t width, height, rate;
    };
    // The expected rates match 2,073,600 divided by the number of 16 x 16 blocks, rounded down and
    // kept within 30 to 120. 3440 x 1440 is 215 x 90 = 19,350 blocks, giving 107; 7680 x 4320
    // would give 16 and is raised to 30.
    const Case cases[] = {
        {1920, 1080, 120},      {2560, 1440, 120}, {3440, 1440, 107},      {3840, 2160, 64},
        {5120, 2880, 36},       {7680, 4320, 30},  {16 * 17'280, 16, 120},  // exactly 17,280 macroblocks
        {16 * 17'281, 16, 119},                                             // one more
        {16 * 69'120, 16, 30},                                              // 2,073,600 / 69,120
        {16 * 69'121, 16, 30},  {1921, 1080, 120},                          // partial macroblocks round up: 121 x 68
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemoteVideoLimits::expectedFrameRate(c.width, c.height), c.rate) << c.width << "x" << c.height;
    }
}

TEST(RemoteVideoLimitsTest, BitrateAndPixelBudget) {
    struct Case {
        std::int64_t width, height;
        bool high;
        std::int64_t bitrate;
    };
    // The values match 6 bits per second for each pixel, or 12 with high quality, held between
    // 3,000,000 and 30,000,000. 1920 x 1080 is 2,073,600 pixels, so 12,441,600 or 24,883,200; 640
    // x 480 would give 1,843,200 and is raised to the minimum.
    const Case cases[] = {
        {1920, 1080, false, 12'441'600}, {1920, 1080, true, 24'883'200}, {640, 480, false, 3'000'000},
        {2560, 1440, false, 22'118'400}, {2560, 1440, true, 30'000'000}, {3840, 2160, false, 30'000'000},
        {3840, 2160, true, 30'000'000},  {0, 0, false, 3'000'000},       {1'000'000, 1'000'000, true, 30'000'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemoteVideoLimits::bitrate(c.width, c.height, c.high), c.bitrate) << c.width << "x" << c.height;
    }
    struct Budget {
        double rate;
        std::int64_t pixels;
    };
    // A rate of exactly 90 already gets the larger budget, and NaN falls to the smaller one.
    const Budget budgets[] = {
        {90.0, 4'953'600}, {120.0, 4'953'600}, {89.9, 3'686'400}, {60.0, 3'686'400}, {std::nan(""), 3'686'400}};
    for (const Budget& b : budgets) EXPECT_EQ(RemoteVideoLimits::pixelBudget(b.rate), b.pixels) << b.rate;
}

TEST(RemoteVideoLimitsTest, PacketValidation) {
    // One well-formed unit: the length 2 in four bytes, then two bytes of content.
    const Bytes unit{0, 0, 0, 2, 0x65, 0x88};
    const std::vector<Bytes> sets{{0x67, 0x64}, {0x68, 0xee}};
    struct Case {
        const char* name;
        RemoteVideoPacket packet;
        bool valid;
    };
    Bytes twoUnits = unit;
    append(twoUnits, Bytes{0, 0, 0, 1, 0x41});
    // Appends fewer than four bytes, which cannot form another length field, so the packet no
    // longer divides into whole units.
    auto withTail = [&](std::size_t extra) {
        Bytes data = unit;
        data.insert(data.end(), extra, 0);
        return data;
    };
    // The packet limit is 4,194,304 bytes. The length written here, 0x3ffffc, is 4,194,300, which
    // together with its own four bytes fills the packet exactly.
    Bytes largest(4'194'304, 0);
    largest[0] = 0x00;
    largest[1] = 0x3f;
    largest[2] = 0xff;
    largest[3] = 0xfc;  // one unit filling the whole packet
    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    // Limits are tested on both sides: edges of 3840 and 3841, sets of 1024 and 1025 bytes, four
    // sets and five. A key frame needs at least two parameter sets, while other frames may carry
    // none.
    const Case cases[] = {
        {"key frame", packetWith(unit, true, sets), true},
        {"non-key without sets", packetWith(unit, false, {}), true},
        {"two units", packetWith(twoUnits, false, {}), true},
        {"edges of 3840", packetWith(unit, false, {}, 3840, 3840), true},
        {"largest packet", packetWith(largest, false, {}), true},
        {"four sets", packetWith(unit, true, {{1}, {2}, {3}, {4}}), true},
        {"set of 1024 bytes", packetWith(unit, true, {Bytes(1024, 7), {1}}), true},
        {"empty data", packetWith({}, false, {}), false},
        {"packet one byte too large", packetWith(tooLarge, false, {}), false},
        {"width 0", packetWith(unit, false, {}, 0, 720), false},
        {"width 3841", packetWith(unit, false, {}, 3841, 720), false},
        {"height 0", packetWith(unit, false, {}, 1280, 0), false},
        {"height 3841", packetWith(unit, false, {}, 1280, 3841), false},
        {"five sets", packetWith(unit, true, {{1}, {2}, {3}, {4}, {5}}), false},
        {"empty set", packetWith(unit, true, {{1}, {}}), false},
        {"set of 1025 bytes", packetWith(unit, true, {Bytes(1025, 7), {1}}), false},
        {"key frame with one set", packetWith(unit, true, {{0x67}}), false},
        {"unit length 0", packetWith(Bytes{0, 0, 0, 0, 0x65}, false, {}), false},
        {"length past the end", packetWith(Bytes{0, 0, 0, 3, 0x65, 0x88}, false, {}), false},
        {"1 stray byte", packetWith(withTail(1), false, {}), false},
        {"2 stray bytes", packetWith(withTail(2), false, {}), false},
        {"3 stray bytes", packetWith(withTail(3), false, {}), false},
    };
    for (const Case& c : cases) {
        auto error = videoErrorOf([&] { RemoteVideoLimits::validate(c.packet); });
        if (c.valid) {
            EXPECT_FALSE(error) << c.name;
        } else {
            EXPECT_EQ(error, RemoteVideoErrorCase::invalid) << c.name;
        }
    }
}

// ---- encoder ----

TEST(RemoteVideoEncoderTest, RefusesSizesItCannotEncode) {
    struct Case {
        std::int64_t width, height;
    };
    // Odd sizes are refused as well as empty ones: the 4:2:0 layout stores one colour sample for
    // every 2 x 2 pixels.
    const Case cases[] = {{0, 720}, {1280, 0}, {-2, 720}, {1281, 720}, {1280, 721}};
    for (const Case& c : cases) {
        EXPECT_EQ(videoErrorOf([&] { RemoteVideoEncoder(c.width, c.height, false); }), RemoteVideoErrorCase::invalid)
            << c.width << "x" << c.height;
    }
}

TEST(RemoteVideoEncoderTest, StartsAtTheTargetRate) {
    RemoteVideoEncoder encoder(1920, 1080, true);
    // 1920 x 1080 at high quality: 2,073,600 * 12.
    EXPECT_EQ(encoder.maximumBitrate(), 24'883'200);
    EXPECT_EQ(encoder.bitrate(), 24'883'200);
    EXPECT_TRUE(encoder.highQuality());
    // No frame has been encoded yet, so there is no duration to report.
    EXPECT_EQ(encoder.lastEncodeSeconds(), 0.0);
}

TEST(RemoteVideoEncoderTest, WrongPictureIsRefusedWithoutCountingAFrame) {
    RemoteVideoEncoder encoder(640, 360, false);
    struct Case {
        const char* name;
        media::PixelBuffer picture;
    };
    // The first three pictures each differ from what the encoder expects in one property: width,
    // height or format.
    const Case cases[] = {
        {"narrower", media::PixelBuffer(media::PixelFormat::nv12, 638, 360)},
        {"taller", media::PixelBuffer(media::PixelFormat::nv12, 640, 362)},
        {"BGRA", media::PixelBuffer(media::PixelFormat::bgra, 640, 360)},
        {"empty", media::PixelBuffer()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(videoErrorOf([&] { encoder.encode(c.picture, false); }), RemoteVideoErrorCase::invalid) << c.name;
    }
    // The index and the timing must stay at their initial values, since a refused picture that
    // counted would take the key frame's place at the start of the stream.
    EXPECT_EQ(encoder.frameIndex(), 0);
    EXPECT_EQ(encoder.lastEncodeSeconds(), 0.0);
    // The next real frame is still the first, so it is a key frame.
    EXPECT_TRUE(encoder.encode(sceneFrame(0, 640, 360), false).keyframe);
}

TEST(RemoteVideoEncoderTest, SetBitrateClampsAndSkipsRepeats) {
    RemoteVideoEncoder encoder(1280, 720, false);
    const std::int64_t maximum = encoder.maximumBitrate();
    struct Step {
        std::int64_t value, expected;
    };
    // Values below 1 are raised to 1 and values above the maximum are lowered to it. Asking twice
    // for 2,000,000 must leave the rate as it is.
    const Step steps[] = {
        {0, 1}, {-50, 1}, {maximum + 1, maximum}, {2'000'000, 2'000'000}, {2'000'000, 2'000'000}, {maximum, maximum}};
    for (const Step& s : steps) {
        encoder.setBitrate(s.value);
        EXPECT_EQ(encoder.bitrate(), s.expected) << s.value;
    }
}

// 1080p frames through encoder and decoder: every packet keeps the packet rules, the stream is
// High profile with parameter sets only on key frames, and each picture comes back as itself.
TEST(RemoteVideoCodecTest, FullHdRoundTrip) {
    constexpr int width = 1920, height = 1080, frames = 12;
    RemoteVideoEncoder encoder(width, height, false);
    // With true the decoder hands out I420 pictures, which is why the format check below differs
    // from the NV12 source.
    RemoteVideoDecoder decoder(true);
    std::vector<Bytes> firstSets;
    for (int n = 0; n < frames; ++n) {
        SCOPED_TRACE(n);
        media::PixelBuffer source = sceneFrame(n, width, height);
        RemoteVideoPacket packet = encoder.encode(source, false);
        EXPECT_EQ(encoder.frameIndex(), n + 1);
        EXPECT_GT(encoder.lastEncodeSeconds(), 0.0);
        EXPECT_NO_THROW(RemoteVideoLimits::validate(packet));
        EXPECT_EQ(packet.width, width);
        EXPECT_EQ(packet.height, height);
        // Nothing is forced, so only the first frame may be a key frame.
        EXPECT_EQ(packet.keyframe, n == 0);
        std::vector<int> types = nalTypes(packet.data);
        // Types 1 and 5 are picture slices and 6 is supplemental information. Parameter sets,
        // types 7 and 8, must travel in their own field and not in the data.
        for (int type : types) EXPECT_TRUE(type == 1 || type == 5 || type == 6) << "NAL type " << type;
        if (packet.keyframe) {
            // The checks that follow index both sets, so the test has to stop here if they are not
            // there.
            ASSERT_EQ(packet.parameterSets.size(), 2u);
            EXPECT_EQ(packet.parameterSets[0][0] & 0x1f, 7);
            // In H.264 the byte after the type byte of a sequence parameter set names the profile.
            EXPECT_EQ(packet.parameterSets[0][1], 100) << "High profile";
            EXPECT_EQ(packet.parameterSets[1][0] & 0x1f, 8);
            EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
            firstSets = packet.parameterSets;
        } else {
            EXPECT_TRUE(packet.parameterSets.empty());
        }

        media::PixelBuffer picture = decoder.decodePixelBuffer(packet);
        ASSERT_EQ(picture.width(), width);
        ASSERT_EQ(picture.height(), height);
        ASSERT_EQ(picture.format(), media::PixelFormat::i420);
        // Planes 0, 1 and 2 are brightness and the two colour channels. Comparing with this
        // frame's own source also catches a picture that comes out late or out of order, since the
        // window has moved.
        EXPECT_GT(planePsnr(source, picture, 0), 34.0);
        EXPECT_GT(planePsnr(source, picture, 1), 34.0);
        EXPECT_GT(planePsnr(source, picture, 2), 34.0);
    }
    EXPECT_TRUE(decoder.isReady());
    // Eleven packets without parameter sets followed the key frame, and the decoder must still
    // hold the sets it got from it.
    EXPECT_EQ(decoder.parameterSets(), firstSets);
}

// x264's report (its statistics when the encoder closes) and FFmpeg's decoder complaints reach our
// log at debug level, not standard error.
TEST(RemoteVideoCodecTest, CodecsReportToOurLog) {
    // Both captures are set up before any codec exists, so that output from opening one is caught
    // too.
    LogCapture log;
    tovrelin::testing::StderrCapture standardError;
    {
        // The inner block destroys the encoder before the log is read, because x264 writes its
        // statistics only on closing.
        RemoteVideoEncoder encoder(320, 240, false);
        RemoteVideoPacket packet = encoder.encode(sceneFrame(0, 320, 240), false);
        RemoteVideoDecoder decoder(true);
        decoder.decodePixelBuffer(packet);
        // A slice header cut short: the decoder says what it thinks of it.
        RemoteVideoPacket damaged = packet;
        // A non-key packet without sets passes the packet rules, so the damaged bytes get as far
        // as the codec.
        damaged.keyframe = false;
        damaged.parameterSets.clear();
        damaged.data = Bytes{0, 0, 0, 2, 0x41, 0xff};
        EXPECT_THROW(decoder.decodePixelBuffer(damaged), RemoteVideoError);
    }
    EXPECT_EQ(standardError.text(), "");
    bool x264 = false, h264 = false;
    // One matching line from each codec is enough for the flags, but every captured entry has to
    // be at debug level.
    for (const LogEntry& entry : log.entries()) {
        EXPECT_EQ(entry.level, LogLevel::Debug) << entry.message;
        x264 = x264 || entry.message.starts_with("x264 [info]: ");
        h264 = h264 || entry.message.starts_with("[h264 @ ");
    }
    EXPECT_TRUE(x264);
    EXPECT_TRUE(h264);
}

TEST(RemoteVideoCodecTest, ForcedKeyFrameCarriesItsParameterSetsAndStartsADecoder) {
    RemoteVideoEncoder encoder(1280, 720, false);
    std::vector<RemoteVideoPacket> packets;
    // Only frame 5 asks for a key frame; frame 0 is one because it starts the stream.
    for (int n = 0; n < 8; ++n) packets.push_back(encoder.encode(sceneFrame(n, 1280, 720), n == 5));
    for (int n = 0; n < 8; ++n) EXPECT_EQ(packets[n].keyframe, n == 0 || n == 5) << n;
    // The sets are sent again unchanged, so a viewer who missed frame 0 gets all it needs from
    // frame 5.
    EXPECT_EQ(packets[5].parameterSets, packets[0].parameterSets);
    EXPECT_NO_THROW(RemoteVideoLimits::validate(packets[5]));

    // A viewer that joins late: needs a key frame, then decodes from the forced one on.
    RemoteVideoDecoder decoder(true);
    // Packet 4 depends on earlier frames and carries no parameter sets, so a new decoder cannot
    // begin with it.
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(packets[4]); }), RemoteVideoErrorCase::needsKeyframe);
    EXPECT_FALSE(decoder.isReady());
    // Decoding frames 6 and 7 as well shows that nothing after the forced key frame refers back to
    // a picture from before it.
    for (int n = 5; n < 8; ++n) {
        media::PixelBuffer picture = decoder.decodePixelBuffer(packets[n]);
        EXPECT_GT(planePsnr(sceneFrame(n, 1280, 720), picture, 0), 34.0) << n;
    }
}

TEST(RemoteVideoCodecTest, KeyFramesComeAtLeastEvery600Frames) {
    constexpr int width = 64, height = 64;
    RemoteVideoEncoder encoder(width, height, false);
    std::vector<media::PixelBuffer> frames;
    for (int n = 0; n < 8; ++n) frames.push_back(sceneFrame(n, width, height));
    std::vector<int> keyframes;
    // 1300 frames cover the limit twice: at the longest allowed distance the key frames are 0, 600
    // and 1200, hence at least three.
    for (int n = 0; n < 1300; ++n) {
        if (encoder.encode(frames[static_cast<std::size_t>(n % 8)], false).keyframe) keyframes.push_back(n);
    }
    ASSERT_FALSE(keyframes.empty());
    EXPECT_EQ(keyframes.front(), 0);
    EXPECT_GE(keyframes.size(), 3u);
    // The distance is checked between neighbours, so a single gap that is too long fails even if
    // the total count is right.
    for (std::size_t i = 1; i < keyframes.size(); ++i) {
        EXPECT_LE(keyframes[i] - keyframes[i - 1], 600) << "after frame " << keyframes[i - 1];
        EXPECT_GT(keyframes[i] - keyframes[i - 1], 1) << "unforced key frames stay rare";
    }
}

// Content that keeps the encoder at its rate: a moving field of noise.
media::PixelBuffer noiseFrame(int n, int width, int height) {
    media::PixelBuffer picture(media::PixelFormat::nv12, width, height);
    // The seed depends only on the frame number, so the noise differs from frame to frame but is
    // the same in each run.
    std::uint32_t seed = 12345u + static_cast<std::uint32_t>(n) * 7919u;
    // NV12 has two planes, brightness and interleaved colour. Rows are addressed through the
    // stride, which may be larger than the bytes in use.
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < picture.rows(plane); ++y) {
            std::uint8_t* row = picture.plane(plane) + y * picture.stride(plane);
            for (int x = 0; x < picture.rowBytes(plane); ++x) {
                seed = seed * 1664525u + 1013904223u;
                // The top seven bits give 0 to 127, so the samples lie between 64 and 191. In a
                // generator of this kind the high bits vary better than the low ones.
                row[x] = static_cast<std::uint8_t>(64 + (seed >> 25));
            }
        }
    }
    return picture;
}

// x264 takes a new rate at run time only when it was opened with a peak rate and buffer; without
// them the change would be ignored and the packets would stay as large.
TEST(RemoteVideoCodecTest, LowerBitrateLowersThePacketSize) {
    constexpr int width = 640, height = 360, phase = 60;
    RemoteVideoEncoder encoder(width, height, false);
    // Mean size over the second half of a phase, once the rate control has settled.
    auto settledMean = [&](int first) {
        double total = 0;
        for (int n = first; n < first + phase; ++n) {
            RemoteVideoPacket packet = encoder.encode(noiseFrame(n, width, height), false);
            EXPECT_NO_THROW(RemoteVideoLimits::validate(packet));
            if (n >= first + phase / 2) total += static_cast<double>(packet.data.size());
        }
        return total / (phase / 2);
    };
    double atMaximum = settledMean(0);
    // The same encoder goes on, with frame numbers continuing at 60, so the change really happens
    // in a running stream.
    encoder.setBitrate(encoder.maximumBitrate() / 8);
    double lowered = settledMean(phase);
    // The request drops to an eighth, yet only a halving is demanded, which leaves room for noise
    // that cannot be squeezed down to the exact rate.
    EXPECT_LT(lowered, atMaximum * 0.5) << "at maximum " << atMaximum << " bytes, lowered " << lowered;
}

// A screen with a moving window under camera-like grain: every picture differs everywhere, so the
// encoder spends what it is allowed and the packet sizes show the rate it works to.
media::PixelBuffer grainyScene(const media::PixelBuffer& base, int n) {
    media::PixelBuffer picture = base;
    // Deriving the seed from the frame number gives each picture its own repeatable grain, even
    // when the base picture is the same.
    std::uint32_t seed = 777u + static_cast<std::uint32_t>(n) * 2654435761u;
    for (int plane = 0; plane < 2; ++plane) {
        for (int y = 0; y < picture.rows(plane); ++y) {
            std::uint8_t* row = picture.plane(plane) + y * picture.stride(plane);
            for (int x = 0; x < picture.rowBytes(plane); ++x) {
                seed = seed * 1664525u + 1013904223u;
                // The top four bits give 0 to 15, shifted to -8 to 7.
                int grain = static_cast<int>(seed >> 28) - 8;
                // The sum is worked out as an int and clamped before it is narrowed; otherwise a
                // dark sample with negative grain would wrap round to a bright one.
                row[x] = static_cast<std::uint8_t>(std::clamp(row[x] + grain, 16, 235));
            }
        }
    }
    return picture;
}

// A run-time rate change must move the average, not only the peak: stepping down by 0.7 twice
// and back to the maximum, each phase's measured rate lands near what was asked for.
TEST(RemoteVideoCodecTest, RateChangesMoveTheMeasuredAverage) {
    constexpr int width = 640, height = 360, phaseFrames = 120;
    RemoteVideoEncoder encoder(width, height, false);
    std::vector<media::PixelBuffer> bases;
    for (int n = 0; n < 4; ++n) bases.push_back(sceneFrame(n * 3, width, height));
    const std::int64_t maximum = encoder.maximumBitrate();
    // 49 / 100 is 0.7 applied twice. The return to the maximum shows that the rate can also be
    // raised again.
    const std::int64_t phases[] = {maximum, maximum * 7 / 10, maximum * 49 / 100, maximum};
    int frame = 0;
    for (std::int64_t requested : phases) {
        encoder.setBitrate(requested);
        ASSERT_EQ(encoder.bitrate(), requested);
        double bits = 0;
        // The frame counter runs on across phases, so grain and scene do not start over when the
        // rate changes. The base picture changes every 8 frames.
        for (int n = 0; n < phaseFrames; ++n, ++frame) {
            RemoteVideoPacket packet = encoder.encode(grainyScene(bases[(frame / 8) % bases.size()], frame), false);
            bits += 8.0 * static_cast<double>(packet.data.size());
        }
        // Frames are 1/60 s apart as far as the encoder knows.
        const double measured = bits / (phaseFrames / static_cast<double>(RemoteVideoEncoder::timeScale));
        // The measured average may be up to 15 percent off the request.
        EXPECT_NEAR(measured / static_cast<double>(requested), 1.0, 0.15)
            << "requested " << requested << " bit/s, measured " << measured;
    }
}

// ---- decoder ----

class RemoteVideoDecoderTest : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's tests. The four packets are one continuous
    // stream beginning with a key frame, and the other key frame has a different size so that its
    // parameter sets differ.
    static void SetUpTestSuite() {
        RemoteVideoEncoder encoder(640, 360, false);
        for (int n = 0; n < 4; ++n) stream().push_back(encoder.encode(sceneFrame(n, 640, 360), false));
        RemoteVideoEncoder other(480, 270, false);
        otherKeyframe() = other.encode(sceneFrame(0, 480, 270), false);
    }
    // A static inside a function is created on first use. The packets are shared by the suite's
    // tests, so a test that needs a damaged one changes a copy.
    static std::vector<RemoteVideoPacket>& stream() {
        static std::vector<RemoteVideoPacket> packets;
        return packets;
    }
    static RemoteVideoPacket& otherKeyframe() {
        static RemoteVideoPacket packet;
        return packet;
    }
};

TEST_F(RemoteVideoDecoderTest, KeyFrameRules) {
    RemoteVideoDecoder decoder(true);
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(stream()[1]); }), RemoteVideoErrorCase::needsKeyframe);
    EXPECT_FALSE(decoder.isReady());

    // A key frame with a single set breaks the packet rules, so the answer is invalid and not a
    // request for another key frame.
    RemoteVideoPacket oneSet = stream()[0];
    oneSet.parameterSets.pop_back();
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(oneSet); }), RemoteVideoErrorCase::invalid);
    EXPECT_FALSE(decoder.isReady());

    RemoteVideoPacket notParameterSets = stream()[0];
    // The number and sizes of these sets are within the limits, but their types are 5 and 1 rather
    // than 7 and 8, so the refusal has to come from looking at their content.
    notParameterSets.parameterSets = {{0x65, 1, 2, 3}, {0x41, 1}};
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(notParameterSets); }), RemoteVideoErrorCase::invalid);
    EXPECT_FALSE(decoder.isReady());

    // The refusals above must not have harmed the decoder: an intact key frame starts it.
    decoder.decodePixelBuffer(stream()[0]);
    EXPECT_TRUE(decoder.isReady());
    decoder.decodePixelBuffer(stream()[1]);
    // The same key frame again keeps going; a key frame of another stream switches to it.
    decoder.decodePixelBuffer(stream()[0]);
    media::PixelBuffer other = decoder.decodePixelBuffer(otherKeyframe());
    EXPECT_EQ(other.width(), 480);
    EXPECT_EQ(other.height(), 270);
    EXPECT_EQ(decoder.parameterSets(), otherKeyframe().parameterSets);

    // A packet that breaks the limits leaves the decoder as it was.
    RemoteVideoPacket broken = stream()[1];
    // One stray byte after the last unit is enough to break the layout.
    broken.data.push_back(0);
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(broken); }), RemoteVideoErrorCase::invalid);
    // A packet refused by the rules never touched the decoding state, so the stream can go on; a
    // frame that fails in the codec ends it instead.
    EXPECT_TRUE(decoder.isReady());

    decoder.reset();
    EXPECT_FALSE(decoder.isReady());
    EXPECT_TRUE(decoder.parameterSets().empty());
}

TEST_F(RemoteVideoDecoderTest, UndecodableFrameDemandsAKeyFrame) {
    RemoteVideoDecoder decoder(true);
    decoder.decodePixelBuffer(stream()[0]);
    // A well-formed packet whose only unit is a slice header cut short.
    RemoteVideoPacket damaged = packetWith(Bytes{0, 0, 0, 2, 0x41, 0xff}, false, {}, 640, 360);
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(damaged); }), RemoteVideoErrorCase::needsKeyframe);
    EXPECT_FALSE(decoder.isReady());
    // This packet is intact, but the picture it builds on is lost, so it is refused until a key
    // frame arrives.
    EXPECT_EQ(videoErrorOf([&] { decoder.decodePixelBuffer(stream()[2]); }), RemoteVideoErrorCase::needsKeyframe);
    EXPECT_NO_THROW(decoder.decodePixelBuffer(stream()[0]));
}

// Without forDisplay the viewer gets BGRA; colours come through the stream as captured, which
// needs the encoder to mark BT.709 limited range and the decoder to honour it.
TEST(RemoteVideoCodecTest, BgraPicturesKeepTheirColours) {
    const Rgb patches[] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {128, 128, 128}, {250, 220, 60}, {20, 20, 20}};
    constexpr int width = 960, height = 160, patchWidth = 160;
    // Six patches of 160 pixels fill the width of 960, so x / patchWidth picks the colour.
    media::PixelBuffer source = makeNv12(width, height, [&](int x, int) { return patches[x / patchWidth]; });
    RemoteVideoEncoder encoder(width, height, false);
    RemoteVideoDecoder decoder(false);
    RemoteVideoPacket packet = encoder.encode(source, false);
    media::PixelBuffer picture = decoder.decodePixelBuffer(packet);
    ASSERT_EQ(picture.format(), media::PixelFormat::bgra);
    // Encodes the same picture again, so this decoder receives the second packet of the stream in
    // its proper order.
    media::PixelBuffer image = decoder.decode(encoder.encode(source, false));
    ASSERT_EQ(image.format(), media::PixelFormat::bgra);
    for (int p = 0; p < 6; ++p) {
        for (const media::PixelBuffer* decoded : {&picture, &image}) {
            // The mean leaves out 40 pixels on each side of a patch, where compression and shared
            // colour samples mix neighbouring colours; an 80 x 80 area remains.
            Rgb mean = testing::meanRgb(*decoded, p * patchWidth + 40, 40, patchWidth - 80, height - 80);
            EXPECT_NEAR(mean.r, patches[p].r, 6.0) << "patch " << p;
            EXPECT_NEAR(mean.g, patches[p].g, 6.0) << "patch " << p;
            EXPECT_NEAR(mean.b, patches[p].b, 6.0) << "patch " << p;
        }
    }
    // With forDisplay the bitmap form converts the decoder's own pictures.
    RemoteVideoDecoder display(true);
    // The packet is the stream's first and thus a key frame, which lets a new decoder start with
    // it.
    media::PixelBuffer shown = display.decode(packet);
    ASSERT_EQ(shown.format(), media::PixelFormat::bgra);
    // The area lies in patch 0, the red one, whose values are expected below.
    Rgb red = testing::meanRgb(shown, 40, 40, patchWidth - 80, height - 80);
    EXPECT_NEAR(red.r, 230, 6.0);
    EXPECT_NEAR(red.g, 30, 6.0);
}

}  // namespace
}  // namespace tovrelin::remote
