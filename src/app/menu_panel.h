#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/shell_rules.h"

namespace tovrelin::app {

// The borderless panel under the tray icon.
class MenuPanel : public QWidget {
    Q_OBJECT
public:
    explicit MenuPanel(QWidget* content);
    void toggle(const Rect& button);
    // Unless a confirmation shows. `lostFocus`: hidden because something else was clicked, which
    // may be the tray icon itself, whose click must then not reopen it.
    void hidePanel(bool lostFocus = false);
    bool confirming() const { return confirming_; }
    void confirm(const QString& title, const QString& message, const QString& allowTitle, const QString& cancelTitle,
                 std::function<void()> allow);
    void contentResized();
    void stop();
    // With no tray to hang under, the panel is an ordinary window; the next toggle (a click on a
    // tray icon that has since docked) turns it back into the panel. Without `activate` (a window
    // that appears on its own) it comes up behind what the person works in, taking no focus.
    void showAsWindow(bool activate = true);
    bool windowed() const { return windowed_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* content_;
    void setWindowed(bool windowed);
    bool confirming_ = false;
    bool windowed_ = false;
    bool activeSinceShown_ = false;  // a focus loss counts only after the panel had focus
    bool hiding_ = false;            // hide() itself gives up the focus; that is no click elsewhere
    qint64 hiddenAt_ = 0;
    std::optional<QPoint> windowHiddenAt_;  // the window's own area, where it shows again
};

}  // namespace tovrelin::app
