#pragma once
// A viewer's still frames: its frameRequests, queued one behind the other and answered with a JPEG
// of the display or "unchanged".

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/main_loop.h"
#include "platform/desktop/screen_capture.h"
#include "remote/remote_desktop_limits.h"
#include "remote/remote_desktop_message.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_displays.h"
#include "remote_host/remote_desktop_media_access.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

// remote_desktop_still_frames', held by the service, on the main loop; screenshots are taken on
// the desktop worker and JPEGs encoded on the media state's still queue. Its state is each viewer's
// still record (RemoteDesktopClient::StillsState) and queue of requests, and the frame statistics.
class RemoteDesktopStills {
public:
    // What a request's steps work with.
    struct Environment : ConcernContext {
        RemoteDesktopDisplayCache& displays;
        MediaAccess& media;
        std::shared_ptr<desktop::ScreenCapture> capture;
        ViewerMessages& messages;  // a queued request goes through the entry check when its turn comes
    };
    explicit RemoteDesktopStills(Environment environment) : env_(std::move(environment)) {}

    // Keeps whether the hello takes "unchanged" answers.
    void welcome(RemoteDesktopClient& client, const remote::RemoteDesktopMessage& hello) {
        client.stills.acceptsUnchanged = hello.acceptsUnchangedFrames == true;
    }
    // Queues a frame request behind the viewer's earlier one; throws when two already wait.
    void queue(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id);
    // Answers a request whose turn came and that passed the entry check.
    void handle(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id, RequestDone done);
    // The statistics start again, as when the service stops.
    void resetStatistics() { frameStats_ = remote::RemoteDesktopFrameStats(30); }

    // For the steps of a request.
    const Environment& environment() const { return env_; }
    // Everything a picture needs to go on: the viewer still there, and the rules' picturesAllowed.
    bool pictureAllowed(const Uuid& id, const ClientRef& client) const;
    void recordFrame(double started, std::map<std::string, double> stages, std::int64_t bytes);

private:
    Environment env_;
    remote::RemoteDesktopFrameStats frameStats_{30};
};

}  // namespace tovrelin::remote_host
