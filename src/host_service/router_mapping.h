#pragma once
// What the host service sees of router port mapping: the controller it ticks every second, over
// the port-mapping module's own request and snapshot values. The controller and its driver live in
// that module; the service takes them through this interface, so any implementation (or a test
// double) plugs in through the factory the service is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "port_mapping/router_mapping.h"

namespace tovrelin::host_service {

using port_mapping::AutomaticSetupSnapshot;
using port_mapping::RouterMappingError;
using port_mapping::RouterMappingFailure;
using port_mapping::RouterMappingRequest;
using port_mapping::RouterMappingState;
using port_mapping::RouterMappingTransport;

// One router mapping kept alive. All calls come from the host's loop; `onChange` (given to the
// factory) may be called on the controller's own thread, before start/maintain/stop return.
class RouterMappingControlling {
public:
    virtual ~RouterMappingControlling() = default;
    virtual void start() = 0;
    virtual void maintain() = 0;
    virtual void stop() = 0;
    virtual AutomaticSetupSnapshot snapshot() = 0;
};

using RouterMappingOnChange = std::function<void(const AutomaticSetupSnapshot&)>;
// Makes the controller (with its driver) for a request; the preferred external port is the one the
// registry remembers from an earlier mapping.
using RouterMappingControllerFactory = std::function<std::unique_ptr<RouterMappingControlling>(
    const RouterMappingRequest& request, std::optional<std::uint16_t> preferredExternalPort,
    RouterMappingOnChange onChange)>;

}  // namespace tovrelin::host_service
