/*
 * Builds a push button whose look follows the two flags and whose macRole property keeps a role as
 * text, set from both the flags and the role argument.
 */
#include "app/mac_button.h"

#include <QPushButton>

namespace tovrelin::app {

QWidget* makeMacButton(const QString& title, bool primary, bool destructive, ButtonRole role,
                       std::function<void()> action, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    QFont font = button->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    button->setFont(font);
    button->setMinimumHeight(30);
    // The primary flag is tested first, so it wins when both flags are set; a destructive role is
    // then recorded as "none".
    if (primary) {
        button->setStyleSheet(
            "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
            " border-radius: 6px; padding: 6px 14px; }");
        button->setProperty("macRole", role == ButtonRole::cancel ? "cancel" : "none");
    } else if (destructive) {
        button->setStyleSheet(
            "QPushButton { background: #d93025; color: white; border-radius: 6px; padding: 6px 14px; }");
        button->setProperty("macRole", "destructive");
    } else {
        button->setProperty("macRole", role == ButtonRole::cancel        ? "cancel"
                                       : role == ButtonRole::destructive ? "destructive"
                                                                         : "none");
    }
    // The button is also the connection's context, so the stored action lasts as long as the
    // button; with an empty action a click does nothing.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

}  // namespace tovrelin::app
