/*
 * Checks the frame window and the rate control with hand-fed times, so no real clock is involved.
 * The flow tests push frames in and acknowledge them, then look at the limits, the round trip and
 * the numbering. The rate tests feed blocked time and round trips into windows of half a second; a
 * fixture advances the time for the longer sequences, while the threshold tests call update()
 * directly to hit exact values.
 */
#include "remote/remote_video_flow.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovrelin::remote {
namespace {

TEST(RemoteVideoFlowTest, FramesInFlightLimit) {
    RemoteVideoFlow flow;
    EXPECT_TRUE(flow.canSend(0));
    // All 32 frames share one send time and weigh only 320 bytes, so only the count can refuse the
    // next one.
    for (std::uint64_t i = 1; i <= 32; ++i) {
        EXPECT_TRUE(flow.canSend(0)) << i;
        EXPECT_EQ(flow.sent(0, 10), i);
    }
    EXPECT_FALSE(flow.canSend(0));
    EXPECT_EQ(flow.inFlight(), 32u);
    EXPECT_EQ(flow.bytesInFlight(), 320);
}

TEST(RemoteVideoFlowTest, BytesAndAgeLimits) {
    RemoteVideoFlow full;
    full.sent(10, 2'097'152);
    EXPECT_FALSE(full.canSend(10));

    RemoteVideoFlow almost;
    almost.sent(10, 2'097'151);
    EXPECT_TRUE(almost.canSend(10));
    // Exactly 0.25 s old still passes, since the age must exceed the limit.
    EXPECT_TRUE(almost.canSend(10.25));
    EXPECT_FALSE(almost.canSend(10.2501));

    RemoteVideoFlow negative;
    negative.sent(0, -5);
    EXPECT_EQ(negative.pending().front().bytes, 0);
    EXPECT_EQ(negative.bytesInFlight(), 0);
}

TEST(RemoteVideoFlowTest, CumulativeAcknowledgements) {
    RemoteVideoFlow flow;
    flow.sent(1.0, 100);
    flow.sent(1.1, 100);
    flow.sent(1.2, 100);

    EXPECT_FALSE(flow.acked(5, 2.0));
    EXPECT_EQ(flow.inFlight(), 3u);
    EXPECT_EQ(flow.lastAcked(), 0u);
    EXPECT_FALSE(flow.lastRoundTrip());

    // Acknowledging 2 also clears 1, but the round trip comes from frame 2 alone: 1.35 - 1.1 =
    // 0.25.
    EXPECT_TRUE(flow.acked(2, 1.35));
    ASSERT_EQ(flow.inFlight(), 1u);
    EXPECT_EQ(flow.pending().front().sequence, 3u);
    EXPECT_NEAR(*flow.lastRoundTrip(), 0.25, 1e-12);
    EXPECT_EQ(flow.lastAcked(), 2u);

    // Frame 1 is already gone, so this late acknowledgement is accepted yet moves neither the
    // round trip nor lastAcked().
    EXPECT_TRUE(flow.acked(1, 3.0));
    EXPECT_EQ(flow.inFlight(), 1u);
    EXPECT_NEAR(*flow.lastRoundTrip(), 0.25, 1e-12);
    EXPECT_EQ(flow.lastAcked(), 2u);

    EXPECT_TRUE(flow.acked(3, 0.5));  // acknowledged "before" it was sent
    EXPECT_EQ(flow.lastRoundTrip(), 0.0);
    EXPECT_EQ(flow.inFlight(), 0u);
}

TEST(RemoteVideoFlowTest, RestartKeepsCounting) {
    RemoteVideoFlow flow;
    flow.sent(0, 1);
    flow.sent(0, 1);
    flow.acked(1, 0.1);
    flow.restart();
    EXPECT_EQ(flow.inFlight(), 0u);
    EXPECT_EQ(flow.lastAcked(), 1u);
    EXPECT_TRUE(flow.lastRoundTrip());
    EXPECT_EQ(flow.sent(1, 1), 3u);
}

// Drives one window per call: opens it at `start`, closes it 0.5 s later.
class RateFixture {
public:
    // The first update() cannot close a window; calling it here makes each helper call below close
    // exactly one.
    explicit RateFixture(std::int64_t maximum) : rate(maximum) { rate.update(now, std::nullopt); }

    std::optional<std::int64_t> congestedWindow() {
        rate.noteBlocked(0.1);
        now += 0.5;
        return rate.update(now, std::nullopt);
    }
    std::optional<std::int64_t> calmWindow() {
        now += 0.5;
        return rate.update(now, std::nullopt);
    }

    RemoteVideoRate rate;
    double now = 100;
};

TEST(RemoteVideoRateTest, CongestedWindowsFallToTheFloor) {
    RateFixture fixture(12'441'600);
    // Each step is 70 % rounded down. The sixth would be 1'463'740, so the floor of 15 %,
    // 1'866'240, takes over.
    const std::int64_t expected[] = {8'709'120, 6'096'384, 4'267'468, 2'987'227, 2'091'058, 1'866'240};
    for (std::int64_t rate : expected) EXPECT_EQ(fixture.congestedWindow(), rate);
    // Still congested, but the rate already sits on the floor, so no change is reported.
    EXPECT_EQ(fixture.congestedWindow(), std::nullopt);
    EXPECT_EQ(fixture.rate.current(), 1'866'240);
}

TEST(RemoteVideoRateTest, CalmWindowsClimbBackAfterTwoSeconds) {
    RateFixture fixture(12'441'600);
    EXPECT_EQ(fixture.congestedWindow(), 8'709'120);
    // Less than 2 s since the congested window: no change.
    EXPECT_EQ(fixture.calmWindow(), std::nullopt);
    EXPECT_EQ(fixture.calmWindow(), std::nullopt);
    EXPECT_EQ(fixture.calmWindow(), std::nullopt);
    // The fourth calm window ends exactly 2 s after the decrease. From there each window adds 10 %
    // plus 1, as in 8'709'120 to 9'580'033, until the maximum caps the last step.
    const std::int64_t expected[] = {9'580'033, 10'538'037, 11'591'841, 12'441'600};
    for (std::int64_t rate : expected) EXPECT_EQ(fixture.calmWindow(), rate);
    EXPECT_EQ(fixture.calmWindow(), std::nullopt);
}

TEST(RemoteVideoRateTest, CongestionThresholds) {
    // Baseline 0.1 s: a window averaging exactly 0.2 s is calm, a little more is congested.
    {
        RemoteVideoRate rate(1'000'000);
        rate.update(0, 0.1);
        EXPECT_EQ(rate.update(0.5, 0.3), std::nullopt);  // average (0.1 + 0.3) / 2 = 0.2
    }
    {
        RemoteVideoRate rate(1'000'000);
        rate.update(0, 0.1);
        // Average 0.205 against a limit of 0.1 + 0.1, so the rate drops to 70 %.
        EXPECT_EQ(rate.update(0.5, 0.31), 700'000);
    }
    // A small baseline allows 50 ms on top of it.
    {
        RemoteVideoRate rate(1'000'000);
        rate.update(0, 0.01);
        EXPECT_EQ(rate.update(0.5, 0.09), std::nullopt);  // average 0.05 < 0.06
        rate.update(0.6, 0.08);
        EXPECT_EQ(rate.update(1.0, 0.08), 700'000);  // baseline 0.011, average 0.08 > 0.061
    }
    // Exactly 0.1 s blocked is congestion; blocked time is noted only when positive.
    {
        RemoteVideoRate rate(1'000'000);
        rate.update(0, std::nullopt);
        rate.noteBlocked(0.05);
        rate.noteBlocked(-1);
        rate.noteBlocked(std::numeric_limits<double>::quiet_NaN());
        // Only the 0.05 s counted, half of the limit.
        EXPECT_EQ(rate.update(0.5, std::nullopt), std::nullopt);
        rate.noteBlocked(0.1);
        EXPECT_EQ(rate.update(1.0, std::nullopt), 700'000);
    }
}

TEST(RemoteVideoRateTest, WindowStaysOpenUntilHalfASecond) {
    RemoteVideoRate rate(1'000'000);
    EXPECT_EQ(rate.update(10.0, std::nullopt), std::nullopt);  // only opens the window
    rate.noteBlocked(0.06);
    EXPECT_EQ(rate.update(10.49, std::nullopt), std::nullopt);
    rate.noteBlocked(0.04);  // the open window keeps its sums: 0.1 s in all
    EXPECT_EQ(rate.update(10.5, std::nullopt), 700'000);
    // The closed window's sums are gone.
    rate.noteBlocked(0.09);
    // 0.09 s alone stays below the limit; with the earlier 0.1 s carried over it would count as
    // congestion.
    EXPECT_EQ(rate.update(11.0, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tovrelin::remote
