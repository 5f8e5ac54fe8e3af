#pragma once
// The router-mapping factory the host service is given: a controller over the system's NAT-PMP /
// PCP driver for each mapping request, the preferred external port passed on.

#include "host_service/router_mapping.h"

namespace tovrelin::app {

host_service::RouterMappingControllerFactory systemRouterMapping();

}  // namespace tovrelin::app
