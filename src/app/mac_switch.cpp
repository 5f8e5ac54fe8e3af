/*
 * Draws a two-state switch and turns a mouse release or the space bar into a call of action_ with
 * the opposite state, leaving on_ as it was.
 */
#include "app/mac_switch.h"

#include <QKeyEvent>
#include <QPainter>

namespace tovrelin::app {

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
    // At 40 by 22 the track is 38 by 20 and the knob 16 wide: its left edge is at 3 when off, at
    // 39 - 16 - 2 = 21 when on.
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
    // Other keys take the base class's handling, so the parent can still get them.
    QWidget::keyPressEvent(event);
}

}  // namespace tovrelin::app
