#pragma once
// One offscreen application object per test program, and a way to let queued work and deferred
// deletions run.

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <string>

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

inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

}  // namespace tovrelin::app::testing
