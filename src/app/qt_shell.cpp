#include "app/qt_shell.h"

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QScreen>

#include "app/brand.h"
#include "app/settings_window.h"
#include "app/shell_widgets.h"
#include "app/terminal_tasks_window.h"
#include "base/handed_call.h"

#include <unistd.h>
#include <xcb/xcb.h>

namespace tovrelin::app {

namespace {

// Tray slots are square; an image that is not is centred in one so it is scaled, not cut.
QIcon trayIcon(const QPixmap& image) {
    const int side = std::max(image.width(), image.height());
    QPixmap square(side, side);
    square.setDevicePixelRatio(image.devicePixelRatio());
    square.fill(Qt::transparent);
    QPainter painter(&square);
    const qreal ratio = image.devicePixelRatio();
    painter.drawPixmap(QPointF((side - image.width()) / 2.0 / ratio, (side - image.height()) / 2.0 / ratio), image);
    painter.end();
    return QIcon(square);
}

}  // namespace

// A tray host that starts announces itself to every client with a message on the root window
// (the system tray protocol's MANAGER message); Qt docks the icon when it comes. Such messages are
// rare, so any on the root window is reason enough to ask Qt again.
class TrayHostWatch final : public QAbstractNativeEventFilter {
public:
    // `changed` runs on `context`'s thread, never after `context` is gone.
    static std::unique_ptr<TrayHostWatch> install(QObject* context, std::function<void()> changed) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection()) return nullptr;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x11->connection())).data;
        if (!screen) return nullptr;
        auto watch = std::unique_ptr<TrayHostWatch>(new TrayHostWatch(screen->root, context, std::move(changed)));
        qApp->installNativeEventFilter(watch.get());
        return watch;
    }
    ~TrayHostWatch() override { qApp->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
        const auto* client = static_cast<const xcb_client_message_event_t*>(message);
        // Handled once Qt has seen the message too: it docks the icon then.
        if (client->format == 32 && client->window == root_)
            QMetaObject::invokeMethod(context_, changed_, Qt::QueuedConnection);
        return false;
    }

private:
    TrayHostWatch(xcb_window_t root, QObject* context, std::function<void()> changed)
        : root_(root), context_(context), changed_(std::move(changed)) {}
    xcb_window_t root_;
    QObject* context_;
    std::function<void()> changed_;
};

QtShell::QtShell(TovrelinDelegate& delegate, ShellModel::Poster post, std::function<void()> quit, bool autostart)
    : model_(&delegate, std::move(post)),
      quit_(std::move(quit)),
      activation_(std::make_unique<WindowActivation>([this](std::function<void()> work) { onGui(std::move(work)); })) {
    autostart_ = autostart;
    model_.asRoot = ::geteuid() == 0;
}

QtShell::~QtShell() {
    trayWatch_.reset();
    delete panel_;
    delete onboarding_;
    delete settingsWindow_;
    delete tasksWindow_;
    delete tray_;
    delete trayMenu_;
}

void QtShell::onGui(std::function<void()> work) {
    QMetaObject::invokeMethod(this, HandedCall(std::move(work)), Qt::QueuedConnection);
}

void QtShell::hostChanged(const HostSnapshot& snapshot) {
    onGui([this, snapshot] { model_.setHost(snapshot); });
}

void QtShell::screenChanged(const ScreenSnapshot& snapshot) {
    onGui([this, snapshot] { model_.setScreen(snapshot); });
}

void QtShell::noticeChanged(const NoticeState& notice) {
    onGui([this, notice] { model_.setNotice(notice); });
}

void QtShell::updatesChanged(const UpdateState& state) {
    onGui([this, state] { model_.setUpdates(state); });
}

void QtShell::taskNotificationsChanged(const task_delivery::MacCloudTaskSettingsSection& section) {
    onGui([this, section] {
        if (taskNotifications_ == section) return;
        taskNotifications_ = section;
        if (auto* view = qobject_cast<TerminalSessionsView*>(tasksWindow_.data())) view->notificationsChanged(section);
    });
}

void QtShell::buildPanel() {
    onGui([this] {
        PanelContent::Actions actions;
        actions.openSettings = [this](DirectSettingsTab tab) { openSettings(tab); };
        actions.openTasks = [this] { openTasks(); };
        actions.addDevice = [this] { openOnboarding(true); };
        actions.confirmExternalAccess = [this](std::function<void()> allow) {
            if (!panel_) return;
            panel_->confirm(
                T("집 밖에서 연결을 허용할까요?"),
                T("집 밖에서도 이 컴퓨터에 연결할 수 있게 합니다. 대부분 공유기 설정이 필요 없으며, 승인한 기기만 접속할 수 있습니다."),
                T("외부 연결 허용"), T("취소"), std::move(allow));
        };
        actions.quit = [this] { quit_(); };
        content_ = new PanelContent(model_, actions);
        panel_ = new MenuPanel(content_);
        tray_ = new QSystemTrayIcon(trayIcon(BrandIcon::menu()));
        tray_->setToolTip("Tovrelin");
        // A status-notifier host that shows an item's menu on a click (GNOME's AppIndicator
        // extension) passes a single click on only to an item without one: the menu is how the
        // panel opens there. Elsewhere it is the right click's.
        trayMenu_ = new QMenu();
        trayMenu_->setObjectName("TovrelinTrayMenu");
        trayMenu_->addAction(T("Tovrelin 열기"), this, [this] { openPanel(); });
        trayMenu_->addAction(T("설정…"), this, [this] { openSettings(DirectSettingsTab::general); });
        trayMenu_->addSeparator();
        trayMenu_->addAction(T("Tovrelin 종료"), this, [this] { quit_(); });
        tray_->setContextMenu(trayMenu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // A click toggles, as on a menu-bar item: a quick second click (which Qt reports as a
            // double click) must not be lost. The right click is the menu's.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) togglePanel();
        });
        tray_->show();
        trayWatch_ = TrayHostWatch::install(this, [this] { trayChanged(); });
        // Without a tray host (a bare window manager, a desktop without a status-icon host) the
        // icon shows nowhere: the panel becomes a window so the application can be reached.
        // Qt docks the icon once a tray host appears.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            emit trayShown(true);
        } else {
            withoutTray();
        }
        if (std::exchange(reopenPending_, false)) reopen(std::exchange(pendingStartupId_, {}));
    });
}

void QtShell::withoutTray() {
    if (!autostart_) {
        trayWaitEnded(false);
        return;
    }
    // At login the tray host usually starts after the applications: give it a while before the
    // panel takes a window of its own.
    trayWait_ = new QTimer(this);
    trayWait_->setSingleShot(true);
    // The panel then comes up on its own, while the person may be typing elsewhere: no focus.
    connect(trayWait_, &QTimer::timeout, this,
            [this] { trayWaitEnded(QSystemTrayIcon::isSystemTrayAvailable(), false); });
    trayWait_->start(kTrayWaitMilliseconds);
    emit trayAwaited();
}

void QtShell::trayChanged() {
    const bool inTray = QSystemTrayIcon::isSystemTrayAvailable();
    if (trayWait_) {
        if (inTray) trayWaitEnded(true);
        return;
    }
    model_.setInTray(inTray);
}

void QtShell::trayWaitEnded(bool inTray, bool activate) {
    if (trayWait_) {
        trayWait_->deleteLater();
        trayWait_ = nullptr;
    }
    model_.setInTray(inTray);
    if (!inTray) showPanelWindow(activate);
    emit trayShown(inTray);
}

std::vector<QWidget*> QtShell::openWindows() const {
    std::vector<QWidget*> open;
    // The one to activate last: the first-run window before the others, then the windows before
    // the panel.
    for (QWidget* window : {static_cast<QWidget*>(panel_), static_cast<QWidget*>(tasksWindow_.data()),
                            static_cast<QWidget*>(settingsWindow_.data()), static_cast<QWidget*>(onboarding_.data())}) {
        if (window && window->isVisible()) open.push_back(window);
    }
    return open;
}

// Without a tray host the panel is a window of its own, centred like the first-run window: while
// that one is open the panel waits, so that neither hides the other.
void QtShell::showPanelWindow(bool activate) {
    if (onboarding_ && onboarding_->isVisible()) {
        panelAfterOnboarding_ = true;
        return;
    }
    panel_->showAsWindow(activate);
}

bool QtShell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched == onboarding_.data() && !onboarding_->isVisible() &&
        std::exchange(panelAfterOnboarding_, false) && panel_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (panel_) panel_->showAsWindow();
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void QtShell::reopen(const QString& startupId) {
    if (!panel_) {
        reopenPending_ = true;
        pendingStartupId_ = startupId;
        return;
    }
    const std::vector<QWidget*> open = openWindows();
    if (!open.empty()) {
        // Visible is not seen: a covered or minimised window comes forward, the last one active.
        for (QWidget* window : open) activation_->bringForward(*window, window == open.back() ? startupId : QString());
        return;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Asked for while a tray was still waited for: the user wants the panel now.
        if (trayWait_) {
            trayWaitEnded(false);
        } else {
            showPanelWindow();
        }
        if (panel_->isVisible()) activation_->bringForward(*panel_, startupId);
        return;
    }
    togglePanel();
    if (panel_->isVisible()) activation_->bringForward(*panel_, startupId);
}

void QtShell::openPanel() {
    if (!panel_) return;
    if (panel_->windowed()) {
        showPanelWindow();
        if (panel_->isVisible()) activation_->bringForward(*panel_, {});
    } else if (!panel_->isVisible()) {
        togglePanel();
    }
}

void QtShell::endStartupFeedback(const QString& startupId, const QString& activationToken, bool withWindow) {
    activation_->endStartup(startupId, activationToken, withWindow);
}

void QtShell::togglePanel() {
    if (!panel_ || !tray_) return;
    QRect icon = tray_->geometry();
    if (icon.isEmpty()) icon = QRect(QCursor::pos(), QSize(1, 1));  // the tray host did not say where
    panel_->toggle({double(icon.x()), double(icon.y()), double(icon.width()), double(icon.height())});
}

void QtShell::setStatusIcon(StatusIcon icon) {
    onGui([this, icon] {
        if (!tray_ || shownIcon_ == icon) return;
        shownIcon_ = icon;
        switch (icon) {
            case StatusIcon::connected: tray_->setIcon(trayIcon(BrandIcon::connected())); break;
            case StatusIcon::active: tray_->setIcon(trayIcon(BrandIcon::activeMenu())); break;
            case StatusIcon::idle: tray_->setIcon(trayIcon(BrandIcon::menu())); break;
        }
    });
}

void QtShell::showOnboarding(bool addingDevice) {
    onGui([this, addingDevice] { openOnboarding(addingDevice); });
}

void QtShell::openOnboarding(bool addingDevice) {
    if (panel_ && !panel_->windowed()) panel_->hidePanel();
    if (panel_ && panel_->windowed() && panel_->isVisible()) {
        // Both are centred: the panel window steps aside until the first-run window closes.
        panel_->hide();
        panelAfterOnboarding_ = true;
    }
    if (onboarding_ && onboarding_->isVisible()) {
        onboarding_->raise();
        return;
    }
    if (onboarding_) {
        onboarding_->removeEventFilter(this);
        onboarding_->deleteLater();
    }
    QPointer<QtShell> self(this);
    onboarding_ = new OnboardingWindow(model_, addingDevice, [self] {
        if (!self) return;
        self->model_.run([](TovrelinDelegate& d) { d.finishOnboarding(); });
        if (self->onboarding_) self->onboarding_->close();
    });
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        onboarding_->move(area.center() - QPoint(250, 325));
    }
    onboarding_->installEventFilter(this);
    onboarding_->show();
    onboarding_->raise();
    onboarding_->activateWindow();
}

void QtShell::openSettings(DirectSettingsTab tab) {
    navigation_.tab = tab;
    if (panel_ && !panel_->windowed()) panel_->hidePanel();
    if (!settingsWindow_) {
        DirectFeatureSettingsView::Actions actions;
        QPointer<QtShell> self(this);
        actions.addDevice = [self] {
            if (self) self->openOnboarding(true);
        };
        actions.access = DirectAccessSettingsView::systemActions();
        auto* window = new DirectFeatureSettingsView(model_, navigation_, std::move(actions));
        window->setParent(nullptr,
                          Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        window->setObjectName("TovrelinSettings");
        if (QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
        settingsWindow_ = window;
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

void QtShell::openTasks() {
    if (panel_ && !panel_->windowed()) panel_->hidePanel();
    if (!tasksWindow_) {
        auto* window = new TerminalSessionsView(model_, UserDefaults::standard(), nullptr, nullptr);
        if (taskNotifications_) window->notificationsChanged(*taskNotifications_);
        window->setParent(nullptr,
                          Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        window->setObjectName("TovrelinTasks");
        window->setWindowTitle(T("터미널"));
        window->setFixedSize(560, 660);
        if (QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - QPoint(280, 330));
        tasksWindow_ = window;
    }
    tasksWindow_->show();
    tasksWindow_->raise();
    tasksWindow_->activateWindow();
}

void QtShell::stopPanel() {
    // Blocking: the delegate continues its shutdown only once the tray item is gone.
    QMetaObject::invokeMethod(this, HandedCall([this] {
                                  if (panel_) panel_->stop();
                                  if (tray_) tray_->hide();
                              }),
                              Qt::BlockingQueuedConnection);
}

}  // namespace tovrelin::app
