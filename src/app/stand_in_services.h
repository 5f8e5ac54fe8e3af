#pragma once
// Services the shell runs until the real ones are wired in: the screen stand-in only says that
// screen sharing cannot start.

#include <optional>

#include "app/services.h"

namespace tovrelin::app {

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
    void setControl(bool) override {}
    void setClipboard(bool) override {}

private:
    Published<ScreenSnapshot> state_;
};

}  // namespace tovrelin::app
