#pragma once
// What the picture, stream, pointer and sound code of the screen service share: the one capture
// stream and the workers that encode still frames and stream frames.
// Main loop only, except where a member says otherwise.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_loop.h"
#include "platform/desktop/desktop_displays.h"
#include "platform/media/pixel_buffer.h"
#include "remote/remote_media_packets.h"
#include "remote_host/remote_desktop_capture_stream.h"

namespace tovrelin::remote_host {

class RemoteDesktopService;

struct RemoteDesktopMedia {
    // `environment` is what every capture it starts works with: the service's loop, timers, clock,
    // capture and sound. The closers are the service's, which ends them after this and before
    // what the captures use.
    RemoteDesktopMedia(RemoteDesktopCaptureStream::Environment environment, SerialQueue& captureCloser,
                       std::shared_ptr<SerialQueue> encoderCloser)
        : environment(std::move(environment)), captureCloser(captureCloser), encoderCloser(std::move(encoderCloser)) {}

    // The held capture when it runs for `key`, or for `displayID` whatever its size or switches.
    bool runs(const desktop::ScreenCaptureKey& key) const;
    std::shared_ptr<RemoteDesktopCaptureStream> runningOn(std::uint32_t displayID) const;
    // The running capture for `key`, or a newly started one in place of the one held. None when it
    // would not start, or when `wanted` says no once it has (it is stopped then). `onAudio` gets
    // the sound of a capture with sound, on the capture's thread.
    std::shared_ptr<RemoteDesktopCaptureStream> captureFor(const desktop::ScreenCaptureKey& key,
                                                           std::function<void(std::vector<Bytes>)> onAudio,
                                                           const std::function<bool()>& wanted);
    void stopCapture();

    RemoteDesktopCaptureStream::Environment environment;
    // Where a capture that was let go ends, and where a stream's encoder that opened is closed
    // (its threads joined) wherever its last holder lets go: never on the main loop.
    SerialQueue& captureCloser;
    std::shared_ptr<SerialQueue> encoderCloser;

    // JPEG encoding of stills, off the main loop.
    SerialQueue stillEncoder{"dev.tovrelin.remote-desktop.still"};
    // H.264 encoding of stream frames, off the main loop. One for every stream, so that a stream
    // that ends leaves no thread for the main loop to join. The capture thread posts to it too, so
    // it goes after the capture.
    SerialQueue streamEncoder{"dev.tovrelin.remote-desktop.encode"};

    std::shared_ptr<RemoteDesktopCaptureStream> captureStream;
    // How many captures were started; a diagnostic of how often the shared capture was replaced.
    std::uint64_t captureStarts = 0;
    // Stand-ins for libjpeg and x264, for a harness that exercises the codecs on their own and
    // wants the session's logic without their cost; the real encoders when empty. Each runs on
    // its encoder's queue, with the arguments of remote::encodeJPEG and of one frame's encode.
    std::function<std::optional<Bytes>(const media::PixelBuffer&, double quality, std::int64_t limit)> encodeStill;
    std::function<remote::RemoteVideoPacket(const media::PixelBuffer&, bool keyframe)> encodeFrame;
};

// The statistics stage of a timing the viewer reported: "phone" and the key with only its first
// letter upper case.
std::string phoneStageName(const std::string& key);

// The service's media state, made on first use.
RemoteDesktopMedia& mediaOf(RemoteDesktopService& service);

}  // namespace tovrelin::remote_host
