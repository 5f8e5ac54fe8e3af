#pragma once
// A viewer's clipboard requests: reading and writing the desktop clipboard for a viewer with the
// clipboard right.

#include <memory>

#include "base/main_loop.h"
#include "platform/desktop/desktop_clipboard.h"
#include "remote/remote_desktop_message.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

// remote_desktop_clipboard's, held by the service. It keeps no state: reading or writing waits on
// the clipboard's owner (another X client, up to its time limit), so the desktop worker does it and
// the reply is sent from the main loop.
class RemoteDesktopClipboardRequests {
public:
    RemoteDesktopClipboardRequests(MainLoop& loop, SerialQueue& desktopWork,
                                   std::shared_ptr<desktop::DesktopClipboard> clipboard, ViewerReplies& replies,
                                   const ViewerAccess& access)
        : loop_(loop),
          desktopWork_(desktopWork),
          clipboard_(std::move(clipboard)),
          replies_(replies),
          access_(access) {}

    void read(const remote::RemoteDesktopMessage& message, const ClientRef& client, RequestDone done);
    void write(const remote::RemoteDesktopMessage& message, const ClientRef& client, RequestDone done);

private:
    MainLoop& loop_;
    SerialQueue& desktopWork_;
    std::shared_ptr<desktop::DesktopClipboard> clipboard_;
    ViewerReplies& replies_;
    const ViewerAccess& access_;
};

}  // namespace tovrelin::remote_host
