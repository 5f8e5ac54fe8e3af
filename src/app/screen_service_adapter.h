#pragma once
// The real screen service behind the shell's view of it, and the desktop it reaches on the
// session's X server.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/coalesced_notice.h"
#include "app/services.h"
#include "base/main_loop.h"
#include "platform/desktop/desktop_platform.h"
#include "remote_host/remote_desktop_service.h"

namespace tovrelin::app {

class ScreenServiceAdapter final : public ScreenService {
public:
    // Throws RemoteDesktopError::unavailable when the options' desktop is not complete.
    ScreenServiceAdapter(MainLoop& loop, remote_host::RemoteDesktopServiceOptions options);
    ~ScreenServiceAdapter() override;

    remote_host::RemoteDesktopService& service() { return *service_; }

    ScreenSnapshot snapshot() const override;
    Subscription observe(std::function<void()> changed) override;

    void useDirectScreenSecurity() override;
    void configureHomeAvailable(std::function<bool()> homeAvailable) override;
    void setTokenConsumed(std::function<void()> hook) override;
    void invalidateDeviceAccess() override;
    std::optional<std::string> deviceEndpoint(const Uuid& device, bool control) override;
    std::optional<std::uint16_t> connectionPort() const override;
    void resumeIfAllowed() override;
    void enable() override;
    void stop() override;
    void shutdown() override;
    void setControl(bool on) override;
    void setClipboard(bool on) override;

private:
    std::unique_ptr<remote_host::RemoteDesktopService> service_;
    CoalescedNotice notice_;
    std::vector<Subscription> fields_;
};

// What main() wires for the screen: the real service when the session has a reachable X display,
// else the stand-in with the reason why.
struct ScreenWiring {
    std::unique_ptr<ScreenService> screen;
    // Subscribes to "the screen was unlocked"; none when nothing can tell.
    std::function<Subscription(std::function<void()>)> screenUnlocked;
    std::optional<std::string> standInReason;
};
ScreenWiring makeScreenService(MainLoop& loop);

}  // namespace tovrelin::app
