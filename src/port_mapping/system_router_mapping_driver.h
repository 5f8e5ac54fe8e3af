#pragma once
// The driver over the host's NAT port-mapping service (NAT-PMP or PCP to the default gateway):
// one request becomes one mapping, the service's codes and answers become failures and leases,
// and a good external port is remembered so the next attempt asks for the same one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "port_mapping/router_mapping.h"

namespace tovrelin {
class SerialQueue;
}

namespace tovrelin::natpmp {
class PortMappingService;
class PortMapping;
struct MappingAnswer;
}  // namespace tovrelin::natpmp

namespace tovrelin::port_mapping {

class SystemRouterMappingDriver final : public RouterMappingDriver {
public:
    // Builds the service on the driver's queue; tests hand in a fake one.
    using ServiceFactory = std::function<std::unique_ptr<natpmp::PortMappingService>(SerialQueue&)>;

    static constexpr std::uint32_t kRequestedLifetime = 60;

    // A preferred port of 1024 or above other than 51820 and 51821 is asked for; otherwise a port
    // is drawn from 49152-65535. Contacts nothing.
    SystemRouterMappingDriver(std::optional<std::uint16_t> preferredPort, RouterMappingRequest request);
    SystemRouterMappingDriver(std::optional<std::uint16_t> preferredPort, RouterMappingRequest request,
                              const ServiceFactory& makeService);
    ~SystemRouterMappingDriver() override;

    void start(Update update) override;
    void stop() override;

    std::uint16_t preferredPort() const;

private:
    void answer(const natpmp::MappingAnswer& answer);
    void deliver(const RouterMappingResult& result);

    std::unique_ptr<SerialQueue> queue_;  // first in, last out: everything below lives on it
    std::unique_ptr<natpmp::PortMappingService> service_;
    std::unique_ptr<natpmp::PortMapping> ref_;
    Update update_;
    RouterMappingRequest request_;
    std::uint16_t preferredPort_ = 0;
};

// The failure a service code stands for; nothing for success.
std::optional<RouterMappingFailure> failureForServiceCode(std::int32_t code);

}  // namespace tovrelin::port_mapping
