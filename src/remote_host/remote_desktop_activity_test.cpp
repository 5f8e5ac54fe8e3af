// The sharing indicator as the service drives it: made on first use in one-use token mode only,
// told every change of activity, and its button stopping the service.

#include "remote_host/testing/remote_desktop_control_fixture.h"

namespace tovrelin::remote_host::testing {
namespace {

// Keeps each update in order, so a test can read the latest state from the back of the list, and
// holds the stop callback so a test can press the button itself.
struct RecordingIndicator final : RemoteDesktopActivityIndicator {
    void update(std::optional<RemoteDesktopActivity> activity) override { shown.push_back(activity); }
    // A fixed id, so seeing 77 from indicatorWindow() shows that the service asked this indicator.
    std::optional<std::uint32_t> windowID() const override { return 77; }
    std::vector<std::optional<RemoteDesktopActivity>> shown;
    std::function<void()> stopSharing;
};

struct IndicatorFixture {
    explicit IndicatorFixture(bool oneUse) : fixture(oneUse) {
        // The factory holds this, so the fixture must stay where it was built.
        fixture.service->setActivityIndicatorFactory([this](std::function<void()> stop) {
            ++made;
            indicator->stopSharing = std::move(stop);
            return indicator;
        });
    }
    ScreenServiceFixture fixture;
    std::shared_ptr<RecordingIndicator> indicator = std::make_shared<RecordingIndicator>();
    int made = 0;
};

TEST(RemoteDesktopActivityIndicator, FollowsTheSessionAndItsButtonStopsTheService) {
    IndicatorFixture test(true);
    auto& fixture = test.fixture;
    fixture.start();
    auto unauthenticated = fixture.connect();
    EXPECT_EQ(test.made, 0);  // a viewer that never said hello shows nothing
    unauthenticated.reset();
    fixture.loop.runUntil([&] { return fixture.service->viewers().empty(); });

    auto viewer = controllingSession(fixture);
    // The checks below call back() on the list, which must not be empty.
    ASSERT_EQ(test.made, 1);
    EXPECT_EQ(test.indicator->shown.back(), RemoteDesktopActivity::controlling);
    EXPECT_EQ(fixture.service->impl().indicatorWindow(), 77u);

    // The callback only posts the stop to the service's loop, so its effects need not be there
    // when it returns.
    test.indicator->stopSharing();  // as the button does, from the UI's thread
    EXPECT_TRUE(fixture.closedByHost(*viewer));
    EXPECT_FALSE(*fixture.service->enabled);
    EXPECT_FALSE(*fixture.service->viewAllowed);
    EXPECT_EQ(test.indicator->shown.back(), std::nullopt);
    // Still one: the service keeps its indicator and passes it an empty activity instead of making
    // another.
    EXPECT_EQ(test.made, 1);
}

TEST(RemoteDesktopActivityIndicator, ViewerWithoutControlIsViewingAndOutsideOneUseModeNothingIsShown) {
    {
        IndicatorFixture test(true);
        test.fixture.start();
        HelloOptions hello;
        hello.token = test.fixture.deviceToken(false);
        auto viewer = test.fixture.session(hello);
        ASSERT_FALSE(test.indicator->shown.empty());
        // An authenticated viewer counts as viewing until one with the input right raises it to
        // controlling.
        EXPECT_EQ(test.indicator->shown.back(), RemoteDesktopActivity::viewing);
    }
    IndicatorFixture test(false);
    auto viewer = controllingSession(test.fixture);
    // A factory is set here too, but showActivity() returns before reaching it outside one-use
    // mode.
    EXPECT_EQ(test.made, 0);
    EXPECT_EQ(test.fixture.service->impl().indicatorWindow(), std::nullopt);
}

}  // namespace
}  // namespace tovrelin::remote_host::testing
