#include "app/display_loss.h"

#include <QGuiApplication>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include "platform/desktop/x11_connection.h"

#include <atomic>
#include <cstdio>

namespace tovrelin::app {

namespace {

std::function<void()>& quitOnLoss() {
    static std::function<void()> quit;
    return quit;
}
QtMessageHandler previousHandler = nullptr;
std::atomic<bool> quitting{false};

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    }
    // Qt tells of the broken connection on the GUI thread and ends the process when this returns.
    // Only that message: other warnings about the broken connection come from inside painting and
    // the like, where Qt goes on (and is not to be re-entered).
    if (type != QtWarningMsg || !message.startsWith(QLatin1String("The X11 connection broke"))) return;
    if (!qGuiApp || QThread::currentThread() != qGuiApp->thread() || !qtDisplayLost()) return;
    if (quitting.exchange(true)) return;
    if (auto& quit = quitOnLoss()) quit();
}

}  // namespace

bool qtDisplayLost() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 && x11->connection() && xcb_connection_has_error(x11->connection()) != 0;
}

void onDisplayLoss(std::function<void()> quit) {
    quitOnLoss() = std::move(quit);
    // Qt's Xlib connection comes with Qt's I/O error handler, which ends the process on the thread
    // that meets the lost server, also one of ours, before anything is stopped. Its loss is left to
    // Qt's own connection, which says so on the GUI thread (below).
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11) desktop::x11::adoptDisplay(x11->display());
    previousHandler = qInstallMessageHandler(handleMessage);
}

}  // namespace tovrelin::app
