#pragma once
// The router mapping of the port-mapping module behind the host's controller interface: the real
// controller, with the system driver (NAT-PMP/PCP to the default gateway) or any other driver.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host_service/router_mapping.h"

namespace tovrelin::host_service {

using RouterMappingDriverFactory = std::function<std::unique_ptr<port_mapping::RouterMappingDriver>(
    const RouterMappingRequest& request, std::optional<std::uint16_t> preferredExternalPort)>;

// Builds the system driver, asking the router for the preferred external port when there is one.
RouterMappingDriverFactory systemRouterMappingDriver();

// Controllers of the port-mapping module over drivers from `drivers`; `uptime` is their clock.
RouterMappingControllerFactory routerMappingControllers(RouterMappingDriverFactory drivers,
                                                        std::function<double()> uptime);

}  // namespace tovrelin::host_service
