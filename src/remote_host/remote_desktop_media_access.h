#pragma once
// How the stills and the stream reach the service's media state (remote_desktop_media) without
// the service's insides.

#include <cstdint>
#include <memory>

#include "platform/desktop/screen_capture.h"

namespace tovrelin::remote_host {

struct RemoteDesktopMedia;
class RemoteDesktopCaptureStream;

// The service serves it; main loop only.
class MediaAccess {
public:
    // The media state with its encoding queues, made on first use.
    virtual RemoteDesktopMedia& sharedMedia() = 0;
    // The running capture for `key`, or a newly started one (replacing the one held) that delivers
    // its sound to the service's viewers; none when no capture could be started.
    virtual std::shared_ptr<RemoteDesktopCaptureStream> captureFor(const desktop::ScreenCaptureKey& key) = 0;

protected:
    ~MediaAccess() = default;
};

}  // namespace tovrelin::remote_host
