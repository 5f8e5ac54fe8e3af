#include "remote_host/remote_desktop_media.h"

namespace tovrelin::remote_host {

void RemoteDesktopMedia::stopCapture() {
    if (!captureStream) return;
    RemoteDesktopCaptureStream::retire(std::move(captureStream));
    captureStream.reset();
}

RemoteDesktopMedia& mediaOf(RemoteDesktopService::Impl& service) {
    if (!service.media) service.media = std::make_shared<RemoteDesktopMedia>();
    return *service.media;
}

void RemoteDesktopService::Impl::stopCapture() {
    if (media) media->stopCapture();
}


std::shared_ptr<RemoteDesktopCaptureStream> captureStreamFor(RemoteDesktopService::Impl& service,
                                                            const desktop::ScreenCaptureKey& key) {
    auto& media = mediaOf(service);
    if (media.captureStream && media.captureStream->key == key && !media.captureStream->stopped()) {
        return media.captureStream;
    }
    media.stopCapture();
    RemoteDesktopCaptureStream::Environment environment{service.loop, service.timers, service.clock,
                                                        *service.desktop.capture, service.options.audio};
    auto stream = std::make_shared<RemoteDesktopCaptureStream>(environment, key);
    if (key.audio) {
        std::weak_ptr<RemoteDesktopService::Impl> weak = service.weak_from_this();
        MainLoop& loop = service.loop;
        stream->onAudio = [weak, &loop](std::vector<Bytes> units) {
            loop.post([weak, units = std::move(units)] {
                if (auto self = weak.lock()) self->owner.deliverAudio(units);
            });
        };
    }
    try {
        ++media.captureStarts;
        stream->start();
    } catch (const std::exception&) {
        stream->stop();
        return nullptr;
    }
    if (!*service.owner.enabled) {
        stream->stop();
        return nullptr;
    }
    media.captureStream = stream;
    return stream;
}

std::shared_ptr<RemoteDesktopCaptureStream> runningCaptureOf(RemoteDesktopService::Impl& service,
                                                            std::uint32_t displayID) {
    auto& media = mediaOf(service);
    if (media.captureStream && media.captureStream->key.displayID == displayID && !media.captureStream->stopped()) {
        return media.captureStream;
    }
    return nullptr;
}

std::optional<desktop::DesktopDisplay> capturedDisplay(RemoteDesktopService::Impl& service,
                                                       const std::vector<desktop::DesktopDisplay>& content,
                                                       std::uint32_t requested) {
    auto find = [&](std::uint32_t id) -> std::optional<desktop::DesktopDisplay> {
        for (auto& display : content) {
            if (display.id == id) return display;
        }
        return std::nullopt;
    };
    if (auto display = find(requested)) return display;
    return find(service.displayCache.mainDisplayID());
}

bool pictureAllowed(RemoteDesktopService::Impl& service, const Uuid& id, const ClientRef& client) {
    return service.isCurrent(id, client) && *service.owner.enabled && service.homeAvailable() &&
           !service.hooks.locked() && service.hooks.captureAvailable();
}

}  // namespace tovrelin::remote_host
