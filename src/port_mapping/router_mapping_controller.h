#pragma once
// Keeps one router port mapping alive for its owner: asks the driver, checks every lease, notes
// whether the outside endpoint moved, gives up on an attempt after 15 s and retries 30 s after
// any failure. It has no timer of its own: the owner calls maintain() every second.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "port_mapping/router_mapping.h"

namespace tovrelin {
class SerialQueue;
}

namespace tovrelin::port_mapping {

class RouterMappingController {
public:
    using Clock = std::function<double()>;  // seconds; safe to call from any thread
    using OnChange = std::function<void(const AutomaticSetupSnapshot&)>;

    static constexpr double kRequestTimeout = 15;
    static constexpr double kRetryDelay = 30;

    // A null driver means the system driver for `request` with no preferred port. The clock
    // defaults to the uptime, which stands still while the machine sleeps. Starts nothing.
    RouterMappingController(std::unique_ptr<RouterMappingDriver> driver, RouterMappingRequest request,
                            Clock clock = systemUptime, std::optional<std::string> previousEndpoint = std::nullopt,
                            OnChange onChange = {});
    // Releases the driver, which ends the mapping; onChange is not called.
    ~RouterMappingController();
    RouterMappingController(const RouterMappingController&) = delete;
    RouterMappingController& operator=(const RouterMappingController&) = delete;

    // The value once the work asked of the controller so far is done (an answer handed to it
    // before is in).
    AutomaticSetupSnapshot snapshot() const;
    // The value as last changed, without waiting for the controller's queue: for an owner that
    // looks every second.
    AutomaticSetupSnapshot latest() const;
    // onChange runs on the controller's queue before these return: it must not call back in.
    void start();
    // Goes to the controller's queue only when something is due (an attempt's time limit, a
    // retry): a mapping that stands costs its owner's pass nothing.
    void maintain();
    void stop();

    static bool isPublicIPv4(std::string_view text) { return port_mapping::isPublicIPv4(text); }
    static double systemUptime();

private:
    struct Core;
    struct Latest;
    Clock clock_;
    std::shared_ptr<Latest> latest_;
    std::unique_ptr<SerialQueue> queue_;
    std::shared_ptr<Core> core_;
};

}  // namespace tovrelin::port_mapping
