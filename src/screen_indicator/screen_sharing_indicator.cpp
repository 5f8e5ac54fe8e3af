#include "screen_indicator/screen_sharing_indicator.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/handed_call.h"
#include "language/app_language.h"
#include "language/text_lookup.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop/remote_input_shield.h"
#include "platform/desktop/x11_screen_cover.h"

namespace tovrelin::screen_indicator {

using remote_host::RemoteDesktopActivity;

namespace {

constexpr std::string_view kStopTitle = "화면 공유 중지";
constexpr std::string_view kControllingText = "Tovrelin · 원격에서 화면 조작 중";
constexpr std::string_view kViewingText = "Tovrelin · 원격에서 화면 보는 중";

QString localized(std::string_view koreanText) {
    return QString::fromStdString(language::L(koreanText, language::AppLanguage::current()));
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

// Marks the (still unmapped) window for X: on every workspace, and shielded from the presses a
// remote viewer injects (the window is in the picture the viewer sees and clicks on). The window
// state is merged by Qt with its own hints when it maps the window.
void markWindow(WId window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window);
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    const xcb_atom_t cardinal = XCB_ATOM_CARDINAL;
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    const std::uint32_t shield = 1;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                        &sticky);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_DESKTOP"), cardinal, 32, 1,
                        &everyDesktop);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, desktop::kRemoteInputShield), cardinal,
                        32, 1, &shield);
    xcb_flush(connection);
}

// A locker that has the screen (x11_screen_cover.h), when the panel would otherwise be put above
// it: the panel then goes just below it, so that it never hides the lock screen from the tests
// that tell a locked screen (ours included) and from the person at the computer.
std::optional<xcb_window_t> lockerOnTop(WId window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return std::nullopt;
    xcb_connection_t* connection = x11->connection();
    auto* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, static_cast<xcb_window_t>(window)), nullptr);
    if (!tree) return std::nullopt;
    const xcb_window_t root = tree->root;
    std::free(tree);
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem > 0; xcb_screen_next(&it)) {
        if (it.data->root == root) return desktop::x11::lockerWindow(connection, *it.data);
    }
    return std::nullopt;
}

void stackBelow(WId window, xcb_window_t sibling) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    const std::uint32_t values[] = {sibling, XCB_STACK_MODE_BELOW};
    xcb_configure_window(connection, static_cast<xcb_window_t>(window),
                         XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(connection);
}

// Qt on the compositor's own Wayland platform: a native window is put where the compositor likes,
// sinks below any window raised over it, and no shield can drop a press by its place. The
// compositor's own sign of the sharing (GNOME Shell's in its top bar) stands alone there.
bool nativeWayland() { return QGuiApplication::platformName().startsWith("wayland"); }

// Qt's X platform on a Wayland session's Xwayland. A window the compositor manages (it is
// Xwayland's window manager) is placed and stacked by its rules, and GNOME Shell's banners come
// down over it: the indicator goes around it, unmanaged, so that it stands exactly where it is
// put, above every window, and is never given the focus. The shell keeps its lock screen above it.
bool onXwayland() {
    return QGuiApplication::platformName() == "xcb" &&
           desktop::isWaylandSession(desktop::DesktopSessionEnvironment::current());
}

// Runs `work` on the GUI thread, later; nothing when the application is gone.
void onGuiThread(std::function<void()> work) {
    if (auto* application = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(application, HandedCall(std::move(work)), Qt::QueuedConnection);
    }
}

}  // namespace

struct ScreenSharingIndicator::State {
    std::function<void()> stopSharing;
    std::atomic<std::uint32_t> shownWindow{0};  // 0 while hidden
    // GUI thread only.
    QPointer<QWidget> panel;
    QPointer<QLabel> label;
    bool toldNative = false;

    void build() {
        // A tool window: no taskbar entry, no focus, above the others, on every workspace the
        // window manager keeps it on.
        Qt::WindowFlags flags =
            Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus;
        if (onXwayland()) flags |= Qt::X11BypassWindowManagerHint;
        auto* window = new QWidget(nullptr, flags);
        window->setObjectName("TovrelinSharingIndicator");
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_StyledBackground);
        window->setFocusPolicy(Qt::NoFocus);
        window->setFixedSize(kWidth, kHeight);
        window->setStyleSheet(
            "#TovrelinSharingIndicator { background: #26262b; border: 1px solid #3c3c44; border-radius: 10px; }"
            "QLabel { color: #f2f2f5; }");
        QPainterPath outline;
        outline.addRoundedRect(QRectF(0, 0, kWidth, kHeight), 10, 10);
        window->setMask(QRegion(outline.toFillPolygon().toPolygon()));

        auto* text = new QLabel(window);
        QFont font = text->font();
        font.setPixelSize(14);
        font.setWeight(QFont::DemiBold);
        text->setFont(font);
        text->setGeometry(16, kHeight - 42 - 19, 298, 19);

        auto* button = new QPushButton(localized(kStopTitle), window);
        button->setGeometry(12, kHeight - 8 - 28, 150, 28);
        button->setFocusPolicy(Qt::NoFocus);
        QObject::connect(button, &QPushButton::clicked, window, [stop = stopSharing] {
            if (stop) stop();
        });
        panel = window;
        label = text;
    }

    void apply(std::optional<RemoteDesktopActivity> activity) {
        if (!activity) {
            if (panel) panel->hide();
            shownWindow = 0;
            return;
        }
        if (nativeWayland()) {
            if (!std::exchange(toldNative, true)) {
                Logger("dev.tovrelin.remote-desktop", "indicator")
                    .notice(
                        "no sharing indicator of our own on Qt's Wayland platform: the compositor's sign shows "
                        "the sharing");
            }
            shownWindow = 0;
            return;
        }
        if (!panel) build();
        label->setText(localized(*activity == RemoteDesktopActivity::controlling ? kControllingText : kViewingText));
        if (auto* screen = QGuiApplication::primaryScreen()) {
            // Top centre: the top-right corner is where the tray panel opens.
            const QRect usable = screen->availableGeometry();
            panel->move(usable.x() + (usable.width() - kWidth) / 2, usable.y() + kMargin);
        }
        if (!panel->isVisible()) markWindow(panel->winId());
        // Placed before it is mapped, so that it is never above the locker, not even for a moment.
        const auto locker = lockerOnTop(panel->winId());
        if (locker) stackBelow(panel->winId(), *locker);
        panel->show();
        if (!locker) panel->raise();
        shownWindow = static_cast<std::uint32_t>(panel->winId());
    }
};

ScreenSharingIndicator::ScreenSharingIndicator(std::function<void()> stopSharing) : state_(std::make_shared<State>()) {
    state_->stopSharing = std::move(stopSharing);
}

ScreenSharingIndicator::~ScreenSharingIndicator() {
    // The window goes on the thread it lives on.
    onGuiThread([state = state_] {
        if (state->panel) delete state->panel.data();
    });
}

void ScreenSharingIndicator::update(std::optional<RemoteDesktopActivity> activity) {
    std::weak_ptr<State> weak = state_;
    onGuiThread([weak, activity] {
        if (auto state = weak.lock()) state->apply(activity);
    });
}

std::optional<std::uint32_t> ScreenSharingIndicator::windowID() const {
    const auto id = state_->shownWindow.load();
    if (id == 0) return std::nullopt;
    return id;
}

QWidget* ScreenSharingIndicator::panel() const { return state_->panel.data(); }

remote_host::RemoteDesktopActivityIndicatorFactory ScreenSharingIndicator::factory() {
    return [](std::function<void()> stopSharing) {
        return std::make_shared<ScreenSharingIndicator>(std::move(stopSharing));
    };
}

}  // namespace tovrelin::screen_indicator
