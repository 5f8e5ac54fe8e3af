#pragma once
// Qt's own X connection ends the process with exit(1) as soon as it finds its server gone, right
// after it says so through the message handler: before the sshd children are ended, the listeners
// closed and the files written, which the application's lost-server path does. onDisplayLoss()
// installs a message handler that, when Qt's X connection has broken, runs `quit` first, on the
// GUI thread; `quit` must not return (it ends the process itself).
//
// Qt's event dispatcher must not run again meanwhile: every pass reads the broken connection and
// ends the process. The calls the shutdown posts to the GUI thread (some of them blocking) are
// delivered with QCoreApplication::sendPostedEvents for meta-calls only: no painting, nothing that
// touches the connection.

#include <functional>

namespace tovrelin::app {

// Call after the QApplication exists; once per process.
void onDisplayLoss(std::function<void()> quit);

// Whether Qt's X connection has broken (false without one).
bool qtDisplayLost();

}  // namespace tovrelin::app
