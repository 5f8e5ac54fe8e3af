#include "app/qt_shell.h"
#include "app/error_texts.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <QDesktopServices>
#include <QUrl>

#include "app/brand.h"
#include "app/settings_rules.h"
#include "app/settings_window.h"
#include "app/terminal_tasks_window.h"
#include "app/window_activation.h"
#include "app/mobile_app_notice.h"
#include "base/app_info.h"
#include "base/clock.h"
#include "language/text_lookup.h"

namespace tovrelin::app {

using language::AppLanguage;

QString T(const char* korean) { return QString::fromStdString(language::L(korean, AppLanguage::current())); }

void keepTitleWhole(QMessageBox* alert) {
    // Room for a title bar's icon and three buttons beside the title, in the bold title font most
    // window managers use.
    constexpr int kTitleBarControls = 160;
    QFont font = alert->font();
    font.setBold(true);
    const int wanted = QFontMetrics(font).horizontalAdvance(alert->windowTitle()) + kTitleBarControls;
    if (auto* grid = qobject_cast<QGridLayout*>(alert->layout())) {
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
}

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

const QColor kOrange(0xE0, 0x7A, 0x00);

QLabel* label(const QString& text, QWidget* parent = nullptr) {
    auto* result = new QLabel(text, parent);
    result->setWordWrap(true);
    result->setTextFormat(Qt::PlainText);
    return result;
}

QLabel* secondary(const QString& text) {
    auto* result = label(text);
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    result->setPalette(palette);
    return result;
}

QLabel* orange(const QString& text) {
    auto* result = label(text);
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, kOrange);
    result->setPalette(palette);
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return result;
}

QLabel* sized(QLabel* target, int pixels, int weight = QFont::Normal, bool monospace = false) {
    QFont font = target->font();
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(weight));
    if (monospace) font.setFamilies({"DejaVu Sans Mono", "monospace"});
    target->setFont(font);
    return target;
}

QPushButton* plainButton(const QString& title, std::function<void()> action) {
    auto* button = new QPushButton(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { text-align: left; padding: 2px 0; border: none; color: palette(link); }");
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

// An indeterminate progress indicator: an arc turning while it is shown.
class Spinner : public QWidget {
public:
    explicit Spinner(int side = 16) {
        setFixedSize(side, side);
        timer_.setParent(this);  // found among the widget's children
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
    }

protected:
    // It turns only while it can be seen: in a closed panel it would wake the process 12 times a
    // second for nothing.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::PlaceholderText), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
    }

private:
    QTimer timer_;
    int angle_ = 0;
};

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

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
            delete item;
        } else if (QLayout* inner = item->layout()) {
            clearLayout(inner);
            delete inner;  // the item is the layout itself
        } else {
            delete item;
        }
    }
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A row of a label, a spacer and a switch.
QHBoxLayout* toggleRow(const QString& text, bool on, std::function<void(bool)> action) {
    auto* row = new QHBoxLayout;
    row->addWidget(label(text), 1);
    row->addWidget(new MacSwitch(text, on, std::move(action)));
    return row;
}

QString accessTitle(pairing::DirectDeviceAccess access) {
    switch (access.value()) {
        case pairing::DirectDeviceAccess::screenView: return T("화면 보기만");
        case pairing::DirectDeviceAccess::screenControl: return T("화면 보기와 조작");
        case pairing::DirectDeviceAccess::full: return T("화면·터미널·파일 접근");
        case pairing::DirectDeviceAccess::paused: return T("일시 중지");
    }
    return {};
}

}  // namespace

// --- ShellModel -------------------------------------------------------------------------------

ShellModel::ShellModel(TovrelinDelegate* delegate, Poster post, QObject* parent)
    : QObject(parent), delegate_(delegate), post_(std::move(post)) {}

void ShellModel::perform(Action action, std::function<void(std::optional<std::string>)> done) {
    QPointer<ShellModel> self(this);
    post_([this, self, action = std::move(action), done = std::move(done)] {
        std::optional<std::string> result;
        try {
            result = action(*delegate_);
        } catch (const std::exception& e) {
            result = std::string(e.what());
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, done, result] {
                if (self && done) done(result);
            },
            Qt::QueuedConnection);
    });
}

void ShellModel::run(std::function<void(TovrelinDelegate&)> action) {
    perform([action = std::move(action)](TovrelinDelegate& delegate) -> std::optional<std::string> {
        action(delegate);
        return std::nullopt;
    });
}

namespace {

bool isInside(const QWidget* view, const QWidget* popup) {
    for (const QWidget* widget = popup ? popup->parentWidget() : nullptr; widget; widget = widget->parentWidget()) {
        if (widget == view) return true;
    }
    return false;
}

// Runs a held-back redraw once the popup that held it closes (or goes away).
class RedrawAfterPopup : public QObject {
public:
    RedrawAfterPopup(QWidget* popup, QWidget* view, std::function<void()> redraw)
        : QObject(view), popup_(popup), redraw_(std::move(redraw)) {
        popup->installEventFilter(this);
        connect(popup, &QObject::destroyed, this, [this] { fire(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == popup_ && event->type() == QEvent::Hide) fire();
        return false;
    }

private:
    void fire() {
        if (!redraw_) return;
        if (popup_) popup_->removeEventFilter(this);
        // After the popup's own handling, which may be the user's choice, has run.
        QTimer::singleShot(0, parent(), std::exchange(redraw_, nullptr));
        deleteLater();
    }
    QPointer<QWidget> popup_;
    std::function<void()> redraw_;
};

}  // namespace

void ShellModel::followChanges(QWidget* view, std::function<void()> redraw) {
    auto waiting = std::make_shared<QPointer<RedrawAfterPopup>>();
    connect(this, &ShellModel::changed, view, [view, redraw, waiting] {
        if (*waiting) return;  // already due when the picker closes
        QWidget* popup = QApplication::activePopupWidget();
        if (isInside(view, popup)) {
            *waiting = new RedrawAfterPopup(popup, view, redraw);
            return;
        }
        redraw();
    });
}

// Every window redraws on `changed`, closing whatever picker is open: an equal value is no change.
void ShellModel::setHost(HostSnapshot snapshot) {
    if (host == snapshot) return;
    host = std::move(snapshot);
    emit changed();
}

void ShellModel::setScreen(ScreenSnapshot snapshot) {
    if (screen == snapshot) return;
    screen = std::move(snapshot);
    emit changed();
}

void ShellModel::setNotice(ShellUi::NoticeState value) {
    if (notice == value) return;
    notice = std::move(value);
    emit changed();
}

void ShellModel::setUpdates(ShellUi::UpdateState value) {
    if (updates == value) return;
    updates = std::move(value);
    emit changed();
}

// --- MacSwitch and MacButton -------------------------------------------------------------------

MacSwitch::MacSwitch(const QString& title, bool isOn, std::function<void(bool)> action, QWidget* parent)
    : QWidget(parent), on_(isOn), action_(std::move(action)) {
    setAccessibleName(title);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void MacSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(1, 1, width() - 2, height() - 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(on_ ? palette().color(QPalette::Highlight) : QColor(0xC8, 0xC8, 0xC8));
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const double knob = track.height() - 4;
    const double x = on_ ? track.right() - knob - 2 : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

void MacSwitch::mouseReleaseEvent(QMouseEvent*) {
    if (action_) action_(!on_);
}

void MacSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        if (action_) action_(!on_);
        return;
    }
    QWidget::keyPressEvent(event);
}

QWidget* makeMacButton(const QString& title, bool primary, bool destructive, ButtonRole role,
                       std::function<void()> action, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    button->setFont(font);
    button->setMinimumHeight(30);
    if (primary) {
        button->setStyleSheet("QPushButton { background: palette(highlight); color: palette(highlighted-text);"
                              " border-radius: 6px; padding: 6px 14px; }");
        button->setProperty("macRole", role == ButtonRole::cancel ? "cancel" : "none");
    } else if (destructive) {
        button->setStyleSheet("QPushButton { background: #d93025; color: white; border-radius: 6px; padding: 6px 14px; }");
        button->setProperty("macRole", "destructive");
    } else {
        button->setProperty("macRole", role == ButtonRole::cancel ? "cancel" : role == ButtonRole::destructive ? "destructive" : "none");
    }
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

// --- MenuPanel ----------------------------------------------------------------------------------

MenuPanel::MenuPanel(QWidget* content) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), content_(content) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle("Tovrelin");
    setObjectName("TovrelinPanel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    qApp->installEventFilter(this);
}

void MenuPanel::setWindowed(bool windowed) {
    if (windowed_ == windowed) return;
    windowed_ = windowed;
    hide();
    if (windowed) {
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        setAttribute(Qt::WA_TranslucentBackground, false);
    } else {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_TranslucentBackground);
    }
}

void MenuPanel::showAsWindow() {
    if (!windowed_) {
        setWindowed(true);
        adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
    }
    show();
    raise();
    activateWindow();
}

void MenuPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (windowed_) {
        painter.fillRect(rect(), palette().color(QPalette::Window));
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(0, 0, 0, 40));
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

void MenuPanel::toggle(const Rect& button) {
    if (windowed_) {
        setWindowed(false);  // a tray has docked the icon: back to a panel under it
        hiddenAt_ = 0;
    }
    if (isVisible()) {
        hidePanel();
        return;
    }
    // The click on the icon that just took focus away from the panel must not reopen it.
    if (QDateTime::currentMSecsSinceEpoch() - hiddenAt_ < 250) return;
    QScreen* screen = QGuiApplication::screenAt(QPoint(int(button.midX()), int(button.y + button.height / 2)));
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    adjustSize();
    const QRect available = screen->availableGeometry();
    const Rect visible{double(available.x()), double(available.y()), double(available.width()), double(available.height())};
    const Point origin = panelOrigin(button, visible, width(), height());
    move(int(origin.x), int(origin.y));
    activeSinceShown_ = false;
    show();
    raise();
    activateWindow();
}

void MenuPanel::hidePanel(bool lostFocus) {
    if (confirming_ || !isVisible() || hiding_) return;
    if (windowed_ && lostFocus) return;  // a window stays when another one is clicked
    hiding_ = true;
    hide();
    hiding_ = false;
    if (lostFocus) hiddenAt_ = QDateTime::currentMSecsSinceEpoch();
}

void MenuPanel::confirm(const QString& title, const QString& message, const QString& allowTitle,
                        const QString& cancelTitle, std::function<void()> allow) {
    if (confirming_ || !isVisible()) return;
    confirming_ = true;
    // Title as the alert's main text and the message under it, as an alert sheet reads; the
    // window title alone would vanish where no window manager draws one.
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setInformativeText(message);
    alert->setObjectName("TovrelinConfirmation");
    auto* allowButton = alert->addButton(allowTitle, QMessageBox::AcceptRole);
    auto* cancelButton = alert->addButton(cancelTitle, QMessageBox::RejectRole);
    alert->setDefaultButton(qobject_cast<QPushButton*>(allowButton));
    alert->setEscapeButton(cancelButton);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<MenuPanel> self(this);
    connect(alert, &QMessageBox::finished, this, [self, alert, allowButton, allow = std::move(allow)](int) {
        if (!self) return;
        self->confirming_ = false;
        self->raise();
        self->activateWindow();
        if (alert->clickedButton() == allowButton && allow) allow();
    });
    keepTitleWhole(alert);  // last: setting a text lays the box out anew
    alert->open();
    // A sheet belongs on the panel: centred over it, near its top, inside the screen.
    alert->adjustSize();
    QPoint at(x() + (width() - alert->width()) / 2, y() + 40);
    if (QScreen* current = screen()) {
        const QRect area = current->availableGeometry();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - alert->width())));
    }
    alert->move(at);
}

void MenuPanel::contentResized() {
    const QSize wanted = sizeHint();
    const Rect frame{double(x()), double(y()), double(width()), double(height())};
    std::optional<Rect> visibleFrame;
    if (QScreen* current = screen()) {
        const QRect available = current->availableGeometry();
        visibleFrame = Rect{double(available.x()), double(available.y()), double(available.width()), double(available.height())};
    }
    if (auto next = resizedPanel(frame, wanted.width(), wanted.height(), isVisible(), visibleFrame)) {
        setGeometry(int(next->x), int(next->y), int(next->width), int(next->height));
    }
}

void MenuPanel::stop() {
    qApp->removeEventFilter(this);
    confirming_ = false;
    hide();
}

void MenuPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && !confirming_) {
        hidePanel();
        event->accept();  // swallowed: nothing else sees this Escape
        return;
    }
    QWidget::keyPressEvent(event);
}

void MenuPanel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) activeSinceShown_ = true;
    // A focus loss left over from the last time the panel closed can arrive after it opened
    // again; only losing the focus it has had since opening closes it.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && isVisible() && activeSinceShown_) {
        // Losing focus to another window (another application, or one of ours) closes the panel.
        QWidget* active = QApplication::activeWindow();
        if (!(active && active->parentWidget() == this)) hidePanel(true);
    }
    QWidget::changeEvent(event);
}

bool MenuPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && isVisible() && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        QWidget* window = widget->window();
        if (window != this && window->parentWidget() != this) hidePanel(true);
    }
    return QWidget::eventFilter(watched, event);
}

// --- Panel content -------------------------------------------------------------------------------

PanelContent::PanelContent(ShellModel& model, Actions actions) : model_(model), actions_(std::move(actions)) {
    setObjectName("TovrelinPanelContent");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 20, 20, 20);
    layout_->setSpacing(16);
    setFixedWidth(360);
    setFont(AppTypography::body());
    model_.followChanges(this, [this] { rebuild(); });
    rebuild();
}

void PanelContent::rebuild() {
    clearLayout(layout_);
    const HostSnapshot& host = model_.host;
    const ScreenSnapshot& screen = model_.screen;
    QPointer<PanelContent> self(this);
    auto keepError = [self](std::optional<std::string> error) {
        if (!self) return;
        self->error_ = std::move(error);
        self->rebuild();
    };

    // 1. Title row.
    auto* title = new QHBoxLayout;
    auto* mark = new QLabel;
    mark->setPixmap(BrandIcon::mark());
    title->addWidget(mark);
    auto* name = label("Tovrelin");
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    title->addWidget(name, 1);
    auto* settings = plainButton(T("설정…"), [this] { actions_.openSettings(DirectSettingsTab::general); });
    settings->setToolTip(T("설정…"));
    title->addWidget(settings);
    layout_->addLayout(title);

    // 2. Connection controls.
    auto* controls = new QVBoxLayout;
    controls->setSpacing(12);
    auto* sharingRow = toggleRow(T("Mac 연결 허용"), host.sharing || host.starting, [this, keepError](bool on) {
        model_.perform([on](TovrelinDelegate& d) { return d.setSharing(on); }, keepError);
    });
    if (host.starting) sharingRow->insertWidget(1, new Spinner);
    controls->addLayout(sharingRow);
    if (host.sharing) {
        auto* screenRow = toggleRow(T("화면 보기 허용"), screen.viewAllowed, [this](bool on) {
            model_.run([on](TovrelinDelegate& d) { d.setScreenAccess(on); });
        });
        screenRow->setContentsMargins(12, 0, 0, 0);
        controls->addLayout(screenRow);
        if (screen.message) {
            auto* box = new QVBoxLayout;
            box->setSpacing(6);
            box->setContentsMargins(12, 0, 0, 0);
            box->addWidget(orange(userErrorText(*screen.message)));
            box->addWidget(plainButton(T("화면 접근 설정…"), [this] { actions_.openSettings(DirectSettingsTab::access); }));
            controls->addLayout(box);
        }
        auto* outside = new QVBoxLayout;
        outside->setSpacing(8);
        outside->setContentsMargins(12, 0, 0, 0);
        const auto& mapping = host.mapping;
        outside->addLayout(toggleRow(T("집 밖에서 연결 허용"), mapping.enabled, [this, keepError](bool on) {
            if (on) {
                actions_.confirmExternalAccess([this, keepError] {
                    model_.perform([](TovrelinDelegate& d) { return d.setRemoteAccess(true); }, keepError);
                });
            } else {
                model_.perform([](TovrelinDelegate& d) { return d.setRemoteAccess(false); }, keepError);
            }
        }));
        if (mapping.enabled) {
            // The state the Access tab and the router guide present too, so that they never
            // contradict each other.
            const auto presented = presentedState(mapping.state, host.punchAvailable);
            const bool preparing = presented == DirectExternalPresentationState::preparing;
            // A mapping the router refused keeps its orange and its retry even while punching
            // makes outside access ready: the retry asks the router again.
            const bool failed = mapping.state == RouterMappingState::unavailable;
            QString status;
            switch (presented) {
                case DirectExternalPresentationState::off: status = T("꺼짐"); break;
                case DirectExternalPresentationState::preparing: status = T("집 밖 연결 준비 중"); break;
                case DirectExternalPresentationState::ready: status = T("집 밖 연결 준비됨"); break;
                case DirectExternalPresentationState::failed: status = T("집 밖 연결 준비 실패"); break;
            }
            auto* statusRow = new QHBoxLayout;
            statusRow->setSpacing(8);
            if (preparing) statusRow->addWidget(new Spinner);
            statusRow->addWidget(failed ? orange(status) : secondary(status), 1);
            if (preparing) {
                statusRow->addWidget(plainButton(T("취소"), [this, keepError] {
                    model_.perform([](TovrelinDelegate& d) { return d.setRemoteAccess(false); }, keepError);
                }));
            } else if (failed) {
                statusRow->addWidget(plainButton(T("다시 시도"), [this, keepError] {
                    model_.perform([](TovrelinDelegate& d) { return d.retryRemoteAccess(); }, keepError);
                }));
            }
            outside->addLayout(statusRow);
            // The publisher's text is in the language of when it was made: looked up again for now.
            if (host.endpointWarning) outside->addWidget(orange(T(host.endpointWarning->c_str())));
            // The warning's likely cause, one click from it: no one is signed in.
            if (host.endpointWarning && host.cloudAccount && host.cloudAccount->state == CloudAccountState::signedOut) {
                auto* signIn = plainButton(T("iCloud에 로그인…"), [this] {
                    model_.run([](TovrelinDelegate& d) { d.signInToCloud(); });
                });
                signIn->setObjectName("CloudSignIn");
                outside->addWidget(signIn);
            }
            outside->addWidget(plainButton(T("연결 도움말…"), [this] { actions_.openSettings(DirectSettingsTab::access); }));
        } else {
            outside->addWidget(secondary(T("같은 네트워크에서만 연결할 수 있습니다.")));
        }
        controls->addLayout(outside);
    }
    if (screen.connected) {
        auto* connected = new QHBoxLayout;
        auto* icon = new QLabel;
        icon->setPixmap(BrandIcon::load(":/brand/ScreenConnected.svg", 25, 18));
        connected->addWidget(icon);
        connected->addWidget(secondary(T("화면 연결됨")), 1);
        controls->addLayout(connected);
    }
    std::optional<QString> networkNotice;
    if (host.rejoining) {
        networkNotice = T("Mac 네트워크가 바뀌었습니다. 새 네트워크에 연결되면 자동으로 다시 시작합니다.");
    } else if (host.networkChangeBlocked) {
        networkNotice = T("Mac 네트워크가 바뀌어 연결을 중단했습니다. 현재 네트워크에서 Mac 연결을 다시 허용하세요.");
    } else if (host.routerMappingHeld) {
        networkNotice = T("처음 쓰는 네트워크라 공유기 설정은 바꾸지 않았습니다. 집 밖 연결은 계속 됩니다.");
    }
    if (networkNotice) controls->addWidget(orange(*networkNotice));
    layout_->addLayout(controls);

    // 3-5. Devices.
    layout_->addWidget(divider());
    const std::size_t count = host.state ? host.state->devices.size() : 0;
    auto* header = new QHBoxLayout;
    header->addWidget(label(T("등록된 기기")));
    header->addWidget(secondary(QString::number(qulonglong(count))));
    header->addStretch(1);
    header->addWidget(plainButton(T("기기 관리…"), [this] { actions_.openSettings(DirectSettingsTab::devices); }));
    layout_->addLayout(header);
    if (host.state) {
        for (const auto& device : host.state->devices) {
            // Exactly "iPad" shows the tablet; every other kind the phone.
            const QString symbol = device.kind == "iPad" ? ":/brand/Tablet.svg" : ":/brand/Phone.svg";
            auto* row = plainButton(Q(device.name), [this] { actions_.openSettings(DirectSettingsTab::devices); });
            row->setIcon(QIcon(BrandIcon::load(symbol, 18, 18)));
            row->setIconSize(QSize(18, 18));
            row->setStyleSheet("QPushButton { text-align: left; border: none; padding: 2px 0; }");
            layout_->addWidget(row);
        }
    }

    // 6. The companion-app notice.
    if (model_.notice.version) {
        const auto& notes = MobileAppNotice::notes();
        if (auto note = notes.find(*model_.notice.version); note != notes.end()) {
            auto* banner = new QFrame;
            banner->setObjectName("MobileAppNotice");
            banner->setStyleSheet("#MobileAppNotice { background: rgba(0, 122, 255, 20); border-radius: 8px; }");
            auto* stack = new QVBoxLayout(banner);
            stack->setContentsMargins(12, 12, 12, 12);
            stack->setSpacing(8);
            auto* top = new QHBoxLayout;
            auto* bannerTitle = label(T("iPhone·iPad 앱 ") + Q(*model_.notice.version) + T(" 업데이트"));
            sized(bannerTitle, 14, QFont::DemiBold);
            top->addWidget(bannerTitle, 1);
            auto* close = new QPushButton(QString::fromUtf8("✕"));
            close->setFlat(true);
            close->setToolTip(T("닫기"));
            close->setFixedSize(22, 22);
            connect(close, &QPushButton::clicked, this, [this] { model_.run([](TovrelinDelegate& d) { d.dismissNotice(); }); });
            top->addWidget(close);
            stack->addLayout(top);
            stack->addWidget(sized(secondary(T(note->second.c_str())), 13));
            auto* bottom = new QHBoxLayout;
            bottom->setSpacing(4);
            bottom->addWidget(sized(secondary(T("iPhone·iPad의 App Store에서 업데이트하세요.")), 13), 1);
            auto* details = plainButton(T("자세히"), [] { QDesktopServices::openUrl(QUrl(MobileAppNotice::storeURL)); });
            bottom->addWidget(details);
            stack->addLayout(bottom);
            layout_->addWidget(banner);
        }
    }

    // 7-9.
    layout_->addWidget(plainButton(T("기기 추가…"), [this] { actions_.addDevice(); }));
    layout_->addWidget(plainButton(T("터미널 작업 열기…"), [this] { actions_.openTasks(); }));
    const std::optional<std::string> message = error_ ? error_ : host.message;
    if (message) layout_->addWidget(orange(userErrorText(*message)));

    // 10-11. Footer.
    layout_->addWidget(divider());
    auto* footer = new QHBoxLayout;
    footer->addWidget(sized(secondary(T("Mac과 Tovrelin를 켜두세요.")), 12), 1);
    footer->addWidget(plainButton(T("종료"), [this] { actions_.quit(); }));
    layout_->addLayout(footer);

    adjustSize();
    if (auto* panel = qobject_cast<MenuPanel*>(window())) panel->contentResized();
}

// --- First-run window ---------------------------------------------------------------------------

OnboardingWindow::OnboardingWindow(ShellModel& model, bool addingDevice, std::function<void()> finish)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      model_(model),
      addingDevice_(addingDevice),
      finish_(std::move(finish)) {
    setObjectName("TovrelinOnboarding");
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(T("Tovrelin 설정 시작"));
    setFixedSize(500, 650);
    setFont(AppTypography::body());
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(32, 32, 32, 32);
    layout_->setSpacing(24);
    model_.followChanges(this, [this] { rebuild(); });
    countdown_.setInterval(1000);
    connect(&countdown_, &QTimer::timeout, this, [this] {
        if (!countdownLabel_) return;
        const double left = expiresAt_ - Clock::system().wallSinceReference();
        if (left <= 0) {
            rebuild();  // the text form fails once expired: the expiry notice replaces the code
            return;
        }
        const int seconds = int(left);
        countdownLabel_->setText(QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0')));
    });
    countdown_.start();
    rebuild();
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    // Closing the window ends the pairing in progress: nobody could approve it any more.
    model_.run([](TovrelinDelegate& d) { d.cancelPairing(); });
    QWidget::closeEvent(event);
}

void OnboardingWindow::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && defaultAction_) {
        auto action = defaultAction_;  // the action may rebuild the window
        action();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OnboardingWindow::start() {
    if (starting_) return;
    starting_ = true;
    QPointer<OnboardingWindow> self(this);
    model_.perform([](TovrelinDelegate& d) { return d.startOnboarding(); },
                   [self](std::optional<std::string> error) {
                       if (!self) return;
                       self->starting_ = false;
                       self->error_ = error;
                       if (!error) self->started_ = true;
                       self->rebuild();
                   });
}

void OnboardingWindow::rebuild() {
    setWindowTitle(T("Tovrelin 설정 시작"));  // follows a language switch like the rest
    clearLayout(layout_);
    countdownLabel_ = nullptr;
    defaultAction_ = nullptr;
    setFocus();  // the focused widget may just have gone; keys keep reaching the window
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    auto* mark = new QLabel;
    mark->setPixmap(BrandIcon::mark());
    header->addWidget(mark);
    auto* name = label("Tovrelin");
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    header->addWidget(name, 1);
    layout_->addLayout(header);

    if (!started_) {
        layout_->addWidget(sized(label(T("iPhone·iPad에서 이 Mac에 연결하세요.")), 26, QFont::DemiBold));
        layout_->addWidget(secondary(T("등록한 기기에서 화면과 터미널을 사용할 수 있어요.")));
        layout_->addStretch(1);
        auto* button = makeMacButton(addingDevice_ ? T("기기 등록 시작") : T("Mac 연결 허용하고 시작"), true, false,
                                     ButtonRole::none, [this] { start(); });
        button->setObjectName("StartButton");
        button->setEnabled(!starting_);
        button->setFocusPolicy(Qt::NoFocus);
        defaultAction_ = [this] { start(); };
        layout_->addWidget(button);
        layout_->addWidget(secondary(T("창을 닫아도 Tovrelin는 메뉴 막대에서 계속 실행됩니다.")));
    } else {
        layout_->addWidget(registrationView(), 1);
    }
    if (error_) layout_->addWidget(orange(userErrorText(*error_)));
}

QWidget* OnboardingWindow::registrationView() {
    auto* view = new QWidget;
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);
    const HostSnapshot& host = model_.host;
    QPointer<OnboardingWindow> self(this);
    auto keepError = [self](std::optional<std::string> error) {
        if (!self) return;
        self->registrationError_ = std::move(error);
        self->rebuild();
    };

    // The access choice follows the request: reset whenever the request id changes.
    const std::optional<Uuid> requestID = host.pending ? std::optional<Uuid>(host.pending->requestID) : std::nullopt;
    const auto* existing = existingDevice(host.state ? &*host.state : nullptr, host.pending ? &*host.pending : nullptr);
    if (!accessSeeded_ || requestID != accessFor_) {
        access_ = defaultAccess(existing);
        accessFor_ = requestID;
        accessSeeded_ = true;
    }

    auto title = [](const QString& text) { return sized(label(text), 22, QFont::DemiBold); };
    auto fullWidth = [](QWidget* widget) {
        widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return widget;
    };

    switch (registrationStep(host.lastPairedDeviceID.has_value(), host.pending.has_value(), host.approved)) {
        case RegistrationStep::completed: {
            view->setObjectName("StepCompleted");
            stack->addWidget(title(T("기기 등록 완료")));
            stack->addWidget(secondary(T("iPhone·iPad에서 화면이나 터미널을 여세요.")));
            stack->addStretch(1);
            auto* finish = fullWidth(makeMacButton(T("설정 마치기"), true, false, ButtonRole::none, [this] { finish_(); }));
            defaultAction_ = [this] { finish_(); };
            stack->addWidget(finish);
            auto* keep = secondary(T("Mac과 Tovrelin를 켜두세요."));
            keep->setAlignment(Qt::AlignHCenter);
            stack->addWidget(keep);
            break;
        }
        case RegistrationStep::request: {
            view->setObjectName("StepRequest");
            const auto& request = *host.pending;
            stack->addWidget(title(T("기기 접근 허용")));
            auto* device = label(Q(request.name));
            QFont bold = device->font();
            bold.setBold(true);
            device->setFont(bold);
            stack->addWidget(device);
            auto* code = sized(label(Q(request.verificationCode())), 36, QFont::DemiBold, true);
            code->setObjectName("VerificationCode");
            stack->addWidget(code);
            stack->addWidget(label(T("두 기기의 코드가 같을 때만 승인하세요.")));
            auto* picker = new QWidget;
            auto* pickerLayout = new QVBoxLayout(picker);
            pickerLayout->setContentsMargins(0, 0, 0, 0);
            pickerLayout->addWidget(label(T("기기 접근 권한")));
            auto* group = new QButtonGroup(picker);
            for (auto option : accessOptions(existing)) {
                auto* radio = new QRadioButton(accessTitle(option));
                radio->setChecked(option == access_);
                radio->setEnabled(existing == nullptr);
                group->addButton(radio);
                connect(radio, &QRadioButton::toggled, this, [this, option](bool checked) {
                    if (!checked || access_ == option) return;
                    access_ = option;
                    QMetaObject::invokeMethod(this, &OnboardingWindow::rebuild, Qt::QueuedConnection);
                });
                pickerLayout->addWidget(radio);
            }
            stack->addWidget(picker);
            if (existing) stack->addWidget(secondary(T("기존 기기의 접근 권한을 유지합니다.")));
            if (access_ == pairing::DirectDeviceAccess::full) {
                stack->addWidget(secondary(T("터미널 권한은 이 Mac 계정의 명령 실행과 파일 접근을 허용합니다.")));
            }
            stack->addStretch(1);
            const Uuid id = request.requestID;
            const auto access = access_;
            auto approveAction = [this, id, access, keepError] {
                model_.perform([id, access](TovrelinDelegate& d) { return d.approve(id, access); }, keepError);
            };
            auto* approve = fullWidth(makeMacButton(T("기기 승인"), true, false, ButtonRole::none, approveAction));
            approve->setObjectName("ApproveButton");
            defaultAction_ = approveAction;
            stack->addWidget(approve);
            auto* decline = plainButton(T("거절"), [this] {
                model_.run([](TovrelinDelegate& d) { d.cancelPairing(); });
                finish_();
            });
            decline->setStyleSheet("QPushButton { border: none; color: #d93025; padding: 4px; }");
            stack->addWidget(fullWidth(decline));
            break;
        }
        case RegistrationStep::waiting: {
            view->setObjectName("StepWaiting");
            stack->addWidget(title(T("Mac에서 승인됨")));
            stack->addWidget(secondary(T("iPhone·iPad에서 등록 저장을 확인하고 있습니다. 완료되지 않으면 모바일의 등록 상태를 확인하세요.")));
            stack->addStretch(1);
            auto* finish = plainButton(T("설정 마치기"), [this] { finish_(); });
            finish->setStyleSheet("QPushButton { border: none; padding: 4px; }");
            stack->addWidget(fullWidth(finish));
            break;
        }
        case RegistrationStep::invitation: {
            view->setObjectName("StepInvitation");
            const bool linkForm = model_.notice.pairingLinkQR;
            stack->addWidget(title(T("기기 등록 QR")));
            stack->addWidget(secondary(linkForm ? T("같은 네트워크의 iPhone·iPad 카메라나 Tovrelin 앱으로 스캔하세요.")
                                                : T("같은 네트워크의 iPhone·iPad에서 Tovrelin를 열고 스캔하세요.")));
            std::optional<std::string> text;
            if (host.invitation) {
                try {
                    text = linkForm ? host.invitation->link() : host.invitation->encoded();
                } catch (const std::exception&) {
                }
            }
            if (text) {
                stack->addWidget(qrView(*text));
                auto* expiry = new QHBoxLayout;
                expiry->addStretch(1);
                expiry->addWidget(secondary(T("초대 만료")));
                countdownLabel_ = secondary("");
                countdownLabel_->setObjectName("Countdown");
                expiresAt_ = host.invitation->expiresAt;
                const int left = std::max(0, int(expiresAt_ - Clock::system().wallSinceReference()));
                countdownLabel_->setText(QString("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QChar('0')));
                expiry->addWidget(countdownLabel_);
                expiry->addStretch(1);
                stack->addLayout(expiry);
                if (linkForm) stack->addWidget(sized(secondary(T("앱에서 인식되지 않으면 iPhone·iPad의 Tovrelin를 업데이트하세요.")), 13));
            } else if (host.starting) {
                stack->addWidget(new Spinner(32), 0, Qt::AlignHCenter);  // the invitation follows the start
            } else {
                stack->addWidget(label(T("QR이 만료됐어요. 새 QR을 만들어 다시 스캔하세요.")));
            }
            stack->addStretch(1);
            auto* renew = plainButton(T("QR 새로 만들기"), [this, keepError] {
                model_.perform([](TovrelinDelegate& d) { return d.beginPairing(); }, keepError);
            });
            renew->setObjectName("NewQRButton");
            stack->addWidget(fullWidth(renew));
            stack->addWidget(fullWidth(plainButton(T("나중에"), [this] { finish_(); })));
            break;
        }
    }
    // A start that failed after the button was pressed reports through the host's message.
    const std::optional<std::string> shown = registrationError_ ? registrationError_ : host.invitation ? std::nullopt : host.message;
    if (shown) stack->addWidget(orange(userErrorText(*shown)));
    return view;
}

QWidget* OnboardingWindow::qrView(const std::string& text) {
    if (text != qrText_) {
        // Rendered once per text; a failure keeps the previous code (or the spinner).
        QImage image = pairingQRCode(text);
        if (!image.isNull()) {
            qrImage_ = image;
            qrText_ = text;
        }
    }
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* frame = new QLabel;
    frame->setObjectName("PairingQR");
    frame->setFixedSize(280, 280);
    frame->setAlignment(Qt::AlignCenter);
    frame->setStyleSheet("background: white;");
    if (!qrImage_.isNull()) {
        // Whole pixels per module keep the code sharp.
        const int modulesPixels = qrImage_.width() / 8;
        const int scale = std::max(1, (280 - 24) / std::max(1, modulesPixels));
        frame->setPixmap(QPixmap::fromImage(qrImage_.scaled(modulesPixels * scale, modulesPixels * scale,
                                                            Qt::KeepAspectRatio, Qt::FastTransformation)));
    } else {
        auto* busy = new Spinner(32);
        busy->setParent(frame);
        busy->move(124, 124);
    }
    row->addWidget(frame);
    row->addStretch(1);
    return holder;
}

// --- QtShell ------------------------------------------------------------------------------------

QtShell::QtShell(TovrelinDelegate& delegate, ShellModel::Poster post, std::function<void()> quit)
    : model_(&delegate, std::move(post)), quit_(std::move(quit)),
      activation_(std::make_unique<WindowActivation>([this](std::function<void()> work) { onGui(std::move(work)); })) {}

QtShell::~QtShell() {
    delete panel_;
    delete onboarding_;
    delete settingsWindow_;
    delete tasksWindow_;
    delete tray_;
}

void QtShell::onGui(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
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
            panel_->confirm(T("집 밖에서 연결을 허용할까요?"),
                            T("집 밖에서도 이 Mac에 연결할 수 있게 합니다. 대부분 공유기 설정이 필요 없으며, 승인한 기기만 접속할 수 있습니다."),
                            T("외부 연결 허용"), T("취소"), std::move(allow));
        };
        actions.quit = [this] { quit_(); };
        content_ = new PanelContent(model_, actions);
        panel_ = new MenuPanel(content_);
        tray_ = new QSystemTrayIcon(trayIcon(BrandIcon::menu()));
        tray_->setToolTip("Tovrelin");
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Every click toggles, as on a menu-bar item: a quick second click (which Qt reports as
            // a double click) must not be lost.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context ||
                reason == QSystemTrayIcon::DoubleClick) {
                togglePanel();
            }
        });
        tray_->show();
        // Without a tray host (a bare window manager, a desktop without a status-icon host) the
        // icon shows nowhere: the panel becomes a window so the application can be reached.
        // Qt docks the icon once a tray host appears.
        const bool inTray = QSystemTrayIcon::isSystemTrayAvailable();
        if (!inTray) showPanelWindow();
        if (std::exchange(reopenPending_, false)) reopen(std::exchange(pendingStartupId_, {}));
        emit trayShown(inTray);
    });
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
void QtShell::showPanelWindow() {
    if (onboarding_ && onboarding_->isVisible()) {
        panelAfterOnboarding_ = true;
        return;
    }
    panel_->showAsWindow();
}

bool QtShell::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Hide && watched == onboarding_.data() && !onboarding_->isVisible() &&
        std::exchange(panelAfterOnboarding_, false) && panel_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
        QMetaObject::invokeMethod(this, [this] {
            if (panel_) panel_->showAsWindow();
        }, Qt::QueuedConnection);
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
        showPanelWindow();
        if (panel_->isVisible()) activation_->bringForward(*panel_, startupId);
        return;
    }
    togglePanel();
    if (panel_->isVisible()) activation_->bringForward(*panel_, startupId);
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
        window->setParent(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        window->setObjectName("TovrelinSettings");
        window->setWindowTitle(T("설정"));
        if (QScreen* screen = QGuiApplication::primaryScreen()) window->move(screen->availableGeometry().center() - window->rect().center());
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
        window->setParent(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
        window->setObjectName("TovrelinTasks");
        window->setWindowTitle(T("터미널"));
        window->setFixedSize(560, 660);
        if (QScreen* screen = QGuiApplication::primaryScreen()) window->move(screen->availableGeometry().center() - QPoint(280, 330));
        tasksWindow_ = window;
    }
    tasksWindow_->show();
    tasksWindow_->raise();
    tasksWindow_->activateWindow();
}

void QtShell::stopPanel() {
    // Blocking: the delegate continues its shutdown only once the tray item is gone.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (panel_) panel_->stop();
            if (tray_) tray_->hide();
        },
        Qt::BlockingQueuedConnection);
}

}  // namespace tovrelin::app
