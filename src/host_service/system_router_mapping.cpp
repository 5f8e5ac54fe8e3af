#include "host_service/system_router_mapping.h"

#include "port_mapping/router_mapping_controller.h"
#include "port_mapping/system_router_mapping_driver.h"

namespace tovrelin::host_service {

namespace {

class ControllerAdapter final : public RouterMappingControlling {
public:
    explicit ControllerAdapter(std::unique_ptr<port_mapping::RouterMappingController> controller)
        : controller_(std::move(controller)) {}
    void start() override { controller_->start(); }
    void maintain() override { controller_->maintain(); }
    void stop() override { controller_->stop(); }
    // Read on every pass of the host's watchdog: the value as it stands, without a trip to the
    // controller's queue.
    AutomaticSetupSnapshot snapshot() override { return controller_->latest(); }

private:
    std::unique_ptr<port_mapping::RouterMappingController> controller_;
};

}  // namespace

RouterMappingDriverFactory systemRouterMappingDriver() {
    return [](const RouterMappingRequest& request, std::optional<std::uint16_t> preferred) {
        return std::make_unique<port_mapping::SystemRouterMappingDriver>(preferred, request);
    };
}

RouterMappingControllerFactory routerMappingControllers(RouterMappingDriverFactory drivers,
                                                        std::function<double()> uptime) {
    return [drivers = std::move(drivers), uptime = std::move(uptime)](
               const RouterMappingRequest& request, std::optional<std::uint16_t> preferred,
               RouterMappingOnChange onChange) -> std::unique_ptr<RouterMappingControlling> {
        auto controller = std::make_unique<port_mapping::RouterMappingController>(
            drivers(request, preferred), request, uptime, std::nullopt, std::move(onChange));
        return std::make_unique<ControllerAdapter>(std::move(controller));
    };
}

}  // namespace tovrelin::host_service
