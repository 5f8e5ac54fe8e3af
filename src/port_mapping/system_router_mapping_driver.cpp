/*
 * Turns one mapping request into one live mapping, held in ref_, and passes on what the service
 * reports as leases or failures. Once the driver is built, start, stop, the destructor and the
 * port getter all enter through a synchronous call on queue_, where the service's answers run too,
 * so the members need no lock. A failed creation is thrown out of start, while a failure in a
 * later answer goes to the callback. A good port in one answer becomes the port the next start
 * asks for.
 */
#include "port_mapping/system_router_mapping_driver.h"

#include "base/crypto.h"
#include "base/main_loop.h"
#include "platform/natpmp/port_mapping_service.h"

namespace tovrelin::port_mapping {
namespace {

// Judges both the caller's preferred port and the port the router grants, so preferredPort_ holds
// only ports that pass; a drawn port passes as well.
bool goodExternalPort(std::uint16_t port) { return port >= 1024 && port != 51820 && port != 51821; }

std::uint16_t drawPort() {
    // Drawing again, rather than moving to a neighbour, keeps the remaining ports equally likely.
    // Low 14 bits of 0x0a6c are 2668, which gives 51820 and another round.
    while (true) {
        const Bytes random = crypto::randomBytes(2);
        // 16384 values: the low 14 bits are uniform.
        const auto port = std::uint16_t(49152 + (((random[0] << 8) | random[1]) & 0x3fff));
        if (port != 51820 && port != 51821) return port;
    }
}

std::uint32_t protocolFlag(RouterMappingTransport transport) {
    return transport == RouterMappingTransport::tcp ? natpmp::kProtocolTcp : natpmp::kProtocolUdp;
}

}  // namespace

std::optional<RouterMappingFailure> failureForServiceCode(std::int32_t code) {
    switch (code) {
        case natpmp::kErrNone: return std::nullopt;
        case natpmp::kErrNatPortMappingDisabled: return RouterMappingFailure::disabled;
        case natpmp::kErrNatPortMappingUnsupported: return RouterMappingFailure::unsupported;
        case natpmp::kErrDoubleNat: return RouterMappingFailure::nonPublicAddress;
        // A code without a case of its own still counts as a failure, so it cannot pass for
        // success.
        default: return RouterMappingFailure::system;
    }
}

SystemRouterMappingDriver::SystemRouterMappingDriver(std::optional<std::uint16_t> preferredPort,
                                                     RouterMappingRequest request)
    : SystemRouterMappingDriver(preferredPort, request,
                                [](SerialQueue& queue) { return natpmp::makeSystemPortMappingService(queue); }) {}

SystemRouterMappingDriver::SystemRouterMappingDriver(std::optional<std::uint16_t> preferredPort,
                                                     RouterMappingRequest request, const ServiceFactory& makeService)
    : queue_(std::make_unique<SerialQueue>("dev.tovrelin.router-mapping.dnssd")),
      request_(request),
      preferredPort_(preferredPort && goodExternalPort(*preferredPort) ? *preferredPort : drawPort()) {
    service_ = makeService(*queue_);
}

SystemRouterMappingDriver::~SystemRouterMappingDriver() {
    // The mapping goes first, so no answer can reach a driver that is being torn down.
    queue_->sync([this] {
        ref_.reset();
        update_ = nullptr;
        service_.reset();
    });
}

void SystemRouterMappingDriver::start(Update update) {
    queue_->sync([&] {
        // The old mapping ends before update_ changes, or its answers could reach the new
        // callback.
        ref_.reset();
        update_ = std::move(update);
        natpmp::MappingParameters parameters;
        parameters.interfaceIndex = request_.interfaceIndex;
        parameters.protocol = protocolFlag(request_.transport);
        parameters.internalPort = request_.internalPort;
        parameters.externalPort = preferredPort_;
        parameters.lifetime = kRequestedLifetime;
        // The service runs its answers on this queue, where `this` outlives every mapping it holds.
        const std::int32_t code = service_->create(
            parameters, [this](const natpmp::MappingAnswer& answer) { this->answer(answer); }, ref_);
        std::optional<RouterMappingFailure> failure = failureForServiceCode(code);
        if (failure) {
            ref_.reset();
        } else if (!ref_) {
            // A success code with no mapping would leave start holding nothing, so it is a failure
            // too.
            failure = RouterMappingFailure::system;
        }
        if (failure) {
            update_ = nullptr;
            throw RouterMappingError(*failure);
        }
    });
}

// Keeps preferredPort_, so a later start still asks for the last good port.
void SystemRouterMappingDriver::stop() {
    queue_->sync([this] {
        ref_.reset();
        update_ = nullptr;
    });
}

std::uint16_t SystemRouterMappingDriver::preferredPort() const {
    return queue_->sync([this] { return preferredPort_; });
}

void SystemRouterMappingDriver::answer(const natpmp::MappingAnswer& answer) {
    // Neither failure path here releases ref_, so a later answer on the same mapping can still
    // bring a lease.
    if (const auto failure = failureForServiceCode(answer.error)) {
        deliver(*failure);
        return;
    }
    const bool usable = answer.externalAddress != natpmp::IPv4Bytes{0, 0, 0, 0} &&
                        answer.protocol == protocolFlag(request_.transport) &&
                        (request_.interfaceIndex == 0 || request_.interfaceIndex == answer.interfaceIndex);
    if (!usable) {
        deliver(RouterMappingFailure::noAddress);
        return;
    }
    if (goodExternalPort(answer.externalPort)) preferredPort_ = answer.externalPort;
    // The port goes out as the router gave it, good or not: judging it is the controller's task.
    deliver(RouterMappingLease{natpmp::ipv4Text(answer.externalAddress), answer.internalPort, answer.externalPort,
                               answer.lifetime, answer.interfaceIndex});
}

void SystemRouterMappingDriver::deliver(const RouterMappingResult& result) {
    // Calling an empty std::function throws, and update_ is empty after stop.
    if (update_) update_(result);
}

}  // namespace tovrelin::port_mapping
