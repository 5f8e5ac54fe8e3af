#include "host_service/system_router_mapping.h"

#include "port_mapping/router_mapping_controller.h"
#include "port_mapping/system_router_mapping_driver.h"

namespace tovrelin::host_service {

namespace {

port_mapping::RouterMappingTransport mappingTransport(RouterMappingTransport transport) {
    return transport == RouterMappingTransport::udp ? port_mapping::RouterMappingTransport::udp
                                                    : port_mapping::RouterMappingTransport::tcp;
}

RouterMappingState hostState(port_mapping::RouterMappingState state) {
    switch (state) {
        case port_mapping::RouterMappingState::off: return RouterMappingState::off;
        case port_mapping::RouterMappingState::requesting: return RouterMappingState::requesting;
        case port_mapping::RouterMappingState::mapped: return RouterMappingState::mapped;
        case port_mapping::RouterMappingState::unavailable: return RouterMappingState::unavailable;
    }
    return RouterMappingState::unavailable;
}

RouterMappingFailureCase hostFailure(port_mapping::RouterMappingFailure failure) {
    switch (failure) {
        case port_mapping::RouterMappingFailure::unsupported: return RouterMappingFailureCase::unsupported;
        case port_mapping::RouterMappingFailure::disabled: return RouterMappingFailureCase::disabled;
        case port_mapping::RouterMappingFailure::noAddress: return RouterMappingFailureCase::noAddress;
        case port_mapping::RouterMappingFailure::nonPublicAddress: return RouterMappingFailureCase::nonPublicAddress;
        case port_mapping::RouterMappingFailure::timeout: return RouterMappingFailureCase::timeout;
        case port_mapping::RouterMappingFailure::system: return RouterMappingFailureCase::system;
    }
    return RouterMappingFailureCase::system;
}

class ControllerAdapter final : public RouterMappingControlling {
public:
    explicit ControllerAdapter(std::unique_ptr<port_mapping::RouterMappingController> controller)
        : controller_(std::move(controller)) {}
    void start() override { controller_->start(); }
    void maintain() override { controller_->maintain(); }
    void stop() override { controller_->stop(); }
    AutomaticSetupSnapshot snapshot() override { return hostSnapshot(controller_->snapshot()); }

private:
    std::unique_ptr<port_mapping::RouterMappingController> controller_;
};

}  // namespace

AutomaticSetupSnapshot hostSnapshot(const port_mapping::AutomaticSetupSnapshot& snapshot) {
    AutomaticSetupSnapshot result;
    result.enabled = snapshot.enabled;
    result.state = hostState(snapshot.state);
    result.externalAddress = snapshot.externalAddress;
    result.externalPort = snapshot.externalPort;
    result.leaseSeconds = snapshot.leaseSeconds;
    if (snapshot.failure) result.failure = hostFailure(*snapshot.failure);
    result.endpointChanged = snapshot.endpointChanged;
    return result;
}

RouterMappingDriverFactory systemRouterMappingDriver() {
    return [](const port_mapping::RouterMappingRequest& request, std::optional<std::uint16_t> preferred) {
        return std::make_unique<port_mapping::SystemRouterMappingDriver>(preferred, request);
    };
}

RouterMappingControllerFactory routerMappingControllers(RouterMappingDriverFactory drivers,
                                                        std::function<double()> uptime) {
    return [drivers = std::move(drivers), uptime = std::move(uptime)](
               const RouterMappingRequest& request, std::optional<std::uint16_t> preferred,
               RouterMappingOnChange onChange) -> std::unique_ptr<RouterMappingControlling> {
        const port_mapping::RouterMappingRequest mappingRequest(mappingTransport(request.transport),
                                                                request.internalPort, request.interfaceIndex);
        auto controller = std::make_unique<port_mapping::RouterMappingController>(
            drivers(mappingRequest, preferred), mappingRequest, uptime, std::nullopt,
            [onChange = std::move(onChange)](const port_mapping::AutomaticSetupSnapshot& snapshot) {
                if (onChange) onChange(hostSnapshot(snapshot));
            });
        return std::make_unique<ControllerAdapter>(std::move(controller));
    };
}

}  // namespace tovrelin::host_service
