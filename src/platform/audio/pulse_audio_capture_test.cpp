// The PulseAudio capture against a private server: a sine played into the default output comes
// back from its monitor as 48 kHz stereo float at the sine's frequency; the copy of the server's
// interleaved samples into owned per-channel buffers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/audio/pulse_audio_capture.h"
#include "platform/audio/testing/pulse_test_server.h"

namespace tovrelin::audio {
namespace {

TEST(AudioCaptureCopyTest, InterleavedFramesBecomeOneBufferPerChannel) {
    std::vector<float> frames{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    auto buffer = PulseAudioCapture::copyInterleaved(frames.data(), 3);
    frames.assign(frames.size(), 9.0f);  // the source may be reused at once
    EXPECT_EQ(buffer.format(), AudioCapture::captureFormat());
    ASSERT_EQ(buffer.frameLength(), 3u);
    EXPECT_EQ(buffer.floatChannel(0)[2], 1.0f);
    EXPECT_EQ(buffer.floatChannel(1)[1], -0.25f);
}

TEST(PulseAudioCapture, SineInTheDefaultOutputArrivesFromItsMonitor) {
    testing::PulseServer server;
    ASSERT_TRUE(server.playSine(1000));
    PulseAudioCapture capture(server.address());

    std::mutex mutex;
    std::condition_variable enough;
    std::vector<float> left;
    bool formatsRight = true;
    auto session = capture.start(
        [&](media::PcmBuffer buffer) {
            std::lock_guard lock(mutex);
            formatsRight = formatsRight && buffer.format() == AudioCapture::captureFormat();
            left.insert(left.end(), buffer.floatChannel(0), buffer.floatChannel(0) + buffer.frameLength());
            if (left.size() >= 48000) enough.notify_all();
        },
        [] {});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(enough.wait_for(lock, std::chrono::seconds(10), [&] { return left.size() >= 48000; }));
    EXPECT_TRUE(formatsRight);
    // The last half second: the start may hold silence before the sine reached the monitor.
    std::vector<float> tail(left.end() - 24000, left.end());
    lock.unlock();
    session->stop();
    EXPECT_NEAR(testing::crossingFrequency(tail, 48000), 1000, 10);
}

TEST(AudioCaptureCopyTest, NoServerIsAnError) {
    PulseAudioCapture capture("unix:/nonexistent/tovrelin-no-server");
    EXPECT_THROW(capture.start([](media::PcmBuffer) {}, [] {}), AudioError);
}

}  // namespace
}  // namespace tovrelin::audio
