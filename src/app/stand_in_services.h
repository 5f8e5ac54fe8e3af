#pragma once
// Services the shell runs until the real ones are wired in: the screen stand-in only says that
// screen sharing cannot start.

#include <optional>
#include <string>

#include "app/services.h"

namespace tovrelin::app {

class StandInScreenService final : public ScreenService {
public:
    // `reason`: why the desktop cannot be shared here; the panel shows it when the user switches on.
    explicit StandInScreenService(std::optional<std::string> reason = std::nullopt) : reason_(std::move(reason)) {}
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
    void setControl(bool) override {}
    void setClipboard(bool) override {}

private:
    std::optional<std::string> reason_;
    Published<ScreenSnapshot> state_;
};

}  // namespace tovrelin::app
