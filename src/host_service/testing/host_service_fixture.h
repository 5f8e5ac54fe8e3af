#pragma once
// Test and benchmark support for the host service: a namespace LAN, the host's main loop running
// in the host namespace as the unprivileged test user (the SSH channel refuses root), and doubles
// of the network watch, the router mapping controller and the punch responder. Header-only.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/main_loop.h"
#include "base/testing/netns.h"
#include "base/testing/netns_internet.h"
#include "host_store/network_monitor.h"
#include "pairing/pairing_session.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "host_service/direct_host_service.h"

namespace tovrelin::host_service::testing {

using ssh_access::testing::TestUser;

// A network watch the test drives: fire() plays a change of network, from another thread.
class FakeNetworkMonitor final : public host_store::DirectRemoteNetworkMonitoring {
public:
    void start(const pairing::DirectPairingLAN& lan, std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        if (failStart) throw ssh_access::DirectSSHTransportError::unavailable();
        lan_ = lan;
        captured_ = changed;
        changed_ = std::move(changed);
        running_ = true;
        ++starts;
    }
    bool validate() override {
        std::lock_guard lock(mutex_);
        return running_ && changed_ != nullptr;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        running_ = false;
        changed_ = nullptr;
        ++stops;
    }
    std::optional<std::string> networkFingerprint() const override {
        std::lock_guard lock(mutex_);
        return running_ ? fingerprint : std::nullopt;
    }
    // Calls the change callback once, as the system watch does, on a thread of its own.
    void fire() {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            changed = std::exchange(changed_, nullptr);
        }
        if (changed) std::thread(changed).join();
    }

    // Calls the callback of the last start even after stop(): a change that raced the end of its watch.
    void fireLate() {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            changed = captured_;
        }
        if (changed) std::thread(changed).join();
    }

    // With `deferred` set, startAsync keeps its outcome until finishStart, as a watch that has to
    // resolve the gateway first.
    void startAsync(const pairing::DirectPairingLAN& lan, std::function<void()> changed, Started started) override {
        if (!deferred) return DirectRemoteNetworkMonitoring::startAsync(lan, std::move(changed), std::move(started));
        std::lock_guard lock(mutex_);
        pending_ = [this, lan, changed = std::move(changed), started = std::move(started)]() mutable {
            DirectRemoteNetworkMonitoring::startAsync(lan, std::move(changed), std::move(started));
        };
    }
    // Reports the deferred start (failing with `failStart`) from a thread of its own.
    void finishStart() {
        std::function<void()> pending;
        {
            std::lock_guard lock(mutex_);
            pending = std::exchange(pending_, nullptr);
        }
        if (pending) std::thread(pending).join();
    }

    std::optional<std::string> fingerprint;
    bool failStart = false;
    bool deferred = false;
    int starts = 0;
    int stops = 0;

private:
    mutable std::mutex mutex_;
    std::optional<pairing::DirectPairingLAN> lan_;
    std::function<void()> changed_;
    std::function<void()> captured_;
    std::function<void()> pending_;
    bool running_ = false;
};

// A mapping controller whose snapshot the test sets; onChange runs as the real one calls it.
class FakeMappingController final : public RouterMappingControlling {
public:
    struct Record {
        std::mutex mutex;
        std::vector<RouterMappingRequest> requests;
        std::vector<std::optional<std::uint16_t>> preferredPorts;
        int starts = 0;
        int maintains = 0;
        int stops = 0;
        AutomaticSetupSnapshot next;  // what the next maintain() turns into
        RouterMappingOnChange onChange;
    };
    explicit FakeMappingController(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    void start() override {
        AutomaticSetupSnapshot snapshot;
        snapshot.enabled = true;
        snapshot.state = RouterMappingState::requesting;
        set(snapshot, [](Record& r) { ++r.starts; });
    }
    void maintain() override {
        std::unique_lock lock(record_->mutex);
        ++record_->maintains;
        const AutomaticSetupSnapshot next = record_->next;
        lock.unlock();
        if (next != value_) set(next, [](Record&) {});
    }
    void stop() override {
        set(AutomaticSetupSnapshot::idle(), [](Record& r) { ++r.stops; });
    }
    AutomaticSetupSnapshot snapshot() override { return value_; }

    static RouterMappingControllerFactory factory(std::shared_ptr<Record> record) {
        return [record](const RouterMappingRequest& request, std::optional<std::uint16_t> preferred,
                        RouterMappingOnChange onChange) {
            {
                std::lock_guard lock(record->mutex);
                record->requests.push_back(request);
                record->preferredPorts.push_back(preferred);
                record->onChange = onChange;
                record->next.enabled = true;
                record->next.state = RouterMappingState::requesting;
            }
            return std::make_unique<FakeMappingController>(record);
        };
    }

private:
    void set(const AutomaticSetupSnapshot& snapshot, const std::function<void(Record&)>& note) {
        RouterMappingOnChange onChange;
        {
            std::lock_guard lock(record_->mutex);
            note(*record_);
            onChange = record_->onChange;
        }
        value_ = snapshot;
        if (onChange) std::thread([&] { onChange(snapshot); }).join();  // the controller's own thread
    }
    std::shared_ptr<Record> record_;
    AutomaticSetupSnapshot value_;
};

// A punch responder that hands out one end of a socket pair as its "UDP socket"; the test keeps
// the other end to see whether the host closed it or handed it on.
class FakePunchResponder final : public DirectPunchResponding {
public:
    PunchPrepared prepare() override {
        if (prepareStarted) prepareStarted();
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
        {
            std::lock_guard lock(mutex);
            peers.emplace_back(fds[1]);
        }
        if (prepareGate) prepareGate();
        PunchPrepared prepared;
        prepared.host = "93.184.216.34";
        prepared.port = 40000;
        prepared.socket = fs::UniqueFd(fds[0]);
        prepared.localPort = 50000;
        return prepared;
    }
    void punch(PunchPrepared prepared, const signed_records::DirectPunchRequest& request) override {
        std::lock_guard lock(mutex);
        punched.push_back(request.requestID);
        held.push_back(std::move(prepared.socket));
    }
    void stop() override { stopped = true; }
    Bytes certificateSHA256() const override { return Bytes(32, 0x5A); }

    std::function<void()> prepareStarted;
    std::function<void()> prepareGate;  // runs inside prepare(), off the loop
    std::mutex mutex;
    std::vector<fs::UniqueFd> peers;  // the test's ends of prepared sockets
    std::vector<fs::UniqueFd> held;   // sockets handed on by punch()
    std::vector<Uuid> punched;
    std::atomic<bool> stopped{false};
    PunchAccept accept;
};

// The host side of one test: the loop thread in the host namespace as the test user, a manual
// clock and scheduler, a private host folder, and the service built on the loop. The device
// pairs from the peer namespace over the LAN of the host's `lanAddress`.
class HostHarness {
public:
    using Site = tovrelin::testing::NetnsLan::Side;

    HostHarness(tovrelin::testing::NetnsLan& lan, TestUser user,
                std::function<void(DirectHostServiceOptions&)> adjust = {})
        : HostHarness(lan.host(), lan.peer(), lan.host().address, std::move(user), std::move(adjust)) {}

    HostHarness(Site host, Site peer, std::string lanAddress, TestUser user,
                std::function<void(DirectHostServiceOptions&)> adjust = {})
        : host_(std::move(host)), peer_(std::move(peer)), lanAddress_(std::move(lanAddress)), user_(std::move(user)) {
        runIn(host_, [&] {
            ssh_access::testing::becomeUser(user_);
            std::string pattern = user_.home + "/host-service-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            root_ = pattern;
            loop_.start("host-main");
        });
        directory_ = (root_ / "Direct").string();
        call([&] {
            DirectHostServiceOptions options;
            options.clock = &clock;
            options.scheduler = &scheduler;
            options.computerName = [] { return std::string("Studio Mac"); };
            options.networkMonitorFactory = [this] {
                auto monitor = std::make_shared<FakeNetworkMonitor>();
                monitor->fingerprint = fingerprint;
                monitor->failStart = monitorsFail;
                monitor->deferred = monitorsDeferred;
                monitors.push_back(monitor);
                return monitor;
            };
            options.mappingControllerFactory = FakeMappingController::factory(mapping);
            // The host makes responders on threads of their own that it does not wait for at its
            // end: what they record outlives the harness.
            options.punchResponderFactory = [made = made_](const std::string&, PunchAccept accept) {
                auto responder = std::make_shared<FakePunchResponder>();
                responder->accept = std::move(accept);
                std::lock_guard lock(made->mutex);
                made->responders.push_back(responder);
                return responder;
            };
            if (adjust) adjust(options);
            service = std::make_unique<DirectHostService>(directory_, loop_, std::move(options));
        });
    }
    ~HostHarness() {
        try {
            call([&] { service.reset(); });
        } catch (...) {
        }
        loop_.stop();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    HostHarness(const HostHarness&) = delete;
    HostHarness& operator=(const HostHarness&) = delete;

    // Runs `work` on the host's loop and waits for it; exceptions come back.
    template <class F>
    auto call(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::promise<R> promise;
        auto future = promise.get_future();
        loop_.post([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    promise.set_value();
                } else {
                    promise.set_value(work());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            throw std::runtime_error("the host loop did not answer within 60 s");
        }
        return future.get();
    }

    // Moves the clock on, running the watchdog and rejoin passes that fall due, and waits for a
    // start they began.
    void advance(double seconds) {
        call([&] { scheduler.advance(seconds); });
        waitUntil([&] { return !service->starting(); });
    }

    // Asks the loop until `done` holds there (10 s at most); returns whether it did.
    bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (call(done)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    pairing::DirectPairingLAN hostLAN() {
        return call([&] { return pairing::DirectPairingLAN::findAddress(lanAddress_); });
    }

    void startSharing() {
        call([&] { service->start(pairing::DirectPairingLAN::findAddress(lanAddress_)); });
    }

    // A whole pairing from the device's namespace with the device-side exchange; returns what the
    // device received.
    pairing::DirectMacRegistration pairDevice(const std::string& name, const std::string& keyLine,
                                              pairing::DirectDeviceAccess access) {
        using pairing::DirectPairingRequest;
        const auto invitation = call([&] {
            service->beginPairing();
            return *service->invitation().get();
        });
        const Uuid requestID = Uuid::random();
        auto exchange = [&](DirectPairingRequest::Action action) {
            const auto request =
                DirectPairingRequest::make(action, invitation.token, requestID, name, "iPhone", keyLine);
            return runIn(peer_, [&] { return pairing::DirectPairingTLS::exchange(request, invitation, {}, clock); });
        };
        if (exchange(DirectPairingRequest::Action::join).state != pairing::DirectPairingReply::State::waiting) {
            throw std::runtime_error("join was not answered waiting");
        }
        call([&] { service->approve(requestID, access); });
        // Handed out once the device's key is written.
        if (!waitUntil([&] { return service->approved().get(); }))
            throw std::runtime_error("the approval did not finish");
        const auto approved = exchange(DirectPairingRequest::Action::poll);
        if (!approved.registration) throw std::runtime_error("poll was not answered with the registration");
        if (exchange(DirectPairingRequest::Action::acknowledge).state != pairing::DirectPairingReply::State::finished) {
            throw std::runtime_error("acknowledge was not answered finished");
        }
        return *approved.registration;
    }

    std::shared_ptr<FakeNetworkMonitor> monitor() { return monitors.empty() ? nullptr : monitors.back(); }
    std::shared_ptr<FakePunchResponder> responder() {
        std::lock_guard lock(made_->mutex);
        return made_->responders.empty() ? nullptr : made_->responders.back();
    }

    const std::string& directory() const { return directory_; }
    MainLoop& loop() { return loop_; }
    const std::filesystem::path& root() const { return root_; }
    const TestUser& user() const { return user_; }

    // Whole seconds, so that sums of whole-second steps stay exact.
    ManualClock clock{std::floor(Clock::system().wallSince1970()), std::floor(Clock::system().uptime())};
    ManualHostScheduler scheduler{clock};
    std::optional<std::string> fingerprint = std::string(64, 'a');
    bool monitorsFail = false;      // watches made from now on cannot start; touched on the loop only
    bool monitorsDeferred = false;  // watches made from now on start when the test says; loop only
    std::vector<std::shared_ptr<FakeNetworkMonitor>> monitors;  // touched on the loop only
    std::shared_ptr<FakeMappingController::Record> mapping = std::make_shared<FakeMappingController::Record>();
    std::unique_ptr<DirectHostService> service;

private:
    struct MadeResponders {
        std::mutex mutex;
        std::vector<std::shared_ptr<FakePunchResponder>> responders;
    };
    std::shared_ptr<MadeResponders> made_ = std::make_shared<MadeResponders>();

    template <class F>
    static auto runIn(const Site& site, F&& work) -> std::invoke_result_t<F&> {
        return tovrelin::testing::runOnPreparedThread([&] { tovrelin::testing::NetnsInternet::enter(site.ns); },
                                                      std::forward<F>(work));
    }

    Site host_;
    Site peer_;
    std::string lanAddress_;
    TestUser user_;
    MainLoop loop_;
    std::filesystem::path root_;
    std::string directory_;
};

}  // namespace tovrelin::host_service::testing
