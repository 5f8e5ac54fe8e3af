#pragma once
// Test helpers for the X11 backends: a private Xvfb per test (base/testing), and an X client that records what
// it receives (pointer and key events) the way an application on the desktop would see them.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/desktop_session.h"
#include "base/utf8.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop::testing {

using tovrelin::testing::XvfbServer;

// Shrinks the screen to width × height, as a monitor swapped for a smaller one would. Xvfb cannot
// grow beyond its starting size, so a test that needs the screen to grow starts big and shrinks
// first; `xrandr --fb W×H --output screen --mode W×H` grows it back.
inline void shrinkScreen(const std::string& displayName, int width, int height) {
    const auto connection = x11::openDisplay(displayName);
    Display* display = connection.get();
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources || resources->noutput < 1) throw std::runtime_error("no RandR output");
    std::string name = std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo mode{};
    mode.name = name.data();
    mode.nameLength = static_cast<unsigned>(name.size());
    mode.width = static_cast<unsigned>(width);
    mode.height = static_cast<unsigned>(height);
    mode.dotClock = 60ul * static_cast<unsigned long>(width + 100) * static_cast<unsigned long>(height + 10);
    mode.hSyncStart = mode.hSyncEnd = static_cast<unsigned>(width + 50);
    mode.hTotal = static_cast<unsigned>(width + 100);
    mode.vSyncStart = mode.vSyncEnd = static_cast<unsigned>(height + 5);
    mode.vTotal = static_cast<unsigned>(height + 10);
    const RRMode id = XRRCreateMode(display, root, &mode);
    XRRAddOutputMode(display, resources->outputs[0], id);
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[0]);
    const Status set = XRRSetCrtcConfig(display, resources, output->crtc, CurrentTime, 0, 0, id, RR_Rotate_0,
                                        &resources->outputs[0], 1);
    XRRSetScreenSize(display, root, width, height, width / 4, height / 4);
    XSync(display, False);
    XRRFreeOutputInfo(output);
    XRRFreeScreenResources(resources);
    if (set != RRSetConfigSuccess) throw std::runtime_error("RandR refused the mode");
}

// One event as the recording client saw it.
struct RecordedEvent {
    enum class Type { motion, press, release, keyPress, keyRelease };
    Type type = Type::motion;
    int x = 0;  // root coordinates
    int y = 0;
    unsigned button = 0;
    unsigned state = 0;  // modifier and button masks before the event
    KeySym keysym = NoSymbol;
    bool operator==(const RecordedEvent&) const = default;
};

// The character a key symbol stands for, as UTF-8 (Latin-1 and Unicode key symbols; Return as \n).
inline std::string keySymText(KeySym sym) {
    char32_t c = 0;
    if (sym == XK_Return)
        c = '\n';
    else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF))
        c = static_cast<char32_t>(sym);
    else if ((sym & 0xFF000000) == 0x01000000)
        c = static_cast<char32_t>(sym & 0x00FFFFFF);
    else
        return {};
    std::string out;
    appendUtf8(out, c);
    return out;
}

// A window over the whole screen that takes the keyboard focus and records every pointer and key
// event, on a thread of its own. With `grabKeyboard` it behaves like a screen locker: it holds the
// keyboard grab until release() (or `onReturn` answers true for the text typed so far).
class EventRecorder {
public:
    explicit EventRecorder(const std::string& displayName, bool grabKeyboard = false)
        : connection_(displayName), grab_(grabKeyboard) {
        auto* display = connection_.display();
        const int screen = DefaultScreen(display);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                                KeyReleaseMask | StructureNotifyMask;
        window_ = XCreateWindow(display, RootWindow(display, screen), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display, screen)),
                                static_cast<unsigned>(DisplayHeight(display, screen)), 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display, window_);
        XSync(display, False);
        // Wait until mapped, then take the focus (and the grab).
        for (int i = 0; i < 200; ++i) {
            XWindowAttributes current;
            XGetWindowAttributes(display, window_, &current);
            if (current.map_state == IsViewable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XSetInputFocus(display, window_, RevertToParent, CurrentTime);
        if (grab_) {
            for (int i = 0; i < 100; ++i) {
                if (XGrabKeyboard(display, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
                    grabbed_ = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        XSync(display, False);
        thread_ = std::thread([this] { run(); });
    }
    ~EventRecorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        XDestroyWindow(connection_.display(), window_);
        XSync(connection_.display(), False);
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Text of the key presses so far, as typed characters.
    std::string typed() const {
        std::lock_guard lock(mutex_);
        return typed_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        typed_.clear();
    }
    bool grabbed() const { return grabbed_; }
    // Keeps the recorder from reading its events while the returned lock is held, as a busy
    // application falls behind its event queue.
    std::unique_lock<std::mutex> holdReading() { return std::unique_lock(connection_.mutex()); }
    // Lets the keyboard go, as a locker does once unlocked.
    void release() { releaseWanted_ = true; }
    // Called on the recorder's thread with the text typed before each Return; true releases the grab.
    void onReturn(std::function<bool(const std::string&)> check) {
        std::lock_guard lock(mutex_);
        check_ = std::move(check);
    }
    std::size_t returns() const { return returns_; }
    // Button presses so far, without copying the record.
    std::size_t presses() const { return presses_; }

private:
    void run() {
        auto* display = connection_.display();
        const int fd = ConnectionNumber(display);
        std::string line;
        while (!stop_) {
            if (releaseWanted_.exchange(false) && grabbed_) {
                std::lock_guard lock(connection_.mutex());
                XUngrabKeyboard(display, CurrentTime);
                XSync(display, False);
                grabbed_ = false;
            }
            {
                std::lock_guard lock(connection_.mutex());
                if (!XPending(display)) {
                    XFlush(display);
                } else {
                    XEvent event;
                    XNextEvent(display, &event);
                    record(event, line);
                    continue;
                }
            }
            pollfd entry{fd, POLLIN, 0};
            poll(&entry, 1, 10);
        }
    }

    void record(XEvent& event, std::string& line) {
        RecordedEvent entry;
        switch (event.type) {
            case MappingNotify: XRefreshKeyboardMapping(&event.xmapping); return;
            case MotionNotify:
                entry = {RecordedEvent::Type::motion, event.xmotion.x_root, event.xmotion.y_root, 0,
                         event.xmotion.state};
                break;
            case ButtonPress:
            case ButtonRelease:
                entry = {event.type == ButtonPress ? RecordedEvent::Type::press : RecordedEvent::Type::release,
                         event.xbutton.x_root, event.xbutton.y_root, event.xbutton.button, event.xbutton.state};
                if (event.type == ButtonPress) {
                    std::lock_guard lock(mutex_);
                    events_.push_back(entry);
                    ++presses_;
                    return;
                }
                break;
            case KeyPress:
            case KeyRelease: {
                KeySym sym = NoSymbol;
                char buffer[16];
                XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
                entry = {event.type == KeyPress ? RecordedEvent::Type::keyPress : RecordedEvent::Type::keyRelease,
                         event.xkey.x_root,
                         event.xkey.y_root,
                         0,
                         event.xkey.state,
                         sym};
                if (event.type == KeyPress) {
                    std::function<bool(const std::string&)> check;
                    {
                        std::lock_guard lock(mutex_);
                        if (sym == XK_Return)
                            check = check_;
                        else
                            typed_ += keySymText(sym);
                    }
                    if (sym == XK_Return) {
                        ++returns_;
                        if (check && check(line)) releaseWanted_ = true;
                        line.clear();
                    } else {
                        line += keySymText(sym);
                    }
                }
                break;
            }
            default: return;
        }
        std::lock_guard lock(mutex_);
        events_.push_back(entry);
    }

    X11SessionConnection connection_;
    Window window_ = 0;
    bool grab_ = false;
    std::atomic<bool> grabbed_{false};
    std::atomic<bool> releaseWanted_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> returns_{0};
    std::atomic<std::size_t> presses_{0};
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::string typed_;
    std::function<bool(const std::string&)> check_;
    std::thread thread_;
};

}  // namespace tovrelin::desktop::testing

namespace tovrelin::desktop::testing {

// xclip, as another application of the session: reads the clipboard, or offers a text on it for
// one request (its background copy ends after serving it).
inline std::optional<std::string> xclipRead(const std::string& displayName) {
    ProcessOptions options;
    options.executable = "/usr/bin/xclip";
    options.arguments = {"-o", "-selection", "clipboard", "-display", displayName};
    options.output = ProcessOptions::Output::Separate;
    options.timeout = std::chrono::seconds(10);
    auto result = runProcess(options);
    if (!result.exited || result.exitCode != 0) return std::nullopt;
    return std::string(result.output.begin(), result.output.end());
}

inline bool xclipOffer(const std::string& displayName, const std::string& text, int requests = 1) {
    ProcessOptions options;
    options.executable = "/usr/bin/xclip";
    options.arguments = {"-i", "-selection", "clipboard", "-loops", std::to_string(requests), "-display", displayName};
    options.input = Bytes(text.begin(), text.end());
    options.output = ProcessOptions::Output::Discard;
    options.timeout = std::chrono::seconds(10);
    auto result = runProcess(options);
    return result.exited && result.exitCode == 0;
}

}  // namespace tovrelin::desktop::testing
