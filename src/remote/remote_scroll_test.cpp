/*
 * Checks the scroll helpers with hand-computed values, especially at their thresholds and with NaN
 * or infinite input. The stateful classes are driven through short sequences in which each
 * expectation depends on the calls before it, so the order of lines within a test matters. The
 * queue tests share a fixture whose queue is cleared between scenarios, and two builder functions
 * supply inputs that are alike except for the property under test. Times are passed in as plain
 * numbers, so no test waits for a clock.
 */
#include "remote/remote_scroll.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovrelin::remote {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(RemoteScrollScaleTest, MacPointsAndClamp) {
    // 10 / 400 * 1600 = 40.
    EXPECT_EQ(RemoteScrollScale::macPoints(10, 400, 1600), 40);
    // A missing, zero, negative or NaN display length each leads to the doubled travel, 10 * 2 =
    // 20.
    for (std::optional<double> display :
         {std::optional<double>(), std::optional<double>(0), std::optional<double>(-5), std::optional<double>(kNaN)}) {
        EXPECT_EQ(RemoteScrollScale::macPoints(10, 400, display), 20);
    }
    // A picture shorter than one point is not used as a divisor; 10 / 0.5 * 1600 would be 32000.
    EXPECT_EQ(RemoteScrollScale::macPoints(10, 0.5, 1600), 20);
    EXPECT_EQ(RemoteScrollScale::macPoints(10, kInfinity, 1600), 20);
    EXPECT_EQ(RemoteScrollScale::macPoints(kNaN, 400, 1600), 0);
    // The travel is checked before the fallback, so infinity gives 0 rather than a doubled
    // infinity.
    EXPECT_EQ(RemoteScrollScale::macPoints(-kInfinity, 400, std::nullopt), 0);

    EXPECT_EQ(RemoteScrollScale::clamp(5000), 1200);
    EXPECT_EQ(RemoteScrollScale::clamp(-1200.5), -1200);
    // Infinity gives 0, not the limit of 1200.
    EXPECT_EQ(RemoteScrollScale::clamp(kInfinity), 0);
    EXPECT_EQ(RemoteScrollScale::clamp(kNaN), 0);
    EXPECT_EQ(RemoteScrollScale::clamp(-3.25), -3.25);
}

TEST(RemoteScrollAccumulatorTest, CarriesFractions) {
    RemoteScrollAccumulator positive;
    EXPECT_EQ(positive.take(0.4, 0).dx, 0);
    EXPECT_EQ(positive.take(0.4, 0).dx, 0);
    // The third 0.4 brings the sum to 1.2, so one point comes out and about 0.2 stays.
    EXPECT_EQ(positive.take(0.4, 0).dx, 1);
    EXPECT_EQ(positive.take(0.8, 0).dx, 1);  // 0.2 was carried: 1.0 comes out whole
    positive.reset();
    // Had the reset kept a fraction of 0.2 or more, this 0.8 would reach a whole point.
    EXPECT_EQ(positive.take(0.8, 0).dx, 0);

    RemoteScrollAccumulator negative;
    EXPECT_EQ(negative.take(0, -0.7).dy, 0);
    // The sum is -1.4; rounding toward zero gives -1, where rounding down would give -2.
    EXPECT_EQ(negative.take(0, -0.7).dy, -1);
    EXPECT_EQ(negative.take(0, -0.5).dy, 0);  // about -0.4 carried, -0.9 in all
    EXPECT_EQ(negative.take(0, -0.2).dy, -1);

    RemoteScrollAccumulator large;
    // 1500.6 is split into 1500 and 0.6 before the limit applies, so the 300 points above 1200 are
    // not paid out later.
    EXPECT_EQ(large.take(1500.6, -1500.6), (RemoteScrollDelta{1200, -1200}));
    EXPECT_EQ(large.take(0.3, -0.3), (RemoteScrollDelta{0, 0}));  // only the fractions, 0.9 each
    EXPECT_EQ(large.take(0.2, -0.2), (RemoteScrollDelta{1, -1}));

    RemoteScrollAccumulator notFinite;
    notFinite.take(0.6, 0);
    // The vertical infinity must not leak into the result either, so both axes read 0.
    EXPECT_EQ(notFinite.take(kNaN, kInfinity), (RemoteScrollDelta{0, 0}));
    EXPECT_EQ(notFinite.take(0.5, 0).dx, 1);  // the 0.6 survived
}

TEST(RemoteScrollMomentumTest, StartStepsAndEnd) {
    // The threshold of 300 applies to the combined speed, hypot(200, 200), not to the sum of the
    // components.
    EXPECT_FALSE(RemoteScrollMomentum::make(200, 200));  // about 283
    EXPECT_FALSE(RemoteScrollMomentum::make(kInfinity, 0));
    EXPECT_FALSE(RemoteScrollMomentum::make(kNaN, 500));

    // Exactly the minimum start speed is still accepted. The first step is 300 / 30 = 10 and the
    // second 276 / 30 = 9.2.
    auto momentum = RemoteScrollMomentum::make(300, 0);
    ASSERT_TRUE(momentum);
    auto first = momentum->next();
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->dx, 10, 1e-12);
    EXPECT_EQ(first->dy, 0);
    auto second = momentum->next();
    ASSERT_TRUE(second);
    EXPECT_NEAR(second->dx, 9.2, 1e-12);

    auto capped = RemoteScrollMomentum::make(0, 16000);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->velocityX(), 0);
    EXPECT_EQ(capped->velocityY(), 8000);
    // The speed is 50000, so both parts are scaled by 8000 / 50000 = 0.16 and the 3:4 ratio stays.
    auto diagonal = RemoteScrollMomentum::make(-30000, 40000);
    EXPECT_NEAR(diagonal->velocityX(), -4800, 1e-9);
    EXPECT_NEAR(diagonal->velocityY(), 6400, 1e-9);
}

TEST(RemoteScrollMomentumTest, StepCounts) {
    // Counts the steps until momentum ends. The loop has already seen one empty result, and the
    // two further calls show that it does not start again.
    auto count = [](double vx, double vy) {
        auto momentum = RemoteScrollMomentum::make(vx, vy);
        int steps = 0;
        while (momentum->next()) ++steps;
        EXPECT_FALSE(momentum->next());  // ended for good
        EXPECT_FALSE(momentum->next());
        return steps;
    };
    // After 24 steps the speed is about 40.6, after 25 about 37.3, which is under the stop speed.
    EXPECT_EQ(count(300, 0), 25);   // the speed falls below 40
    // 45 steps of 1/30 s make 1.5 s, while the speed is still near 188. Larger starts are capped
    // to 8000 and so end at the same step.
    EXPECT_EQ(count(8000, 0), 45);  // the duration runs out
    EXPECT_EQ(count(1e12, 1e12), 45);
}

// Inputs built with the defaults share the same point, so a scroll merge is not prevented by
// position unless a test changes it.
RemoteDesktopInput event(RemoteDesktopInput::Kind kind, const Uuid& geometry, RemoteDesktopPoint point = {0.5, 0.5}) {
    RemoteDesktopInput input;
    input.kind = kind;
    input.geometryID = geometry;
    input.points = {point};
    return input;
}

// An absent phase or horizontal delta differs from a zero one for merging, hence the optional
// parameters.
RemoteDesktopInput scroll(const Uuid& geometry, std::optional<RemoteDesktopInput::ScrollPhase> phase, double deltaY,
                          std::optional<double> deltaX = std::nullopt) {
    RemoteDesktopInput input = event(RemoteDesktopInput::Kind::scroll, geometry);
    input.scrollPhase = phase;
    input.deltaY = deltaY;
    input.deltaX = deltaX;
    return input;
}

// GoogleTest builds a new fixture object for each test, so the queue starts empty and the geometry
// is fresh.
class RemoteScrollCoalescingTest : public ::testing::Test {
protected:
    bool enqueue(const RemoteDesktopInput& input, std::int64_t limit = 10) {
        return RemoteScrollCoalescing::enqueue(input, queue, limit);
    }

    Uuid geometry = Uuid::random();
    std::vector<RemoteDesktopInput> queue;
};

TEST_F(RemoteScrollCoalescingTest, PointerMovesAndLiveDrags) {
    using Kind = RemoteDesktopInput::Kind;
    EXPECT_TRUE(enqueue(event(Kind::move, geometry, {0.1, 0.1})));
    EXPECT_TRUE(enqueue(event(Kind::move, geometry, {0.2, 0.3})));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].points[0], (RemoteDesktopPoint{0.2, 0.3}));
    EXPECT_TRUE(enqueue(event(Kind::move, Uuid::random())));  // other geometry
    EXPECT_EQ(queue.size(), 2u);

    queue.clear();
    // Only neighbours of the same kind merge, so the click is kept and the move goes behind it.
    enqueue(event(Kind::click, geometry));
    enqueue(event(Kind::move, geometry));
    EXPECT_EQ(queue.size(), 2u);

    queue.clear();
    RemoteDesktopInput began = event(Kind::drag, geometry, {0.1, 0.1});
    began.dragPhase = RemoteDesktopInput::DragPhase::began;
    RemoteDesktopInput changed = event(Kind::drag, geometry, {0.2, 0.2});
    changed.dragPhase = RemoteDesktopInput::DragPhase::changed;
    enqueue(began);
    enqueue(changed);
    EXPECT_EQ(queue.size(), 2u);  // a began step is never merged into
    RemoteDesktopInput later = changed;
    later.points = {{0.3, 0.4}};
    enqueue(later);
    // The second changed step replaced the points of the first, while the began step in front is
    // untouched.
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[1].points[0], (RemoteDesktopPoint{0.3, 0.4}));
}

TEST_F(RemoteScrollCoalescingTest, Scrolls) {
    using Phase = RemoteDesktopInput::ScrollPhase;
    // The total of 1400 is above 1200, so the second scroll becomes its own entry and the first
    // keeps its 700.
    enqueue(scroll(geometry, Phase::changed, 700));
    enqueue(scroll(geometry, Phase::changed, 700));
    EXPECT_EQ(queue.size(), 2u);  // 1400 would exceed the limit

    queue.clear();
    enqueue(scroll(geometry, Phase::changed, 500));
    enqueue(scroll(geometry, Phase::changed, 500));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].deltaY, 1000);
    EXPECT_FALSE(queue[0].deltaX);  // both absent stays absent

    queue.clear();
    enqueue(scroll(geometry, Phase::momentum, 5));
    // A missing horizontal delta counts as 0 once the other input has one, giving 0 + -3.
    enqueue(scroll(geometry, Phase::momentum, 5, -3));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].deltaY, 10);
    EXPECT_EQ(queue[0].deltaX, -3);

    struct Case {
        const char* name;
        RemoteDesktopInput first;
        RemoteDesktopInput second;
    };
    // Differs from the plain changed scroll in its x coordinate alone, so the point comparison
    // must be what blocks the merge.
    RemoteDesktopInput otherPoint = scroll(geometry, Phase::changed, 1);
    otherPoint.points[0].x = 0.25;
    // Each pair breaks one merge condition. Began, ended and absent phases are refused even when
    // both inputs are alike, and 800 + 800 goes over the horizontal limit although the vertical
    // sum is only 2.
    const Case unmerged[] = {
        {"began", scroll(geometry, Phase::began, 1), scroll(geometry, Phase::began, 1)},
        {"ended", scroll(geometry, Phase::ended, 1), scroll(geometry, Phase::ended, 1)},
        {"no phase", scroll(geometry, std::nullopt, 1), scroll(geometry, std::nullopt, 1)},
        {"other phase", scroll(geometry, Phase::changed, 1), scroll(geometry, Phase::momentum, 1)},
        {"other geometry", scroll(geometry, Phase::changed, 1), scroll(Uuid::random(), Phase::changed, 1)},
        {"other point", scroll(geometry, Phase::changed, 1), otherPoint},
        {"horizontal sum too large", scroll(geometry, Phase::changed, 1, 800),
         scroll(geometry, Phase::changed, 1, 800)},
        {"NaN delta", scroll(geometry, Phase::changed, 1), scroll(geometry, Phase::changed, kNaN)},
    };
    for (const Case& c : unmerged) {
        SCOPED_TRACE(c.name);
        queue.clear();
        enqueue(c.first);
        enqueue(c.second);
        EXPECT_EQ(queue.size(), 2u);
    }
}

TEST_F(RemoteScrollCoalescingTest, Limit) {
    using Kind = RemoteDesktopInput::Kind;
    // The limit is 2, so the click and the move fill the queue.
    EXPECT_TRUE(enqueue(event(Kind::click, geometry), 2));
    EXPECT_TRUE(enqueue(event(Kind::move, geometry), 2));
    EXPECT_TRUE(enqueue(event(Kind::move, geometry, {1, 1}), 2));  // merges although the queue is full
    EXPECT_EQ(queue.back().points[0], (RemoteDesktopPoint{1, 1}));
    // A click has no merge rule and there is no room left, so it is dropped and the queue stays as
    // it was.
    EXPECT_FALSE(enqueue(event(Kind::click, geometry), 2));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.back().kind, Kind::move);

    std::vector<RemoteDesktopInput> empty;
    // With an empty queue there is nothing to merge into, and a limit of 0 or below leaves no room
    // to append.
    EXPECT_FALSE(RemoteScrollCoalescing::enqueue(event(Kind::move, geometry), empty, 0));
    EXPECT_FALSE(RemoteScrollCoalescing::enqueue(event(Kind::move, geometry), empty, -1));
    EXPECT_TRUE(empty.empty());
}

TEST(RemoteGestureLockTest, Decisions) {
    using Decision = RemoteGestureLock::Decision;
    struct Case {
        double translation;
        std::optional<double> scale;
        std::optional<Decision> decision;
    };
    // A scale of 1.05 is too much change for a pan (0.04) and too little for a zoom (0.08). A NaN
    // scale is treated as absent, but a NaN travel blocks even a clear zoom. Travel of 500 with
    // scale 0.9 is a zoom because the scale is tested first.
    const Case cases[] = {
        {12, 1.03, Decision::pan},          {12, 1.05, std::nullopt},          {2, 1.09, Decision::zoom},
        {9.99, std::nullopt, std::nullopt}, {10, std::nullopt, Decision::pan}, {10, kNaN, Decision::pan},
        {500, 0.9, Decision::zoom},         {-50, 1.0, std::nullopt},          {kNaN, 2.0, std::nullopt},
        {12, 0.97, Decision::pan},
    };
    for (const Case& c : cases) {
        // The -1 only labels an absent scale in the failure message.
        SCOPED_TRACE(testing::Message() << c.translation << " " << c.scale.value_or(-1));
        EXPECT_EQ(RemoteGestureLock::decide(c.translation, c.scale), c.decision);
    }
}

TEST(RemoteScrollAxisTest, DecideAndFilter) {
    struct Case {
        double dx, dy;
        RemoteScrollAxis axis;
    };
    // Exactly twice is enough for a lock, in either sign. No movement at all counts as vertical
    // because that axis is tested first, and a non-finite part leaves the scroll free.
    const Case cases[] = {
        {1, 2, RemoteScrollAxis::vertical},      {2, 1, RemoteScrollAxis::horizontal},
        {3, 2, RemoteScrollAxis::free},          {0, 0, RemoteScrollAxis::vertical},
        {kNaN, 1, RemoteScrollAxis::free},       {-4, 2, RemoteScrollAxis::horizontal},
        {1, -kInfinity, RemoteScrollAxis::free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
        EXPECT_EQ(RemoteScrollAxisLock::decide(c.dx, c.dy), c.axis);
    }
    EXPECT_EQ(RemoteScrollAxisLock::filter(RemoteScrollAxis::vertical, 3, 4), (RemoteScrollDelta{0, 4}));
    EXPECT_EQ(RemoteScrollAxisLock::filter(RemoteScrollAxis::horizontal, 3, 4), (RemoteScrollDelta{3, 0}));
    EXPECT_EQ(RemoteScrollAxisLock::filter(RemoteScrollAxis::free, 3, 4), (RemoteScrollDelta{3, 4}));
}

TEST(RemoteScrollVelocityTest, ReleaseVelocity) {
    RemoteScrollVelocity velocity;
    EXPECT_FALSE(velocity.velocity(0));
    velocity.record(0, 0, 0);
    EXPECT_FALSE(velocity.velocity(0));  // a single sample
    velocity.record(0.05, 5, 0);
    velocity.record(0.1, 10, 0);
    // The newest sample is 0.05 s old, within the 0.1 s window. Measured from the sample at 0: 10
    // points / 0.1 s = 100.
    auto measured = velocity.velocity(0.15);
    ASSERT_TRUE(measured);
    EXPECT_NEAR(measured->dx, 100, 1e-9);
    EXPECT_EQ(measured->dy, 0);
    EXPECT_FALSE(velocity.velocity(0.21));  // the newest sample is too old

    velocity.record(kNaN, 1, 1);  // ignored
    // The samples at 0, 0.05 and 0.1 are all more than 0.2 s older than this one, so it stands
    // alone with a span of 0.
    velocity.record(0.35, 20, 10);
    EXPECT_FALSE(velocity.velocity(0.35));  // the three older samples are gone
    velocity.record(0.4, 30, 20);
    measured = velocity.velocity(0.4);
    ASSERT_TRUE(measured);
    // From 0.35 to 0.4 both axes move 10 points in 0.05 s, which is 200 per second.
    EXPECT_NEAR(measured->dx, 200, 1e-9);
    EXPECT_NEAR(measured->dy, 200, 1e-9);

    velocity.reset();
    velocity.record(1.0, 0, 0);
    velocity.record(1.01, 5, 5);
    EXPECT_FALSE(velocity.velocity(1.01));  // span below 0.02
}

TEST(RemoteScrollVelocityTest, StartIsTheOldestSampleInsideTheWindow) {
    RemoteScrollVelocity velocity;
    velocity.record(0.0, 0, 0);
    velocity.record(0.05, 10, 0);
    // The wrong start would show in the result: measured from here the speed would be about 857,
    // from the sample at 0.0 about 667, while 90 points in 0.1 s give 900.
    velocity.record(0.08, 40, 0);
    velocity.record(0.15, 100, -50);
    // 0.0 is more than 0.1 s before 0.15; the start is the sample at 0.05.
    auto measured = velocity.velocity(0.15);
    ASSERT_TRUE(measured);
    EXPECT_NEAR(measured->dx, 900, 1e-9);
    EXPECT_NEAR(measured->dy, -500, 1e-9);
}

}  // namespace
}  // namespace tovrelin::remote
