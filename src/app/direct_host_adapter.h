#pragma once
// The real host service behind the shell's view of it.

#include <memory>

#include "app/coalesced_notice.h"
#include "app/services.h"
#include "base/main_loop.h"

namespace tovrelin::host_service {
class DirectHostService;
}

namespace tovrelin::app {

class DirectHostAdapter final : public HostService {
public:
    DirectHostAdapter(MainLoop& loop, std::string directory);
    ~DirectHostAdapter() override;

    host_service::DirectHostService& service() { return *service_; }

    HostSnapshot snapshot() const override;
    Subscription observe(std::function<void()> changed) override;

    void prepare() override;
    void prepareAsync(std::function<void()> opened) override;
    void start(const pairing::DirectPairingLAN& lan) override;
    void startAsync(const pairing::DirectPairingLAN& lan, std::function<void(std::exception_ptr)> done) override;
    void stop() override;
    void restore(bool remote) override;
    void setRemoteAccess(bool on, bool automatic) override;
    bool hasKnownRouterNetworks() const override;
    void setWebPreviewPorts(const std::vector<std::uint16_t>& ports) override;
    void refreshScreenTokens() override;

    void beginPairing() override;
    void approve(const Uuid& requestID, pairing::DirectDeviceAccess access) override;
    void cancelPairing() override;
    void setAccess(pairing::DirectDeviceAccess access, const Uuid& device) override;
    void setRemoteShell(bool on, const Uuid& device) override;
    void revoke(const Uuid& device) override;

    void setInvalidateScreenAccess(std::function<void()> hook) override;
    void setScreenEndpointProvider(decltype(Hooks::screenEndpointProvider) hook) override;
    void setExternalAccessNotice(decltype(Hooks::externalAccessNotice) hook) override;
    void setScreenPortProvider(decltype(Hooks::screenPortProvider) hook) override;
    void setCurrentLAN(decltype(Hooks::currentLAN) hook) override;

private:
    bool forward();

    std::unique_ptr<host_service::DirectHostService> service_;
    std::optional<HostSnapshot> forwarded_;  // what observers last heard about
    CoalescedNotice notice_;
    std::vector<Subscription> fields_;
};

}  // namespace tovrelin::app
