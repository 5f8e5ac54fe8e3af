/*
 * Runs the delegate against fakes that write their calls into one shared log, so a test can check
 * which calls happened and in what order. The fixture builds the services, moves them into the
 * delegate and keeps raw pointers to the fakes for steering them. Tests change a fake's state,
 * publish it or fire a held callback, then look at the log, the settings or what the fake GUI
 * received. Work posted to the loop shows only after a poll. The last two tests need no delegate
 * and check the parsing of ports and the handling of a damaged settings file.
 */
#include "app/tovrelin_delegate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/cloud_loops.h"
#include "app/host_actions.h"
#include "base/log.h"
#include "ssh_access/ssh_errors.h"
#include "app/testing/fake_services.h"
#include "pairing/transport/pairing_error.h"
#include "platform/cloud/deferred_cloud_database.h"
#include "platform/cloud/testing/fake_cloud_database.h"

namespace tovrelin::app {
namespace {

using namespace testing;

// The random id makes each device distinct, so two devices may carry the same name.
host_store::DirectRegisteredDevice device(const std::string& name) {
    host_store::DirectRegisteredDevice result;
    result.id = Uuid::random();
    result.name = name;
    result.kind = "iPhone";
    return result;
}

// The raw fake pointers refer to objects owned by the delegate and are valid until TearDown resets
// it. The loop and the settings must outlive the delegate, which holds references to both.
class DelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Table tests call SetUp again for each row, so entries of the previous row have to go.
        log.clear();
        // mkdtemp replaces the X characters in place, so this must be a writable array and the
        // folder name is read from it afterwards.
        char pattern[] = "/tmp/tovrelin-delegate-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        defaults = std::make_unique<UserDefaults>(folder + "/defaults.json");
        Services services;
        auto hostFake = std::make_unique<FakeHost>(log);
        auto screenFake = std::make_unique<FakeScreen>(log);
        auto loginFake = std::make_unique<FakeLoginItem>(log);
        auto notificationsFake = std::make_unique<FakeNotifications>();
        // Taken before the moves below, which leave these unique_ptrs empty.
        host = hostFake.get();
        screen = screenFake.get();
        login = loginFake.get();
        notifications = notificationsFake.get();
        services.host = std::move(hostFake);
        services.screen = std::move(screenFake);
        services.endpointUpdates = std::make_unique<FakeLoop>(log, "endpointUpdates");
        services.punchRequests = std::make_unique<FakeLoop>(log, "punchRequests");
        services.taskNotifications = std::make_unique<FakeLoop>(log, "taskNotifications");
        services.loginItem = std::move(loginFake);
        services.notifications = std::move(notificationsFake);
        services.cancelCloudCalls = [this] { log.push_back("cloud.cancelCalls"); };
        // Reads lan when called, not when set up, so a test can take the network away after launch
        // and make the next start throw.
        services.currentLAN = [this] {
            if (!lan) throw ssh_access::DirectSSHTransportError::unavailable();
            return *lan;
        };
        // Must come before the delegate is built, since the services are moved into it on the next
        // line.
        addServices(services);
        delegate = std::make_unique<TovrelinDelegate>(loop, *defaults, std::move(services));
    }
    void TearDown() override {
        // The delegate goes before the folder, so its services and subscriptions are gone when the
        // settings file is deleted.
        delegate.reset();
        std::filesystem::remove_all(folder);
    }
    // For a fixture that wires more than the fakes above.
    virtual void addServices(Services&) {}

    void launch() {
        delegate->applicationDidFinishLaunching(ui);
        // Runs what launching only posted, such as the first look at sharing and the web-preview
        // hand-overs that follow settings writes.
        loop.poll();
    }

    Log log;
    std::string folder;
    std::unique_ptr<UserDefaults> defaults;
    MainLoop loop;
    FakeHost* host = nullptr;
    FakeScreen* screen = nullptr;
    FakeLoginItem* login = nullptr;
    FakeNotifications* notifications = nullptr;
    FakeUi ui{log};
    // The third value is the network of the address in the first: the mask 0xFFFFFF00 clears the
    // last byte, so its 1 becomes 00.
    std::optional<pairing::DirectPairingLAN> lan = pairing::DirectPairingLAN{"192.168.77.1", 2, 0xC0A84D00, 0xFFFFFF00};
    std::unique_ptr<TovrelinDelegate> delegate;
};

// Compares the whole log, so an extra, missing or swapped call fails. The fixture sets no updater
// and no notice, and the steps for them do nothing.
TEST_F(DelegateTest, LaunchWiresEverythingInOrderAndQuitStopsInOrder) {
    launch();
    const Log expected{
        "host.prepare",
        "screen.useDirectScreenSecurity",
        "screen.configureHomeAvailable",
        "screen.tokenConsumed",
        "hook.invalidateScreenAccess",
        "hook.screenEndpointProvider",
        "hook.externalAccessNotice",
        "hook.currentLAN",
        "hook.screenPortProvider",
        "host.webPreview 0",
        "taskNotifications.start",
        "endpointUpdates.start",
        "punchRequests.start",
        "ui.buildPanel",
        "ui.showOnboarding first",
        "host.webPreview 0",  // the two wishes written, each a change of the settings
        "host.webPreview 0",
    };
    EXPECT_EQ(log, expected);
    // With no devices the wish is written as false rather than left out. The next line tells a
    // stored false from a missing key, which boolean() alone cannot do.
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));
    EXPECT_TRUE(defaults->contains("direct.sharingWanted"));

    log.clear();
    delegate->applicationWillTerminate();
    // The record database's calls still on their way end once the loops that wait for them are
    // stopped, before the host stops: a call held up there must not hold up the quit.
    const Log quit{"ui.stopPanel",       "taskNotifications.stop", "endpointUpdates.stop",
                   "punchRequests.stop", "cloud.cancelCalls",      "host.stop",
                   "screen.shutdown"};
    EXPECT_EQ(log, quit);
}

// The registry opens off the loop: the app is up meanwhile, and what needs the registry (the saved
// wishes, the first-run window) waits for it.
TEST_F(DelegateTest, WhatNeedsTheRegistryWaitsUntilItIsOpen) {
    // The fake keeps the callback in heldOpen instead of calling it, which stands for a registry
    // that is still opening.
    host->holdOpen = true;
    // Both wishes are stored beforehand, so restore has nothing to seed. That is why the final log
    // has no web-preview entries, unlike the log of the launch test.
    defaults->set("direct.sharingWanted", true);
    defaults->set("direct.remoteWanted", false);
    launch();
    // The panel is up although the registry is not open, while the restore and the first-run
    // window are still missing.
    EXPECT_NE(std::find(log.begin(), log.end(), "ui.buildPanel"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "host.restore local"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "ui.showOnboarding first"), log.end());
    ASSERT_TRUE(host->heldOpen);
    log.clear();
    host->prepare();
    // exchange empties heldOpen before the callback runs, so the same callback cannot be fired
    // twice.
    std::exchange(host->heldOpen, nullptr)();
    loop.poll();
    // The order matters as well: the wishes are restored before the first-run window opens.
    EXPECT_EQ(log, (Log{"host.prepare", "host.restore local", "ui.showOnboarding first"}));
}

TEST_F(DelegateTest, FirstRunWindowOpensOnlyWithoutDevicesAndUnfinished) {
    struct Case {
        const char* what;
        bool prepareFails;
        int devices;
        bool finished;
        bool opens;
    };
    // The window needs both conditions, no device and an unfinished first run. A registry that
    // failed to open counts as having no devices, so the first row opens the window just like the
    // second.
    const Case cases[] = {
        {"no registry", true, 0, false, true},
        {"empty registry", false, 0, false, true},
        {"empty registry, first run finished", false, 0, true, false},
        {"one device", false, 1, false, false},
    };
    for (const auto& c : cases) {
        // Each row gets a new folder, settings and delegate, or a finished flag or a device would
        // carry over. The first pass discards what the framework has set up, and the framework's
        // own TearDown removes the last row's.
        TearDown();
        SetUp();
        host->prepareFails = c.prepareFails;
        for (int i = 0; i < c.devices; ++i) host->registry.devices.push_back(device("iPhone " + std::to_string(i)));
        if (c.finished) defaults->set("directMac.onboardingFinished", true);
        launch();
        const bool opened = std::find(log.begin(), log.end(), "ui.showOnboarding first") != log.end();
        EXPECT_EQ(opened, c.opens) << c.what;
    }
}

// A registry that could not be opened off the loop is not opened again on it by the first run.
TEST_F(DelegateTest, AFailedOpenIsNotRetriedOnTheLoop) {
    host->holdOpen = true;
    host->prepareFails = true;
    launch();
    // Clears the entry of the first open, so any host.prepare found later would be a second
    // attempt.
    log.clear();
    std::exchange(host->heldOpen, nullptr)();  // the open failed: no state
    loop.poll();
    EXPECT_EQ(std::find(log.begin(), log.end(), "host.prepare"), log.end());
    // The failed open still counts as the end of opening: the wish is seeded as false and the
    // first-run window appears.
    EXPECT_TRUE(defaults->contains("direct.sharingWanted"));
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));
    EXPECT_NE(std::find(log.begin(), log.end(), "ui.showOnboarding first"), log.end());
}

TEST_F(DelegateTest, RestoreSeedsTheWishesOnceAndRestoresThemAfterwards) {
    // An empty optional means the key is absent, which differs from a stored false: absent wishes
    // are seeded from the registry, stored ones are kept.
    struct Case {
        const char* what;
        std::optional<bool> sharingWanted;
        std::optional<bool> remoteWanted;
        bool prepareFails;
        int devices;
        bool knownNetworks;
        bool sharingAfter, remoteAfter;
        const char* restore;  // nullptr: not called
    };
    // In the first row both keys are missing: two devices make the sharing wish true, and the
    // known router makes the remote wish true, so the remote form is restored. Without a known
    // router only the local form is. In the fifth row the stored false for sharing wins, so
    // nothing is restored although the remote wish stays true.
    const Case cases[] = {
        {"first start, two devices, known router", std::nullopt, std::nullopt, false, 2, true, true, true,
         "host.restore remote"},
        {"first start, devices, no known router", std::nullopt, std::nullopt, false, 1, false, true, false,
         "host.restore local"},
        {"first start, no devices", std::nullopt, std::nullopt, false, 0, true, false, false, nullptr},
        {"first start, registry unreadable", std::nullopt, std::nullopt, true, 0, true, false, false, nullptr},
        {"stored off, remote on: left alone", false, true, false, 2, true, false, true, nullptr},
        {"stored on, remote missing", true, std::nullopt, false, 0, false, true, false, "host.restore local"},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        if (c.sharingWanted) defaults->set("direct.sharingWanted", *c.sharingWanted);
        if (c.remoteWanted) defaults->set("direct.remoteWanted", *c.remoteWanted);
        host->prepareFails = c.prepareFails;
        host->knownNetworks = c.knownNetworks;
        for (int i = 0; i < c.devices; ++i) host->registry.devices.push_back(device("d" + std::to_string(i)));
        host->prepareAsync([] {});  // as at launch: the wishes are seeded from what the open found
        // Called directly, without a launch, so the log holds no entries from the delegate's own
        // start.
        DirectHostActions::restore(*host, *defaults);
        EXPECT_EQ(defaults->boolean("direct.sharingWanted"), c.sharingAfter) << c.what;
        EXPECT_EQ(defaults->boolean("direct.remoteWanted"), c.remoteAfter) << c.what;
        // Matches either form of restore, so a row that expects none fails on both. The exact form
        // is checked afterwards.
        const bool restored =
            std::any_of(log.begin(), log.end(), [](const std::string& e) { return e.starts_with("host.restore"); });
        EXPECT_EQ(restored, c.restore != nullptr) << c.what;
        if (c.restore) {
            EXPECT_NE(std::find(log.begin(), log.end(), c.restore), log.end()) << c.what;
        }
    }
}

// The second login carries an id that is not in the registry, so the text falls back to the app's
// name. Both notices share one identifier because it is built from the session and not from the
// device.
TEST_F(DelegateTest, OutsideLoginNoticeNamesTheDeviceOrTheApp) {
    auto known = device("Kim's iPad");
    host->registry.devices.push_back(known);
    launch();
    const Uuid session = Uuid::random();
    host->hooks.externalAccessNotice(ExternalLogin{session, known.id, "203.0.113.7"});
    host->hooks.externalAccessNotice(ExternalLogin{session, Uuid::random(), "198.51.100.2"});
    ASSERT_EQ(notifications->posted.size(), 2u);
    EXPECT_EQ(notifications->posted[0].body, "Kim's iPad \u00B7 203.0.113.7");
    EXPECT_EQ(notifications->posted[1].body, "Tovrelin \u00B7 198.51.100.2");
    EXPECT_EQ(notifications->posted[0].identifier, "direct-login-" + session.string());
    EXPECT_EQ(notifications->posted[1].identifier, notifications->posted[0].identifier);
}

TEST_F(DelegateTest, HooksConnectTheHostAndTheScreenService) {
    launch();
    EXPECT_FALSE(screen->homeAvailable());
    // Changed without publishing: the hook reads the host's state on each call and needs no
    // notification.
    host->state.sharing = true;
    EXPECT_TRUE(screen->homeAvailable());
    log.clear();
    screen->tokenConsumed();
    host->hooks.invalidateScreenAccess();
    EXPECT_EQ(log, (Log{"host.refreshScreenTokens", "screen.invalidateDeviceAccess"}));
    EXPECT_EQ(host->hooks.screenEndpointProvider(Uuid::random(), true), std::optional<std::string>("control"));
    EXPECT_EQ(host->hooks.screenPortProvider(), std::optional<std::uint16_t>(41000));

    // Sharing turning on resumes the screen service.
    log.clear();
    // The sharing set above was never published, so the delegate has not seen it. Publishing off
    // and then on gives exactly one step from off to on, hence one resume.
    host->state.sharing = false;
    host->publish();
    host->state.sharing = true;
    host->publish();
    EXPECT_EQ(std::count(log.begin(), log.end(), "screen.resumeIfAllowed"), 1);
}

// The host's state reaches observers only through publish(), while assigning the screen's state
// notifies them by itself.
TEST_F(DelegateTest, StatusIconFollowsSharingAndAConnectedViewer) {
    launch();
    EXPECT_EQ(ui.icon, StatusIcon::idle);
    host->state.sharing = true;
    host->publish();
    EXPECT_EQ(ui.icon, StatusIcon::active);
    screen->state = ScreenSnapshot{true, true, std::nullopt};
    EXPECT_EQ(ui.icon, StatusIcon::connected);
    // Sharing goes off while the viewer stays, and only when the viewer leaves as well does the
    // icon return to idle.
    host->state.sharing = false;
    host->publish();
    EXPECT_EQ(ui.icon, StatusIcon::connected);  // a viewer wins even with sharing off
    screen->state = ScreenSnapshot{};
    EXPECT_EQ(ui.icon, StatusIcon::idle);
}

// The services publish the same values again on their periodic passes: the GUI hears nothing of it.
TEST_F(DelegateTest, UnchangedValuesAreNotHandedToTheGui) {
    launch();
    host->state.sharing = true;
    host->publish();
    // Taken after the first publication with sharing on, so the hand-overs that change caused are
    // not counted.
    const int before = ui.handOvers;
    for (int pass = 0; pass < 5; ++pass) {
        host->publish();
        // Assigns the value it already has, which leads to a notification with nothing new in it.
        screen->state = screen->state.get();
    }
    EXPECT_EQ(ui.handOvers, before);
    host->state.message = "changed";
    host->publish();
    // Exactly one more: the message is part of the host snapshot, while the icon stays the same
    // and is held back by its own comparison.
    EXPECT_EQ(ui.handOvers, before + 1);
}

// The record file held by another process at start: the store opens in the background, and the
// views hear that cloud is waiting until it is open.
class DelegateWithLateRecordStoreTest : public DelegateTest {
protected:
    void addServices(Services& services) override {
        // The opener waits in a sleep loop, so it must run on another thread than the test, which
        // sets fileLetGo meanwhile; hence the atomic.
        store = std::make_shared<cloud::DeferredCloudDatabase>(
            [this](const std::atomic<bool>& stop) -> std::shared_ptr<cloud::CloudDatabase> {
                while (!stop && !fileLetGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The wait also ends when the store is told to stop. With the file still held
                // there is nothing to open, so the opener reports a failure and not a database.
                if (!fileLetGo)
                    throw cloud::CloudError(cloud::CloudErrorCode::serviceUnavailable, "database is locked");
                return std::make_shared<cloud::FakeCloudDatabase>();
            },
            cloud::DeferredCloudDatabase::BackOff{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
        services.cloudStore = cloudStoreStatus(loop, store);
    }
    // Declared before store and therefore destroyed after it, because the opener held by the store
    // reads this flag.
    std::atomic<bool> fileLetGo{false};
    std::shared_ptr<cloud::DeferredCloudDatabase> store;
};

TEST_F(DelegateWithLateRecordStoreTest, TheViewsSayCloudIsWaitingUntilTheStoreOpens) {
    launch();
    ASSERT_TRUE(ui.lastHost.has_value());
    // Certain at this point, since the opener cannot finish before fileLetGo is set below.
    EXPECT_TRUE(ui.lastHost->cloudStoreWaiting);
    fileLetGo = true;
    // The change comes from the opener's thread through the loop, so the loop has to run. The
    // sixty seconds are only a limit; the call returns as soon as the condition holds.
    EXPECT_TRUE(loop.runUntil([&] { return !ui.lastHost->cloudStoreWaiting; }, std::chrono::seconds(60)));
}

TEST_F(DelegateTest, SwitchingMacConnectionsStoresTheWishAndDecidesTheLoginItemOnce) {
    launch();
    log.clear();
    EXPECT_EQ(delegate->setSharing(true), std::nullopt);
    // Checked right after the call: unless holdStart is set, the fake finishes the start within
    // it, and the wish is stored by then.
    EXPECT_TRUE(defaults->boolean("direct.sharingWanted"));
    EXPECT_TRUE(defaults->boolean("loginItem.decided"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "login.register"), 1);
    EXPECT_NE(std::find(log.begin(), log.end(), "host.start 192.168.77.1"), log.end());

    // Off clears both wishes and the screen; on again leaves the login item alone.
    defaults->set("direct.remoteWanted", true);
    EXPECT_EQ(delegate->setSharing(false), std::nullopt);
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));
    EXPECT_FALSE(defaults->boolean("direct.remoteWanted"));
    EXPECT_NE(std::find(log.begin(), log.end(), "screen.stop"), log.end());
    EXPECT_EQ(delegate->setSharing(true), std::nullopt);
    // The log was not cleared in between, so the count covers both switch-ons. The second finds
    // the decided key and skips the registration.
    EXPECT_EQ(std::count(log.begin(), log.end(), "login.register"), 1);
}

TEST_F(DelegateTest, AFailedSwitchOnShowsItsErrorAndStoresNothing) {
    launch();
    // Taken away only after launch, so the failure belongs to the switch alone. The LAN function
    // throws inside allowLocal, and describeFailure turns that into the returned text.
    lan.reset();  // no default route
    const auto error = delegate->setSharing(true);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "DirectSSHTransportError.unavailable");
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));
    // contains() shows that the key was not even written, so the login item can still be decided
    // at the first start that succeeds.
    EXPECT_FALSE(defaults->contains("loginItem.decided"));

    // The first-run start stops at the same failure and does not pair.
    log.clear();
    EXPECT_TRUE(delegate->startOnboarding().has_value());
    EXPECT_EQ(std::find(log.begin(), log.end(), "host.beginPairing"), log.end());
}

// The switch and the first-run button hand the start to the host and return: the wish is stored
// (and pairing begins) once sharing is on; a failed start stores nothing and is left to the host's
// message, which the panel shows.
TEST_F(DelegateTest, SwitchingOnDoesNotWaitForTheStart) {
    launch();
    // The fake now keeps the completion callback in heldStart, so the test decides when and how
    // the start ends.
    host->holdStart = true;
    log.clear();
    // No error here means only that the start was handed over, as the unset wish below shows.
    EXPECT_EQ(delegate->setSharing(true), std::nullopt);
    ASSERT_TRUE(host->heldStart) << "the switch waited for the start";
    EXPECT_NE(std::find(log.begin(), log.end(), "host.startAsync 192.168.77.1"), log.end());
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));

    // The test plays the host's part and publishes the message itself. The callback's error makes
    // the delegate store nothing; the text travels to the GUI in the snapshot.
    host->state.message = "DirectSSHTransportError.invalidConfiguration";
    host->publish();
    std::exchange(host->heldStart,
                  nullptr)(std::make_exception_ptr(ssh_access::DirectSSHTransportError::invalidConfiguration()));
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));
    EXPECT_FALSE(defaults->contains("loginItem.decided"));
    ASSERT_TRUE(ui.lastHost.has_value());
    EXPECT_EQ(ui.lastHost->message, host->state.message);

    log.clear();
    EXPECT_EQ(delegate->startOnboarding(), std::nullopt);
    ASSERT_TRUE(host->heldStart);
    EXPECT_EQ(std::find(log.begin(), log.end(), "host.beginPairing"), log.end());
    host->state.sharing = true;
    host->state.message.reset();
    // The first nullptr empties heldStart, and the second is the callback's argument, an empty
    // exception_ptr that means success.
    std::exchange(host->heldStart, nullptr)(nullptr);
    EXPECT_TRUE(defaults->boolean("direct.sharingWanted"));
    // This is the first start that succeeded, so the login item is registered only now, after the
    // failed attempt left it undecided.
    EXPECT_EQ(std::count(log.begin(), log.end(), "login.register"), 1);
    EXPECT_NE(std::find(log.begin(), log.end(), "host.beginPairing"), log.end());
}

TEST_F(DelegateTest, OutsideAccessWishIsWrittenOnlyWhenTheSwitchSucceeds) {
    launch();
    // The host throws before the delegate reaches the line that stores the wish, so the setting
    // stays false.
    host->remoteFails = true;
    EXPECT_TRUE(delegate->setRemoteAccess(true).has_value());
    EXPECT_FALSE(defaults->boolean("direct.remoteWanted"));
    host->remoteFails = false;
    EXPECT_EQ(delegate->setRemoteAccess(true), std::nullopt);
    EXPECT_TRUE(defaults->boolean("direct.remoteWanted"));
    log.clear();
    EXPECT_EQ(delegate->retryRemoteAccess(), std::nullopt);
    // The retry consists of these two host calls. An off alone or an on alone would fail the
    // comparison.
    EXPECT_EQ(log, (Log{"host.remote off", "host.remote on"}));
}

TEST_F(DelegateTest, FinishingTheFirstRunIsRememberedAndEndsThePairing) {
    launch();
    log.clear();
    delegate->finishOnboarding();
    EXPECT_TRUE(defaults->boolean("directMac.onboardingFinished"));
    // Storing the flag also posts a web-preview hand-over, but the loop is not polled here, so the
    // log holds the cancelled pairing alone.
    EXPECT_EQ(log, (Log{"host.cancelPairing"}));
}

TEST_F(DelegateTest, TheLoginSwitchShowsTheRealStateAndRecordsTheChoice) {
    login->refuses = true;  // approval pending: the item stays off
    EXPECT_FALSE(delegate->setLoginItem(true));
    // The choice counts as made even though the system refused it, so a later start of sharing
    // will not register the item again.
    EXPECT_TRUE(defaults->boolean("loginItem.decided"));
    login->refuses = false;
    EXPECT_TRUE(delegate->setLoginItem(true));
    EXPECT_FALSE(delegate->setLoginItem(false));
}

TEST(WebPreviewPortsTest, ParsesTheSettingOrGivesNone) {
    char pattern[] = "/tmp/tovrelin-ports-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    UserDefaults defaults(std::string(pattern) + "/defaults.json");
    struct Case {
        std::optional<bool> enabled;
        std::optional<std::string> ports;
        std::vector<std::uint16_t> expected;
    };
    // The feature has to be switched on explicitly: an absent switch gives no ports, just like
    // false. With the switch on and no list stored, four default ports apply. Blanks after a comma
    // are skipped, 70000 is beyond the 65535 a 16-bit port can hold, and the entry x leaves its
    // row with no ports at all, 80 included.
    const Case cases[] = {
        {std::nullopt, "3000", {}},
        {false, "3000", {}},
        {true, std::nullopt, {3000, 5173, 8000, 8080}},
        {true, "8080,  9000", {8080, 9000}},
        {true, "80, x", {}},
        {true, "70000", {}},
        {true, "0", {}},
        {true, "", {}},
    };
    for (const auto& c : cases) {
        // All rows share one settings object, so an absent value has to be removed. Otherwise the
        // third row would still find the 3000 stored by the rows before it.
        if (c.enabled)
            defaults.set("webPreviewEnabled", *c.enabled);
        else
            defaults.remove("webPreviewEnabled");
        if (c.ports)
            defaults.set("webPreviewPorts", *c.ports);
        else
            defaults.remove("webPreviewPorts");
        EXPECT_EQ(webPreviewPorts(defaults), c.expected) << c.ports.value_or("(absent)");
    }
    std::filesystem::remove_all(pattern);
}

TEST(CorruptDefaultsTest, AnUnreadableSettingsFileIsMovedAsideAndReported) {
    char pattern[] = "/tmp/tovrelin-defaults-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/defaults.json";
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool reported;
    };
    // A missing file is a normal first start and is not reported. The garbage row lacks its
    // closing brace, and the array row is valid JSON but not an object. The binary row gives its
    // length of 3, since a string built from the pointer alone would end at the leading zero byte.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"sound", R"({"appLanguage":"ko"})", false},
        {"garbage", "{\"appLanguage\": \"ko\"", true},
        {"not an object", "[1,2]", true},
        {"binary", std::string("\x00\xff\xfe", 3), true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        // A copy left by an earlier row would let the check for the moved file pass without a
        // move.
        std::filesystem::remove(path + ".corrupt");
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the check reads it. The missing row writes no file.
        if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
        const auto report = setAsideCorruptDefaults(path);
        EXPECT_EQ(report.has_value(), c.reported) << c.what;
        if (c.reported) {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
            EXPECT_TRUE(std::filesystem::exists(path + ".corrupt")) << c.what;
            // The application then starts on defaults.
            UserDefaults fresh(path);
            EXPECT_FALSE(fresh.contains("appLanguage")) << c.what;
            fresh.set("appLanguage", "en");
            // A second object reads the same path, which shows that the new value was written to
            // the file and not just held in memory.
            EXPECT_EQ(UserDefaults(path).string("appLanguage"), std::optional<std::string>("en")) << c.what;
        }
    }
    // mkdtemp has put the real folder name into pattern, so this removes the folder with
    // everything the rows left in it.
    std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace tovrelin::app
