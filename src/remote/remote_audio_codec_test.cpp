/*
 * Checks the packet limits and sends generated tones through the encoder and decoder. The sine
 * helper makes pieces that join without a break, roundTrip encodes and decodes them, and
 * peakFrequency finds which tone came back. Unit counts are compared with a margin, since the
 * encoder holds back frames that do not yet fill a unit. Further tests cover log output, short
 * input, a change of format in mid-stream and units of a refused size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/testing/stderr_capture.h"
#include "remote/remote_audio_codec.h"

namespace tovrelin::remote {
namespace {

// Runs f and gives the case of the RemoteAudioError it throws, or nullopt when it returns
// normally. An exception of another type is not caught here and fails the calling test.
template <class F>
std::optional<RemoteAudioErrorCase> audioErrorOf(F&& f) {
    try {
        f();
    } catch (const RemoteAudioError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// A sine of `hertz` in `format`, `frames` long, continuing from sample `start`.
media::PcmBuffer sine(const media::PcmFormat& format, std::uint32_t frames, std::uint64_t start, double hertz) {
    media::PcmBuffer buffer(format, frames);
    // The constructor takes a capacity, so the number of frames in use is set separately.
    buffer.setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The phase comes from the absolute sample number, so consecutive pieces join without a
        // jump. At 48 kHz a 1 kHz period is 48 samples, and a piece starting at sample 480 begins
        // exactly ten periods in.
        double value =
            0.5 * std::sin(2.0 * std::numbers::pi * hertz * static_cast<double>(start + i) / format.sampleRate);
        for (std::uint32_t c = 0; c < format.channels; ++c) {
            // Interleaved samples share buffer 0 with the channels side by side, while planar ones
            // have a buffer per channel. Frame 10 of the second stereo channel is therefore index
            // 21 of buffer 0, or index 10 of buffer 1.
            std::uint32_t bufferIndex = format.interleaved ? 0 : c;
            std::size_t offset = format.interleaved ? (static_cast<std::size_t>(i) * format.channels + c) : i;
            std::uint8_t* base = buffer.data(bufferIndex);
            // The amplitude of 0.5 keeps the scaled values well inside the integer types; the
            // int16 peak, for example, is 16,383.
            switch (format.type) {
                case media::SampleType::float32:
                    reinterpret_cast<float*>(base)[offset] = static_cast<float>(value);
                    break;
                case media::SampleType::int16:
                    reinterpret_cast<std::int16_t*>(base)[offset] = static_cast<std::int16_t>(value * 32767);
                    break;
                case media::SampleType::int32:
                    reinterpret_cast<std::int32_t*>(base)[offset] = static_cast<std::int32_t>(value * 2147483647.0);
                    break;
            }
        }
    }
    return buffer;
}

// Magnitude of one frequency in a signal (Goertzel).
double magnitudeAt(const std::vector<float>& samples, double hertz, double rate) {
    double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hertz / rate);
    double previous = 0, beforePrevious = 0;
    // Each step needs just the last two results, so one pass over the samples measures one
    // frequency without a full transform.
    for (float sample : samples) {
        double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return std::sqrt(previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious);
}

// Tries 100 to 8,000 Hz in steps of 10 and returns the strongest. The answer is a multiple of 10,
// which is why the tests can compare it with exactly 1000.0. On a tie the lower frequency wins.
double peakFrequency(const std::vector<float>& samples, double rate) {
    // Starting below zero lets the first candidate win even against silence, which therefore gives
    // 100 and not 0.
    double best = 0, bestMagnitude = -1;
    for (double hertz = 100; hertz <= 8000; hertz += 10) {
        double magnitude = magnitudeAt(samples, hertz, rate);
        if (magnitude > bestMagnitude) {
            bestMagnitude = magnitude;
            best = hertz;
        }
    }
    return best;
}

// What roundTrip gathers: the unit count, the size of the largest unit, and the decoded samples of
// each channel joined in order.
struct RoundTrip {
    std::size_t units = 0;
    std::size_t largestUnit = 0;
    std::vector<float> left, right;
};

// Encodes `seconds` of a 1 kHz sine handed over in pieces of `piece` frames, then decodes every unit.
RoundTrip roundTrip(const media::PcmFormat& format, std::uint32_t piece, double seconds) {
    RemoteAudioEncoder encoder;
    RemoteAudioDecoder decoder;
    RoundTrip result;
    auto total = static_cast<std::uint64_t>(seconds * format.sampleRate);
    // The last piece is full length too, so the sound may run past total. One second at 44.1 kHz
    // in pieces of 1,024 takes 44 pieces, 45,056 frames instead of 44,100.
    for (std::uint64_t start = 0; start < total; start += piece) {
        for (const Bytes& unit : encoder.encode(sine(format, piece, start, 1000.0))) {
            ++result.units;
            result.largestUnit = std::max(result.largestUnit, unit.size());
            media::PcmBuffer pcm = decoder.decode(unit);
            EXPECT_EQ(pcm.format(), RemoteAudioLimits::pcmFormat());
            EXPECT_LE(pcm.frameLength(), RemoteAudioLimits::framesPerUnit);
            result.left.insert(result.left.end(), pcm.floatChannel(0), pcm.floatChannel(0) + pcm.frameLength());
            result.right.insert(result.right.end(), pcm.floatChannel(1), pcm.floatChannel(1) + pcm.frameLength());
        }
    }
    // The encoder is not drained at the end, so frames still waiting in it are missing from the
    // result.
    return result;
}

TEST(RemoteAudioLimitsTest, PacketValidation) {
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        bool valid;
    };
    // Limits are tried at the edge and one past it: 16 units against 17, and 4,096 bytes against
    // 4,097. The empty unit comes second in its packet, so a check of the first unit alone would
    // miss it.
    const Case cases[] = {
        {"one unit", {Bytes(200, 1)}, true},
        {"sixteen units of 4096 bytes", std::vector<Bytes>(16, Bytes(4096, 1)), true},
        {"no units", {}, false},
        {"seventeen units", std::vector<Bytes>(17, Bytes(10, 1)), false},
        {"empty unit", {Bytes(10, 1), Bytes()}, false},
        {"unit of 4097 bytes", {Bytes(4097, 1)}, false},
    };
    for (const Case& c : cases) {
        auto error = audioErrorOf([&] { RemoteAudioLimits::validate(RemoteAudioPacket{7, c.units}); });
        if (c.valid) {
            EXPECT_FALSE(error) << c.name;
        } else {
            EXPECT_EQ(error, RemoteAudioErrorCase::invalid) << c.name;
        }
    }
}

// A 1 kHz tone comes back as a 1 kHz tone, whatever format and piece size it was captured in:
// other rates and mono are resampled to 48 kHz stereo first (a missed resampling would move the
// tone), and the number of units follows the number of frames, not the number of pieces.
TEST(RemoteAudioCodecTest, SineRoundTrip) {
    using media::SampleType;
    struct Case {
        const char* name;
        media::PcmFormat format;
        std::uint32_t piece;
    };
    // The first two cases hand over 10 ms at a time. Pieces of 100 frames are far below the 1,024
    // of a unit, so many calls return nothing and the frames must add up across calls.
    const Case cases[] = {
        {"48 kHz stereo float", RemoteAudioLimits::pcmFormat(), 480},
        {"44.1 kHz mono float", media::PcmFormat{44'100.0, 1, SampleType::float32, false}, 441},
        {"44.1 kHz stereo 16-bit interleaved", media::PcmFormat{44'100.0, 2, SampleType::int16, true}, 1024},
        {"48 kHz stereo float in small pieces", RemoteAudioLimits::pcmFormat(), 100},
    };
    constexpr double seconds = 1.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoundTrip result = roundTrip(c.format, c.piece, seconds);
        // One second is 48,000 / 1,024 = 46.875 units. The margin of 3 covers frames left waiting
        // and the overrun of the last piece.
        double expectedUnits = seconds * RemoteAudioLimits::sampleRate / RemoteAudioLimits::framesPerUnit;
        EXPECT_NEAR(static_cast<double>(result.units), expectedUnits, 3.0);
        EXPECT_LE(result.largestUnit, static_cast<std::size_t>(RemoteAudioLimits::maximumUnitBytes));
        // Skip the encoder's start-up before looking at the tone.
        ASSERT_GT(result.left.size(), 8192u);
        // Drops 4,096 samples, four full units. The assertion above must stop the test on a short
        // result, or begin() + 4096 could lie past the end; both channels grow by the same count,
        // so checking left is enough.
        std::vector<float> left(result.left.begin() + 4096, result.left.end());
        std::vector<float> right(result.right.begin() + 4096, result.right.end());
        // Samples at 44.1 kHz passed on as if they were 48 kHz would put the tone near 1,088 Hz,
        // and the search would answer 1,090.
        EXPECT_EQ(peakFrequency(left, RemoteAudioLimits::sampleRate), 1000.0);
        EXPECT_EQ(peakFrequency(right, RemoteAudioLimits::sampleRate), 1000.0);
        // The root mean square of a sine of amplitude 0.5 is about 0.354, so the bound of 0.1
        // catches near silence and tolerates some loss of level.
        double energy = 0;
        for (float v : left) energy += v * v;
        EXPECT_GT(std::sqrt(energy / left.size()), 0.1) << "the tone survives at a sensible level";
    }
}

// The level must match as well as the text; the same words logged at another level do not count.
bool loggedAtDebug(const LogCapture& log, std::string_view part) {
    for (const LogEntry& entry : log.entries()) {
        if (entry.level == LogLevel::Debug && entry.message.find(part) != std::string::npos) return true;
    }
    return false;
}

// Units are bit-exact: no encoder version text in a fill element of the first one. What FFmpeg
// reports (its statistics when the encoder closes) reaches our log at debug level, not stderr.
TEST(RemoteAudioCodecTest, UnitsCarryNoVersionTextAndFfmpegReportsToOurLog) {
    // Both captures start before the encoder exists, so they cover its creation, its use and its
    // closing.
    LogCapture log;
    tovrelin::testing::StderrCapture standardError;
    std::vector<Bytes> units;
    {
        // The inner scope destroys the encoder before the log is read; otherwise the statistics
        // written on closing would not be there yet.
        RemoteAudioEncoder encoder;
        for (std::uint32_t piece = 0; piece < 20; ++piece) {
            for (Bytes& unit : encoder.encode(sine(RemoteAudioLimits::pcmFormat(), 480, piece * 480, 1000.0))) {
                units.push_back(std::move(unit));
            }
        }
    }
    // 20 pieces of 480 frames are 9,600 frames, a little over nine units' worth. The assertion
    // also keeps the loop below from passing on an empty list.
    ASSERT_GT(units.size(), 2u);
    // libavcodec's version text begins with these letters.
    for (const Bytes& unit : units) EXPECT_EQ(toString(unit).find("Lavc"), std::string::npos);
    EXPECT_EQ(standardError.text(), "");
    // FFmpeg's log prefix goes on with the address of the codec context, which differs between
    // runs, so the match stops before it.
    EXPECT_TRUE(loggedAtDebug(log, "[aac @ "));
}

TEST(RemoteAudioCodecTest, EmptyAndShortBuffersGiveNoUnitYet) {
    RemoteAudioEncoder encoder;
    // Has room for 64 frames but no length set, to reach the early return for an empty buffer.
    media::PcmBuffer empty(RemoteAudioLimits::pcmFormat(), 64);
    EXPECT_TRUE(encoder.encode(empty).empty());
    // 1,000 frames are 24 short of a unit, so they have to wait in the encoder.
    EXPECT_TRUE(encoder.encode(sine(RemoteAudioLimits::pcmFormat(), 1000, 0, 1000.0)).empty());
    // Enough frames for a few units arrive in the following calls.
    std::size_t units = 0;
    for (int i = 1; i <= 5; ++i)
        units += encoder.encode(sine(RemoteAudioLimits::pcmFormat(), 1000, i * 1000u, 1000.0)).size();
    // 6,000 frames have gone in by now, about 5.9 units' worth; asking for 3 leaves room for what
    // the encoder holds back.
    EXPECT_GE(units, 3u);
}

TEST(RemoteAudioCodecTest, SwitchingTheInputFormatMidStreamKeepsEncoding) {
    RemoteAudioEncoder encoder;
    RemoteAudioDecoder decoder;
    // The order goes from direct input through two different resamplers and back to direct input,
    // changing rate, channel count, sample type and layout on the way.
    const media::PcmFormat formats[] = {
        RemoteAudioLimits::pcmFormat(), media::PcmFormat{44'100.0, 1, media::SampleType::int16, true},
        media::PcmFormat{32'000.0, 2, media::SampleType::float32, true}, RemoteAudioLimits::pcmFormat()};
    std::size_t units = 0;
    for (const media::PcmFormat& format : formats) {
        // A quarter of a second at the format's own rate. Two such pieces for each of four formats
        // make 2 s, or 93.75 units.
        auto frames = static_cast<std::uint32_t>(format.sampleRate / 4);
        for (std::uint32_t start = 0; start < frames * 2; start += frames) {
            for (const Bytes& unit : encoder.encode(sine(format, frames, start, 1000.0))) {
                ++units;
                EXPECT_NO_THROW(decoder.decode(unit));
            }
        }
    }
    // 2 s of sound in all.
    EXPECT_NEAR(static_cast<double>(units), 2.0 * 48'000 / 1024, 4.0);
}

TEST(RemoteAudioCodecTest, DecoderRefusesUnitsOutsideTheLimits) {
    RemoteAudioDecoder decoder;
    EXPECT_EQ(audioErrorOf([&] { decoder.decode(Bytes{}); }), RemoteAudioErrorCase::invalid);
    // The length alone decides here, so the filler bytes need not resemble AAC.
    EXPECT_EQ(audioErrorOf([&] { decoder.decode(Bytes(4097, 0x21)); }), RemoteAudioErrorCase::invalid);
}

}  // namespace
}  // namespace tovrelin::remote
