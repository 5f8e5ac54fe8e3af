/*
 * Exercises the brand artwork, the number locale, the pairing QR code and the menu's widgets
 * through their public functions, mostly against a real Qt application object. Tests that build
 * pixmaps or widgets call application() first, because Qt cannot make either without one; the QR
 * test works on a plain QImage and needs none. Widget input is delivered synchronously, so each
 * expectation can follow its event directly without running an event loop.
 */
#include "app/brand.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/testing/qt_application.h"
#include "base/json.h"

namespace tovrelin::app {
namespace {

using testing::application;

TEST(NumberFormatTest, NumbersIgnoreAGermanLocaleThatQtAdopts) {
    // Probes that the locale is installed: setlocale returns null for one the system lacks, and
    // the rest of the test would then prove nothing.
    ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "no German locale (scripts/test-setup)";
    // Back to "C", so that a decimal comma seen below can only come from Qt reading the
    // environment.
    std::setlocale(LC_ALL, "C");
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    application();  // takes the environment's locale for the C library, as at start-up
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    ASSERT_STREQ(text, "1,5") << "the German locale did not take effect, so this test shows nothing";

    keepNumbersLocaleIndependent();
    std::snprintf(text, sizeof text, "%.3f", 0.125);
    EXPECT_STREQ(text, "0.125");
    // With a comma as decimal separator strtod would stop at the point and return 2.
    EXPECT_EQ(std::strtod("2.5", nullptr), 2.5);
    EXPECT_EQ(formatJsonDouble(818941553.3606021), "818941553.3606021");
    EXPECT_EQ(writeJson(Json{{"expiresAt", 1.5}}), "{\"expiresAt\":1.5}");
    ::unsetenv("LC_ALL");
}

TEST(BrandImageTest, MissingArtworkGivesAnEmptyImageOfTheStatedSize) {
    application();
    const QPixmap mark = BrandIcon::mark();
    // Compared in device-independent units, so that a display scale factor does not change the
    // expected 22 x 22.
    EXPECT_EQ(mark.deviceIndependentSize().toSize(), QSize(22, 22));
    EXPECT_FALSE(mark.toImage().pixelColor(11, 11).alpha() == 0) << "the compiled-in mark is drawn";
    // Width and height differ, so swapping them would show; (12, 9) below is about the centre of
    // the 25 x 18 image.
    const QPixmap missing = BrandIcon::load(":/brand/NoSuchImage.svg", 25, 18);
    EXPECT_EQ(missing.deviceIndependentSize().toSize(), QSize(25, 18));
    EXPECT_EQ(missing.toImage().pixelColor(12, 9).alpha(), 0);
}

TEST(PairingQRCodeTest, EightPixelsPerModuleBlackOnWhite) {
    const QImage code = pairingQRCode("{\"type\":\"tovrelin-direct-pairing\"}");
    ASSERT_FALSE(code.isNull());
    EXPECT_EQ(code.width() % 8, 0);
    EXPECT_EQ(code.width(), code.height());
    // The top-left finder pattern starts dark at the very corner (no quiet zone in the image; the
    // view pads it with white).
    EXPECT_EQ(qGray(code.pixel(0, 0)), 0);
    // A finder pattern is 7 modules wide, so x = 8 * 7 + 4 = 60 lies in the middle of the eighth
    // module, the light separator beside it.
    EXPECT_EQ(qGray(code.pixel(8 * 7 + 4, 4)), 255);
}

}  // namespace
}  // namespace tovrelin::app

#include <QAbstractButton>
#include <QMessageBox>
#include <QMouseEvent>

#include "app/mac_button.h"
#include "app/mac_switch.h"
#include "app/menu_panel.h"

namespace tovrelin::app {
namespace {

TEST(MacSwitchTest, AFlipOnlyAsksTheCallerAndKeepsShowingItsState) {
    application();
    std::vector<bool> asked;
    // The switch starts off, so one release has to ask for true, exactly once.
    MacSwitch toggle("Allow connections to this computer", false, [&](bool on) { asked.push_back(on); });
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&toggle, &release);
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_FALSE(toggle.isOn());  // refused or not, only the caller's next state changes it
    EXPECT_EQ(toggle.accessibleName(), "Allow connections to this computer");
}

// Each row gives the button's flags and the macRole property expected from them. Destructive shows
// up as the role only when the button is not primary: the first row is both and still reports
// "cancel", the second is destructive alone and reports "destructive".
TEST(MacButtonTest, PrimaryWinsOverDestructiveAndKeepsItsRole) {
    application();
    struct Case {
        bool primary, destructive;
        ButtonRole role;
        const char* expectedRole;
    };
    const Case cases[] = {
        {true, true, ButtonRole::cancel, "cancel"},
        {false, true, ButtonRole::none, "destructive"},
        {false, false, ButtonRole::cancel, "cancel"},
        {false, false, ButtonRole::none, "none"},
    };
    for (const auto& c : cases) {
        int clicks = 0;
        std::unique_ptr<QWidget> button(makeMacButton("Quit", c.primary, c.destructive, c.role, [&] { ++clicks; }));
        EXPECT_EQ(button->property("macRole").toString().toStdString(), c.expectedRole);
        // Invoked by name because the button is held here as a plain QWidget, which has no click()
        // of its own.
        QMetaObject::invokeMethod(button.get(), "click");
        EXPECT_EQ(clicks, 1);
    }
}

TEST(MenuPanelTest, AConfirmationNeedsAVisiblePanelAndOnlyTheAllowButtonRunsTheAction) {
    application();
    auto* content = new QWidget;
    content->setFixedSize(360, 200);
    MenuPanel panel(content);
    bool allowed = false;
    panel.confirm("title", "message", "Allow", "Cancel", [&] { allowed = true; });
    EXPECT_FALSE(panel.confirming());  // hidden: nothing shown

    panel.show();
    panel.confirm("title", "message", "Allow", "Cancel", [&] { allowed = true; });
    ASSERT_TRUE(panel.confirming());
    panel.hidePanel(true);
    EXPECT_TRUE(panel.isVisible());  // nothing hides the panel while it asks
    auto* alert = panel.findChild<QMessageBox*>("TovrelinConfirmation");
    ASSERT_NE(alert, nullptr);
    alert->reject();  // Escape chooses the cancel button
    EXPECT_FALSE(panel.confirming());
    EXPECT_FALSE(allowed);
    // Runs pending deferred deletions now, so that an old alert still waiting for its deletion
    // cannot be the one the next findChild returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    panel.confirm("title", "message", "Allow", "Cancel", [&] { allowed = true; });
    alert = panel.findChild<QMessageBox*>("TovrelinConfirmation");
    ASSERT_NE(alert, nullptr);
    // The button is found by the label passed to confirm(), which does not depend on the order of
    // the buttons.
    for (auto* button : alert->buttons()) {
        if (button->text() == "Allow") button->click();
    }
    EXPECT_TRUE(allowed);
    EXPECT_FALSE(panel.confirming());
    panel.stop();
}

}  // namespace
}  // namespace tovrelin::app

// fontconfig keeps a cache it never frees once Qt has asked for fonts; not ours to chase.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
