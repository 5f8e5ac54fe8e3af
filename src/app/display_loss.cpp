#include "app/display_loss.h"

#include <QGuiApplication>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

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
    previousHandler = qInstallMessageHandler(handleMessage);
}

}  // namespace tovrelin::app
