// Reading and writing the desktop clipboard for a viewer with the clipboard right.

#include "remote_host/remote_clipboard.h"
#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;
using Kind = RemoteDesktopMessage::Kind;

namespace {
constexpr const char* kClipboardUnavailable = "clipboardUnavailable";
}  // namespace

// Reading or writing the clipboard waits on its owner (another X client, up to its time limit):
// the desktop worker does it, and the reply is sent from the main loop once it is done.
void RemoteDesktopService::Impl::handleClipboardRead(const RemoteDesktopMessage& message, const ClientRef& client,
                                                     Done done) {
    if (!allowsClipboard(*client)) {
        done(std::make_exception_ptr(RemoteDesktopError::unavailable()));
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    // The viewer's record and completion move on to the main loop: nothing of a viewer's may be
    // let go on the worker.
    desktopWork.async([weak, &loop = loop, clipboard = desktop.clipboard, client = client, id = message.id,
                       done = std::move(done)]() mutable {
        std::optional<std::string> text;
        try {
            text = RemoteClipboard(*clipboard).read(true);
        } catch (const std::exception&) {
        }
        loop.post([weak, client = std::move(client), id, done = std::move(done), text = std::move(text)] {
            auto self = weak.lock();
            if (!self) return;
            finish(done, [&] {
                RemoteDesktopMessage reply(Kind::clipboardText, id);
                if (text) {
                    reply.clipboardText = text;
                } else {
                    reply.error = kClipboardUnavailable;
                }
                self->send(reply, client);
            });
        });
    });
}

void RemoteDesktopService::Impl::handleClipboardWrite(const RemoteDesktopMessage& message, const ClientRef& client,
                                                      Done done) {
    if (!allowsClipboard(*client)) {
        done(std::make_exception_ptr(RemoteDesktopError::unavailable()));
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    desktopWork.async([weak, &loop = loop, clipboard = desktop.clipboard, client = client, id = message.id,
                       done = std::move(done), text = message.clipboardText]() mutable {
        bool written = false;
        if (text) {
            try {
                RemoteClipboard(*clipboard).write(*text, true);
                written = true;
            } catch (const std::exception&) {
            }
        }
        loop.post([weak, client = std::move(client), id, done = std::move(done), written] {
            auto self = weak.lock();
            if (!self) return;
            finish(done, [&] {
                RemoteDesktopMessage reply(Kind::ack, id);
                if (!written) reply.error = kClipboardUnavailable;
                self->send(reply, client);
            });
        });
    });
}

}  // namespace tovrelin::remote_host
