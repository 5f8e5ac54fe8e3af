#include "platform/desktop/x11_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "platform/desktop/desktop_error.h"

namespace tovrelin::desktop::x11 {
namespace {

const Logger& log() {
    static const Logger logger("dev.tovrelin.remote-desktop", "x11");
    return logger;
}

std::mutex lostMutex;
std::set<Display*>& lostDisplays() {
    static std::set<Display*> displays;
    return displays;
}

int logProtocolError(Display* display, XErrorEvent* event) {
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    log().debug(std::string("X error: ") + text + " request " + std::to_string(event->request_code));
    return 0;
}

// Connections whose server went away; never closed (see DisplayCloser), and kept reachable until
// the process ends.
std::vector<Display*>& lostForGood() {
    static auto* displays = new std::vector<Display*>;
    return *displays;
}

// Two records of the X libraries cover every connection of the process: libXext's of the
// extensions that send generic events (a connection joins it with its first use of any
// extension) and libXi's (a connection joins it with its first XInput call). Each is dropped when
// the last connection in it closes and made again by the next one to join, with no lock of its
// own: a connection joining while another thread closes the last one goes into the dropped
// record. So joining and closing happen under this lock, and every connection joins the first
// record as it opens, while the lock is held, not later at some first use on another thread.
std::mutex recordsMutex;

std::map<std::uint64_t, std::function<void()>>& lostObservers() {
    static std::map<std::uint64_t, std::function<void()>> observers;
    return observers;
}
std::uint64_t nextLostObserver = 0;

// Xlib's default would end the process; a lost server only ends what used this connection.
void noteLostServer(Display* display, void*) {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(lostMutex);
        if (!lostDisplays().insert(display).second) return;
        for (auto& [id, observer] : lostObservers()) observers.push_back(observer);
    }
    log().error("X server connection lost");
    for (auto& observer : observers) observer();
}

int ignoreIoError(Display*) { return 0; }

}  // namespace

void DisplayCloser::operator()(Display* display) const noexcept {
    if (!display) return;
    const bool knownLost = [display] {
        std::lock_guard lock(lostMutex);
        return lostDisplays().count(display) != 0;
    }();
    // A server that went away while this connection read nothing is found here, before
    // XCloseDisplay: its own sync meets the loss only once it has begun closing, and the
    // extensions' records are then freed twice. XCloseDisplay makes this round trip anyway.
    if (!knownLost) XSync(display, False);
    {
        std::lock_guard lock(lostMutex);
        if (lostDisplays().count(display) != 0) {
            // Xlib cannot close a connection whose server went away: XCloseDisplay then waits for
            // ever on the connection's lock, or frees extension records twice. The few kilobytes
            // stay with the process, which is shutting down anyway.
            lostForGood().push_back(display);
            return;
        }
    }
    {
        std::lock_guard records(recordsMutex);
        XCloseDisplay(display);
    }
    // A loss met by the close itself is noted against memory that is now free, and would be taken
    // for a loss of the next connection given the same address.
    std::lock_guard lock(lostMutex);
    lostDisplays().erase(display);
}

void prepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(logProtocolError);
        XSetIOErrorHandler(ignoreIoError);
    });
}

Subscription onServerLost(std::function<void()> observer) {
    std::lock_guard lock(lostMutex);
    const auto id = ++nextLostObserver;
    lostObservers().emplace(id, std::move(observer));
    return Subscription([id] {
        std::lock_guard lock(lostMutex);
        lostObservers().erase(id);
    });
}

void adoptDisplay(Display* display) {
    prepareProcess();
    // Set again even when prepareProcess() ran before: the library may have put its own since.
    XSetIOErrorHandler(ignoreIoError);
    if (display) XSetIOErrorExitHandler(display, noteLostServer, nullptr);
}

DisplayPtr openDisplay(const std::string& name) {
    prepareProcess();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) throw DesktopError::unavailable();
    XSetIOErrorExitHandler(display, noteLostServer, nullptr);
    {
        std::lock_guard records(recordsMutex);
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        XGEQueryExtension(display, &eventBase, &errorBase);
        // The libraries of these extensions make their records (never dropped) on first use, also
        // without a lock: two threads using one for the first time at once would each make one.
        static bool recordsMade = false;
        if (!recordsMade) {
            recordsMade = true;
            XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
            XShmQueryExtension(display);
            DPMSQueryExtension(display, &eventBase, &errorBase);
            XScreenSaverQueryExtension(display, &eventBase, &errorBase);
        }
    }
    return DisplayPtr(display);
}

bool selectRawMotion(Display* display, unsigned long root, int& opcode) {
    int event = 0, error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return false;
    std::lock_guard records(recordsMutex);
    int major = 2, minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root, &mask, 1);
    return true;
}

bool lost(Display* display) {
    std::lock_guard lock(lostMutex);
    return lostDisplays().count(display) != 0;
}

std::vector<DesktopDisplay> readDisplays(Display* display) {
    std::vector<DesktopDisplay> result;
    const Window root = DefaultRootWindow(display);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root)) {
            for (int i = 0; i < resources->noutput; ++i) {
                XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
                if (!output) continue;
                if (output->connection == RR_Connected && output->crtc != 0) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc)) {
                        if (crtc->width > 0 && crtc->height > 0) {
                            DesktopDisplay entry;
                            entry.id = static_cast<std::uint32_t>(resources->outputs[i]);
                            entry.name.assign(output->name, static_cast<std::size_t>(output->nameLen));
                            entry.bounds = {static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                                            static_cast<double>(crtc->width), static_cast<double>(crtc->height)};
                            for (int m = 0; m < resources->nmode; ++m) {
                                const XRRModeInfo& mode = resources->modes[m];
                                if (mode.id != crtc->mode || mode.hTotal == 0 || mode.vTotal == 0) continue;
                                entry.refreshRate =
                                    static_cast<double>(mode.dotClock) /
                                    (static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal));
                            }
                            result.push_back(std::move(entry));
                        }
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(output);
            }
            XRRFreeScreenResources(resources);
        }
    }
    if (result.empty()) {
        DesktopDisplay whole;
        whole.id = 1;
        whole.name = "screen";
        whole.bounds = {0, 0, static_cast<double>(DisplayWidth(display, DefaultScreen(display))),
                        static_cast<double>(DisplayHeight(display, DefaultScreen(display)))};
        result.push_back(whole);
    }
    return result;
}

std::uint32_t readMainDisplay(Display* display, const std::vector<DesktopDisplay>& displays) {
    if (displays.empty()) return 0;
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(display, &eventBase, &errorBase)) {
        const auto primary = static_cast<std::uint32_t>(XRRGetOutputPrimary(display, DefaultRootWindow(display)));
        for (auto& entry : displays) {
            if (primary != 0 && entry.id == primary) return primary;
        }
    }
    return displays.front().id;
}

bool isXwayland(const std::string& displayName) {
    auto connection = openDisplay(displayName);
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(connection.get(), "XWAYLAND", &opcode, &event, &error)) return true;
    for (const auto& display : readDisplays(connection.get())) {
        if (display.name.rfind("XWAYLAND", 0) == 0) return true;
    }
    return false;
}

}  // namespace tovrelin::desktop::x11
