// The tray application's entry point: runs the main loop on a core thread of its own until
// SIGINT or SIGTERM, then stops it cleanly.

#include <csignal>
#include <cstdio>

#include "base/log.h"
#include "base/main_loop.h"

int main() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    tovrelin::Logger log("dev.tovrelin.app", "lifecycle");
    tovrelin::MainLoop loop;
    loop.start("tovrelin-core");
    log.debug("started");
    std::fprintf(stderr, "Tovrelin is running; press Ctrl-C to stop.\n");

    int received = 0;
    sigwait(&stopSignals, &received);
    loop.stop();
    log.debug("stopped");
    return 0;
}
