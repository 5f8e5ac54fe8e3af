#include "app/menu_panel.h"

#include <QApplication>
#include <QDateTime>
#include <QHideEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "app/shell_widgets.h"

namespace tovrelin::app {

MenuPanel::MenuPanel(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), content_(content) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle("Tovrelin");
    setObjectName("TovrelinPanel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    qApp->installEventFilter(this);
}

// Only the flags change. The translucent background stays in both forms (a window paints itself
// opaque): the native window Qt makes anew for the new flags keeps the format its backing store
// was made for, where a change of that format left the panel mapped but never painted.
void MenuPanel::setWindowed(bool windowed) {
    if (windowed_ == windowed) return;
    windowed_ = windowed;
    hide();
    if (windowed) {
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    } else {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    }
    windowHiddenAt_.reset();
}

void MenuPanel::showAsWindow(bool activate) {
    if (!windowed_) {
        setWindowed(true);
        adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    } else if (!isVisible() && windowHiddenAt_) {
        // Back where it was hidden. A window manager that lets go of a hidden window puts it
        // where its frame was (mutter does), and Qt takes that as the window's own place: shown
        // from there, it would come up higher by its title bar every time.
        setGeometry(QRect(*windowHiddenAt_, size()));
    }
    if (!activate) {
        // Read by Qt when it maps the window (on X a user time of 0, which the window manager
        // takes as "do not focus"); a later show is the person's and activates as usual.
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        show();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
        return;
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

void MenuPanel::hideEvent(QHideEvent* event) {
    if (windowed_ && !event->spontaneous()) windowHiddenAt_ = geometry().topLeft();
    QWidget::hideEvent(event);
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
    const Rect visible{double(available.x()), double(available.y()), double(available.width()),
                       double(available.height())};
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
    // The window's own area, which setGeometry() takes: as a window with a title bar its x()
    // and y() are the frame's, and placing the window there moved it up by the title bar.
    const QRect area = geometry();
    const Rect frame{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
    std::optional<Rect> visibleFrame;
    if (QScreen* current = screen()) {
        const QRect available = current->availableGeometry();
        visibleFrame =
            Rect{double(available.x()), double(available.y()), double(available.width()), double(available.height())};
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

}  // namespace tovrelin::app
