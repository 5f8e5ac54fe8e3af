/*
 * Lets the host service drive the port_mapping controller through the host service's own
 * interface. The factory translates a request and builds a MappingController, which owns the real
 * controller and forwards calls to it. Snapshots travel the other way, and both the returned and
 * the pushed ones pass through hostSnapshot().
 */
#include "app/router_mapping_bridge.h"

#include "port_mapping/router_mapping_controller.h"
#include "port_mapping/system_router_mapping_driver.h"

namespace tovrelin::app {

namespace {

// The host service and the mapping module each name the same records; their cases and fields
// match one for one.
host_service::AutomaticSetupSnapshot hostSnapshot(const port_mapping::AutomaticSetupSnapshot& from) {
    host_service::AutomaticSetupSnapshot to;
    to.enabled = from.enabled;
    // The cast goes by number, so both enums need the same cases in the same order. A case
    // inserted in just one of them would still compile, but every later value would then arrive
    // under the wrong name.
    to.state = static_cast<host_service::RouterMappingState>(static_cast<int>(from.state));
    to.externalAddress = from.externalAddress;
    to.externalPort = from.externalPort;
    to.leaseSeconds = from.leaseSeconds;
    // Cast by number under the same rule as the state; without a failure the target keeps its
    // default.
    if (from.failure) to.failure = static_cast<host_service::RouterMappingFailureCase>(static_cast<int>(*from.failure));
    to.endpointChanged = from.endpointChanged;
    return to;
}

class MappingController final : public host_service::RouterMappingControlling {
public:
    // The request goes to both the driver and the controller, the preferred port to the driver
    // alone. The change callback captures onChange and not this wrapper.
    MappingController(const port_mapping::RouterMappingRequest& request, std::optional<std::uint16_t> preferredPort,
                      host_service::RouterMappingOnChange onChange)
        : controller_(std::make_unique<port_mapping::SystemRouterMappingDriver>(preferredPort, request), request,
                      port_mapping::RouterMappingController::systemUptime, std::nullopt,
                      [onChange = std::move(onChange)](const port_mapping::AutomaticSetupSnapshot& snapshot) {
                          if (onChange) onChange(hostSnapshot(snapshot));
                      }) {}
    void start() override { controller_.start(); }
    void maintain() override { controller_.maintain(); }
    void stop() override { controller_.stop(); }
    host_service::AutomaticSetupSnapshot snapshot() override { return hostSnapshot(controller_.snapshot()); }

private:
    port_mapping::RouterMappingController controller_;
};

}  // namespace

// The returned lambda captures nothing, so it can be called repeatedly, and each call yields a
// separate controller. It is handed over without being started; start() is left to the caller.
host_service::RouterMappingControllerFactory systemRouterMapping() {
    return [](const host_service::RouterMappingRequest& request, std::optional<std::uint16_t> preferredPort,
              host_service::RouterMappingOnChange onChange) -> std::unique_ptr<host_service::RouterMappingControlling> {
        // The transport is mapped by comparison, not by number: udp stays udp and any other value
        // becomes tcp.
        const port_mapping::RouterMappingRequest mapped(
            request.transport == host_service::RouterMappingTransport::udp ? port_mapping::RouterMappingTransport::udp
                                                                            : port_mapping::RouterMappingTransport::tcp,
            request.internalPort, request.interfaceIndex);
        return std::make_unique<MappingController>(mapped, preferredPort, std::move(onChange));
    };
}

}  // namespace tovrelin::app
