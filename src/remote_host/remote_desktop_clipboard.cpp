// Reading and writing the desktop clipboard for a viewer with the clipboard right.

#include "remote_host/remote_desktop_clipboard.h"

#include "remote/remote_desktop_error.h"
#include "remote_host/remote_clipboard.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;
using Kind = RemoteDesktopMessage::Kind;

namespace {
// Both requests answer with this one text on every failure, so the viewer can't tell an empty
// clipboard from an owner that didn't respond or a refused write.
constexpr const char* kClipboardUnavailable = "clipboardUnavailable";
}  // namespace

// A viewer without the right gets no reply message: the refusal goes to `done` as an exception
// before work is queued. Otherwise the worker only reads the clipboard, and the reply is built and
// sent on the main loop.
void RemoteDesktopClipboardRequests::read(const RemoteDesktopMessage& message, const ClientRef& client,
                                          RequestDone done) {
    if (!access_.clipboardAllowed(*client)) {
        done(std::make_exception_ptr(RemoteDesktopError::unavailable()));
        return;
    }
    // The viewer's record and completion move on to the main loop: nothing of a viewer's may be
    // let go on the worker.
    desktopWork_.async([this, life = replies_.life(), &loop = loop_, clipboard = clipboard_, client = client,
                        id = message.id, done = std::move(done)]() mutable {
        std::optional<std::string> text;
        // An exception must not leave the job, or the viewer would never be answered. It leaves
        // `text` empty, which becomes the error reply below.
        try {
            text = RemoteClipboard(*clipboard).read(true);
        } catch (const std::exception&) {
        }
        // The worker uses only its captures and never follows `this`. `life` is checked here on
        // the main loop, before `replies_` is touched, because the service may have gone while the
        // clipboard was being read.
        loop.post([this, life, client = std::move(client), id, done = std::move(done), text = std::move(text)] {
            auto alive = life.lock();
            if (!alive) return;
            finish(done, [&] {
                RemoteDesktopMessage reply(Kind::clipboardText, id);
                if (text) {
                    reply.clipboardText = text;
                } else {
                    reply.error = kClipboardUnavailable;
                }
                replies_.send(reply, client);
            });
        });
    });
}

void RemoteDesktopClipboardRequests::write(const RemoteDesktopMessage& message, const ClientRef& client,
                                           RequestDone done) {
    if (!access_.clipboardAllowed(*client)) {
        done(std::make_exception_ptr(RemoteDesktopError::unavailable()));
        return;
    }
    // The text is copied into the job because `message` is only a reference and the job runs
    // later.
    desktopWork_.async([this, life = replies_.life(), &loop = loop_, clipboard = clipboard_, client = client,
                        id = message.id, done = std::move(done), text = message.clipboardText]() mutable {
        bool written = false;
        // A request without text leaves `written` false: the clipboard isn't touched and the ack
        // carries the error.
        if (text) {
            try {
                RemoteClipboard(*clipboard).write(*text, true);
                written = true;
            } catch (const std::exception&) {
            }
        }
        loop.post([this, life, client = std::move(client), id, done = std::move(done), written] {
            auto alive = life.lock();
            if (!alive) return;
            finish(done, [&] {
                RemoteDesktopMessage reply(Kind::ack, id);
                if (!written) reply.error = kClipboardUnavailable;
                replies_.send(reply, client);
            });
        });
    });
}

}  // namespace tovrelin::remote_host
