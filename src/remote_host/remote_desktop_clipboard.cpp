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

void RemoteDesktopService::Impl::handleClipboardRead(const RemoteDesktopMessage& message, const ClientRef& client,
                                                     Done done) {
    finish(done, [&] {
        if (!allowsClipboard(*client)) throw RemoteDesktopError::unavailable();
        RemoteDesktopMessage reply(Kind::clipboardText, message.id);
        try {
            reply.clipboardText = RemoteClipboard(*desktop.clipboard).read(true);
        } catch (const std::exception&) {
            reply.error = kClipboardUnavailable;
        }
        send(reply, client);
    });
}

void RemoteDesktopService::Impl::handleClipboardWrite(const RemoteDesktopMessage& message, const ClientRef& client,
                                                      Done done) {
    finish(done, [&] {
        if (!allowsClipboard(*client)) throw RemoteDesktopError::unavailable();
        RemoteDesktopMessage reply(Kind::ack, message.id);
        if (!message.clipboardText) {
            reply.error = kClipboardUnavailable;
        } else {
            try {
                RemoteClipboard(*desktop.clipboard).write(*message.clipboardText, true);
            } catch (const std::exception&) {
                reply.error = kClipboardUnavailable;
            }
        }
        send(reply, client);
    });
}

}  // namespace tovrelin::remote_host
