/*
 * Text copy and paste through the X11 CLIPBOARD selection. A caller's read or write is queued as a
 * closure and run by one worker thread, which makes the X calls between construction and
 * destruction, so the selection state needs no lock. The caller blocks on a future for a limited
 * time. X keeps no copy of the text: while we own the selection the worker answers other clients'
 * requests from memory, and it goes on doing so while it waits for another owner's reply.
 */
#include "platform/desktop/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "base/utf8.h"
#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_session_connection.h"

namespace tovrelin::desktop {

namespace {

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    // Latin-1 bytes are the code points U+0000 to U+00FF. The unsigned type matters: 0xE9 must
    // arrive as 233, not as a negative char.
    for (unsigned char c : text) appendUtf8(out, c);
    return out;
}

// The Latin-1 form of UTF-8 text, or none when it is not UTF-8 or has characters beyond U+00FF.
std::optional<std::string> utf8ToLatin1(const std::string& text) {
    const auto scalars = decodeWellFormedUtf8(text);
    if (!scalars) return std::nullopt;
    std::string out;
    for (char32_t c : *scalars) {
        if (c > 0xFF) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

struct X11Clipboard::Impl {
    Impl(const std::string& displayName, std::chrono::milliseconds timeout)
        : connection(displayName), timeout(timeout) {
        display = connection.display();
        XSetWindowAttributes attributes{};
        // serverTime() and the piecewise read in convert() both wait for PropertyNotify on this
        // window; without this mask they would only time out.
        attributes.event_mask = PropertyChangeMask;
        window = XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                               CopyFromParent, CWEventMask, &attributes);
        clipboard = XInternAtom(display, "CLIPBOARD", False);
        utf8 = XInternAtom(display, "UTF8_STRING", False);
        targets = XInternAtom(display, "TARGETS", False);
        timestampAtom = XInternAtom(display, "TIMESTAMP", False);
        textAtom = XInternAtom(display, "TEXT", False);
        mimeText = XInternAtom(display, "text/plain;charset=utf-8", False);
        incr = XInternAtom(display, "INCR", False);
        property = XInternAtom(display, "TOVRELIN_CLIPBOARD", False);
        XFlush(display);
        // Non-blocking on both ends: run() drains the pipe until a read fails, and a poke into a
        // full pipe may fail because the worker has a wake-up pending anyway.
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw DesktopError::unavailable();
        // Started last, since run() uses the window, the atoms and the pipe at once.
        thread.start("tovrelin-clip", [this](std::stop_token) { run(); });
    }
    // `stop` is set before the poke so that the woken worker sees it. The thread ends before the
    // window and the pipe go, as run() uses both, and before the members declared after `thread`
    // are destroyed.
    ~Impl() {
        stop = true;
        poke();
        thread.end();
        if (!connection.lost()) {
            XDestroyWindow(display, window);
            XSync(display, False);
        }
        close(wake[0]);
        close(wake[1]);
    }

    X11SessionConnection connection;
    Display* display = nullptr;
    // Limit of a single wait for the server or another client, not of a whole read: each piece of
    // a large text gets a fresh one.
    std::chrono::milliseconds timeout;
    Window window = 0;
    Atom clipboard = 0, utf8 = 0, targets = 0, timestampAtom = 0, textAtom = 0, mimeText = 0, incr = 0, property = 0;
    // Read end, then write end; a byte in it gets run() out of its poll.
    int wake[2] = {-1, -1};
    WorkerThreads thread;
    std::atomic<bool> stop{false};

    std::mutex commandsMutex;
    // Guarded by `commandsMutex`; filled by callers, emptied by run().
    std::deque<std::function<void()>> commands;

    // Worker thread only.
    std::optional<std::string> owned;  // our text while we own the selection
    // Server time at which we took the selection, given out for TIMESTAMP requests.
    Time ownedSince = CurrentTime;

    void poke() {
        const char byte = 1;
        [[maybe_unused]] auto ignored = ::write(wake[1], &byte, 1);
    }

    // Runs `work` on the worker and waits for its answer.
    template <class R>
    std::optional<R> onWorker(std::function<R()> work) {
        // Shared because std::function needs a copyable closure, and so that a late answer still
        // has a promise to go to after the caller has given up.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        {
            std::lock_guard lock(commandsMutex);
            commands.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
        }
        // After the push: a worker woken earlier could drain the byte, find no command and go back
        // to sleep with this one queued.
        poke();
        // A read may wait twice, for UTF8_STRING and then for STRING; with a timeout of 500 ms
        // that is 1000 of the 1500 ms allowed here. None means no answer in time, not that the
        // work was cancelled: it may still run.
        if (future.wait_for(timeout * 3) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    void run() {
        const int fd = ConnectionNumber(display);
        while (!stop) {
            // A lost server answers nothing more: requests are refused at once, and its socket
            // (always readable now) is not watched.
            const bool lost = connection.lost();
            while (!lost && XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            std::deque<std::function<void()>> work;
            {
                std::lock_guard lock(commandsMutex);
                // Taken out whole, so that callers can queue more while these run without the
                // lock.
                work.swap(commands);
            }
            for (auto& command : work) command();
            if (!lost) XFlush(display);
            // Blocks until the server or a caller has something: a server that goes away makes its
            // socket readable, and reading it marks the connection lost.
            pollfd entries[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
            poll(entries, lost ? 1 : 2, -1);
            if (entries[0].revents & POLLIN) {
                char buffer[64];
                // Several pokes may collapse into one round, as the next round takes every queued
                // command.
                while (::read(wake[0], buffer, sizeof buffer) > 0) {
                }
            }
        }
    }

    // Waits for an event that `match` accepts, serving everything else meanwhile.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& match) {
        const int fd = ConnectionNumber(display);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Xlib's queue is emptied before the poll, which sees only the socket and not events
            // already read from it.
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (match(event)) return event;
                handle(event);
            }
            pollfd entry{fd, POLLIN, 0};
            // Short sleeps keep the deadline checked even when the server is silent.
            poll(&entry, 1, 20);
        }
        return std::nullopt;
    }

    // A server time stamp, from a property change of our own window.
    Time serverTime() {
        // Appending nothing leaves the value as it is but still raises a PropertyNotify that
        // carries the server's time.
        XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(display);
        auto event = waitFor([this](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property;
        });
        return event ? event->xproperty.time : CurrentTime;
    }

    void handle(const XEvent& event) {
        if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
            owned.reset();  // someone else holds the clipboard now
        } else if (event.type == SelectionRequest) {
            answer(event.xselectionrequest);
        }
    }

    void answer(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = request.display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // A refusal until a branch below has stored the data. The reply goes out either way, so
        // the requestor is not left waiting.
        reply.property = None;
        const Atom target = request.target;
        // Older clients may name no property; the target's name then serves as one.
        const Atom into = request.property != None ? request.property : target;
        if (request.selection == clipboard && owned) {
            if (target == targets) {
                // Keep in step with the branches below: each target offered here needs one.
                const Atom offered[] = {targets, timestampAtom, utf8, textAtom, mimeText, XA_STRING};
                XChangeProperty(display, request.requestor, into, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), std::size(offered));
                reply.property = into;
            } else if (target == timestampAtom) {
                // Xlib takes format 32 data as an array of long, even where long has 64 bits.
                const long since = static_cast<long>(ownedSince);
                XChangeProperty(display, request.requestor, into, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&since), 1);
                reply.property = into;
            } else if (target == utf8 || target == textAtom || target == mimeText) {
                // TEXT leaves the encoding to the owner, so the property's type tells the
                // requestor that it got UTF8_STRING.
                XChangeProperty(display, request.requestor, into, target == mimeText ? mimeText : utf8, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(owned->data()),
                                static_cast<int>(owned->size()));
                reply.property = into;
            } else if (target == XA_STRING) {
                // Text with a character beyond U+00FF, such as the euro sign, is refused in this
                // form rather than sent altered.
                if (auto latin1 = utf8ToLatin1(*owned)) {
                    XChangeProperty(display, request.requestor, into, XA_STRING, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(latin1->data()),
                                    static_cast<int>(latin1->size()));
                    reply.property = into;
                }
            }
        }
        XEvent event{};
        event.xselection = reply;
        // Sent after the property is written, because the requestor reads it on this event.
        XSendEvent(display, request.requestor, False, NoEventMask, &event);
        XFlush(display);
    }

    bool write(const std::string& text) {
        // Fetched before `owned` is touched: the wait serves events, which may hand out the old
        // text or clear it.
        const Time now = serverTime();
        auto previous = std::move(owned);
        owned = text;  // in place before we own, so the first request already gets it
        XSetSelectionOwner(display, clipboard, window, now);
        // XSetSelectionOwner reports no result, and the server ignores a time stamp older than the
        // current owner's, so success has to be asked for. On failure the previous text returns,
        // with `ownedSince` still matching it.
        if (XGetSelectionOwner(display, clipboard) != window) {
            owned = std::move(previous);
            return false;
        }
        ownedSince = now;
        return true;
    }

    // One property of our window, deleted once read; none when it is missing or too large.
    std::optional<std::pair<Atom, std::string>> takeProperty() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        // The length counts 4-byte units, and the extra one makes up for the division: a limit of
        // 1002 bytes gives 251 units, or 1004 bytes. True deletes the property, but only if this
        // read reached its end.
        if (XGetWindowProperty(display, window, property, 0, static_cast<long>(kMaximumReadBytes / 4 + 1), True,
                               AnyPropertyType, &type, &format, &count, &remaining, &data) != Success) {
            return std::nullopt;
        }
        std::string bytes;
        // Other formats leave `bytes` empty. The INCR announcement is one of them; convert() needs
        // only its type.
        if (data && format == 8) bytes.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        if (remaining > 0) return std::nullopt;
        return std::pair{type, std::move(bytes)};
    }

    std::optional<std::string> convert(Atom target) {
        XConvertSelection(display, clipboard, target, property, window, CurrentTime);
        XFlush(display);
        auto notify = waitFor([this](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window && e.xselection.selection == clipboard;
        });
        // A property of None is the owner's refusal of this target.
        if (!notify || notify->xselection.property == None) return std::nullopt;
        auto first = takeProperty();
        if (!first) return std::nullopt;
        if (first->first != incr) return first->second;
        // Large texts come in pieces: each deletion asks for the next, an empty piece ends it.
        std::string text;
        XFlush(display);
        while (true) {
            auto piece = waitFor([this](const XEvent& e) {
                // Our own deletions raise PropertyNotify too. Without the state test one would
                // pass for a piece, read as empty and end the text early.
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                       e.xproperty.state == PropertyNewValue;
            });
            if (!piece) return std::nullopt;
            auto chunk = takeProperty();
            XFlush(display);
            if (!chunk) return std::nullopt;
            // Pieces "ab", "cd" and "" give "abcd".
            if (chunk->second.empty()) return text;
            text += chunk->second;
            if (text.size() > kMaximumReadBytes) return std::nullopt;
        }
    }

    std::optional<std::string> read() {
        // Asked of the server, not of what we last heard: another owner may have taken over just now.
        const Window owner = XGetSelectionOwner(display, clipboard);
        // Our own text needs no conversion through the server.
        if (owner == window && owned) return owned;
        // The SelectionClear for this may not have been handled yet.
        if (owner != window) owned.reset();
        if (owner == None) return std::nullopt;
        // UTF-8 first, as it can hold any text; STRING is Latin-1 and serves owners that offer
        // nothing better.
        if (auto text = convert(utf8)) return text;
        if (auto text = convert(XA_STRING)) return latin1ToUtf8(*text);
        return std::nullopt;
    }
};

X11Clipboard::X11Clipboard(const std::string& displayName, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(displayName, timeout)) {}

X11Clipboard::~X11Clipboard() = default;

std::optional<std::string> X11Clipboard::readText() {
    auto answer = impl_->onWorker<std::optional<std::string>>([this]() -> std::optional<std::string> {
        if (impl_->connection.lost()) return std::nullopt;
        return impl_->read();
    });
    // The outer optional is empty when the worker did not answer in time, the inner one when there
    // is no text; callers see both as none.
    return answer ? *answer : std::nullopt;
}

bool X11Clipboard::writeText(const std::string& text) {
    // `text` is captured by copy because the closure may run after this call has timed out and
    // returned.
    auto answer = impl_->onWorker<bool>([this, text] { return !impl_->connection.lost() && impl_->write(text); });
    return answer.value_or(false);
}

}  // namespace tovrelin::desktop
