/*
 * Runs the driver against a fake service and checks the ports it asks for, how codes and answers
 * become failures or leases, and when a mapping ends. DriverUnderTest builds the driver with a
 * factory that keeps the fake in the test and gives the driver a thin forwarder. A test then calls
 * start, plays the router through the fake's answer(), and reads the outcome from a Received or
 * from the fake's records. The driver has to be started before an answer can be taken, since the
 * mapping is made there.
 */
#include "port_mapping/system_router_mapping_driver.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/main_loop.h"
#include "base/testing/expect.h"
#include "platform/natpmp/testing/fake_port_mapping_service.h"

namespace tovrelin::port_mapping {
namespace {

using natpmp::FakePortMappingService;
using natpmp::MappingAnswer;
using tovrelin::testing::expectCase;

// Collects what a start() callback receives.
struct Received {
    // Answers are delivered on the driver's queue while the test reads from its own thread, so
    // both sides take the lock.
    std::mutex mutex;
    std::vector<RouterMappingResult> results;
    RouterMappingDriver::Update callback() {
        // The callback keeps a pointer to this Received, which must therefore still exist whenever
        // an answer is delivered.
        return [this](const RouterMappingResult& result) {
            std::lock_guard lock(mutex);
            results.push_back(result);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return results.size();
    }
    // Needs at least one result, because back() on an empty vector is undefined; the tests first
    // assert that an answer was taken.
    RouterMappingResult last() {
        std::lock_guard lock(mutex);
        return results.back();
    }
};

// The driver owns its service; the test keeps the fake itself, so what it recorded can still be
// read once the driver is gone.
class Forwarding final : public natpmp::PortMappingService {
public:
    // Holds a plain reference, so the target has to outlive the driver that owns this forwarder.
    explicit Forwarding(FakePortMappingService& target) : target_(target) {}
    std::int32_t create(const natpmp::MappingParameters& parameters, natpmp::AnswerHandler handler,
                        std::unique_ptr<natpmp::PortMapping>& mapping) override {
        return target_.create(parameters, std::move(handler), mapping);
    }

private:
    FakePortMappingService& target_;
};

struct DriverUnderTest {
    explicit DriverUnderTest(std::optional<std::uint16_t> preferredPort,
                             RouterMappingRequest request = RouterMappingRequest(RouterMappingTransport::tcp, 2222, 0))
        : driver(std::make_unique<SystemRouterMappingDriver>(preferredPort, request, [this](SerialQueue& queue) {
              fake = std::make_unique<FakePortMappingService>(queue);
              service = fake.get();
              return std::make_unique<Forwarding>(*fake);
          })) {}
    // The order of these members matters. The factory runs inside the driver's constructor and
    // fills fake and service, so both must already be initialised by then; declared after driver,
    // they would be reset to null afterwards. Destruction runs the other way, so the driver
    // releases its mapping while the fake still exists.
    std::unique_ptr<FakePortMappingService> fake;
    FakePortMappingService* service = nullptr;
    std::unique_ptr<SystemRouterMappingDriver> driver;
};

// The defaults satisfy every check the driver makes for the default request: no error, a non-zero
// address, TCP, and an interface that a request for interface 0 accepts. A test therefore changes
// just the field it is about.
MappingAnswer grant(std::uint16_t externalPort = 50000, std::uint32_t interfaceIndex = 2,
                    std::uint32_t protocol = natpmp::kProtocolTcp) {
    return MappingAnswer{interfaceIndex, natpmp::kErrNone, {100, 128, 0, 1}, protocol, 2222, externalPort, 60};
}

// The lower bound is stricter than the driver's own limit of 1024, so a refused port that was kept
// by mistake, such as 1023, fails here. The upper bound comes with the 16-bit type.
bool isDrawnPort(std::uint16_t port) { return port >= 49152 && port != 51820 && port != 51821; }

TEST(SystemRouterMappingDriver, PreferredPortAtConstruction) {
    // 1024 and 65535 are the two ends of the accepted range.
    for (const std::uint16_t kept : {std::uint16_t(1024), std::uint16_t(65535), std::uint16_t(40000)}) {
        DriverUnderTest test(kept);
        EXPECT_EQ(test.driver->preferredPort(), kept);
    }
    for (const auto refused : {std::optional<std::uint16_t>(1023), std::optional<std::uint16_t>(51820),
                               std::optional<std::uint16_t>(51821), std::optional<std::uint16_t>()}) {
        // The port is random, so each refused input is tried repeatedly against the range instead
        // of once against a fixed value.
        for (int draw = 0; draw < 20; ++draw) {
            DriverUnderTest test(refused);
            EXPECT_TRUE(isDrawnPort(test.driver->preferredPort())) << test.driver->preferredPort();
        }
    }
}

TEST(SystemRouterMappingDriver, StartAsksForTheRequestedMapping) {
    DriverUnderTest tcp(40000, RouterMappingRequest(RouterMappingTransport::tcp, 2222, 4));
    Received received;
    tcp.driver->start(received.callback());
    const auto records = tcp.service->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].parameters.interfaceIndex, 4u);
    // The protocol is written as a number, not as natpmp::kProtocolTcp, so a change to the
    // constant is noticed here as well.
    EXPECT_EQ(records[0].parameters.protocol, 0x20u);
    EXPECT_EQ(records[0].parameters.internalPort, 2222);
    EXPECT_EQ(records[0].parameters.externalPort, 40000);
    EXPECT_EQ(records[0].parameters.lifetime, 60u);

    DriverUnderTest udp(40000, RouterMappingRequest(RouterMappingTransport::udp, 2222, 0));
    udp.driver->start(received.callback());
    EXPECT_EQ(udp.service->records()[0].parameters.protocol, 0x10u);
}

TEST(SystemRouterMappingDriver, CreationErrorsAreThrownAndTheCallbackDropped) {
    struct Case {
        const char* what;
        std::optional<std::int32_t> code;  // nothing: success without a mapping
        RouterMappingFailure failure;
    };
    // Raw numbers again, which also pins the constants that failureForServiceCode switches on.
    // -65540 has no case there and comes out as system through the default.
    const Case cases[] = {
        {"unsupported", -65564, RouterMappingFailure::unsupported},
        {"disabled", -65565, RouterMappingFailure::disabled},
        {"double NAT", -65558, RouterMappingFailure::nonPublicAddress},
        {"bad parameter", -65540, RouterMappingFailure::system},
        {"no mapping produced", std::nullopt, RouterMappingFailure::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverUnderTest test(40000);
        if (c.code) {
            // Has to be set up before start, because the driver calls create inside it.
            test.service->failNextCreate(*c.code);
        } else {
            test.service->succeedWithoutMapping();
        }
        Received received;
        expectCase([&] { test.driver->start(received.callback()); }, c.failure);
        // The refused answer shows that no mapping was left behind by the failed start, and the
        // zero count that the exception was the only report.
        EXPECT_FALSE(test.service->answer(grant()));
        EXPECT_EQ(received.count(), 0u);
    }
}

TEST(SystemRouterMappingDriver, AnswersBecomeLeasesOrFailures) {
    struct Case {
        const char* what;
        std::uint32_t requestInterface;
        MappingAnswer answer;
        RouterMappingResult expected;
    };
    // Address, port and protocol stay valid, so the error code alone has to turn the answer into a
    // failure.
    auto withError = [](std::int32_t error) {
        MappingAnswer answer = grant();
        answer.error = error;
        return answer;
    };
    MappingAnswer noAddress = grant();
    noAddress.externalAddress = {0, 0, 0, 0};
    // Follows from grant(): the bytes 100, 128, 0, 1 become the text, 2222 and 50000 are the
    // internal and external ports, 60 the lifetime and 2 the interface that answered.
    const RouterMappingLease lease{"100.128.0.1", 2222, 50000, 60, 2};
    RouterMappingLease leaseOn5 = lease;
    // The lease names the interface from the answer.
    leaseOn5.interfaceIndex = 5;
    const Case cases[] = {
        {"disabled", 0, withError(-65565), RouterMappingFailure::disabled},
        {"double NAT", 0, withError(-65558), RouterMappingFailure::nonPublicAddress},
        {"unsupported", 0, withError(-65564), RouterMappingFailure::unsupported},
        {"other error", 0, withError(-65537), RouterMappingFailure::system},
        {"address 0.0.0.0", 0, noAddress, RouterMappingFailure::noAddress},
        {"UDP answer to a TCP request", 0, grant(50000, 2, natpmp::kProtocolUdp), RouterMappingFailure::noAddress},
        {"another interface", 4, grant(50000, 5), RouterMappingFailure::noAddress},
        {"the requested interface", 5, grant(50000, 5), leaseOn5},
        {"any interface", 0, grant(), lease},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DriverUnderTest test(40000, RouterMappingRequest(RouterMappingTransport::tcp, 2222, c.requestInterface));
        Received received;
        test.driver->start(received.callback());
        ASSERT_TRUE(test.service->answer(c.answer));
        // The count is read without waiting, which relies on the fake having run the callback by
        // the time answer() returns.
        ASSERT_EQ(received.count(), 1u);
        EXPECT_EQ(received.last(), c.expected);
    }
}

TEST(SystemRouterMappingDriver, GoodExternalPortsAreRememberedForTheNextStart) {
    DriverUnderTest test(40000);
    Received received;
    test.driver->start(received.callback());

    // One mapping takes several answers in a row here. 51821 and 1023 both fail the driver's port
    // check and leave 40000 in place; 50000 passes and replaces it.
    ASSERT_TRUE(test.service->answer(grant(51821)));
    EXPECT_EQ(std::get<RouterMappingLease>(received.last()).externalPort, 51821) << "delivered as given";
    EXPECT_EQ(test.driver->preferredPort(), 40000);

    ASSERT_TRUE(test.service->answer(grant(1023)));
    EXPECT_EQ(test.driver->preferredPort(), 40000);

    ASSERT_TRUE(test.service->answer(grant(50000)));
    EXPECT_EQ(test.driver->preferredPort(), 50000);
    // The new port has no effect on the mapping already made; it takes a second start to ask for
    // it.
    test.driver->start(received.callback());
    EXPECT_EQ(test.service->records().back().parameters.externalPort, 50000);
}

TEST(SystemRouterMappingDriver, RestartAndStopEndTheEarlierMapping) {
    DriverUnderTest test(40000);
    Received first;
    Received second;
    test.driver->start(first.callback());
    test.driver->start(second.callback());
    auto records = test.service->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].live) << "the first mapping ends before the second is made";
    EXPECT_TRUE(records[1].live);
    // Only the second mapping is live, so one answer must raise the second count and leave the
    // first at zero.
    ASSERT_TRUE(test.service->answer(grant()));
    EXPECT_EQ(first.count(), 0u);
    EXPECT_EQ(second.count(), 1u);

    test.driver->stop();
    // The records are fetched again because the earlier copy was taken while this mapping was
    // live.
    EXPECT_FALSE(test.service->records()[1].live);
    EXPECT_FALSE(test.service->answer(grant()));
    EXPECT_EQ(second.count(), 1u);
    test.driver->stop();  // harmless twice
}

TEST(SystemRouterMappingDriver, ReleasingTheDriverEndsTheMapping) {
    DriverUnderTest test(40000);
    Received received;
    test.driver->start(received.callback());
    EXPECT_TRUE(test.service->records()[0].live);
    // No stop() comes first, so the destructor alone has to end the mapping. The records stay
    // readable because the driver destroys just its forwarder.
    test.driver.reset();
    EXPECT_FALSE(test.service->records()[0].live);
    EXPECT_EQ(received.count(), 0u);
}

}  // namespace
}  // namespace tovrelin::port_mapping
