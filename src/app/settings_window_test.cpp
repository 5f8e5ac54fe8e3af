// The settings window against fake services: the presented outside-access state, the router page
// lookup, the screen rows' enabling rules and the device rows, then the tabs' sequences.

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QToolButton>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/mac_switch.h"
#include "app/router_guide.h"
#include "app/settings_rules.h"
#include "app/settings_window.h"
#include "app/testing/fake_services.h"
#include "app/testing/qt_application.h"
#include "base/testing/expect.h"
#include "base/testing/netns.h"
#include "base/worker_threads.h"
#include "pairing/transport/pairing_error.h"
#include "language/text_lookup.h"

namespace tovrelin::app {
namespace {

using namespace testing;
using pairing::DirectDeviceAccess;
using State = DirectExternalPresentationState;

TEST(SettingsRulesTest, PresentedStateFollowsTheMappingAndThePunchPath) {
    struct Case {
        RouterMappingState mapping;
        bool punch;
        State expected;
    };
    const Case cases[] = {
        {RouterMappingState::off, false, State::off},
        {RouterMappingState::off, true, State::off},
        {RouterMappingState::requesting, false, State::preparing},
        {RouterMappingState::requesting, true, State::preparing},
        {RouterMappingState::mapped, false, State::ready},
        {RouterMappingState::mapped, true, State::ready},
        {RouterMappingState::unavailable, true, State::ready},
        {RouterMappingState::unavailable, false, State::failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(presentedState(c.mapping, c.punch), c.expected) << int(c.mapping) << " punch " << c.punch;
    }
}

TEST(SettingsRulesTest, RouterPageFromTheDefaultRouteAndTheInterfacesLAN) {
    // 192.168.1.0/24 on every interface that has a LAN here; "nolan0" has none.
    auto lanOf = [](std::string_view name) -> pairing::DirectPairingLAN {
        if (name == "nolan0") throw pairing::transport::PairingError::unavailable();
        return {"192.168.1.20", 2, 0xC0A80100, 0xFFFFFF00};
    };
    struct Case {
        std::optional<DefaultRoute> route;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {DefaultRoute{"en0", "192.168.1.1"}, "http://192.168.1.1"},
        {DefaultRoute{"eth0", "192.168.1.1"}, "http://192.168.1.1"},
        {DefaultRoute{"enp3s0", "192.168.1.254"}, "http://192.168.1.254"},
        {DefaultRoute{"wlp2s0", "192.168.1.1"}, "http://192.168.1.1"},
        {DefaultRoute{"br0", "192.168.1.1"}, "http://192.168.1.1"},
        {DefaultRoute{"bridge100", "192.168.1.1"}, "http://192.168.1.1"},
        // Tunnels and other links lead to no home router.
        {DefaultRoute{"utun3", "192.168.1.1"}, std::nullopt},
        {DefaultRoute{"tun0", "192.168.1.1"}, std::nullopt},
        {DefaultRoute{"wg0", "192.168.1.1"}, std::nullopt},
        {DefaultRoute{"ppp0", "192.168.1.1"}, std::nullopt},
        {DefaultRoute{"veth12", "192.168.1.1"}, std::nullopt},
        // Gateways the LAN does not hold.
        {DefaultRoute{"en0", "192.168.2.1"}, std::nullopt},
        {DefaultRoute{"en0", "8.8.8.8"}, std::nullopt},
        {DefaultRoute{"en0", "192.168.1.255"}, std::nullopt},
        {DefaultRoute{"en0", "192.168.1.0"}, std::nullopt},
        {DefaultRoute{"en0", std::nullopt}, std::nullopt},
        {DefaultRoute{"nolan0", "192.168.1.1"}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(routerPageURL(c.route, lanOf), c.expected)
            << (c.route ? c.route->interfaceName + " " + c.route->gateway.value_or("-") : "no route");
    }
}

TEST(SettingsRulesTest, ScreenRowsEnableInTurn) {
    struct Case {
        bool connection, view, control;
        ScreenRowsEnabled expected;
    };
    const Case cases[] = {
        {false, true, true, {false, false, false}},
        {true, false, true, {true, false, false}},
        {true, true, false, {true, true, false}},
        {true, true, true, {true, true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(screenRowsEnabled(c.connection, c.view, c.control), c.expected);
    EXPECT_EQ(screenStatusRow(true, false), ScreenStatusRow::connected);
    EXPECT_EQ(screenStatusRow(false, true), ScreenStatusRow::waiting);
    EXPECT_EQ(screenStatusRow(false, false), ScreenStatusRow::off);
}

TEST(SettingsRulesTest, DeviceRowsKeepRegistryOrderAndTheirLastOutsideLogin) {
    HostSnapshot host;
    EXPECT_TRUE(deviceItems(host).empty());
    host_store::DirectHostState state;
    host_store::DirectRegisteredDevice a, b;
    a.id = Uuid::random();
    a.name = "Phone";
    a.kind = "iPhone";
    b.id = Uuid::random();
    b.name = "Phone";  // the same name twice is two rows
    b.kind = "iPad";
    b.access = DirectDeviceAccess::paused;
    state.devices = {a, b};
    host.state = state;
    host.lastExternalAccess[b.id] = {800000000, "203.0.113.9"};
    const auto items = deviceItems(host);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, a.id);
    EXPECT_FALSE(items[0].lastExternalDate);
    EXPECT_EQ(items[1].id, b.id);
    EXPECT_EQ(items[1].access, DirectDeviceAccess::paused);
    EXPECT_EQ(items[1].lastExternalDate, 800000000);
    EXPECT_EQ(items[1].lastExternalAddress, "203.0.113.9");
    EXPECT_EQ(accessHelpLines(DirectDeviceAccess::full).size(), 3u);
    EXPECT_EQ(accessHelpLines(DirectDeviceAccess::screenControl).size(), 2u);
    EXPECT_EQ(accessHelpLines(DirectDeviceAccess::screenView).size(), 1u);
    EXPECT_EQ(accessHelpLines(DirectDeviceAccess::paused).size(), 1u);
}

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        application();
        UserDefaults::standard().reload();
        UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
        defaults = std::make_unique<UserDefaults>(folder + "/defaults.json");
        Services services;
        auto hostFake = std::make_unique<FakeHost>(log);
        host = hostFake.get();
        services.host = std::move(hostFake);
        auto screenFake = std::make_unique<FakeScreen>(log);
        screen = screenFake.get();
        services.screen = std::move(screenFake);
        services.loginItem = std::make_unique<FakeLoginItem>(log);
        services.cloudAccount = std::make_unique<FakeCloudAccount>(log);
        delegate = std::make_unique<TovrelinDelegate>(loop, *defaults, std::move(services));
        model = std::make_unique<ShellModel>(delegate.get(), [](std::function<void()> work) { work(); });
    }
    void TearDown() override {
        window.reset();
        model.reset();
        delegate.reset();
        UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
        std::filesystem::remove_all(folder);
    }

    void open(DirectSettingsTab tab, DirectAccessSettingsView::Actions access = {}) {
        navigation.tab = tab;
        DirectFeatureSettingsView::Actions actions;
        actions.addDevice = [this] { log.push_back("addDevice"); };
        actions.access = std::move(access);
        window = std::make_unique<DirectFeatureSettingsView>(*model, navigation, std::move(actions));
        window->show();
        settle();
    }
    void show(HostSnapshot snapshot) {
        host->state = snapshot;
        model->setHost(std::move(snapshot));
        settle();
    }
    template <class W = QWidget>
    W* find(const char* name) {
        return window->findChild<W*>(name);
    }
    // The visible widget of that name (rebuilt views leave hidden ones behind until deleted).
    QWidget* visible(const char* name) {
        for (auto* widget : window->findChildren<QWidget*>(name)) {
            if (widget->isVisibleTo(window.get())) return widget;
        }
        return nullptr;
    }
    void click(QMessageBox* box, const QString& title) {
        for (auto* button : box->buttons()) {
            if (button->text() == title) {
                button->click();
                settle();
                return;
            }
        }
        ADD_FAILURE() << "no button " << title.toStdString();
    }
    bool logged(const std::string& entry) { return std::find(log.begin(), log.end(), entry) != log.end(); }
    // A registry holding one phone with screen control.
    static host_store::DirectHostState oneDevice() {
        host_store::DirectHostState state;
        host_store::DirectRegisteredDevice device;
        device.id = Uuid::random();
        device.name = "Kim's iPhone";
        device.kind = "iPhone";
        device.access = DirectDeviceAccess::screenControl;
        state.devices = {device};
        return state;
    }

    Log log;
    std::string folder;
    std::unique_ptr<UserDefaults> defaults;
    MainLoop loop;
    FakeHost* host = nullptr;
    FakeScreen* screen = nullptr;
    std::unique_ptr<TovrelinDelegate> delegate;
    std::unique_ptr<ShellModel> model;
    DirectSettingsNavigation navigation;
    std::unique_ptr<DirectFeatureSettingsView> window;
};

TEST_F(SettingsWindowTest, TabsAndLanguageSwitchRebuildTheTextsAtOnce) {
    open(DirectSettingsTab::general);
    EXPECT_EQ(window->size(), QSize(620, 660));
    EXPECT_EQ(window->locale().name().left(2).toStdString(), "en");
    // A window, not a menu item: no ellipsis, whichever tab shows and in either language.
    EXPECT_EQ(window->windowTitle().toStdString(), "Settings");
    auto tabTitle = [&](const char* name) { return find<QToolButton>(name)->text().toStdString(); };
    EXPECT_EQ(tabTitle("Tab-general"), "General");
    EXPECT_EQ(find<QComboBox>("LanguagePicker")->currentText().toStdString(), "English");

    window->chooseLanguage(language::AppLanguage::korean);
    settle();
    EXPECT_EQ(UserDefaults::standard().string("appLanguage"), "ko");
    EXPECT_EQ(tabTitle("Tab-general"), "일반");
    EXPECT_EQ(tabTitle("Tab-devices"), "등록된 기기");
    EXPECT_EQ(tabTitle("Tab-access"), "접근");
    EXPECT_EQ(window->locale().name().left(2).toStdString(), "ko");

    // A click on a tab changes only the content; the size stays.
    find<QToolButton>("Tab-devices")->click();
    settle();
    EXPECT_EQ(navigation.tab.get(), DirectSettingsTab::devices);
    EXPECT_EQ(window->size(), QSize(620, 660));
    EXPECT_EQ(window->windowTitle().toStdString(), "설정");
    window->chooseLanguage(language::AppLanguage::english);
    settle();
    find<QToolButton>("Tab-general")->click();
    settle();
    EXPECT_EQ(window->windowTitle().toStdString(), "Settings");
}

// The device list says, under an access with control, that the person's own control switch
// (Settings > Access) is off, in both languages; with it on, or for viewing only, it says nothing.
TEST_F(SettingsWindowTest, ADeviceWithControlSaysWhenTheControlSwitchIsOff) {
    const std::string note =
        "키보드·마우스 조작은 설정 ▸ 접근에서 ‘키보드·마우스 조작 허용’도 켜야 합니다. 지금은 꺼져 있습니다.";
    struct Case {
        DirectDeviceAccess access;
        bool controlAllowed;
        bool shown;
    };
    const Case cases[] = {{DirectDeviceAccess::screenControl, false, true},
                          {DirectDeviceAccess::full, false, true},
                          {DirectDeviceAccess::screenView, false, false},
                          {DirectDeviceAccess::screenControl, true, false}};
    for (const language::AppLanguage ui : language::allAppLanguages) {
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(ui.rawValue()));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(ui.rawValue()) + (c.controlAllowed ? ", control on" : ", control off"));
            model->setScreen(ScreenSnapshot{true, false, std::nullopt, c.controlAllowed, false});
            open(DirectSettingsTab::devices);
            HostSnapshot snapshot;
            snapshot.sharing = true;
            snapshot.state = oneDevice();
            snapshot.state->devices[0].access = c.access;
            show(snapshot);
            const auto texts = shownTexts(*window);
            EXPECT_EQ(std::count(texts.begin(), texts.end(), language::L(note, ui)), c.shown ? 1 : 0);
            if (c.shown) keepPicture(*window, std::string("devices-control-note-") + std::string(ui.rawValue()));
        }
    }
}

// On this desktop the person's machine is a computer: no tab of the settings calls it a Mac, in
// either language, with connections off or on and a device registered.
TEST_F(SettingsWindowTest, NoTabCallsTheComputerAMac) {
    HostSnapshot off;
    off.state = oneDevice();
    HostSnapshot on = off;
    on.sharing = true;
    on.mapping = {true, RouterMappingState::unavailable};
    for (const language::AppLanguage ui : language::allAppLanguages) {
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(ui.rawValue()));
        for (const auto tab : DirectSettingsTab::allCases) {
            open(tab);
            for (const auto& [what, state] : {std::pair{"off", off}, std::pair{"on", on}}) {
                SCOPED_TRACE(std::string(ui.rawValue()) + ", " + std::string(DirectSettingsTab(tab).rawValue()) + ", " +
                             what);
                show(state);
                EXPECT_THAT(namingAMac(shownTexts(*window)), ::testing::IsEmpty());
            }
        }
    }
}

// Without a font with Hangul, a Korean choice shows English, and the picker neither offers Korean
// nor names it in letters that would be boxes; it says what Korean needs. The choice is kept for
// when a font comes.
TEST_F(SettingsWindowTest, WithoutAFontForKoreanTheWindowStaysEnglishAndSaysWhatItNeeds) {
    UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string("ko"));
    language::AppLanguage::setKoreanShowable(false);
    open(DirectSettingsTab::general);
    const auto hangulIn = [](const QString& text) {
        // Hangul letters, compatibility letters and syllables.
        return std::any_of(text.begin(), text.end(), [](QChar c) {
            const auto u = c.unicode();
            return (u >= 0x1100 && u < 0x1200) || (u >= 0x3130 && u < 0x3190) || (u >= 0xAC00 && u < 0xD7B0);
        });
    };
    EXPECT_EQ(window->windowTitle().toStdString(), "Settings");
    auto* picker = find<QComboBox>("LanguagePicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText().toStdString(), "English");
    for (int i = 0; i < picker->count(); ++i) EXPECT_FALSE(hangulIn(picker->itemText(i))) << i;
    auto* items = qobject_cast<QStandardItemModel*>(picker->model());
    ASSERT_NE(items, nullptr);
    EXPECT_FALSE(items->item(1)->isEnabled()) << "Korean offered without a font for it";
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisibleTo(window.get())) {
            EXPECT_FALSE(hangulIn(label->text())) << label->text().toStdString();
        }
    }
    auto* note = qobject_cast<QLabel*>(visible("KoreanFontNote"));
    ASSERT_NE(note, nullptr);
    EXPECT_NE(note->text().toStdString().find("fonts-noto-cjk"), std::string::npos);
    EXPECT_EQ(UserDefaults::standard().string("appLanguage"), "ko");

    // With a font, the same choice shows Korean and the note is gone.
    language::AppLanguage::setKoreanShowable(true);
    window->chooseLanguage(language::AppLanguage::english);
    window->chooseLanguage(language::AppLanguage::korean);
    settle();
    EXPECT_EQ(window->windowTitle().toStdString(), "설정");
    EXPECT_EQ(visible("KoreanFontNote"), nullptr);
}

// Unselected tab titles are drawn in the secondary (grey) text colour, not in black.
TEST_F(SettingsWindowTest, UnselectedTabTitlesAreGrey) {
    open(DirectSettingsTab::general);
    for (const char* name : {"Tab-devices", "Tab-access"}) {
        // Over white, as the window's light background shows it.
        const QPixmap drawn = find<QToolButton>(name)->grab();
        ASSERT_FALSE(drawn.isNull());
        QImage image(drawn.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter(&image).drawPixmap(0, 0, drawn);
        // The title is the darkest thing in the lower part of the button, under the icon.
        int darkest = 255;
        for (int y = image.height() - 22; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
        }
        EXPECT_GT(darkest, 60) << name;
        EXPECT_LT(darkest, 200) << name << ": no title drawn";
    }
}

// The three tab titles stand on one line, whatever sizes the icon theme has for their icons.
TEST_F(SettingsWindowTest, TabTitlesLineUp) {
    open(DirectSettingsTab::devices);
    std::vector<int> tops;
    for (const char* name : {"Tab-general", "Tab-devices", "Tab-access"}) {
        auto* tab = find<QToolButton>(name);
        tab->setText("Mm");  // one text for all: only where the icon puts it can differ
        const QPixmap drawn = tab->grab();
        QImage image(drawn.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter(&image).drawPixmap(0, 0, drawn);
        // The selected tab has a tinted background: ink is what differs clearly from the corner.
        const QRgb ground = image.pixel(image.width() / 2, image.height() - 1);
        auto inked = [&](int y) {
            for (int x = 0; x < image.width(); ++x) {
                if (std::abs(qGray(image.pixel(x, y)) - qGray(ground)) > 60) return true;
            }
            return false;
        };
        // From the bottom: past the blank rows, up through the title, to the gap under the icon.
        int y = image.height() - 1;
        while (y > 0 && !inked(y)) --y;
        while (y > 0 && inked(y - 1)) --y;
        tops.push_back(y);
    }
    EXPECT_EQ(tops[0], tops[1]);
    EXPECT_EQ(tops[1], tops[2]);
}

TEST_F(SettingsWindowTest, DeviceChangesShowTheServiceValueAndTheLastError) {
    host_store::DirectHostState state = oneDevice();
    const host_store::DirectRegisteredDevice device = state.devices[0];
    HostSnapshot snapshot;
    snapshot.state = state;
    show(snapshot);
    open(DirectSettingsTab::devices);
    auto* devices = window->devices();
    EXPECT_EQ(devices->findChild<QWidget*>("RemoteShellRow"), nullptr);  // only with full access

    // A refused change: the picker falls back to the stored access and the error shows.
    host->deviceChangeFails = true;
    auto* picker = devices->findChild<QComboBox*>("AccessPicker");
    picker->setCurrentIndex(2);
    emit picker->activated(2);
    settle();
    EXPECT_TRUE(logged("host.setAccess full"));
    picker = nullptr;
    for (auto* candidate : devices->findChildren<QComboBox*>("AccessPicker")) {
        if (candidate->isVisibleTo(window.get())) picker = candidate;
    }
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentIndex(), 1);
    ASSERT_NE(visible("DevicesError"), nullptr);

    // The next success clears it; full access shows the outside switch with its two-line help.
    host->deviceChangeFails = false;
    state.devices[0].access = DirectDeviceAccess::full;
    snapshot.state = state;
    host->state = snapshot;
    picker->setCurrentIndex(2);
    emit picker->activated(2);
    model->setHost(snapshot);
    settle();
    EXPECT_EQ(visible("DevicesError"), nullptr);
    auto* row = visible("RemoteShellRow");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->toolTip().count('\n'), 1);

    // Revoke asks first; cancel leaves the device, confirming revokes it.
    static_cast<QPushButton*>(visible("RevokeButton"))->click();
    settle();
    ASSERT_NE(devices->revokeConfirmation(), nullptr);
    click(devices->revokeConfirmation(), "Cancel");
    EXPECT_FALSE(logged("host.revoke"));
    static_cast<QPushButton*>(visible("RevokeButton"))->click();
    settle();
    click(devices->revokeConfirmation(), "Revoke Device");
    EXPECT_TRUE(logged("host.revoke"));
}

// The host republishes unchanged values periodically: an open picker stays open through them, and
// through a real change too, which the tab shows once the picker has closed.
TEST_F(SettingsWindowTest, AnOpenPickerOutlivesHostNoticesAndTheChangeShowsWhenItCloses) {
    const host_store::DirectHostState state = oneDevice();
    const host_store::DirectRegisteredDevice device = state.devices[0];
    HostSnapshot snapshot;
    snapshot.state = state;
    snapshot.mapping = {true, RouterMappingState::mapped};
    show(snapshot);
    open(DirectSettingsTab::devices);
    QPointer<QComboBox> picker = window->devices()->findChild<QComboBox*>("AccessPicker");
    ASSERT_NE(picker, nullptr);
    picker->showPopup();
    settle();
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);

    for (int pass = 0; pass < 5; ++pass) show(snapshot);  // equal values
    EXPECT_EQ(QApplication::activePopupWidget(), popup);
    ASSERT_TRUE(picker && picker->isVisibleTo(window.get()));

    snapshot.lastExternalAccess[device.id] = {800000000, "203.0.113.9"};
    show(snapshot);
    EXPECT_EQ(QApplication::activePopupWidget(), popup);
    ASSERT_TRUE(picker && picker->isVisibleTo(window.get()));

    picker->hidePopup();
    settle();
    EXPECT_TRUE(!picker || !picker->isVisibleTo(window.get()));  // rebuilt with the new row
    bool shown = false;
    for (auto* label : window->devices()->findChildren<QLabel*>()) {
        if (label->isVisibleTo(window.get()) && label->text().contains("203.0.113.9")) shown = true;
    }
    EXPECT_TRUE(shown);
}

TEST_F(SettingsWindowTest, GuideAllowLeadsToTheConfirmationAndARefusalKeepsTheSwitchOff) {
    HostSnapshot snapshot;  // Mac connections off
    show(snapshot);
    open(DirectSettingsTab::access);
    auto* access = window->access();
    ASSERT_NE(visible("SharingHint"), nullptr);
    EXPECT_FALSE(visible("ExternalRow")->isEnabled());

    static_cast<QPushButton*>(visible("GuideButton"))->click();
    settle();
    ASSERT_NE(access->guideSheet(), nullptr);
    EXPECT_EQ(access->guide()->property("screen").toString().toStdString(), "off");
    EXPECT_EQ(access->confirmation(), nullptr);
    // "Allow External Access": the sheet closes, then the confirmation opens.
    for (auto* button : access->guide()->findChildren<QPushButton*>()) {
        if (button->text() == "Allow External Access") button->click();
    }
    settle();
    EXPECT_EQ(access->guideSheet(), nullptr);
    ASSERT_NE(access->confirmation(), nullptr);

    host->remoteFails = true;
    click(access->confirmation(), "Allow remote access");
    EXPECT_TRUE(logged("host.remote on"));
    ASSERT_NE(visible("AccessError"), nullptr);
    auto* outside = visible("ExternalRow")->findChild<MacSwitch*>();
    EXPECT_FALSE(outside->isOn());
    EXPECT_FALSE(defaults->contains("direct.remoteWanted"));

    // Cancelling the confirmation changes nothing.
    log.clear();
    QMetaObject::invokeMethod(access, [access] { access->showGuide(); });
    settle();
    access->guideSheet()->reject();  // dismissed: no allow choice, so no confirmation
    settle();
    EXPECT_EQ(access->confirmation(), nullptr);
    EXPECT_TRUE(log.empty());
}

HostSnapshot withPublishingWarning(std::optional<CloudAccountSnapshot> account) {
    HostSnapshot snapshot;
    snapshot.sharing = true;
    snapshot.mapping = {true, RouterMappingState::mapped};
    snapshot.endpointWarning = std::string("Could not update the remote address in iCloud.");
    snapshot.cloudAccount = account;
    return snapshot;
}

// Beside the publisher's warning: signing in while the account is not available, cancelling a
// sign-in in progress, signing out; each button hands its action to the delegate, in both languages.
TEST_F(SettingsWindowTest, TheCloudSignInRowFollowsTheAccount) {
    struct Case {
        const char* what;
        std::optional<CloudAccountSnapshot> account;
        const char* button;  // none: no account row
        const char* english;
        const char* korean;
        const char* action;
    };
    const Case cases[] = {
        {"no sign-in to make (the local record file)", std::nullopt, nullptr, "", "", ""},
        {"not known yet", CloudAccountSnapshot{CloudAccountState::checking, false}, nullptr, "", "", ""},
        {"signed out", CloudAccountSnapshot{CloudAccountState::signedOut, false}, "CloudSignIn", "Sign In to iCloud…",
         "iCloud에 로그인…", "cloud.signIn"},
        {"a sign-in failed", CloudAccountSnapshot{CloudAccountState::signedOut, true}, "CloudSignIn",
         "Sign In to iCloud…", "iCloud에 로그인…", "cloud.signIn"},
        {"signing in", CloudAccountSnapshot{CloudAccountState::signingIn, false}, "CloudSignInCancel", "Cancel", "취소",
         "cloud.cancelSignIn"},
        {"signed in", CloudAccountSnapshot{CloudAccountState::signedIn, false}, "CloudSignOut", "Sign Out of iCloud",
         "iCloud에서 로그아웃", "cloud.signOut"},
    };
    for (const bool korean : {false, true}) {
        if (korean) UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string("ko"));
        open(DirectSettingsTab::access);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (korean ? " (ko)" : " (en)"));
            show(withPublishingWarning(c.account));
            ASSERT_NE(visible("EndpointWarning"), nullptr);
            EXPECT_EQ(visible("CloudAccountStatus") != nullptr, c.button != nullptr);
            EXPECT_EQ(visible("CloudSignInFailed") != nullptr, c.account && c.account->signInFailed);
            if (!c.button) continue;
            auto* button = qobject_cast<QPushButton*>(visible(c.button));
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text().toStdString(), korean ? c.korean : c.english);
            log.clear();
            button->click();
            settle();
            EXPECT_EQ(log, (Log{c.action}));
        }
    }
}

TEST_F(SettingsWindowTest, PresentedStatusRowsAndTheGuideFollowTheSnapshot) {
    HostSnapshot snapshot;
    snapshot.sharing = true;
    snapshot.mapping = {true, RouterMappingState::unavailable};
    snapshot.endpointWarning.emplace("publishing failed");
    show(snapshot);
    open(DirectSettingsTab::access);
    EXPECT_NE(visible("ExternalFailed"), nullptr);
    EXPECT_NE(visible("EndpointWarning"), nullptr);
    window->access()->showGuide();
    settle();
    EXPECT_EQ(window->access()->guide()->property("screen").toString().toStdString(), "failed");

    // Retry switches off and on again, without asking; the guide's local choice switches off.
    static_cast<QPushButton*>(visible("RetryButton"))->click();
    settle();
    EXPECT_EQ(log, (Log{"host.remote off", "host.remote on"}));
    log.clear();
    for (auto* button : window->access()->guide()->findChildren<QPushButton*>()) {
        if (button->text() == "Continue on Local Network" && button->isVisibleTo(window->access()->guide()))
            button->click();
    }
    settle();
    EXPECT_EQ(log, (Log{"host.remote off"}));
    EXPECT_EQ(window->access()->guideSheet(), nullptr);
    EXPECT_EQ(window->access()->confirmation(), nullptr);
    window->access()->showGuide();
    settle();

    snapshot.punchAvailable = true;  // the hole-punch path runs: ready
    show(snapshot);
    EXPECT_NE(visible("ExternalReady"), nullptr);
    EXPECT_EQ(window->access()->guide()->property("screen").toString().toStdString(), "ready");

    snapshot.mapping = {false, RouterMappingState::off};
    show(snapshot);
    EXPECT_EQ(visible("EndpointWarning"), nullptr);  // only while outside access is on
    EXPECT_EQ(window->access()->guide()->property("screen").toString().toStdString(), "off");
}

TEST_F(SettingsWindowTest, OverlappingRouterLookupsOpenTheBrowserOnce) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> lookups{0};
    std::vector<std::string> opened;
    DirectAccessSettingsView::Actions actions;
    actions.routerPage = [&]() -> std::optional<std::string> {
        ++lookups;
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return "http://192.168.1.1";
    };
    actions.openURL = [&](const std::string& url) {
        opened.push_back(url);
        return true;
    };
    HostSnapshot snapshot;
    snapshot.sharing = true;
    snapshot.mapping = {true, RouterMappingState::unavailable};
    show(snapshot);
    open(DirectSettingsTab::access, actions);
    auto* access = window->access();
    access->showGuide();
    settle();
    access->openRouterSettings();
    settle();
    EXPECT_TRUE(access->openingRouter());
    EXPECT_FALSE(access->guide()->findChild<QPushButton*>("OpenRouterButton")->isEnabled());
    access->openRouterSettings();  // a second click while the first runs
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(tovrelin::testing::eventually(
        [&] {
            settle();
            return !access->openingRouter();
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(opened, std::vector<std::string>{"http://192.168.1.1"});

    // A failed lookup shows the router text; a later success opens the page and keeps the text.
    access->guideSheet()->reject();
    settle();
    window.reset();
    actions.routerPage = [] { return std::optional<std::string>(); };
    open(DirectSettingsTab::access, actions);
    window->access()->openRouterSettings();
    // The answer rebuilds the form, and Qt shows the new label only at its next pass: wait for the
    // label itself, not for the answer.
    QLabel* error = nullptr;
    EXPECT_TRUE(tovrelin::testing::eventually(
        [&] {
            settle();
            error = static_cast<QLabel*>(visible("AccessError"));
            return !window->access()->openingRouter() && error != nullptr;
        },
        std::chrono::seconds(10)));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text().toStdString(), "Could not find your router. Check your home network connection.");
}

// Closing the window while the router's page is still being looked up must not hold up the GUI
// thread: the lookup's answer is dropped and its thread joined elsewhere.
TEST_F(SettingsWindowTest, ClosingTheWindowDoesNotWaitForARouterLookup) {
    auto gate = std::make_shared<std::promise<void>>();
    auto lookupEnded = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> opened;
    DirectAccessSettingsView::Actions actions;
    actions.routerPage = [released = gate->get_future().share(), lookupEnded]() -> std::optional<std::string> {
        released.wait_for(std::chrono::seconds(10));  // a join on the GUI thread would wait this long
        *lookupEnded = true;
        return "http://192.168.1.1";
    };
    actions.openURL = [&](const std::string& url) {
        opened.push_back(url);
        return true;
    };
    HostSnapshot snapshot;
    snapshot.sharing = true;
    snapshot.mapping = {true, RouterMappingState::unavailable};
    show(snapshot);
    open(DirectSettingsTab::access, actions);
    window->access()->openRouterSettings();
    settle();
    window.reset();
    EXPECT_FALSE(lookupEnded->load());
    gate->set_value();
    EXPECT_TRUE(tovrelin::testing::eventually(
        [&] {
            settle();
            return WorkerThreads::handedOver() == 0;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(lookupEnded->load());
    settle();
    EXPECT_TRUE(opened.empty());
}

// The help behind the screen section and the router guide opens in the desktop's browser; where
// none opens, the tab says so and gives the address, in the UI's language.
TEST_F(SettingsWindowTest, APageThatNoBrowserOpensIsShownAsItsAddress) {
    const std::string help = "https://tovrelin.dev/support/";
    struct Case {
        const char* language;
        bool browser;
        const char* shown;  // the error line, none when the browser took the page
    };
    const Case cases[] = {
        {"en", true, nullptr},
        {"en", false, "No web browser could be opened. Open this address yourself: https://tovrelin.dev/support/"},
        {"ko", false, "웹 브라우저를 열지 못했습니다. 이 주소를 직접 여세요: https://tovrelin.dev/support/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.browser ? " with a browser" : " without a browser"));
        UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string(c.language));
        std::vector<std::string> opened;
        DirectAccessSettingsView::Actions actions;
        actions.openURL = [&](const std::string& url) {
            opened.push_back(url);
            return c.browser;
        };
        HostSnapshot snapshot;
        snapshot.sharing = true;
        snapshot.mapping = {true, RouterMappingState::unavailable};
        show(snapshot);
        open(DirectSettingsTab::access, actions);
        auto* button = static_cast<QPushButton*>(visible("ScreenHelpButton"));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(),
                  c.language == std::string("ko") ? "화면 공유 도움말…" : "Screen Sharing Help…");
        button->click();
        settle();
        EXPECT_EQ(opened, std::vector<std::string>{help});
        auto* error = static_cast<QLabel*>(visible("AccessError"));
        if (c.shown) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->text().toStdString(), c.shown);
            keepPicture(*window, std::string("settings-access-no-browser-") + c.language);
        } else {
            EXPECT_EQ(error, nullptr);
        }

        // The guide's help link goes the same way, and the guide shows what happened.
        window->access()->showGuide();
        settle();
        auto* guide = window->access()->guide();
        emit guide->findChild<QLabel*>("HelpLink")->linkActivated(QString::fromStdString(help));
        settle();
        EXPECT_EQ(opened.size(), 2u);
        EXPECT_EQ(window->access()->guide()->findChild<QLabel*>("GuideError") != nullptr, c.shown != nullptr);
        window->access()->guideSheet()->reject();
        settle();
        window.reset();
    }
}

TEST_F(SettingsWindowTest, ScreenSwitchesAskTheServiceAndShowItsValues) {
    HostSnapshot snapshot;
    snapshot.sharing = true;
    show(snapshot);
    open(DirectSettingsTab::access);
    EXPECT_TRUE(visible("ViewRow")->isEnabled());
    EXPECT_FALSE(visible("ControlRow")->isEnabled());
    EXPECT_FALSE(visible("ClipboardRow")->isEnabled());
    EXPECT_EQ(static_cast<QLabel*>(visible("ScreenStatus"))->text().toStdString(), "Remote screen sharing is off");

    // Viewing on; control refused by the service: the switch stays off and the message shows.
    ScreenSnapshot state;
    state.viewAllowed = true;
    state.message = "Allow Tovrelin Accessibility access in System Settings, then enable control.";
    screen->state = state;
    model->setScreen(state);
    settle();
    auto* control = visible("ControlRow");
    EXPECT_TRUE(control->isEnabled());
    control->findChild<MacSwitch*>()->setFocus();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(control->findChild<MacSwitch*>(), &space);
    settle();
    EXPECT_TRUE(logged("screen.setControl on"));
    EXPECT_FALSE(visible("ControlRow")->findChild<MacSwitch*>()->isOn());
    EXPECT_NE(visible("ScreenMessage"), nullptr);
    EXPECT_EQ(static_cast<QLabel*>(visible("ScreenStatus"))->text().toStdString(), "Waiting for your device");

    state.connected = true;
    model->setScreen(state);
    settle();
    EXPECT_NE(visible("StopSharingButton"), nullptr);
    EXPECT_EQ(visible("ScreenHelpButton"), nullptr);
}

}  // namespace
}  // namespace tovrelin::app

namespace tovrelin::app {
namespace {

// The router page from the kernel's own routing table and interfaces, in a namespace LAN whose
// router is the other end.
TEST(NetnsRouterPageTest, DefaultRouteOverAnEthernetNameLeadsToTheGatewaysPage) {
    tovrelin::testing::NetnsLan lan;
    const auto& peer = lan.peer();
    auto ip = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ip", "-n", peer.ns});
        ASSERT_EQ(tovrelin::testing::runCommand(arguments).exitCode, 0);
    };
    auto lookup = [&] {
        return lan.runIn(peer, [] {
            return routerPageURL(systemDefaultRoute(),
                                 [](std::string_view name) { return pairing::DirectPairingLAN::findInterface(name); });
        });
    };
    auto rename = [&](const std::string& from, const std::string& to) {
        ip({"link", "set", "dev", from, "down"});
        ip({"link", "set", "dev", from, "name", to});
        ip({"link", "set", "dev", to, "up"});
        ip({"route", "replace", "default", "via", lan.host().address, "dev", to});
    };
    EXPECT_EQ(lookup(), std::nullopt);  // no default route yet
    rename(peer.interface, "eth0");
    EXPECT_EQ(lookup(), "http://" + lan.host().address);
    rename("eth0", "wg0");  // a tunnel's name: no home router behind it
    EXPECT_EQ(lookup(), std::nullopt);
}

}  // namespace
}  // namespace tovrelin::app
