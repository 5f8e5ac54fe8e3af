// Telling the local user that the screen is shared: the indicator of one-use token mode, made on
// first use, whose button stops the service.

#include <asio.hpp>

#include "base/main_loop.h"
#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

void RemoteDesktopService::setActivityIndicatorFactory(RemoteDesktopActivityIndicatorFactory factory) {
    impl_->activityIndicatorFactory = std::move(factory);
}

void RemoteDesktopService::Impl::updateActivity() {
    std::optional<RemoteDesktopActivity> next;
    for (auto& [id, client] : viewers) {
        if (!client->authenticated) continue;
        if (!next) next = RemoteDesktopActivity::viewing;
        if (rights(*client).input) {
            next = RemoteDesktopActivity::controlling;
        }
    }
    owner.activity = next;
    showActivity(next);
}

void RemoteDesktopService::Impl::showActivity(std::optional<RemoteDesktopActivity> activity) {
    if (!usesDirectScreenSecurity) return;
    if (!activityIndicator) {
        if (!activityIndicatorFactory) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        auto& context = loop.context();
        // The button runs on the UI's thread; stopping happens on the service's loop.
        activityIndicator = activityIndicatorFactory([weak, &context] {
            asio::post(context, [weak] {
                if (auto self = weak.lock()) self->owner.stop();
            });
        });
        if (!activityIndicator) return;
    }
    activityIndicator->update(activity);
}

std::optional<std::uint32_t> RemoteDesktopService::Impl::indicatorWindow() const {
    if (!usesDirectScreenSecurity || !activityIndicator) return std::nullopt;
    return activityIndicator->windowID();
}

}  // namespace tovrelin::remote_host
