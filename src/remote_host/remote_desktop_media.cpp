/*
 * Holds at most one screen capture and shares it among callers. A request matching the live
 * capture reuses it; otherwise the held one is retired before its replacement starts, so a failed
 * request leaves none held.
 */
#include "remote_host/remote_desktop_media.h"

#include <cctype>

namespace tovrelin::remote_host {

std::string phoneStageName(const std::string& key) {
    std::string name = "phone";
    for (std::size_t i = 0; i < key.size(); ++i) {
        // The cast matters: toupper and tolower are undefined for negative char values. "deCODE"
        // gives "phoneDecode"; an empty key gives "phone".
        const auto c = static_cast<unsigned char>(key[i]);
        name += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return name;
}

void RemoteDesktopMedia::stopCapture() {
    if (!captureStream) return;
    RemoteDesktopCaptureStream::retire(std::move(captureStream), captureCloser);
    captureStream.reset();
}

bool RemoteDesktopMedia::runs(const desktop::ScreenCaptureKey& key) const {
    // A capture that stopped by itself may still be held, so holding one is not enough.
    return captureStream && captureStream->key == key && !captureStream->stopped();
}

std::shared_ptr<RemoteDesktopCaptureStream> RemoteDesktopMedia::runningOn(std::uint32_t displayID) const {
    if (captureStream && captureStream->key.displayID == displayID && !captureStream->stopped()) {
        return captureStream;
    }
    return nullptr;
}

std::shared_ptr<RemoteDesktopCaptureStream> RemoteDesktopMedia::captureFor(
    const desktop::ScreenCaptureKey& key, std::function<void(std::vector<Bytes>)> onAudio,
    const std::function<bool()>& wanted) {
    // On reuse the new `onAudio` and `wanted` are ignored.
    if (runs(key)) return captureStream;
    stopCapture();
    auto stream = std::make_shared<RemoteDesktopCaptureStream>(environment, key);
    if (key.audio) stream->onAudio = std::move(onAudio);
    try {
        // Counted before starting, so failed starts count too.
        ++captureStarts;
        stream->start();
    } catch (const std::exception&) {
        stream->stop();
        return nullptr;
    }
    if (!wanted()) {
        stream->stop();
        return nullptr;
    }
    // Stored only now, so `runs` and `runningOn` never find a capture that is still starting.
    captureStream = stream;
    return stream;
}

}  // namespace tovrelin::remote_host
