// The capture stream's rules on a fake capture and a manual clock: waits and their time limits,
// which capture states count as new frames, stopping, the status line, and sound in batches of
// exactly three units.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <thread>

#include "base/log.h"
#include "base/main_loop.h"
#include "platform/audio/testing/fake_audio_capture.h"
#include "platform/desktop/testing/fake_desktop.h"
#include "remote_host/remote_desktop_capture_stream.h"

namespace tovrelin::remote_host {
namespace {

struct StreamFixture {
    StreamFixture(bool audio = false) {
        stream = std::make_shared<RemoteDesktopCaptureStream>(
            RemoteDesktopCaptureStream::Environment{loop, timers, clock, capture, sound},
            desktop::ScreenCaptureKey{1, 64, 48, std::nullopt, audio, true});
        stream->start();
        // The capture starts beside the caller.
        while (!stream->captureStarted()) std::this_thread::yield();
    }
    desktop::CapturedFrame frame(desktop::CaptureFrameStatus status = desktop::CaptureFrameStatus::complete) {
        desktop::CapturedFrame result;
        result.status = status;
        if (status == desktop::CaptureFrameStatus::complete) {
            result.picture = std::make_shared<const media::PixelBuffer>(media::PixelFormat::nv12, 64, 48);
            result.dirtyRects = {{2, 3, 10, 10}, {20, 1, 4, 4}};
        }
        return result;
    }
    // Starts a wait and says whether it has resumed after the loop ran what was ready.
    std::shared_ptr<bool> wait(std::uint64_t after, std::optional<Uuid> of, double timeout) {
        auto resumed = std::make_shared<bool>(false);
        stream->waitForFrame(after, of, timeout, [resumed] {
            EXPECT_FALSE(*resumed) << "resumed twice";
            *resumed = true;
        });
        loop.poll();
        return resumed;
    }
    void advance(double seconds) {
        clock.advance(seconds);
        timers.runDue();
        loop.poll();
    }

    MainLoop loop;
    ManualClock clock;
    ClockTimers timers{loop.context(), clock};
    desktop::FakeScreenCapture capture;
    std::shared_ptr<audio::FakeAudioCapture> sound = std::make_shared<audio::FakeAudioCapture>();
    std::shared_ptr<RemoteDesktopCaptureStream> stream;
};

TEST(RemoteDesktopCaptureStreamTest, WaitsFramesAndStop) {
    StreamFixture fixture;
    auto& stream = *fixture.stream;
    EXPECT_TRUE(*fixture.wait(0, std::nullopt, 0)) << "no time to wait: at once, even without a frame";
    auto waiting = fixture.wait(0, std::nullopt, 1.0);
    EXPECT_FALSE(*waiting);

    stream.frameArrived(fixture.frame(desktop::CaptureFrameStatus::idle));
    fixture.loop.poll();
    EXPECT_FALSE(*waiting) << "an idle report is no frame";
    EXPECT_FALSE(stream.snapshot());

    stream.frameArrived(fixture.frame());
    fixture.loop.poll();
    EXPECT_TRUE(*waiting);
    auto snapshot = stream.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->sequence, 1u);
    EXPECT_EQ(snapshot->streamID, stream.id);

    // Waiting with the current frame of this stream waits; an older one, or another stream's, not.
    auto current = fixture.wait(1, stream.id, 0.5);
    EXPECT_FALSE(*current);
    EXPECT_TRUE(*fixture.wait(0, stream.id, 0.5));
    EXPECT_TRUE(*fixture.wait(1, Uuid::random(), 0.5));
    fixture.advance(0.5);
    EXPECT_TRUE(*current) << "the time limit passed";
    stream.frameArrived(fixture.frame());  // resumes nobody a second time
    fixture.loop.poll();
    EXPECT_EQ(stream.snapshot()->sequence, 2u);

    auto beforeStop = fixture.wait(2, stream.id, 5);
    stream.stop();
    stream.stop();
    fixture.loop.poll();
    EXPECT_TRUE(*beforeStop);
    EXPECT_FALSE(stream.snapshot());
    EXPECT_TRUE(*fixture.wait(2, stream.id, 5)) << "a stopped stream answers at once";
    stream.frameArrived(fixture.frame());
    EXPECT_FALSE(stream.snapshot()) << "frames after the stop are not kept";
    EXPECT_TRUE(fixture.capture.sessions.back()->stopped);
}

// A wait may take its frame on the capture thread, as the frame is stored, before the main loop
// hears of it: only the first frame newer than its baseline, only while it waits.
TEST(RemoteDesktopCaptureStreamTest, WaitTakesItsFrameOnTheCaptureThread) {
    StreamFixture fixture;
    auto& stream = *fixture.stream;
    struct Waiting {
        bool resumed = false;
        std::vector<std::uint64_t> offered;  // sequences
    };
    auto wait = [&](std::uint64_t after, std::optional<Uuid> of, double timeout, bool takes = true) {
        auto waiting = std::make_shared<Waiting>();
        stream.waitForFrame(
            after, of, timeout, [waiting] { waiting->resumed = true; },
            [waiting, takes](const RemoteDesktopCaptureStream::Snapshot& snapshot) {
                waiting->offered.push_back(snapshot.sequence);
                EXPECT_TRUE(snapshot.pixelBuffer);
                return takes;
            },
            [waiting] { waiting->offered.push_back(0); });  // 0: told a frame is coming
        return waiting;
    };
    auto& callbacks = fixture.capture.sessions.back()->callbacks;

    auto first = wait(0, std::nullopt, 1.0);
    auto declines = wait(0, std::nullopt, 1.0, false);
    stream.frameArrived(fixture.frame(desktop::CaptureFrameStatus::idle));
    EXPECT_TRUE(first->offered.empty()) << "an idle report is no frame";
    callbacks.frameComing();
    callbacks.frame(fixture.frame());
    EXPECT_EQ(first->offered, (std::vector<std::uint64_t>{0, 1})) << "offered before the main loop ran";
    EXPECT_EQ(declines->offered, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_FALSE(first->resumed);
    fixture.loop.poll();
    EXPECT_TRUE(first->resumed) << "resumed all the same";
    EXPECT_TRUE(declines->resumed);

    auto ready = wait(0, stream.id, 1.0);
    auto current = wait(1, stream.id, 1.0);
    auto otherStream = wait(1, Uuid::random(), 1.0);
    auto timedOut = wait(1, stream.id, 0.5);
    fixture.loop.poll();
    EXPECT_TRUE(ready->resumed);
    EXPECT_TRUE(otherStream->resumed);
    fixture.advance(0.5);
    EXPECT_TRUE(timedOut->resumed);
    callbacks.frameComing();
    stream.frameArrived(fixture.frame());
    stream.frameArrived(fixture.frame());
    EXPECT_TRUE(ready->offered.empty()) << "a frame stored before the wait is not offered";
    EXPECT_TRUE(otherStream->offered.empty());
    EXPECT_TRUE(timedOut->offered.empty()) << "not once the wait is over";
    EXPECT_EQ(current->offered, (std::vector<std::uint64_t>{0, 2})) << "the first newer frame only";

    auto beforeStop = wait(3, stream.id, 5);
    stream.stop();
    callbacks.frameComing();
    stream.frameArrived(fixture.frame());
    fixture.loop.poll();
    EXPECT_TRUE(beforeStop->resumed);
    EXPECT_TRUE(beforeStop->offered.empty()) << "nothing after the stop";
}

// Work handed from the capture thread runs on the queue once, in the order handed, whether or not
// it was expected and wherever the job that waits for it stands.
TEST(RemoteDesktopCaptureStreamTest, WorkHandedOverRunsOnTheQueueOnceInOrder) {
    enum class When { notExpected, whileTheJobWaits, beforeTheJobBegan, afterTheJobGaveUp };
    for (When when : {When::notExpected, When::whileTheJobWaits, When::beforeTheJobBegan, When::afterTheJobGaveUp}) {
        SCOPED_TRACE(static_cast<int>(when));
        SerialQueue queue("hand-over-test");
        auto handOver = std::make_shared<QueueHandOver>(queue);
        std::mutex mutex;
        std::vector<int> ran;
        auto work = [&](int n) {
            return [&, n] {
                EXPECT_TRUE(queue.isCurrent());
                std::lock_guard lock(mutex);
                ran.push_back(n);
            };
        };
        std::promise<void> gate;
        if (when == When::beforeTheJobBegan) {
            queue.async([opened = gate.get_future().share()] { opened.wait(); });  // the queue is busy
        }
        if (when != When::notExpected) handOver->expect();
        if (when == When::whileTheJobWaits) std::this_thread::sleep_for(QueueHandOver::kStandBy / 5);
        if (when == When::afterTheJobGaveUp) std::this_thread::sleep_for(QueueHandOver::kStandBy * 4);
        handOver->hand(work(1));
        handOver->hand(work(2));
        handOver->expect();
        handOver->hand(work(3));
        if (when == When::beforeTheJobBegan) gate.set_value();
        queue.sync([] {});
        std::this_thread::sleep_for(QueueHandOver::kStandBy * 2);  // a job still waiting gives up
        queue.sync([] {});
        std::lock_guard lock(mutex);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    }
}

TEST(RemoteDesktopCaptureStreamTest, StatusLineAtMostEveryFiveSeconds) {
    LogCapture log;
    StreamFixture fixture;
    auto& stream = *fixture.stream;
    stream.frameArrived(fixture.frame());
    stream.frameArrived(fixture.frame(desktop::CaptureFrameStatus::idle));
    EXPECT_FALSE(log.contains("capture "));
    fixture.clock.advance(5);
    stream.frameArrived(fixture.frame());
    EXPECT_TRUE(log.contains("capture complete=2 idle=1 seconds=5 dirty x=2 y=1 w=22 h=12 area=232 of 64x48"));
    log.clear();
    fixture.clock.advance(5);
    stream.frameArrived(fixture.frame(desktop::CaptureFrameStatus::blank));
    EXPECT_TRUE(log.contains("capture blank=1 seconds=5 dirty none of 64x48"));
}

TEST(RemoteDesktopCaptureStreamTest, SoundComesInBatchesOfThreeUnits) {
    StreamFixture fixture(true);
    std::vector<std::size_t> batches;
    // onAudio is set before start in the service; here the stream was started by the fixture, so
    // the hook is set before any sound arrives.
    fixture.stream->onAudio = [&](std::vector<Bytes> units) { batches.push_back(units.size()); };
    // The sound session is opened beside the caller.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fixture.stream->soundRunning() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(fixture.stream->soundRunning());
    ASSERT_TRUE(fixture.sound->current);
    for (int n = 0; n < 20; ++n) {
        media::PcmBuffer buffer(audio::AudioCapture::captureFormat(), 1024);
        buffer.setFrameLength(1024);
        for (std::uint32_t i = 0; i < 1024; ++i) {
            const float value =
                static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * (n * 1024 + i) / 48000.0));
            buffer.floatChannel(0)[i] = value;
            buffer.floatChannel(1)[i] = value;
        }
        fixture.sound->emit(std::move(buffer));
    }
    ASSERT_GE(batches.size(), 5u);
    for (auto size : batches) EXPECT_EQ(size, 3u);
    fixture.stream->stop();
    EXPECT_TRUE(fixture.sound->current->stopped);
}

// A capture that ends by itself on its own thread (a display removed) while the main loop drops
// the stream: the stop it sets going must finish with the sound session it stops still there.
TEST(RemoteDesktopCaptureStreamTest, CaptureStoppingByItselfWhileTheStreamIsDropped) {
    struct SlowSound final : audio::AudioCapture {
        struct Session final : audio::AudioCaptureSession {
            std::atomic<bool>* stopping;
            std::atomic<int> stops{0};
            void stop() override {
                stopping->store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
                ++stops;
            }
        };
        std::unique_ptr<audio::AudioCaptureSession> start(std::function<void(media::PcmBuffer)>,
                                                          std::function<void()>) override {
            auto session = std::make_unique<Session>();
            session->stopping = &stopping;
            return session;
        }
        std::atomic<bool> stopping{false};
    };
    // Its thread reports the stop once told to; destroying the session joins that thread.
    struct EndingCapture final : desktop::ScreenCapture {
        struct Session final : desktop::ScreenCaptureSession {
            Session(desktop::ScreenCaptureCallbacks callbacks, std::atomic<bool>& end)
                : callbacks(std::move(callbacks)), end(end) {}
            ~Session() override {
                if (thread.joinable()) thread.join();
            }
            void start() override {
                thread = std::thread([this] {
                    while (!end.load()) std::this_thread::yield();
                    callbacks.stopped();
                });
            }
            void stop() override {}
            desktop::ScreenCaptureCallbacks callbacks;
            std::atomic<bool>& end;
            std::thread thread;
        };
        std::unique_ptr<desktop::ScreenCaptureSession> open(const desktop::ScreenCaptureKey&,
                                                            desktop::ScreenCaptureCallbacks callbacks) override {
            return std::make_unique<Session>(std::move(callbacks), end);
        }
        std::optional<media::PixelBuffer> screenshot(std::uint32_t) override { return std::nullopt; }
        std::atomic<bool> end{false};
    };

    MainLoop loop;
    ManualClock clock;
    ClockTimers timers{loop.context(), clock};
    EndingCapture capture;
    auto sound = std::make_shared<SlowSound>();
    auto stream = std::make_shared<RemoteDesktopCaptureStream>(
        RemoteDesktopCaptureStream::Environment{loop, timers, clock, capture, sound},
        desktop::ScreenCaptureKey{1, 64, 48, std::nullopt, true, true});
    stream->start();
    while (!stream->soundRunning()) std::this_thread::yield();
    capture.end = true;  // the display goes away
    while (!sound->stopping.load()) std::this_thread::yield();
    stream.reset();  // while the capture thread is inside the sound session's stop
    loop.poll();
}

}  // namespace
}  // namespace tovrelin::remote_host
