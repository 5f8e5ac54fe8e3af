/*
 * Checks the shell's rules and the settings types by calling them directly with hand-made values;
 * no window is opened. The placement, resize and registration tests run a local table of cases
 * through one function and print the case on failure, so a new case is one more row. The pairing
 * and first-run tests build host states with the device helper instead. The last test, in a second
 * block with its own include, covers the settings tab names, the starting tab and the row
 * comparison.
 */
#include "app/shell_rules.h"

#include <gtest/gtest.h>

namespace tovrelin::app {
namespace {

// A 1920 x 1080 screen with a 30-point bar at the top (the tray's home on most desktops).
const Rect kTopBarScreen{0, 30, 1920, 1050};

// Coordinates are whole numbers, so the exact comparison of doubles in Point is reliable here.
TEST(PanelPlacementTest, OpensUnderTheIconInsideTheScreen) {
    struct Case {
        const char* what;
        Rect button;
        Rect visible;
        double width, height;
        Point expected;
    };
    // For the 24-wide icon at 900 the middle is 912, so x = 912 - 180 = 732 and y = 4 + 22 + 4 =
    // 30. At 1890 the centred x of 1722 is cut to 1920 - 360 = 1560, and at 2 the centred -166 is
    // raised to 0. With the bottom tray, 1084 + 600 passes 1050, so y = 1056 - 4 - 600 = 452; a
    // height of 1200 would give -148 and is held at the top, 0.
    const Case cases[] = {
        {"centred under the icon, 4 below", {900, 4, 24, 22}, kTopBarScreen, 360, 600, {732, 30}},
        {"near the right edge: right edges line up", {1890, 4, 24, 22}, kTopBarScreen, 360, 600, {1560, 30}},
        {"near the left edge: left edges line up", {2, 4, 24, 22}, kTopBarScreen, 360, 600, {0, 30}},
        {"wider than the screen: right edges line up", {900, 4, 24, 22}, {0, 30, 300, 1050}, 360, 600, {-60, 30}},
        {"bottom tray: opens above the icon", {900, 1056, 24, 24}, {0, 0, 1920, 1050}, 360, 600, {732, 452}},
        {"bottom tray, panel taller than the room above", {900, 1056, 24, 24}, {0, 0, 1920, 1050}, 360, 1200, {732, 0}},
        {"gap counted from the icon's bottom", {100, 0, 20, 30}, {0, 0, 1920, 1080}, 200, 100, {10, 34}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panelOrigin(c.button, c.visible, c.width, c.height), c.expected) << c.what;
    }
}

// Every case starts from the same frame, whose bottom is at 630, on a screen that ends at 1080 or
// on none.
TEST(PanelResizeTest, FollowsTheContentKeepingTheTopEdge) {
    const Rect frame{700, 30, 360, 600};
    struct Case {
        const char* what;
        double width, height;
        bool visible;
        std::optional<Rect> visibleFrame;
        std::optional<Rect> expected;
    };
    // At a height of 1100 the top edge becomes min(30, 1080 - 1100) = -20: only the bottom limits
    // the position, so the top may leave the usable area. A hidden panel, or one without a known
    // screen, takes the same size but stays at 30.
    const Case cases[] = {
        {"grows by 0.4: ignored", 360, 600.4, true, kTopBarScreen, std::nullopt},
        {"grows by 1: top edge stays", 360, 601, true, kTopBarScreen, Rect{700, 30, 360, 601}},
        {"shrinks: top edge stays", 360, 500, true, kTopBarScreen, Rect{700, 30, 360, 500}},
        {"zero height: ignored", 360, 0, true, kTopBarScreen, std::nullopt},
        {"zero width: ignored", 0, 700, true, kTopBarScreen, std::nullopt},
        {"too tall for the room below: moves up just enough", 360, 1100, true, kTopBarScreen,
         Rect{700, -20, 360, 1100}},
        {"hidden panel: size only", 360, 1100, false, kTopBarScreen, Rect{700, 30, 360, 1100}},
        {"no screen: no bound", 360, 1100, true, std::nullopt, Rect{700, 30, 360, 1100}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resizedPanel(frame, c.width, c.height, c.visible, c.visibleFrame), c.expected) << c.what;
    }
}

// Two flags make four combinations, and all four are listed.
TEST(StatusIconTest, AConnectedViewerWinsThenSharing) {
    EXPECT_EQ(statusIcon(false, false), StatusIcon::idle);
    EXPECT_EQ(statusIcon(true, false), StatusIcon::active);
    EXPECT_EQ(statusIcon(false, true), StatusIcon::connected);
    EXPECT_EQ(statusIcon(true, true), StatusIcon::connected);
}

TEST(RegistrationStepTest, FirstMatchWins) {
    struct Case {
        bool lastPaired, pending, approved;
        RegistrationStep expected;
    };
    // The rows with two flags set are the ones that fix the priority: completed before request,
    // request before waiting. Swapping two tests in registrationStep would break one of them.
    const Case cases[] = {
        {false, false, false, RegistrationStep::invitation}, {false, true, false, RegistrationStep::request},
        {false, false, true, RegistrationStep::waiting},     {false, true, true, RegistrationStep::request},
        {true, true, false, RegistrationStep::completed},    {true, false, true, RegistrationStep::completed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(registrationStep(c.lastPaired, c.pending, c.approved), c.expected)
            << c.lastPaired << c.pending << c.approved;
    }
}

// The random id differs on each call while name and kind stay the same, so a lookup that finds the
// right device must have gone by the key.
host_store::DirectRegisteredDevice device(std::string key, pairing::DirectDeviceAccess access) {
    host_store::DirectRegisteredDevice result;
    result.id = Uuid::random();
    result.name = "Kim's iPhone";
    result.kind = "iPhone";
    result.publicKey = std::move(key);
    result.access = access;
    return result;
}

TEST(AccessChoiceTest, APairedKeyKeepsItsAccessANewOneStartsAtScreenControl) {
    host_store::DirectHostState state;
    // One paused and one full device: the first needs the extra picker entry, the second must not
    // get it.
    state.devices = {device("key-a", pairing::DirectDeviceAccess::paused),
                     device("key-b", pairing::DirectDeviceAccess::full)};
    pairing::DirectPairingRequest request;
    using A = pairing::DirectDeviceAccess;

    request.publicKey = "key-a";
    auto* existing = existingDevice(&state, &request);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(defaultAccess(existing), A::paused);
    // Comparing whole vectors checks the order too: `paused` comes after the three regular
    // choices.
    EXPECT_EQ(accessOptions(existing), (std::vector<A>{A::screenView, A::screenControl, A::full, A::paused}));

    request.publicKey = "key-b";
    existing = existingDevice(&state, &request);
    EXPECT_EQ(defaultAccess(existing), A::full);
    EXPECT_EQ(accessOptions(existing).size(), 3u);

    request.publicKey = "key-new";
    // A key that no device has and a null argument both end in nullptr, which defaultAccess
    // accepts and turns into screen control.
    EXPECT_EQ(existingDevice(&state, &request), nullptr);
    EXPECT_EQ(defaultAccess(nullptr), A::screenControl);
    EXPECT_EQ(existingDevice(nullptr, &request), nullptr);
    EXPECT_EQ(existingDevice(&state, nullptr), nullptr);
}

TEST(OnboardingRuleTest, OpensOnlyWithoutDevicesAndUnfinished) {
    host_store::DirectHostState empty;
    host_store::DirectHostState paired;
    paired.devices = {device("k", pairing::DirectDeviceAccess::full)};
    // No state at all counts the same as a state without devices.
    EXPECT_TRUE(shouldShowOnboarding(std::nullopt, false));
    EXPECT_TRUE(shouldShowOnboarding(empty, false));
    EXPECT_FALSE(shouldShowOnboarding(empty, true));
    // A paired device keeps the window closed even though onboarding was never finished.
    EXPECT_FALSE(shouldShowOnboarding(paired, false));
    EXPECT_FALSE(shouldShowOnboarding(paired, true));
}

}  // namespace
}  // namespace tovrelin::app

#include "app/settings_types.h"

namespace tovrelin::app {
namespace {

TEST(SettingsTabTest, OnlyTheExactRawValuesMakeATab) {
    EXPECT_EQ(DirectSettingsTab::fromRawValue("general"), DirectSettingsTab(DirectSettingsTab::general));
    EXPECT_EQ(DirectSettingsTab::fromRawValue("devices"), DirectSettingsTab(DirectSettingsTab::devices));
    EXPECT_EQ(DirectSettingsTab::fromRawValue("access"), DirectSettingsTab(DirectSettingsTab::access));
    // Near misses: wrong case, empty, cut short and a leading space. None is trimmed or folded
    // into a match.
    for (const char* text : {"General", "", "device", " access"}) {
        EXPECT_FALSE(DirectSettingsTab::fromRawValue(text).has_value()) << text;
    }
    EXPECT_EQ(DirectSettingsNavigation{}.tab.get(), DirectSettingsTab(DirectSettingsTab::general));
    DirectDeviceSettingsItem a{Uuid::random(), "A", "iPhone"};
    // The copy keeps the id of `a`, so a new name and a new external address still leave it the
    // same row.
    DirectDeviceSettingsItem b = a;
    b.name = "B";
    b.lastExternalAddress = "203.0.113.1";
    EXPECT_TRUE(a.sameRow(b));
}

}  // namespace
}  // namespace tovrelin::app
