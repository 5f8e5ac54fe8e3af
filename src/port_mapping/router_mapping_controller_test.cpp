#include "port_mapping/router_mapping_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovrelin::port_mapping {
namespace {

// A driver the test answers for. It keeps every callback it was given, so the test can also play
// the late answer of an attempt that has already ended.
class FakeDriver final : public RouterMappingDriver {
public:
    struct Log {
        std::mutex mutex;
        std::vector<Update> starts;
        int stops = 0;
        bool released = false;
        std::function<void()> throwOnStart;
    };

    explicit FakeDriver(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~FakeDriver() override { log_->released = true; }

    void start(Update update) override {
        std::lock_guard lock(log_->mutex);
        if (auto thrower = std::exchange(log_->throwOnStart, nullptr)) thrower();
        log_->starts.push_back(std::move(update));
    }
    void stop() override {
        std::lock_guard lock(log_->mutex);
        ++log_->stops;
    }

private:
    std::shared_ptr<Log> log_;
};

RouterMappingLease lease(std::string address = "100.128.0.1", std::uint16_t externalPort = 50000,
                         std::uint32_t interfaceIndex = 3) {
    return RouterMappingLease{std::move(address), 2222, externalPort, 60, interfaceIndex};
}

class RouterMappingControllerTest : public ::testing::Test {
protected:
    void make(std::uint32_t interfaceIndex = 0, std::optional<std::string> previousEndpoint = std::nullopt) {
        controller = std::make_unique<RouterMappingController>(
            std::make_unique<FakeDriver>(log), RouterMappingRequest(RouterMappingTransport::tcp, 2222, interfaceIndex),
            [this] { return now.load(); }, std::move(previousEndpoint),
            [this](const AutomaticSetupSnapshot& snapshot) {
                std::lock_guard lock(changesMutex);
                changes.push_back(snapshot);
            });
    }

    // Plays an answer of attempt `attempt` (the latest when negative) and waits until the
    // controller has taken it: its queue runs work in order.
    AutomaticSetupSnapshot answer(const RouterMappingResult& result, int attempt = -1) {
        RouterMappingDriver::Update update;
        {
            std::lock_guard lock(log->mutex);
            update = attempt < 0 ? log->starts.back() : log->starts.at(std::size_t(attempt));
        }
        update(result);
        return controller->snapshot();
    }

    std::size_t startCount() {
        std::lock_guard lock(log->mutex);
        return log->starts.size();
    }
    std::size_t changeCount() {
        std::lock_guard lock(changesMutex);
        return changes.size();
    }
    AutomaticSetupSnapshot lastChange() {
        std::lock_guard lock(changesMutex);
        return changes.back();
    }

    std::atomic<double> now{500};
    std::shared_ptr<FakeDriver::Log> log = std::make_shared<FakeDriver::Log>();
    std::mutex changesMutex;
    std::vector<AutomaticSetupSnapshot> changes;
    std::unique_ptr<RouterMappingController> controller;
};

const AutomaticSetupSnapshot kRequesting{true, RouterMappingState::requesting};

AutomaticSetupSnapshot unavailable(RouterMappingFailure failure, bool endpointChanged = false) {
    return AutomaticSetupSnapshot{
        true, RouterMappingState::unavailable, std::nullopt, std::nullopt, std::nullopt, failure, endpointChanged};
}

TEST_F(RouterMappingControllerTest, StartRequestsOnceWhileWanted) {
    make();
    EXPECT_EQ(controller->snapshot(), AutomaticSetupSnapshot{});
    EXPECT_EQ(changeCount(), 0u) << "construction calls nothing";
    controller->start();
    EXPECT_EQ(controller->snapshot(), kRequesting);
    EXPECT_EQ(changeCount(), 1u);
    EXPECT_EQ(lastChange(), kRequesting);
    controller->start();
    EXPECT_EQ(startCount(), 1u);
    EXPECT_EQ(changeCount(), 1u);
}

TEST_F(RouterMappingControllerTest, SilentDriverTimesOutAndIsRetried) {
    make();
    controller->start();
    now = 514.9;
    controller->maintain();
    EXPECT_EQ(controller->snapshot(), kRequesting);
    EXPECT_EQ(log->stops, 0);

    now = 515;
    controller->maintain();
    EXPECT_EQ(controller->snapshot(), unavailable(RouterMappingFailure::timeout));
    EXPECT_EQ(log->stops, 1);
    controller->maintain();
    EXPECT_EQ(log->stops, 1) << "stopped once";

    now = 544.9;
    controller->maintain();
    EXPECT_EQ(startCount(), 1u);
    now = 545;
    controller->maintain();
    EXPECT_EQ(startCount(), 2u);
    EXPECT_EQ(controller->snapshot(), kRequesting);

    // The first attempt's answer, arriving now, belongs to an old generation.
    EXPECT_EQ(answer(lease(), 0), kRequesting);
    EXPECT_EQ(answer(lease()).state, RouterMappingState::mapped);
}

// The owner passes every second. While nothing is due (a mapping that stands, a retry still ahead)
// a pass stays on the owner's thread: it neither wakes the controller's thread nor waits for it,
// even when that thread is held up; once something falls due, the pass takes it there.
TEST_F(RouterMappingControllerTest, APassWithNothingDueStaysOffTheControllersThread) {
    std::mutex threadsMutex;
    std::set<std::thread::id> clockThreads;
    std::promise<void> stopping;
    controller = std::make_unique<RouterMappingController>(
        std::make_unique<FakeDriver>(log), RouterMappingRequest(RouterMappingTransport::tcp, 2222, 0),
        [&] {
            std::lock_guard lock(threadsMutex);
            clockThreads.insert(std::this_thread::get_id());
            return now.load();
        },
        std::nullopt,
        [&](const AutomaticSetupSnapshot& snapshot) {
            if (snapshot == AutomaticSetupSnapshot{} && changeCount() > 0) stopping.set_value();
            std::lock_guard lock(changesMutex);
            changes.push_back(snapshot);
        });
    auto clockedOn = [&] {
        std::lock_guard lock(threadsMutex);
        return std::exchange(clockThreads, {});
    };
    controller->start();
    EXPECT_EQ(answer(lease()).state, RouterMappingState::mapped);
    EXPECT_EQ(controller->latest().state, RouterMappingState::mapped);
    clockedOn();
    for (int pass = 0; pass < 3; ++pass) controller->maintain();
    EXPECT_EQ(clockedOn(), std::set<std::thread::id>{std::this_thread::get_id()});

    // A retry still ahead is not due either; the one that falls due goes to the queue.
    answer(RouterMappingFailure::noAddress);
    clockedOn();
    now = 529.9;
    controller->maintain();
    EXPECT_EQ(clockedOn(), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(startCount(), 1u);
    now = 530;
    controller->maintain();
    EXPECT_EQ(startCount(), 2u);
    EXPECT_EQ(controller->latest(), kRequesting);
    EXPECT_EQ(answer(lease()).state, RouterMappingState::mapped);

    // The controller's thread held up in its driver: the owner's pass and its look at the value
    // still return.
    std::unique_lock driverBusy(log->mutex);
    std::thread stopper([&] { controller->stop(); });
    stopping.get_future().wait();
    std::promise<AutomaticSetupSnapshot> seen;
    std::thread pass([&] {
        controller->maintain();
        seen.set_value(controller->latest());
    });
    auto value = seen.get_future();
    const bool returned = value.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    driverBusy.unlock();
    stopper.join();
    pass.join();
    ASSERT_TRUE(returned) << "the pass waited for the controller's thread";
    EXPECT_EQ(value.get(), AutomaticSetupSnapshot{});
}

// The owner's once-a-second look (latest) must not run ahead of the change callback: the owner
// opens its outside door there, and a device told "mapped" before the door admits is refused.
TEST_F(RouterMappingControllerTest, LatestSaysMappedOnlyOnceTheChangeHasBeenHandled) {
    std::vector<RouterMappingState> seenDuringChange;
    RouterMappingController* self = nullptr;
    controller = std::make_unique<RouterMappingController>(
        std::make_unique<FakeDriver>(log), RouterMappingRequest(RouterMappingTransport::tcp, 2222, 0),
        [this] { return now.load(); }, std::nullopt,
        [&](const AutomaticSetupSnapshot& snapshot) {
            if (snapshot.state == RouterMappingState::mapped) seenDuringChange.push_back(self->latest().state);
        });
    self = controller.get();
    controller->start();
    EXPECT_EQ(answer(lease()).state, RouterMappingState::mapped);
    EXPECT_EQ(seenDuringChange, std::vector<RouterMappingState>{RouterMappingState::requesting});
    EXPECT_EQ(controller->latest().state, RouterMappingState::mapped);
}

TEST_F(RouterMappingControllerTest, LeaseChecks) {
    struct Case {
        const char* what;
        std::uint32_t requestInterface;
        RouterMappingLease lease;
        std::optional<RouterMappingFailure> failure;  // nothing: accepted
    };
    auto withInternal = [](std::uint16_t port) {
        auto value = lease();
        value.internalPort = port;
        return value;
    };
    auto withLifetime = [](std::uint32_t lifetime) {
        auto value = lease();
        value.lifetime = lifetime;
        return value;
    };
    const Case cases[] = {
        {"external port 1023", 0, lease("100.128.0.1", 1023), RouterMappingFailure::noAddress},
        {"external port 51820", 0, lease("100.128.0.1", 51820), RouterMappingFailure::noAddress},
        {"external port 51821", 0, lease("100.128.0.1", 51821), RouterMappingFailure::noAddress},
        {"external port 1024", 0, lease("100.128.0.1", 1024), std::nullopt},
        {"lifetime 0", 0, withLifetime(0), RouterMappingFailure::noAddress},
        {"another internal port", 0, withInternal(2223), RouterMappingFailure::noAddress},
        {"another interface", 3, lease("100.128.0.1", 50000, 4), RouterMappingFailure::noAddress},
        {"the requested interface", 3, lease("100.128.0.1", 50000, 3), std::nullopt},
        {"any interface", 0, lease("100.128.0.1", 50000, 7), std::nullopt},
        {"10.1.2.3", 0, lease("10.1.2.3"), RouterMappingFailure::nonPublicAddress},
        {"100.64.0.1", 0, lease("100.64.0.1"), RouterMappingFailure::nonPublicAddress},
        {"172.31.255.255", 0, lease("172.31.255.255"), RouterMappingFailure::nonPublicAddress},
        {"192.0.2.1", 0, lease("192.0.2.1"), RouterMappingFailure::nonPublicAddress},
        {"203.0.113.9", 0, lease("203.0.113.9"), RouterMappingFailure::nonPublicAddress},
        {"leading zero", 0, lease("100.128.0.07"), RouterMappingFailure::nonPublicAddress},
        {"empty part", 0, lease("100..0.1"), RouterMappingFailure::nonPublicAddress},
        {"five parts", 0, lease("100.128.0.1.1"), RouterMappingFailure::nonPublicAddress},
        {"172.32.0.1", 0, lease("172.32.0.1"), std::nullopt},
        {"192.0.1.1", 0, lease("192.0.1.1"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log = std::make_shared<FakeDriver::Log>();
        make(c.requestInterface);
        controller->start();
        const auto snapshot = answer(c.lease);
        if (c.failure) {
            EXPECT_EQ(snapshot, unavailable(*c.failure));
            EXPECT_EQ(log->stops, 1) << "a failed lease is not kept";
        } else {
            EXPECT_EQ(snapshot, (AutomaticSetupSnapshot{true, RouterMappingState::mapped, c.lease.address,
                                                        c.lease.externalPort, c.lease.lifetime, std::nullopt, false}));
            EXPECT_EQ(log->stops, 0);
        }
    }
}

TEST_F(RouterMappingControllerTest, EndpointChangedStaysUntilStop) {
    make();
    controller->start();
    EXPECT_FALSE(answer(lease("100.128.0.1", 50000)).endpointChanged) << "nothing known before";
    EXPECT_FALSE(answer(lease("100.128.0.1", 50000)).endpointChanged) << "the same endpoint again";
    EXPECT_TRUE(answer(lease("100.128.0.1", 50001)).endpointChanged) << "another port";

    EXPECT_EQ(answer(RouterMappingFailure::disabled), unavailable(RouterMappingFailure::disabled, true));
    now = now + 30;
    controller->maintain();
    EXPECT_EQ(controller->snapshot(), (AutomaticSetupSnapshot{true, RouterMappingState::requesting, std::nullopt,
                                                              std::nullopt, std::nullopt, std::nullopt, true}));
    EXPECT_TRUE(answer(lease("100.128.0.1", 50000)).endpointChanged) << "back at the first endpoint";

    controller->stop();
    EXPECT_EQ(controller->snapshot(), AutomaticSetupSnapshot{});
    EXPECT_EQ(lastChange(), AutomaticSetupSnapshot{});
    // The last accepted endpoint is still known after a stop.
    controller->start();
    EXPECT_FALSE(answer(lease("100.128.0.1", 50000)).endpointChanged);
    EXPECT_TRUE(answer(lease("100.128.0.2", 50000)).endpointChanged) << "another address";
}

TEST_F(RouterMappingControllerTest, PreviousEndpointFromTheOwnerCounts) {
    make(0, "100.128.0.1:49999");
    controller->start();
    EXPECT_TRUE(answer(lease("100.128.0.1", 50000)).endpointChanged);
}

TEST_F(RouterMappingControllerTest, AnswersAfterStopChangeNothing) {
    make();
    controller->start();
    controller->stop();
    EXPECT_EQ(log->stops, 1);
    const std::size_t before = changeCount();
    EXPECT_EQ(answer(lease()), AutomaticSetupSnapshot{});
    EXPECT_EQ(answer(RouterMappingFailure::system), AutomaticSetupSnapshot{});
    EXPECT_EQ(changeCount(), before);
    controller->maintain();
    EXPECT_EQ(startCount(), 1u) << "no retry once the mapping is not wanted";
}

TEST_F(RouterMappingControllerTest, DriverStartFailures) {
    struct Case {
        const char* what;
        std::function<void()> thrower;
        RouterMappingFailure failure;
    };
    const Case cases[] = {
        {"mapping failure", [] { throw RouterMappingError(RouterMappingFailure::disabled); },
         RouterMappingFailure::disabled},
        {"any other error", [] { throw std::runtime_error("socket"); }, RouterMappingFailure::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log = std::make_shared<FakeDriver::Log>();
        log->throwOnStart = c.thrower;
        make();
        controller->start();
        EXPECT_EQ(controller->snapshot(), unavailable(c.failure));
        EXPECT_EQ(log->stops, 1);
        now = now + 30;
        controller->maintain();
        EXPECT_EQ(startCount(), 1u) << "the retry reached the driver";
    }
}

TEST_F(RouterMappingControllerTest, ReleasingTheControllerReleasesTheDriverSilently) {
    make();
    controller->start();
    const std::size_t before = changeCount();
    controller.reset();
    EXPECT_TRUE(log->released);
    EXPECT_EQ(changeCount(), before);
}

}  // namespace
}  // namespace tovrelin::port_mapping
