#pragma once
// Services the shell runs until the real ones are wired in. The host stand-in keeps the real
// registry (host folder, host key, paired devices) and runs real pairings over the pinned TLS
// server, but starts no SSH front door and offers no outside access; the screen stand-in only
// says that screen sharing cannot start.

#include <memory>
#include <optional>

#include "app/services.h"
#include "base/main_loop.h"

namespace tovrelin::app {

class StandInHostService final : public HostService {
public:
    StandInHostService(MainLoop& loop, std::string directory);
    ~StandInHostService() override;

    HostSnapshot snapshot() const override;
    Subscription observe(std::function<void()> changed) override;

    void prepare() override;
    void start(const direct::DirectPairingLAN& lan) override;
    void stop() override;
    void restore(bool remote) override;
    void setRemoteAccess(bool on, bool automatic) override;
    bool hasKnownRouterNetworks() const override { return false; }
    void setWebPreviewPorts(const std::vector<std::uint16_t>&) override {}
    void refreshScreenTokens() override {}

    void beginPairing() override;
    void approve(const Uuid& requestID, direct::DirectDeviceAccess access) override;
    void cancelPairing() override;

    void setInvalidateScreenAccess(std::function<void()> hook) override { hooks_.invalidateScreenAccess = std::move(hook); }
    void setScreenEndpointProvider(decltype(Hooks::screenEndpointProvider) hook) override {
        hooks_.screenEndpointProvider = std::move(hook);
    }
    void setExternalAccessNotice(decltype(Hooks::externalAccessNotice) hook) override {
        hooks_.externalAccessNotice = std::move(hook);
    }
    void setScreenPortProvider(decltype(Hooks::screenPortProvider) hook) override { hooks_.screenPortProvider = std::move(hook); }
    void setCurrentLAN(decltype(Hooks::currentLAN) hook) override { hooks_.currentLAN = std::move(hook); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Hooks hooks_;
};

class StandInScreenService final : public ScreenService {
public:
    ScreenSnapshot snapshot() const override { return state_.get(); }
    Subscription observe(std::function<void()> changed) override;
    void useDirectScreenSecurity() override {}
    void configureHomeAvailable(std::function<bool()>) override {}
    void setTokenConsumed(std::function<void()>) override {}
    void invalidateDeviceAccess() override {}
    std::optional<std::string> deviceEndpoint(const Uuid&, bool) override { return std::nullopt; }
    std::optional<std::uint16_t> connectionPort() const override { return std::nullopt; }
    void resumeIfAllowed() override {}
    void enable() override;
    void stop() override;
    void shutdown() override {}

private:
    Published<ScreenSnapshot> state_;
};

}  // namespace tovrelin::app
