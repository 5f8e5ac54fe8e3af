#include "port_mapping/router_mapping_controller.h"

#include <atomic>
#include <limits>
#include <mutex>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/uuid.h"
#include "port_mapping/system_router_mapping_driver.h"

namespace tovrelin::port_mapping {

// What the owner reads without going to the queue: the value as last changed, and when the
// controller next has something to do (an attempt's time limit, a retry), on its clock.
struct RouterMappingController::Latest {
    mutable std::mutex mutex;
    AutomaticSetupSnapshot value;
    std::atomic<double> dueAt{std::numeric_limits<double>::infinity()};
};

// Every field is touched only on the controller's queue.
struct RouterMappingController::Core : std::enable_shared_from_this<Core> {
    SerialQueue* queue = nullptr;
    std::shared_ptr<Latest> latest;
    std::unique_ptr<RouterMappingDriver> driver;
    RouterMappingRequest requestConfiguration;
    Clock clock;
    OnChange onChange;
    AutomaticSetupSnapshot value;
    bool requested = false;
    Uuid generation = Uuid::random();
    double requestedAt = 0;
    double retryAt = 0;
    std::optional<std::string> previousEndpoint;

    Core(std::unique_ptr<RouterMappingDriver> driver, RouterMappingRequest request, Clock clock,
         std::optional<std::string> previousEndpoint, OnChange onChange)
        : driver(std::move(driver)),
          requestConfiguration(request),
          clock(std::move(clock)),
          onChange(std::move(onChange)),
          previousEndpoint(std::move(previousEndpoint)) {}

    void changed() {
        double due = std::numeric_limits<double>::infinity();
        if (requested && value.state == RouterMappingState::unavailable) due = retryAt;
        if (requested && value.state == RouterMappingState::requesting) due = requestedAt + kRequestTimeout;
        // The owner hears first: it opens or closes its door there, and what latest() says must
        // not run ahead of that (a device told "mapped" while the door still refused was turned away).
        if (onChange) onChange(value);
        {
            std::lock_guard lock(latest->mutex);
            latest->value = value;
        }
        latest->dueAt = due;
    }

    void request() {
        generation = Uuid::random();
        requestedAt = clock();
        value = AutomaticSetupSnapshot{
            true,         RouterMappingState::requesting, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, value.endpointChanged};
        changed();
        // The driver calls back on its own queue; the answer crosses to ours asynchronously, so the
        // two queues never wait on each other. Neither hop keeps the controller alive.
        std::weak_ptr<Core> weak = weak_from_this();
        SerialQueue* own = queue;
        const Uuid attempt = generation;
        try {
            driver->start([weak, own, attempt](const RouterMappingResult& result) {
                own->async([weak, attempt, result] {
                    if (auto core = weak.lock()) core->receive(result, attempt);
                });
            });
        } catch (const RouterMappingError& error) {
            fail(error.errorCase());
        } catch (const std::exception&) {
            fail(RouterMappingFailure::system);
        }
    }

    void receive(const RouterMappingResult& result, const Uuid& attempt) {
        if (!requested || attempt != generation) return;
        if (const auto* failure = std::get_if<RouterMappingFailure>(&result)) {
            fail(*failure);
            return;
        }
        const auto& lease = std::get<RouterMappingLease>(result);
        if (lease.internalPort != requestConfiguration.internalPort || lease.externalPort < 1024 ||
            lease.externalPort == 51820 || lease.externalPort == 51821 || lease.lifetime == 0 ||
            (requestConfiguration.interfaceIndex != 0 && requestConfiguration.interfaceIndex != lease.interfaceIndex)) {
            fail(RouterMappingFailure::noAddress);
            return;
        }
        if (!isPublicIPv4(lease.address)) {
            fail(RouterMappingFailure::nonPublicAddress);
            return;
        }
        const std::string endpoint = lease.address + ":" + std::to_string(lease.externalPort);
        const bool endpointChanged =
            value.endpointChanged || (previousEndpoint.has_value() && *previousEndpoint != endpoint);
        previousEndpoint = endpoint;
        value = AutomaticSetupSnapshot{
            true,           RouterMappingState::mapped, lease.address, lease.externalPort, lease.lifetime, std::nullopt,
            endpointChanged};
        changed();
    }

    void fail(RouterMappingFailure failure) {
        generation = Uuid::random();
        retryAt = clock() + kRetryDelay;
        value = AutomaticSetupSnapshot{true,
                                       RouterMappingState::unavailable,
                                       std::nullopt,
                                       std::nullopt,
                                       std::nullopt,
                                       failure,
                                       value.endpointChanged};
        changed();
        driver->stop();
    }

    void maintain() {
        if (!requested) return;
        const double now = clock();
        if (value.state == RouterMappingState::unavailable) {
            if (now >= retryAt) request();
        } else if (value.state == RouterMappingState::requesting) {
            if (now - requestedAt >= kRequestTimeout) fail(RouterMappingFailure::timeout);
        }
    }
};

RouterMappingController::RouterMappingController(std::unique_ptr<RouterMappingDriver> driver,
                                                 RouterMappingRequest request, Clock clock,
                                                 std::optional<std::string> previousEndpoint, OnChange onChange)
    : clock_(clock ? std::move(clock) : Clock(systemUptime)),
      latest_(std::make_shared<Latest>()),
      queue_(std::make_unique<SerialQueue>("dev.tovrelin.router-mapping.controller")) {
    if (!driver) driver = std::make_unique<SystemRouterMappingDriver>(std::nullopt, request);
    core_ =
        std::make_shared<Core>(std::move(driver), request, clock_, std::move(previousEndpoint), std::move(onChange));
    core_->queue = queue_.get();
    core_->latest = latest_;
}

RouterMappingController::~RouterMappingController() {
    // Dropped on the queue, so no work item is half-way through it; the driver's own teardown
    // ends the mapping, and answers still queued find the controller gone.
    queue_->sync([this] { core_.reset(); });
}

AutomaticSetupSnapshot RouterMappingController::snapshot() const {
    return queue_->sync([this] { return core_->value; });
}

AutomaticSetupSnapshot RouterMappingController::latest() const {
    std::lock_guard lock(latest_->mutex);
    return latest_->value;
}

void RouterMappingController::start() {
    queue_->sync([this] {
        if (core_->requested) return;
        core_->requested = true;
        core_->request();
    });
}

void RouterMappingController::maintain() {
    if (clock_() < latest_->dueAt) return;
    queue_->sync([this] { core_->maintain(); });
}

void RouterMappingController::stop() {
    queue_->sync([this] {
        core_->requested = false;
        core_->generation = Uuid::random();
        core_->value = AutomaticSetupSnapshot{};
        core_->changed();
        core_->driver->stop();
    });
}

double RouterMappingController::systemUptime() { return tovrelin::Clock::system().uptime(); }

}  // namespace tovrelin::port_mapping
