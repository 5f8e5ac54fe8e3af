// The first-run window against fake services: which step it shows for each host state, what
// Return does there, and the access picker's rules.

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "app/access_settings_view.h"
#include "app/mac_switch.h"
#include "app/onboarding_window.h"
#include "app/panel_content.h"
#include "app/testing/fake_services.h"
#include "app/testing/qt_application.h"
#include "base/clock.h"
#include "ssh_access/ssh_errors.h"
#include "pairing/testing/pairing_test_fixtures.h"
#include "language/app_language.h"
#include "language/text_lookup.h"

namespace tovrelin::app {
namespace {

using namespace testing;

class OnboardingViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-views-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        // The UI language is read from the standard settings: keep them in this test's folder.
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        application();
        defaults = std::make_unique<UserDefaults>(folder + "/defaults.json");
        Services services;
        auto hostFake = std::make_unique<FakeHost>(log);
        host = hostFake.get();
        services.host = std::move(hostFake);
        services.screen = std::make_unique<FakeScreen>(log);
        services.loginItem = std::make_unique<FakeLoginItem>(log);
        services.currentLAN = [this] {
            if (noRoute) throw ssh_access::DirectSSHTransportError::unavailable();
            return pairing::DirectPairingLAN{"192.168.77.1", 2, 0xC0A84D00, 0xFFFFFF00};
        };
        delegate = std::make_unique<TovrelinDelegate>(loop, *defaults, std::move(services));
        // Work for the loop runs at once here; answers still come back through the GUI queue.
        model = std::make_unique<ShellModel>(delegate.get(), [](std::function<void()> work) { work(); });
    }
    void TearDown() override {
        window.reset();
        model.reset();
        delegate.reset();
        std::filesystem::remove_all(folder);
    }

    void open(bool addingDevice) {
        window = std::make_unique<OnboardingWindow>(*model, addingDevice, [this] { ++finished; });
        settle();
    }
    void pressReturn() {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &press);
        settle();
    }
    void show(HostSnapshot snapshot) {
        model->setHost(std::move(snapshot));
        settle();
    }
    // The step on show: the registration view's name, or "intro".
    std::string step() {
        for (const char* name : {"StepInvitation", "StepRequest", "StepWaiting", "StepCompleted"}) {
            if (window->findChild<QWidget*>(name)) return name;
        }
        return window->findChild<QWidget*>("StartButton") ? "intro" : "none";
    }
    std::vector<QRadioButton*> radios() {
        const auto found = window->findChildren<QRadioButton*>();
        return std::vector<QRadioButton*>(found.begin(), found.end());
    }

    Log log;
    std::string folder;
    std::unique_ptr<UserDefaults> defaults;
    MainLoop loop;
    FakeHost* host = nullptr;
    std::unique_ptr<TovrelinDelegate> delegate;
    std::unique_ptr<ShellModel> model;
    std::unique_ptr<OnboardingWindow> window;
    int finished = 0;
    bool noRoute = false;
    ManualClock clock{Clock::system().wallSince1970()};
};

// A language switch while the window is open changes its title with everything else.
TEST_F(OnboardingViewTest, TheTitleFollowsALanguageSwitch) {
    open(false);
    EXPECT_EQ(window->windowTitle().toStdString(), "Tovrelin Setup");
    UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string("ko"));
    emit model->changed();
    settle();
    EXPECT_EQ(window->windowTitle().toStdString(), "Tovrelin 설정 시작");
    EXPECT_EQ(window->findChild<QPushButton*>("StartButton")->text().toStdString(), "컴퓨터 연결 허용하고 시작");
    UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
}

TEST_F(OnboardingViewTest, TheStartButtonSwitchesOnPairsAndShowsTheQR) {
    open(true);
    auto* start = window->findChild<QPushButton*>("StartButton");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text().toStdString(), "Start Device Registration");
    EXPECT_EQ(window->windowTitle().toStdString(), "Tovrelin Setup");

    HostSnapshot sharing;
    sharing.sharing = true;
    sharing.invitation = pairing::testing::validInvitation(clock);
    host->state = sharing;  // what the fake reports once the start has run
    pressReturn();
    EXPECT_NE(std::find(log.begin(), log.end(), "host.beginPairing"), log.end());
    show(sharing);
    EXPECT_EQ(step(), "StepInvitation");
    auto* code = window->findChild<QLabel*>("PairingQR");
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(code->pixmap().isNull());
    EXPECT_TRUE(defaults->boolean("direct.sharingWanted"));

    // Return does nothing on the invitation step.
    log.clear();
    pressReturn();
    EXPECT_TRUE(log.empty());

    // An expired invitation gives way to the expiry notice.
    sharing.invitation->expiresAt = clock.wallSinceReference() - 1;
    show(sharing);
    EXPECT_EQ(window->findChild<QLabel*>("PairingQR"), nullptr);
}

// The invitation's countdown ticks only while the window shows it: a first-run window that was
// closed (after the first start or after "Add Device…") must not wake the process every second.
TEST_F(OnboardingViewTest, TheCountdownTicksOnlyWhileTheWindowShowsIt) {
    for (const bool addingDevice : {false, true}) {
        SCOPED_TRACE(addingDevice ? "adding a device" : "first start");
        open(addingDevice);
        window->show();
        settle();
        auto* timer = window->findChild<QTimer*>("CountdownTimer");
        ASSERT_NE(timer, nullptr);
        EXPECT_FALSE(timer->isActive());  // the introduction counts nothing down

        HostSnapshot sharing;
        sharing.sharing = true;
        sharing.invitation = pairing::testing::validInvitation(clock);
        host->state = sharing;
        pressReturn();
        show(sharing);
        ASSERT_NE(window->findChild<QLabel*>("Countdown"), nullptr);
        EXPECT_TRUE(timer->isActive());

        window->close();
        settle();
        EXPECT_FALSE(timer->isActive());
        show(sharing);  // the host goes on publishing while the window is closed
        EXPECT_FALSE(timer->isActive());
        window->show();
        settle();
        EXPECT_TRUE(timer->isActive());

        // Once the code has expired, the notice counts nothing down either.
        sharing.invitation->expiresAt = clock.wallSinceReference() - 1;
        show(sharing);
        EXPECT_FALSE(timer->isActive());
        window.reset();
    }
}

// The introduction says where Tovrelin stays within reach: the tray icon, or, with no tray, the
// panel window that opens once this window closes.
TEST_F(OnboardingViewTest, TheIntroductionSaysWhereTovrelinStaysReachable) {
    struct Case {
        const char* language;
        bool inTray;
        const char* text;
    };
    const Case cases[] = {
        {"en", true, "Tovrelin keeps running in the system tray when you close this window."},
        {"en", false, "Tovrelin keeps running when you close this window, and its panel opens as a window."},
        {"ko", true, "창을 닫아도 Tovrelin는 시스템 트레이에서 계속 실행됩니다."},
        {"ko", false, "창을 닫아도 Tovrelin는 계속 실행되며, 패널이 창으로 열립니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.inTray ? " in a tray" : " without a tray"));
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(c.language));
        model->setInTray(c.inTray);
        open(false);
        int found = 0;
        for (auto* label : window->findChildren<QLabel*>()) found += label->text().toStdString() == c.text ? 1 : 0;
        EXPECT_EQ(found, 1);
        window->show();
        settle();
        keepPicture(*window, std::string("first-run-") + c.language + (c.inTray ? "-tray" : "-no-tray"));
        window.reset();
    }
    UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
}

TEST_F(OnboardingViewTest, AFailedStartStaysOnTheIntroductionWithTheError) {
    open(false);
    EXPECT_EQ(window->findChild<QPushButton*>("StartButton")->text().toStdString(), "Allow Connections and Start");
    noRoute = true;
    pressReturn();
    EXPECT_EQ(step(), "intro");
    bool shown = false;
    for (auto* label : window->findChildren<QLabel*>()) {
        // The kind as a sentence that says what to do, not as its internal name.
        if (label->text().startsWith("The SSH server for connections to this computer could not start.")) shown = true;
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(std::find(log.begin(), log.end(), "host.beginPairing"), log.end());
    EXPECT_FALSE(defaults->boolean("direct.sharingWanted"));

    // Pressing again repeats the whole sequence; this time it gets through.
    noRoute = false;
    pressReturn();
    EXPECT_EQ(step(), "StepInvitation");
}

// Run as root, the first window says at once that no device can connect to this account. And a
// host that could not start made no code: the window gives the reason, not a code's expiry.
TEST_F(OnboardingViewTest, AsRootTheFirstWindowSaysSoAndNoCodeThatNeverWasExpires) {
    const QString rootSentence =
        "Connections to this computer cannot use this user account. Log in as a normal user, not root, "
        "and start Tovrelin there.";
    const QString expired = "The QR code expired. Create a new code and scan again.";
    auto shows = [this](const QString& text) {
        int found = 0;
        for (auto* label : window->findChildren<QLabel*>()) found += label->text() == text ? 1 : 0;
        return found;
    };
    open(false);
    EXPECT_EQ(shows(rootSentence), 0);
    window.reset();

    model->asRoot = true;
    open(false);
    EXPECT_EQ(step(), "intro");
    EXPECT_EQ(shows(rootSentence), 1);

    // The start goes through, the host does not: no invitation was ever made.
    host->state.sharing = false;
    pressReturn();
    HostSnapshot failed;
    failed.message = "DirectSSHError.invalidAccount";
    show(failed);
    ASSERT_EQ(step(), "StepInvitation");
    EXPECT_EQ(shows(rootSentence), 1);
    EXPECT_EQ(shows(expired), 0);

    // A code that was shown and then ran out does expire.
    HostSnapshot sharing;
    sharing.sharing = true;
    sharing.invitation = pairing::testing::validInvitation(clock);
    show(sharing);
    ASSERT_NE(window->findChild<QLabel*>("PairingQR"), nullptr);
    sharing.invitation.reset();
    show(sharing);
    EXPECT_EQ(shows(expired), 1);
}

TEST_F(OnboardingViewTest, StepsFollowTheHostAndTheAccessPickerFollowsTheRequest) {
    open(false);
    host->state.sharing = true;
    pressReturn();
    ASSERT_EQ(step(), "StepInvitation");

    const auto invitation = pairing::testing::validInvitation(clock);
    auto request = pairing::testing::validRequest(invitation);
    HostSnapshot state;
    state.sharing = true;
    state.pending = request;
    show(state);
    ASSERT_EQ(step(), "StepRequest");
    auto options = radios();
    ASSERT_EQ(options.size(), 3u);
    EXPECT_TRUE(options[1]->isChecked());  // screen control for a new device
    EXPECT_TRUE(options[0]->isEnabled());
    auto* codeLabel = window->findChild<QLabel*>("VerificationCode");
    ASSERT_NE(codeLabel, nullptr);
    EXPECT_EQ(codeLabel->text().toStdString(), request.verificationCode());

    // Choosing full access shows the terminal warning, and Return approves with it.
    options[2]->setChecked(true);
    settle();
    log.clear();
    pressReturn();
    EXPECT_EQ(log, (Log{"host.approve full"}));

    // A second request resets the choice.
    auto second = pairing::testing::validRequest(invitation);
    state.pending = second;
    show(state);
    options = radios();
    ASSERT_EQ(options.size(), 3u);
    EXPECT_TRUE(options[1]->isChecked());

    // A device already paired and paused keeps its access; the picker shows it and is locked.
    host_store::DirectRegisteredDevice paired;
    paired.id = Uuid::random();
    paired.name = "Old iPhone";
    paired.kind = "iPhone";
    paired.publicKey = second.publicKey;
    paired.access = pairing::DirectDeviceAccess::paused;
    host_store::DirectHostState registry;
    registry.devices = {paired};
    state.state = registry;
    state.pending = pairing::testing::validRequest(invitation);
    state.pending->publicKey = second.publicKey;
    show(state);
    options = radios();
    ASSERT_EQ(options.size(), 4u);
    EXPECT_TRUE(options[3]->isChecked());
    EXPECT_FALSE(options[0]->isEnabled());
    log.clear();
    pressReturn();
    EXPECT_EQ(log, (Log{"host.approve paused"}));

    // Approved on the Mac: waiting, where Return does nothing; acknowledged: completed, where it
    // finishes. The completed step wins over a request still pending.
    state.pending.reset();
    state.approved = true;
    show(state);
    EXPECT_EQ(step(), "StepWaiting");
    pressReturn();
    EXPECT_EQ(finished, 0);
    state.lastPairedDeviceID = paired.id;
    state.pending = request;
    show(state);
    EXPECT_EQ(step(), "StepCompleted");
    pressReturn();
    EXPECT_EQ(finished, 1);
}

// Screen control for a device needs a second switch, the person's own "Allow Keyboard & Mouse
// Control" (Settings > Access, off by default): the approval page and the panel say so while it
// is off and an access with control is chosen or held, in both languages, and not otherwise.
TEST_F(OnboardingViewTest, TheApprovalAndThePanelSayWhenControlNeedsTheSecondSwitch) {
    const std::string note =
        "키보드·마우스 조작은 설정 ▸ 접근에서 ‘키보드·마우스 조작 허용’도 켜야 합니다. 지금은 꺼져 있습니다.";
    PanelContent::Actions actions;
    actions.openSettings = [](DirectSettingsTab) {};
    actions.openTasks = [] {};
    actions.addDevice = [] {};
    actions.confirmExternalAccess = [](std::function<void()>) {};
    actions.quit = [] {};
    const auto invitation = pairing::testing::validInvitation(clock);
    struct Case {
        const char* what;
        int picked;  // the access picked on the approval page: view, control, full
        bool controlAllowed;
        bool shown;
    };
    const Case cases[] = {
        {"control picked, the switch off", 1, false, true},
        {"full access picked, the switch off", 2, false, true},
        {"viewing only picked", 0, false, false},
        {"control picked, the switch on", 1, true, false},
    };
    for (const language::AppLanguage ui : language::allAppLanguages) {
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(ui.rawValue()));
        const std::string expected = language::L(note, ui);
        const auto shows = [&](QWidget& view) {
            const auto texts = shownTexts(view);
            return std::find(texts.begin(), texts.end(), expected) != texts.end();
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ui.rawValue()) + ", " + c.what);
            model->setScreen(ScreenSnapshot{true, false, std::nullopt, c.controlAllowed, false});
            open(false);
            window->show();
            host->state.sharing = true;
            pressReturn();
            HostSnapshot requested;
            requested.sharing = true;
            requested.pending = pairing::testing::validRequest(invitation);
            show(requested);
            auto options = radios();
            ASSERT_EQ(options.size(), 3u);
            options[c.picked]->setChecked(true);
            settle();
            EXPECT_EQ(shows(*window), c.shown) << "the approval page";
            if (c.shown) keepPicture(*window, std::string("approval-control-note-") + std::string(ui.rawValue()));

            // The panel, with a device registered with that access.
            host_store::DirectRegisteredDevice device;
            device.id = Uuid::random();
            device.name = "Kim's iPhone";
            device.kind = "iPhone";
            const pairing::DirectDeviceAccess picked[] = {pairing::DirectDeviceAccess::screenView,
                                                          pairing::DirectDeviceAccess::screenControl,
                                                          pairing::DirectDeviceAccess::full};
            device.access = picked[c.picked];
            host_store::DirectHostState registry;
            registry.devices = {device};
            HostSnapshot paired;
            paired.sharing = true;
            paired.state = registry;
            window.reset();
            PanelContent panel(*model, actions);
            panel.show();
            show(paired);
            EXPECT_EQ(shows(panel), c.shown) << "the panel";
            if (c.shown) keepPicture(panel, std::string("panel-control-note-") + std::string(ui.rawValue()));
        }
    }
    UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
}

// On this desktop the person's machine is a computer: no step of the first-run window, nor the
// panel, calls it a Mac, in either language.
TEST_F(OnboardingViewTest, NoStepNorThePanelCallsTheComputerAMac) {
    PanelContent::Actions actions;
    actions.openSettings = [](DirectSettingsTab) {};
    actions.openTasks = [] {};
    actions.addDevice = [] {};
    actions.confirmExternalAccess = [](std::function<void()>) {};
    actions.quit = [] {};
    const auto invitation = pairing::testing::validInvitation(clock);
    HostSnapshot off;
    HostSnapshot invited;
    invited.sharing = true;
    HostSnapshot requested = invited;
    requested.pending = pairing::testing::validRequest(invitation);
    HostSnapshot approved = invited;
    approved.approved = true;
    HostSnapshot moved;
    moved.networkChangeBlocked = true;
    HostSnapshot failed;
    failed.message = "DirectSSHTransportError.unavailable";
    const std::pair<const char*, HostSnapshot> states[] = {
        {"off", off},           {"invited", invited},     {"a request", requested},
        {"approved", approved}, {"network moved", moved}, {"the SSH server failed", failed},
    };
    for (const language::AppLanguage ui : language::allAppLanguages) {
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(ui.rawValue()));
        for (const bool inTray : {true, false}) {
            model->setInTray(inTray);
            open(false);
            window->show();
            PanelContent panel(*model, actions);
            panel.show();
            for (const auto& [what, state] : states) {
                SCOPED_TRACE(std::string(ui.rawValue()) + ", " + what + (inTray ? ", in a tray" : ""));
                show(state);
                EXPECT_THAT(namingAMac(shownTexts(*window)), ::testing::IsEmpty());
                EXPECT_THAT(namingAMac(shownTexts(panel)), ::testing::IsEmpty());
            }
            window.reset();
        }
    }
    UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
}

}  // namespace
}  // namespace tovrelin::app

namespace tovrelin::app {
namespace {

using PanelViewTest = OnboardingViewTest;

// The panel's connection block: which rows show for which inputs.
TEST_F(PanelViewTest, RowsFollowSharingOutsideAccessAndNotices) {
    int confirmations = 0;
    PanelContent::Actions actions;
    actions.openSettings = [](DirectSettingsTab) {};
    actions.openTasks = [] {};
    actions.addDevice = [] {};
    actions.confirmExternalAccess = [&](std::function<void()>) { ++confirmations; };
    actions.quit = [] {};
    PanelContent panel(*model, actions);

    auto texts = [&] {
        std::vector<std::string> shown;
        for (auto* label : panel.findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) shown.push_back(label->text().toStdString());
        }
        for (auto* button : panel.findChildren<QPushButton*>()) shown.push_back(button->text().toStdString());
        return shown;
    };
    auto has = [&](const std::string& text) {
        const auto shown = texts();
        return std::find(shown.begin(), shown.end(), text) != shown.end();
    };
    auto switches = [&] { return panel.findChildren<MacSwitch*>().size(); };

    struct Case {
        const char* what;
        HostSnapshot host;
        ScreenSnapshot screen;
        std::size_t switches;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    HostSnapshot off;
    HostSnapshot offWithNotice;
    offWithNotice.networkChangeBlocked = true;
    HostSnapshot refused;
    refused.message = "DirectSSHTransportError.alreadyRunning";
    HostSnapshot on;
    on.sharing = true;
    HostSnapshot preparing = on;
    preparing.mapping = {true, RouterMappingState::requesting};
    HostSnapshot failed = on;
    failed.mapping = {true, RouterMappingState::unavailable};
    HostSnapshot punching = failed;
    punching.punchAvailable = true;
    HostSnapshot mapped = on;
    mapped.mapping = {true, RouterMappingState::mapped};
    mapped.endpointWarning = "Could not update the remote address in iCloud.";
    HostSnapshot signedOut = mapped;
    signedOut.cloudAccount = CloudAccountSnapshot{CloudAccountState::signedOut, false};
    HostSnapshot signedIn = mapped;
    signedIn.cloudAccount = CloudAccountSnapshot{CloudAccountState::signedIn, false};
    HostSnapshot storeWaiting = on;
    storeWaiting.cloudStoreWaiting = true;
    HostSnapshot storeWaitingOff = off;
    storeWaitingOff.cloudStoreWaiting = true;
    const std::string waitingText = "Cloud is waiting: another program is using the cloud record file.";

    const Case cases[] = {
        {"off, with a screen message",
         off,
         {false, false, "Could not start remote screen sharing."},
         1,
         {"Allow connections to this computer"},
         {"Allow Screen Viewing", "Connections are limited to the same network.",
          "Could not start remote screen sharing."}},
        {"off, viewer still connected, network notice",
         offWithNotice,
         {false, true, std::nullopt},
         1,
         {"Screen Connected",
          "Connections stopped because this computer’s network changed. Allow connections to this computer again on the current network."},
         {}},
        {"off, the host folder held by another copy",
         refused,
         {},
         1,
         {"Another copy of Tovrelin is already running for this account. Use the running copy, or quit it and try "
          "again."},
         {"DirectSSHTransportError.alreadyRunning"}},
        {"on, outside off",
         on,
         {false, false, "Could not start remote screen sharing."},
         3,
         {"Connections are limited to the same network.", "Could not start remote screen sharing.",
          "Screen access settings…"},
         {"Retry", "Cancel"}},
        {"preparing", preparing, {}, 3, {"Preparing External Access", "Cancel"}, {"Retry"}},
        {"failed without punching", failed, {}, 3, {"External Access Setup Failed", "Retry"}, {"Cancel"}},
        {"failed but punching", punching, {}, 3, {"Outside-Home Access Ready", "Retry"}, {}},
        {"mapped with a publishing warning",
         mapped,
         {},
         3,
         {"Outside-Home Access Ready", "Could not update the remote address in iCloud.", "Connection Help…"},
         {"Retry", "Cancel", "Sign In to iCloud…"}},
        {"a publishing warning while signed out",
         signedOut,
         {},
         3,
         {"Could not update the remote address in iCloud.", "Sign In to iCloud…"},
         {}},
        {"a publishing warning while signed in",
         signedIn,
         {},
         3,
         {"Could not update the remote address in iCloud."},
         {"Sign In to iCloud…", waitingText}},
        {"the record store waits for its file", storeWaiting, {}, 3, {waitingText}, {}},
        {"the record store waits for its file, sharing off", storeWaitingOff, {}, 1, {waitingText}, {}},
    };
    for (const auto& c : cases) {
        model->setScreen(c.screen);
        model->setHost(c.host);
        settle();
        EXPECT_EQ(switches(), c.switches) << c.what;
        for (const auto& text : c.present) EXPECT_TRUE(has(text)) << c.what << ": missing " << text;
        for (const auto& text : c.absent) EXPECT_FALSE(has(text)) << c.what << ": unexpected " << text;
    }

    // Switching outside access on asks first; nothing is switched until the user agrees.
    model->setHost(on);
    settle();
    log.clear();
    auto all = panel.findChildren<MacSwitch*>();
    ASSERT_EQ(all.size(), 3);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(all[2], &release);
    settle();
    EXPECT_EQ(confirmations, 1);
    EXPECT_TRUE(log.empty());
}

// A spinner turns only while it can be seen: in a closed panel its timer would wake the idle
// process many times a second.
TEST_F(PanelViewTest, AClosedPanelRunsNoTimer) {
    PanelContent::Actions actions;
    actions.openSettings = [](DirectSettingsTab) {};
    actions.openTasks = [] {};
    actions.addDevice = [] {};
    actions.confirmExternalAccess = [](std::function<void()>) {};
    actions.quit = [] {};
    PanelContent panel(*model, actions);
    HostSnapshot preparing;
    preparing.sharing = true;
    preparing.mapping = {true, RouterMappingState::requesting};
    model->setHost(preparing);
    settle();
    auto running = [&] {
        int active = 0;
        for (auto* timer : panel.findChildren<QTimer*>()) active += timer->isActive() ? 1 : 0;
        return active;
    };
    EXPECT_EQ(running(), 0);
    panel.show();
    settle();
    EXPECT_GT(running(), 0);  // the spinner beside "Preparing External Access"
    panel.hide();
    settle();
    EXPECT_EQ(running(), 0);
}

// The panel and the Access tab present outside access alike, in either language; the cloud
// publisher's warning, made in the language of its time, reads in the UI's language in both.
TEST_F(PanelViewTest, ThePanelAndTheAccessTabPresentTheSameStateInBothLanguages) {
    PanelContent::Actions actions;
    actions.openSettings = [](DirectSettingsTab) {};
    actions.openTasks = [] {};
    actions.addDevice = [] {};
    actions.confirmExternalAccess = [](std::function<void()>) {};
    actions.quit = [] {};
    PanelContent panel(*model, actions);
    DirectAccessSettingsView access(*model, {});

    const char* const kStatuses[] = {"집 밖 연결 준비 중", "집 밖 연결 준비됨", "집 밖 연결 준비 실패"};
    const std::string kWarning =
        "외부 주소 자동 갱신이 꺼져 있습니다. 이 설치의 Info.json에서 TovrelinCloudNotificationsEnabled가 켜져 있지 "
        "않습니다.";
    const std::string kEnglishWarning =
        "Automatic address refresh is off: this installation’s Info.json does not switch on "
        "TovrelinCloudNotificationsEnabled.";
    // The texts of the visible labels of `view` that are one of `wanted`.
    auto shown = [](QWidget& view, const std::vector<std::string>& wanted) {
        std::set<std::string> found;
        for (auto* label : view.findChildren<QLabel*>()) {
            const std::string text = label->text().toStdString();
            if (std::find(wanted.begin(), wanted.end(), text) != wanted.end()) found.insert(text);
        }
        return found;
    };
    struct Case {
        const char* what;
        RouterMappingState state;
        bool punching;
        const char* status;
    };
    const Case cases[] = {
        {"asking the router", RouterMappingState::requesting, false, "집 밖 연결 준비 중"},
        {"asking the router again while punching works", RouterMappingState::requesting, true, "집 밖 연결 준비 중"},
        {"mapped", RouterMappingState::mapped, false, "집 밖 연결 준비됨"},
        {"no mapping but punching", RouterMappingState::unavailable, true, "집 밖 연결 준비됨"},
        {"neither", RouterMappingState::unavailable, false, "집 밖 연결 준비 실패"},
    };
    for (const language::AppLanguage ui : language::allAppLanguages) {
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(ui.rawValue()));
        std::vector<std::string> statuses;
        for (const char* status : kStatuses) statuses.push_back(language::L(status, ui));
        const std::vector<std::string> warning{language::L(kWarning, ui)};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ui.rawValue()) + ": " + c.what);
            HostSnapshot snapshot;
            snapshot.sharing = true;
            snapshot.mapping = {true, c.state};
            snapshot.punchAvailable = c.punching;
            snapshot.endpointWarning = kEnglishWarning;  // made while the UI was English
            model->setHost(snapshot);
            emit model->changed();  // the language changed, the snapshot perhaps not
            settle();
            const std::set<std::string> expected{language::L(c.status, ui)};
            EXPECT_EQ(shown(panel, statuses), expected);
            EXPECT_EQ(shown(access, statuses), expected);
            EXPECT_EQ(shown(panel, warning).size(), 1u);
            EXPECT_EQ(shown(access, warning).size(), 1u);
        }
    }
    UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
}

}  // namespace
}  // namespace tovrelin::app
