#pragma once
// A viewer's video stream with its pointer updates: streamStart and streamAck.

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/main_loop.h"
#include "platform/desktop/cursor_source.h"
#include "platform/desktop/input_injector.h"
#include "remote/remote_desktop_message.h"
#include "remote_host/clock_timers.h"
#include "remote_host/remote_desktop_displays.h"
#include "remote_host/remote_desktop_media_access.h"
#include "remote_host/remote_desktop_viewers.h"

namespace tovrelin::remote_host {

// remote_desktop_video_stream's and remote_desktop_cursor_updates', held by the service, on the
// main loop; frames are encoded on the media state's encoding queue and the pointer is read on the
// desktop worker. Its state is each viewer's stream record (RemoteDesktopClient::StreamState), which
// holds the stream and pointer tasks.
class RemoteDesktopStreaming {
public:
    // What the stream and pointer tasks work with.
    struct Environment : ConcernContext {
        RemoteDesktopDisplayCache& displays;
        MediaAccess& media;
        std::shared_ptr<desktop::CursorSource> cursor;
        std::shared_ptr<desktop::InputInjector> input;
    };
    explicit RemoteDesktopStreaming(Environment environment) : env_(std::move(environment)) {}

    // Keeps the codecs of the hello that the host speaks too.
    void welcome(RemoteDesktopClient& client, const remote::RemoteDesktopMessage& hello);
    void start(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id, RequestDone done);
    void ack(const remote::RemoteDesktopMessage& message, const ClientRef& client, RequestDone done);
    // streamKeyframe, streamStop, audioStart and audioStop; throws what refuses them.
    void control(const remote::RemoteDesktopMessage& message, RemoteDesktopClient& client);
    // Hands one batch of encoded sound units to every authenticated viewer of `viewers` that turned
    // sound on.
    void deliverAudio(const RemoteDesktopViewers& viewers, const std::vector<std::vector<std::uint8_t>>& units);
    static bool sendsSound(const RemoteDesktopClient& client) { return client.stream.audioEnabled; }

    const Environment& environment() const { return env_; }

private:
    Environment env_;
};

// Starts sending `client` its pointer's position and image; defined with the pointer updates.
std::shared_ptr<RemoteDesktopTask> startCursorUpdates(const RemoteDesktopStreaming& streaming, std::weak_ptr<void> life,
                                                      const ClientRef& client, const Uuid& id);
// The pointer image as a PNG of twice its size in pixels (a 2x representation of its points), or
// none when it is too large.
std::optional<Bytes> cursorPNG(const desktop::CursorImage& image);

}  // namespace tovrelin::remote_host
