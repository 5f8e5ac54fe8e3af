#pragma once
// One offscreen application object per test program, and a way to let queued work and deferred
// deletions run.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/desktop_session.h"

namespace tovrelin::app::testing {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        tovrelin::testing::privateSessionBus();
        // Icon themes and other shared data only from the program's own session folder: what the
        // machine has installed must not change what the windows draw.
        if (const char* data = std::getenv("XDG_DATA_HOME")) ::setenv("XDG_DATA_DIRS", data, 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// A picture of `widget` as drawn, kept under TOVRELIN_SCREENSHOT_DIR when that is set.
inline void keepPicture(QWidget& widget, const std::string& name) {
    if (const char* folder = std::getenv("TOVRELIN_SCREENSHOT_DIR")) {
        widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
    }
}

// The texts a person reads in `widget` as shown: its title, and its visible labels and buttons.
inline std::vector<std::string> shownTexts(QWidget& widget) {
    std::vector<std::string> texts{widget.windowTitle().toStdString()};
    for (auto* label : widget.findChildren<QLabel*>()) {
        if (label->isVisibleTo(&widget) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
    }
    for (auto* button : widget.findChildren<QAbstractButton*>()) {
        if (button->isVisibleTo(&widget) && !button->text().isEmpty()) texts.push_back(button->text().toStdString());
    }
    return texts;
}

// The texts among `texts` that call the person's computer a Mac (a word of its own, in English or
// before a Korean particle).
inline std::vector<std::string> namingAMac(const std::vector<std::string>& texts) {
    static const QRegularExpression mac("(?<![A-Za-z])Mac(?![A-Za-z])");
    std::vector<std::string> found;
    for (const auto& text : texts) {
        if (mac.match(QString::fromStdString(text)).hasMatch()) found.push_back(text);
    }
    return found;
}

inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace tovrelin::app::testing
