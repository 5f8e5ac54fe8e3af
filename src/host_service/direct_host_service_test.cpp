// The host's lifecycle, device policies, outside logins and outside access, with the real SSH
// channel on a namespace LAN and doubles of the network watch, the router mapping and the punch
// responder. Time moves only when a test advances the host's clock.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/testing/expect.h"
#include "base/testing/netns.h"
#include "base/testing/openssl_cli.h"
#include "host_service/router_networks.h"
#include "host_service/system_router_mapping.h"
#include "platform/natpmp/testing/fake_gateway.h"
#include "port_mapping/router_mapping_controller.h"
#include "host_service/testing/host_service_fixture.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::host_service {
namespace {

using pairing::DirectDeviceAccess;
using signed_records::DirectPunchRequest;
using ssh_access::testing::DeviceClient;
using pairing::transport::PairingError;
using pairing::transport::PairingErrorCase;
using testing::HostHarness;
using tovrelin::testing::eventually;
using tovrelin::testing::expectCase;
using tovrelin::testing::NetnsLan;

// Holds what the answer callback received. The error stays an exception_ptr rather than text so
// that expectRefused can rethrow it and match the error case.
struct PunchResult {
    std::optional<signed_records::DirectPunchOffer> offer;
    std::exception_ptr error;
};

// Gives each test its own namespace LAN and a host on it. The tests run on one thread and the
// service on the host's loop, so work on the service goes through host->call, and results that
// arrive later are polled with eventually or waitUntil. A derived fixture changes the host's
// options by filling adjust before this SetUp runs.
class SshdHostServiceTest : public ::testing::Test {
protected:
    // ASSERT_TRUE leaves just this function, so without the test user lan and host stay null.
    // GoogleTest then skips the test body but still runs TearDown, which copes with null pointers.
    void SetUp() override {
        auto found = ssh_access::testing::testUser();
        ASSERT_TRUE(found) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        user = *found;
        lan = std::make_unique<NetnsLan>();
        // The harness takes adjust here, when it is built. Filling adjust after this line changes
        // nothing for the running host.
        host = std::make_unique<HostHarness>(*lan, user, adjust);
    }
    // The host goes first because it was built on a reference to the LAN. A test may have reset
    // the host itself already; resetting an empty pointer does nothing.
    void TearDown() override {
        host.reset();
        lan.reset();
    }

    // Looks the service up anew at each call. Several tests destroy host->service or put a new one
    // in its place, so a reference kept across such a step would dangle.
    DirectHostService& service() { return *host->service; }

    // Hands the request to the host; the answer comes later.
    std::future<PunchResult> ask(const DirectPunchRequest& request) {
        // The callback runs after this function has returned, and a std::promise can be moved but
        // not copied. Sharing it lets the lambda be copied and keeps the promise alive until the
        // answer comes.
        auto promise = std::make_shared<std::promise<PunchResult>>();
        auto future = promise->get_future();
        host->call([&] {
            service().answerPunchRequest(
                request, host->clock.wallSinceReference(),
                [promise](std::optional<signed_records::DirectPunchOffer> offer, std::exception_ptr error) {
                    // A promise takes one value: a second answer to the same request would throw
                    // future_error here. If the callback is dropped unanswered, the promise breaks
                    // and the future's get throws instead of waiting for good.
                    promise->set_value(PunchResult{std::move(offer), error});
                });
        });
        return future;
    }

    // The blocking form of ask, for tests with nothing to do in between. The bound of 20 seconds
    // is real time, not the host's clock, and turns a lost answer into a failed test instead of a
    // hang.
    PunchResult answer(const DirectPunchRequest& request) {
        auto future = ask(request);
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            throw std::runtime_error("no answer");
        return future.get();
    }

    // Switches outside access on and waits for the punch responder.
    std::shared_ptr<testing::FakePunchResponder> punchResponderUp() {
        // The second argument is false for a switch made by the user's hand and true for an
        // automatic one. By hand, the current network counts as approved, so the mapping is not
        // held back.
        host->call([&] { service().setRemoteAccess(true, false); });
        // The responder comes up after setRemoteAccess has returned, so its readiness has to be
        // polled. The returned pointer lets a test go on looking at this responder after the host
        // has given it up.
        EXPECT_TRUE(eventually([&] { return host->call([&] { return service().punchAvailable(); }); }));
        return host->responder();
    }

    // Holds the responder's preparation of one punch until released.
    struct HeldPreparation {
        // Set by the first preparation that begins. A second preparation on the same responder
        // would set it again and throw, so one HeldPreparation serves one punch.
        std::promise<void> started;
        std::promise<void> release;
        explicit HeldPreparation(testing::FakePunchResponder& responder) {
            // The hook keeps a pointer to this object, so the object must stay where it is while
            // the responder can still begin a preparation.
            responder.prepareStarted = [this] { started.set_value(); };
            // The gate owns a shared_future of its own. Once release is set, later waits return at
            // once; if a test leaves early, destroying the unset promise also makes the future
            // ready, so the preparing thread is not left blocked.
            responder.prepareGate = [released = release.get_future().share()] { released.wait(); };
        }
    };

    template <class Case>
    static void expectRefused(const PunchResult& result, Case expected) {
        // Ends the check when an offer came back after all: the error may then be null, and
        // rethrowing a null exception_ptr is undefined behaviour. The ASSERT returns from this
        // helper alone, so the calling test carries on.
        ASSERT_FALSE(result.offer.has_value());
        expectCase([&] { std::rethrow_exception(result.error); }, expected);
    }

    // A paired device with its own signing key, for punch requests.
    struct Device {
        // Must be declared before line, whose initializer derives the SSH public key text from it.
        // Each Device made gets a fresh key, which is why Device().line serves elsewhere as a new
        // key for a new pairing.
        crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate();
        std::string line = pairing::transport::PairingSSH::publicKey(key.publicKey().raw());
        Uuid id;
    };
    // Every call pairs another device, since the key is new each time even though the name is the
    // same. The id comes from the registration that the pairing returned.
    Device pair(DirectDeviceAccess access = DirectDeviceAccess::full) {
        Device device;
        device.id = host->pairDevice("Kim's iPhone", device.line, access).deviceID;
        return device;
    }
    // Signs with the device's own key and dates the request by the host's clock, the same clock
    // ask passes along as the present. The state must exist, so the host has to be prepared first.
    // The random default id makes repeated calls distinct requests; a test of replay reuses the
    // request object instead.
    DirectPunchRequest punchRequest(const Device& device, Uuid requestID = Uuid::random()) {
        const Uuid macID = host->call([&] { return service().state().get()->macID; });
        return DirectPunchRequest::make(macID, device.id, "93.184.216.40", 50000, device.key,
                                        host->clock.wallSinceReference(), requestID);
    }

    // What the outside door does with an ordinary connection from the LAN: relays it to sshd, whose
    // banner comes back, or refuses it ("refused": closed without a byte).
    std::string outsideDoorAnswer(std::uint16_t port) {
        // The socket is made inside the device's namespace, so the connection crosses the LAN as a
        // real device's would. It goes to the host's LAN address, where the outside door listens
        // too.
        return lan->runIn(lan->peer(), [&] {
            const auto connection = ssh_access::testing::connectTcp(lan->host().address, port);
            const auto read = ssh_access::testing::readFrom(connection.get(), 4, std::chrono::seconds(5));
            // Refused needs both a close and no data. A door that stays open but silent gives an
            // empty string after five seconds, which matches neither refused nor SSH- and so fails
            // the test either way.
            return read.closed && read.data.empty() ? std::string("refused") : read.data;
        });
    }

    // The device in the peer namespace, logging in as the test user through a door of the host.
    DeviceClient::Target deviceTarget(std::uint16_t port, std::string key) const {
        // The key is the name given to DeviceClient::addKey, not key material. The port alone
        // decides which door is used, as both doors are reached at the host's LAN address.
        DeviceClient::Target target;
        target.namespaceName = lan->peer().ns;
        target.host = lan->host().address;
        target.port = port;
        target.user = user.name;
        target.key = std::move(key);
        return target;
    }

    // Takes the address from the interface without telling the service, which finds out on its
    // next pass. Tests therefore advance the clock afterwards.
    void removeHostAddress() {
        ASSERT_EQ(
            lan->exec(lan->host(), {"ip", "addr", "del", lan->host().address + "/24", "dev", lan->host().interface})
                .exitCode,
            0);
    }
    void restoreHostAddress() { lan->addAddress(lan->host(), lan->host().address + "/24"); }

    // Empty in the plain fixture. Tests that call TearDown and SetUp again reuse it, so what it
    // captures must live as long as the fixture.
    std::function<void(DirectHostServiceOptions&)> adjust;
    ssh_access::testing::TestUser user;
    // Declared before host so that plain destruction, like TearDown, ends the host before the
    // network it runs on.
    std::unique_ptr<NetnsLan> lan;
    std::unique_ptr<HostHarness> host;
};

TEST_F(SshdHostServiceTest, StartIsIdempotentAndTeardownLeavesTheIdleState) {
    host->startSharing();
    // The second address really exists on the host. When the later start leaves the service on the
    // first address, that is because it was sharing already and not because the other address was
    // unusable.
    lan->addAddress(lan->host(), "192.168.78.1/24");
    host->call([&] {
        const auto first = service().lanDoorPort();
        pairing::DirectPairingLAN other = pairing::DirectPairingLAN::findAddress(lan->host().address);
        other.address = "192.168.78.1";
        other.network = 0xC0A84E00;
        service().start(other);
        EXPECT_EQ(service().localAddress().get(), lan->host().address);
        EXPECT_EQ(service().lanDoorPort(), first);
        EXPECT_EQ(service().screenPort(), DirectHostService::kNoScreenPort);
        // With no screen port known, kNoScreenPort takes its place and the list holds just 9, as
        // no web preview ports are set.
        EXPECT_EQ(service().forwardedPorts(service().screenPort()), std::vector<std::uint16_t>{9});
        service().setRemoteAccess(true, false);
    });
    // Read before stop, to be compared twice: the stopped host must still hold this port, and the
    // next switch-on must get the same one back.
    const auto remotePort = host->call([&] { return *service().remoteDoorPort(); });
    host->call([&] {
        service().stop();
        EXPECT_FALSE(service().sharing().get());
        EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::idle());
        EXPECT_EQ(service().connectionCount().get(), 0);
        EXPECT_FALSE(service().localAddress().get().has_value());
        EXPECT_FALSE(service().remoteAccessOn());
        EXPECT_FALSE(service().rejoining().get());
    });
    // The outside door stays reserved and open, refusing everyone until authorized again.
    EXPECT_EQ(outsideDoorAnswer(remotePort), "refused");
    host->startSharing();
    host->call([&] {
        service().setRemoteAccess(true, false);
        EXPECT_EQ(service().remoteDoorPort(), remotePort);
    });
}

// A punch identity left half made by a crash (its work folder may hold an unencrypted key) is
// swept when the host folder is first opened; nothing else in the folder is touched.
TEST_F(SshdHostServiceTest, HalfMadePunchIdentitiesAreSweptAtTheFirstOpen) {
    // Nothing has opened the store yet, so the host folder does not exist and the first mkdir has
    // to succeed. Opening the store beforehand would both create the folder and use up the sweep
    // under test.
    const std::filesystem::path folder = host->directory();
    const auto stale = folder / ("punch-quic-work-" + Uuid::random().string());
    // Shares the punch-quic- beginning with the stale folder but not the work part. It shows that
    // the sweep goes by the narrower name.
    const auto kept = folder / "punch-quic-notes";
    host->call([&] {
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
        tovrelin::testing::writeFile(stale / "key.pem", std::string_view("PRIVATE KEY"));
        ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
        service().prepare();
    });
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(kept));
}

// Lets a test change the computer's name while the host runs. The host asks for the name through a
// function, so each new pairing sees the current text, and the mutex covers the host reading on
// its thread while the test writes on its own.
class SshdHostNamedTest : public SshdHostServiceTest {
protected:
    void SetUp() override {
        // Filled before the base SetUp builds the host. The lambda reaches into this fixture,
        // which holds because TearDown destroys the host before the members go.
        adjust = [this](DirectHostServiceOptions& options) {
            options.computerName = [this] {
                std::lock_guard lock(nameMutex);
                return computerName;
            };
        };
        SshdHostServiceTest::SetUp();
    }
    void name(std::string text) {
        std::lock_guard lock(nameMutex);
        computerName = std::move(text);
    }
    std::mutex nameMutex;
    std::string computerName;
};

TEST_F(SshdHostNamedTest, InvitationsCarryATrimmedNameAndFreshSecrets) {
    // Without sharing there is no address to put into an invitation, so a pairing cannot begin.
    expectCase([&] { host->call([&] { service().beginPairing(); }); }, PairingErrorCase::unavailable);
    host->startSharing();
    struct Case {
        std::string computer;
        std::string shown;
    };
    // The name is trimmed, cut to 48 characters and trimmed again: 47 y's and " tail" are cut to
    // 47 y's and a space, and the space then goes, leaving 47. A name with nothing left, whether
    // blank or empty, becomes Mac.
    const std::vector<Case> cases = {
        {" Studio\n", "Studio"},
        {std::string(60, 'x'), std::string(48, 'x')},
        {std::string(47, 'y') + " tail", std::string(47, 'y')},
        {"   ", "Mac"},
        {"", "Mac"},
    };
    std::optional<pairing::DirectPairingInvitation> previous;
    for (const auto& entry : cases) {
        name(entry.computer);
        const auto invitation = host->call([&] {
            service().beginPairing();
            return *service().invitation().get();
        });
        EXPECT_EQ(invitation.name, entry.shown);
        EXPECT_EQ(invitation.host, lan->host().address);
        EXPECT_EQ(invitation.username, user.name);
        EXPECT_NEAR(invitation.expiresAt, host->clock.wallSinceReference() + 300, 1);
        if (previous) {
            // A new pairing replaces the old one with a new token and certificate.
            EXPECT_NE(invitation.token, previous->token);
            EXPECT_NE(invitation.certificateSHA256, previous->certificateSHA256);
        }
        // Kept for the next round, so each invitation is compared with the one it replaced. The
        // first round has nothing to compare with.
        previous = invitation;
    }
    // The invitation ends at its expiry date at the latest.
    host->advance(300);
    EXPECT_FALSE(host->call([&] { return service().invitation().get().has_value(); }));
}

// Walks through the states in order: unopened, opened but idle, sharing with the mapping still
// being requested, and mapped. The record gains an address pair when that road opens, and a pair
// is either complete or absent.
TEST_F(SshdHostServiceTest, EndpointRecordCarriesOnlyWhatIsReachable) {
    const double now = host->clock.wallSinceReference();
    // A record needs the host's identity and key, which exist once the store is open. Before
    // prepare the call is refused.
    expectCase([&] { host->call([&] { service().endpointUpdate(true, now); }); }, PairingErrorCase::unavailable);
    host->call([&] { service().prepare(); });
    const auto idle = host->call([&] { return service().endpointUpdate(true, now); });
    EXPECT_FALSE(idle.host || idle.port || idle.lanHost || idle.lanPort);

    host->startSharing();
    host->call([&] { service().setRemoteAccess(true, false); });
    const auto requesting = host->call([&] { return service().endpointUpdate(true, now); });
    // Outside access is on, but the router has granted nothing yet. The record leaves the outside
    // pair out instead of naming an endpoint that does not work.
    EXPECT_FALSE(requesting.host || requesting.port);
    EXPECT_EQ(requesting.lanHost, lan->host().address);
    EXPECT_EQ(requesting.lanPort, host->call([&] { return service().state().get()->localPort; }));
    EXPECT_GT(requesting.revision, idle.revision);
    {
        // The double's next status is read by the host on another thread, so it is changed under
        // the double's mutex. The service takes it up on the next pass, which is the advance that
        // follows.
        std::lock_guard lock(host->mapping->mutex);
        host->mapping->next.state = RouterMappingState::mapped;
        host->mapping->next.externalAddress = "93.184.216.34";
        host->mapping->next.externalPort = 40022;
    }
    host->advance(1);
    // With false the LAN pair is left out although the LAN door is open, so what is reachable and
    // what the caller wants told are separate conditions.
    const auto mapped = host->call([&] { return service().endpointUpdate(false, now); });
    EXPECT_EQ(mapped.host, "93.184.216.34");
    EXPECT_EQ(mapped.port, 40022);
    EXPECT_FALSE(mapped.lanHost || mapped.lanPort);
    const auto hostKey = host->call([&] { return service().state().get()->hostPublicKey; });
    EXPECT_NO_THROW(mapped.validate(mapped.macID, hostKey, now, true));
}

// The schedule by numbers: the port appears and the pass one second later refreshes at once.
// Counting from there, 19 seconds bring no refresh, the 20th brings the first and the 40th the
// second.
TEST_F(SshdHostServiceTest, ScreenTokensAreRefreshedOnTheFirstPassThenEveryTwentySeconds) {
    // Atomic because the loop raises it while the test thread reads and resets it. The screen port
    // next to it is a plain optional and is therefore changed inside host->call.
    std::atomic<int> asked{0};
    std::optional<std::uint16_t> screen;
    host->call([&] {
        service().screenPortProvider = [&] { return screen; };
        service().screenEndpointProvider = [&](const Uuid&, bool control) {
            EXPECT_FALSE(control);
            ++asked;
            return std::optional<std::string>("{\"port\":5900,\"token\":\"" + base64Encode(Bytes(32, 7)) +
                                              "\",\"version\":1}");
        };
    });
    host->startSharing();
    pair(DirectDeviceAccess::screenView);
    host->advance(30);
    // Taken after 30 seconds without a screen port. These requests come from the pairing's rewrite
    // of the policies, and the last check on this count shows that the provider was already in use
    // then.
    const int withoutPort = asked;

    host->call([&] { screen = 5900; });
    host->advance(1);  // the port appears: policies rewritten, and the first refresh is due at once
    EXPECT_EQ(service().screenPort(), 5900);
    asked = 0;
    host->advance(19);
    EXPECT_EQ(asked, 0);
    host->advance(1);
    EXPECT_EQ(asked, 1);
    host->advance(20);
    EXPECT_EQ(asked, 2);
    EXPECT_GT(withoutPort, 0);  // pairing rewrote the policies

    // A provider that hands out a broken endpoint stops sharing at the next refresh.
    host->call([&] {
        service().screenEndpointProvider = [](const Uuid&, bool) {
            return std::optional<std::string>("{\"port\":5900,\"token\":\"short\",\"version\":1}");
        };
    });
    // Exactly one refresh interval, so the broken endpoint is met at the next due refresh. The
    // token short is not the base64 of 32 bytes that the earlier providers handed out.
    host->advance(20);
    EXPECT_FALSE(host->call([&] { return service().sharing().get(); }));
}

// The host folder's flush, held or failed on demand, to see what waits for the screen files.
class HeldScreenFilesHostServiceTest : public SshdHostServiceTest {
protected:
    // Shared by the test and the thread that flushes; the mutex guards all three values. The
    // waiting count tells a test that a write has truly reached the disk step, which a plain delay
    // could not show.
    struct Flush {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool failing = false;
        int waiting = 0;
    };
    HeldScreenFilesHostServiceTest() {
        // The constructor body runs after the default member initializers, so flush exists
        // already, and before SetUp, so the host gets the hook. The lambda copies the shared
        // pointer, and a late flush still finds its state.
        adjust = [flush = flush](DirectHostServiceOptions& options) {
            options.storeOptions.syncFolder = [flush](int folder) {
                std::unique_lock lock(flush->mutex);
                // Checked on entry and reported the way fsync does, with -1 and errno. A flush
                // that is already waiting when failing is set goes on and ends normally.
                if (flush->failing) {
                    errno = EIO;
                    return -1;
                }
                ++flush->waiting;
                // Waiting gives the mutex up, so set and waiting work while a flush is held. The
                // bound of ten seconds keeps a test that failed while holding from blocking the
                // host's teardown for good.
                flush->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !flush->holding; });
                --flush->waiting;
                // The real flush runs with the mutex still locked, so flushes pass one at a time,
                // and a call to waiting blocks until the running one is done.
                return ::fsync(folder);
            };
        };
    }
    // Takes a pointer to member so that holding and failing share one setter. The wake-up matters
    // when holding is cleared; on other changes the waiting flush checks its condition again and
    // sleeps on.
    void set(bool Flush::*field, bool value) {
        std::lock_guard lock(flush->mutex);
        (*flush).*field = value;
        flush->changed.notify_all();
    }
    int waiting() {
        std::lock_guard lock(flush->mutex);
        return flush->waiting;
    }
    // Gives an empty string while the file does not exist, which equals none of the expected
    // tokens, so it can be polled. The file name carries the device's id in lower case.
    std::string screenToken(const Uuid& device) {
        const auto bytes =
            fs::readFile(host->directory() + "/screen-" + device.lowerString() + ".json", {.checkOwner = false});
        return bytes ? parseJson(*bytes)["token"].get<std::string>() : std::string();
    }

    std::shared_ptr<Flush> flush = std::make_shared<Flush>();
};

// Screen files are flushed off the loop: a slow disk holds up neither the loop nor later work, the
// newest tokens are the ones left on disk, and a write that fails stops sharing with its error.
TEST_F(HeldScreenFilesHostServiceTest, ScreenFilesAreWrittenOffTheLoopInOrder) {
    // The provider reads this through a reference on the loop, so later changes are made inside
    // host->call, in the same step as the refresh that is to pick them up.
    std::string token = base64Encode(Bytes(32, 1));
    host->call([&] {
        service().screenPortProvider = [] { return std::optional<std::uint16_t>(5900); };
        service().screenEndpointProvider = [&](const Uuid&, bool) {
            return std::optional<std::string>("{\"port\":5900,\"token\":\"" + token + "\",\"version\":1}");
        };
    });
    host->startSharing();
    const Device device = pair(DirectDeviceAccess::screenView);
    EXPECT_TRUE(eventually([&] { return screenToken(device.id) == token; }));

    set(&Flush::holding, true);
    // Two refreshes follow each other while the disk is held. The first write stops in its flush
    // and the second queues behind it, so both the order and the waiting can be seen.
    for (const std::uint8_t fill : {2, 3}) {
        host->call([&] {
            token = base64Encode(Bytes(32, fill));
            service().refreshScreenTokens();
        });
    }
    EXPECT_TRUE(eventually([&] { return waiting() == 1; }));
    // The loop answered both refreshes while the first write still waits for the disk.
    EXPECT_TRUE(host->call([&] { return service().sharing().get(); }));
    // Still one and not two: the second refresh's write has not started its own flush. Running
    // both together could leave the older token on disk.
    EXPECT_EQ(waiting(), 1);
    set(&Flush::holding, false);
    // The token filled with 3 belongs to the later refresh, so finding it shows that the writes
    // landed in the order asked.
    EXPECT_TRUE(eventually([&] { return screenToken(device.id) == base64Encode(Bytes(32, 3)); }));

    set(&Flush::failing, true);
    // The refresh itself returns normally, because its write fails later on another thread. That
    // is why the end of sharing is polled and the error is read from the message.
    host->call([&] { service().refreshScreenTokens(); });
    EXPECT_TRUE(eventually([&] { return !host->call([&] { return service().sharing().get(); }); }));
    EXPECT_TRUE(host->call([&] { return service().message().get().has_value(); }));
}

// The outside door's remembered port and the endpoint records' revisions are flushed off the loop,
// one after another: with the disk held, the loop still answers, the records come back numbered in
// the order asked, and at the host's end the writes still waiting are finished, not dropped.
TEST_F(HeldScreenFilesHostServiceTest, DoorPortsAndEndpointRevisionsAreWrittenOffTheLoopInOrder) {
    // Posts a task instead of using host->call, which would hang along with a blocked loop. Three
    // seconds is well under the ten a flush is held, so a flush made on the loop shows up as
    // false. The promise is shared because the task may run after this function has given up.
    const auto loopAnswers = [&] {
        auto answered = std::make_shared<std::promise<void>>();
        auto future = answered->get_future();
        host->loop().post([answered] { answered->set_value(); });
        return future.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    };
    const std::string revisionPath =
        host->directory() + "/" + std::string(host_store::DirectHostStore::kEndpointRevisionName);
    // The file holds the revision as plain decimal text, which is why it is compared with
    // std::to_string below.
    const auto revisionOnDisk = [&]() -> std::string {
        const auto bytes = fs::readFile(revisionPath, {.checkOwner = false});
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    };
    host->startSharing();
    // Fixes the starting revision. The numbers expected further down count from it: 1 and 2 for
    // the pair asked for together, 3 for the one asked for at the end.
    const auto first = host->call([&] { return service().endpointUpdate(true, host->clock.wallSinceReference()); });

    set(&Flush::holding, true);
    // Posted, not called: if the port were flushed on the loop, a call would sit here until the
    // hold ran out, and the check after it would come too late to notice.
    host->loop().post([&] { service().setRemoteAccess(true, false); });
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    EXPECT_TRUE(loopAnswers()) << "the door's port was flushed on the loop";

    std::vector<std::uint64_t> revisions;
    // Both records are asked for in one step on the loop, while the door's port still occupies the
    // writer. Neither callback may run until its revision has been written, so the list stays
    // empty until the hold ends.
    host->call([&] {
        for (const bool includeLAN : {false, true}) {
            service().endpointUpdateAsync(
                includeLAN, host->clock.wallSinceReference(),
                [&](std::optional<signed_records::DirectEndpointUpdate> record, std::exception_ptr error) {
                    EXPECT_FALSE(error);
                    if (record) revisions.push_back(record->revision);
                });
        }
    });
    EXPECT_TRUE(loopAnswers()) << "an endpoint record was signed and written on the loop";
    EXPECT_TRUE(host->call([&] { return revisions.empty(); }));
    set(&Flush::holding, false);
    ASSERT_TRUE(host->waitUntil([&] { return revisions.size() == 2; }));
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{first.revision + 1, first.revision + 2}));
    // The file keeps the higher of the two numbers, so the second write came after the first. The
    // other order would leave a lower revision on disk, and a restarted host could hand out a
    // number twice.
    EXPECT_EQ(revisionOnDisk(), std::to_string(first.revision + 2));
    // The door's port, asked for before the records, is on disk.
    const auto door = host->call([&] { return service().remoteDoorPort(); });
    ASSERT_TRUE(door);
    const auto reserved = fs::readFile(
        host->directory() + "/" + std::string(host_store::DirectHostStore::kReservationsName), {.checkOwner = false});
    ASSERT_TRUE(reserved);
    // The reservations are kept per LAN address, so the port is looked up under the host's
    // address.
    EXPECT_EQ(parseJson(*reserved)[lan->host().address].get<int>(), int(*door));
    EXPECT_TRUE(host->call([&] { return service().remoteAccessOn(); }));

    // A revision still waiting for the disk when the host ends is flushed before the end returns (the
    // hold is on the folder's flush, after the file was renamed into place).
    set(&Flush::holding, true);
    host->call([&] {
        service().endpointUpdateAsync(false, host->clock.wallSinceReference(),
                                      [](std::optional<signed_records::DirectEndpointUpdate>, std::exception_ptr) {});
    });
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    // The release must come from another thread because the reset below blocks the loop and the
    // test with it. The 200 milliseconds leave time for the reset to begin while the write is
    // still held.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        set(&Flush::holding, false);
    });
    host->call([&] { host->service.reset(); });
    // Read before the join. Had the reset returned without waiting, the flush would still be held
    // at this point and the count would be 1.
    const int stillWaiting = waiting();
    release.join();
    EXPECT_EQ(stillWaiting, 0) << "the host's end left a write unfinished";
    EXPECT_EQ(revisionOnDisk(), std::to_string(first.revision + 3));
}

TEST_F(SshdHostServiceTest, LostAddressRejoinsWithTheBackOffAndWithoutAFinderFailsThePass) {
    std::vector<double> attempts;
    std::atomic<bool> found{false};
    host->call([&] {
        // Being asked is what counts as an attempt, so the time is noted before the failure. While
        // found is false the finder reports no usable LAN, as on a machine that has lost its
        // network.
        service().currentLAN = [&] {
            attempts.push_back(host->clock.continuous());
            if (!found) throw PairingError::unavailable();
            return pairing::DirectPairingLAN::findAddress(lan->host().address);
        };
    });
    host->startSharing();
    host->call([&] { service().setRemoteAccess(true, false); });
    removeHostAddress();
    host->advance(1);
    const double changed = host->clock.continuous();
    host->call([&] {
        EXPECT_FALSE(service().sharing().get());
        EXPECT_TRUE(service().rejoining().get());
        EXPECT_FALSE(service().remoteAccessOn());
    });
    host->advance(45);
    std::vector<double> waits;
    for (const double at : attempts) waits.push_back(std::round((at - changed) * 1000) / 1000);  // clock sums round
    // The gaps are 1, 2, 4, 8, 10, 10 and 10 seconds: the wait doubles and stops growing at ten.
    // Added up from the loss of the address they give 1, 3, 7, 15, 25, 35 and 45.
    EXPECT_EQ(waits, (std::vector<double>{1, 3, 7, 15, 25, 35, 45}));
    EXPECT_FALSE(host->call([&] { return service().sharing().get(); }));

    restoreHostAddress();
    found = true;
    // The last attempt was at 45 seconds, so the next falls due at 55 and this advance reaches it
    // exactly.
    host->advance(10);
    host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        EXPECT_FALSE(service().rejoining().get());
        // Outside access was on, so it comes back on by itself, on a network the user approved.
        EXPECT_TRUE(service().remoteAccessOn());
        EXPECT_FALSE(service().routerMappingHeld().get());
        // One request from the first switch-on and one from the rejoin. The failed attempts in
        // between asked the router for nothing.
        EXPECT_EQ(host->mapping->requests.size(), 2u);
        // Without a finder there is nothing to rejoin with. The second loss of the address then
        // ends sharing with an error instead of starting the back-off, and restore reports the
        // network change as blocked.
        service().currentLAN = nullptr;
    });

    removeHostAddress();
    host->advance(1);
    host->call([&] {
        EXPECT_FALSE(service().sharing().get());
        EXPECT_FALSE(service().rejoining().get());
        EXPECT_EQ(service().message().get(), std::string(PairingError::unavailable().errorDescription()));
        service().restore(false);
        EXPECT_TRUE(service().networkChangeBlocked().get());
    });
}

// A watch that cannot start (a full-tunnel VPN, say) keeps outside access off, not the LAN: sharing
// stays up, the failure is shown, and only the outside switch-on is tried again with the back-off.
TEST_F(SshdHostServiceTest, OutsideAccessThatCannotComeBackLeavesTheLanUpAndIsRetriedWithTheBackOff) {
    host->call(
        [&] { service().currentLAN = [&] { return pairing::DirectPairingLAN::findAddress(lan->host().address); }; });
    host->startSharing();
    host->call([&] {
        service().setRemoteAccess(true, false);
        host->monitorsFail = true;
    });
    // Stands for a network change seen by the watch. It takes the LAN side down too; the rejoin a
    // second later brings that back, while the new watch fails and leaves outside access off.
    host->monitor()->fire();
    host->advance(1);
    const double rejoined = host->clock.continuous();
    int lanDrops = 0;
    // The subscription is kept in a variable so that it goes on counting. It starts after the
    // first rejoin, so that drop is not in the count.
    auto watch = host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        EXPECT_FALSE(service().rejoining().get());
        EXPECT_FALSE(service().remoteAccessOn());
        EXPECT_EQ(service().message().get(), std::string(ssh_access::DirectSSHTransportError::unavailable().what()));
        return service().sharing().subscribe([&](const bool& on) { lanDrops += on ? 0 : 1; });
    });
    std::vector<double> retries;
    for (int second = 0; second < 45; ++second) {
        // Each try at switching on makes a new watch, even one that fails, so a growing list marks
        // a retry. Stepping by single seconds gives the moment of each.
        const std::size_t before = host->call([&] { return host->monitors.size(); });
        host->advance(1);
        if (host->call([&] { return host->monitors.size(); }) != before) {
            retries.push_back(std::round(host->clock.continuous() - rejoined));
        }
    }
    // The gaps are 2, 4, 8, 10, 10 and 10 seconds. It is the same back-off as the rejoin's, after
    // its first step of one second.
    EXPECT_EQ(retries, (std::vector<double>{2, 6, 14, 24, 34, 44}));
    EXPECT_EQ(lanDrops, 0);

    host->call([&] { host->monitorsFail = false; });
    // The last retry was at 44 seconds and 45 have passed, so the next is due at 54, inside this
    // advance.
    host->advance(10);
    host->call([&] {
        EXPECT_TRUE(service().remoteAccessOn());
        EXPECT_FALSE(service().message().get().has_value());
    });

    // Switched off by hand while a retry waits: nothing more is tried.
    host->call([&] { host->monitorsFail = true; });
    host->monitor()->fire();
    host->advance(1);
    // A retry is waiting at this moment. The count of watches is taken right after the switch-off,
    // and the 30 seconds that follow would hold several retries if the switch-off had not
    // cancelled them.
    const std::size_t made = host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        service().setRemoteAccess(false, false);
        return host->monitors.size();
    });
    host->advance(30);
    host->call([&] {
        EXPECT_EQ(host->monitors.size(), made);
        EXPECT_FALSE(service().remoteAccessOn());
        EXPECT_TRUE(service().sharing().get());
    });
    EXPECT_EQ(lanDrops, 1) << "only the network change itself took the LAN down";
}

// A rejoin whose transports cannot write their files is tried again, even with a device change
// queued behind the failed writes: that change's failure belongs to transports already given up.
TEST_F(SshdHostServiceTest, ARejoinThatCannotWriteItsFilesIsTriedAgain) {
    host->call(
        [&] { service().currentLAN = [&] { return pairing::DirectPairingLAN::findAddress(lan->host().address); }; });
    host->startSharing();
    const Device device = pair();
    host->call([&] {
        service().stop();
        // After stop, restore with a finder present begins a rejoin that falls due in one second.
        // The folder's rights are changed in between, so the attempt itself meets the unusable
        // folder.
        service().restore(false);
    });
    ASSERT_EQ(::chmod(host->directory().c_str(), 0750), 0);  // the transports refuse a folder others may read
    host->call([&] {
        // Advances the scheduler inside the loop's own step, so the revocation directly follows
        // the start that is still under way and its write queues behind the start's. With
        // host->advance the start might have ended already.
        host->scheduler.advance(1);
        service().revoke(device.id);
    });
    ASSERT_TRUE(host->waitUntil([&] { return !service().starting(); }));
    // Real time, because the queued writes run on another thread and do not follow the host's
    // clock. Without the pause the checks could run before the late failure that they are about.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the queued writes fail meanwhile
    host->call([&] {
        EXPECT_FALSE(service().sharing().get());
        EXPECT_TRUE(service().rejoining().get()) << "a failed write of a given-up start stopped the rejoin";
        EXPECT_TRUE(service().message().get().has_value());
    });
    ASSERT_EQ(::chmod(host->directory().c_str(), 0700), 0);
    // The first attempt was the one after a second; the next follows two seconds later. By then
    // the folder has its strict rights back.
    host->advance(2);
    host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        EXPECT_FALSE(service().rejoining().get());
    });
}

// The store opens off the loop: the call returns at once and the state appears afterwards. A plain
// prepare meanwhile is refused rather than racing it for the folder's lock.
TEST_F(SshdHostServiceTest, TheStoreOpensOffTheLoop) {
    int opened = 0;
    host->call([&] {
        // Both calls come before the store is open. They join the same opening, and each callback
        // is run, so the count reaches 2.
        service().prepareAsync([&] { ++opened; });
        service().prepareAsync([&] { ++opened; });
        EXPECT_FALSE(service().state().get().has_value());
        expectCase([&] { service().prepare(); }, PairingErrorCase::unavailable);
    });
    ASSERT_TRUE(host->waitUntil([&] { return opened == 2; }));
    host->call([&] {
        EXPECT_TRUE(service().state().get().has_value());
        service().prepareAsync([&] { ++opened; });  // open already: at once
        // Checked in the same step on the loop, so the third callback must have run inside
        // prepareAsync and not been posted for later.
        EXPECT_EQ(opened, 3);
    });
    host->startSharing();
    EXPECT_TRUE(host->call([&] { return service().sharing().get(); }));
}

// The rejoin writes the transports' files and runs sshd's check off the loop. A device revoked while
// that is under way stays out: its key is in neither file afterwards and sshd turns it away.
TEST_F(SshdHostServiceTest, ADeviceRevokedWhileTheRejoinStartsStaysOut) {
    host->call(
        [&] { service().currentLAN = [&] { return pairing::DirectPairingLAN::findAddress(lan->host().address); }; });
    host->startSharing();
    const auto hostKey = host->call([&] { return service().state().get()->hostPublicKey; });
    DeviceClient client(hostKey);
    const std::string revokedKey = client.addKey("revoked");
    const std::string keptKey = client.addKey("kept");
    const Uuid revoked = host->pairDevice("Kim's iPhone", revokedKey, DirectDeviceAccess::full).deviceID;
    host->pairDevice("Lee's iPad", keptKey, DirectDeviceAccess::full);
    host->call([&] {
        service().stop();
        service().restore(false);  // a rejoin, due in a second
    });
    host->call([&] {
        // Runs the due rejoin from within the loop's step. The loop cannot take the result of the
        // start before this lambda returns, so the revocation is certain to fall between the
        // start's beginning and its end.
        host->scheduler.advance(1);
        EXPECT_TRUE(service().starting());
        EXPECT_FALSE(service().sharing().get()) << "the rejoin waited for the transports on the loop";
        service().revoke(revoked);
    });
    ASSERT_TRUE(host->waitUntil([&] { return service().sharing().get(); }));

    // Cuts the key type off at the first space and keeps the encoded key. This part can be found
    // in a key file whatever options stand before it on the line.
    const std::string keyBody = revokedKey.substr(revokedKey.find(' ') + 1);
    // Joins the files of both doors, so one search covers the LAN door and the outside door.
    const auto keyFiles = [&] {
        return ssh_access::testing::readText(host->directory() + "/approved_keys") +
               ssh_access::testing::readText(host->directory() + "/approved_keys_wan");
    };
    ASSERT_TRUE(eventually([&] { return keyFiles().find(keyBody) == std::string::npos; }));
    DeviceClient::Target target = deviceTarget(host->call([&] { return *service().lanDoorPort(); }), "kept");
    const auto kept = client.ssh(target, "echo kept");
    EXPECT_EQ(kept.status(), 0) << toString(kept.errorOutput);
    target.key = "revoked";
    EXPECT_NE(client.ssh(target, "echo revoked").status(), 0);
    // Looked at again after two logins, which give a write still on its way time to land. The kept
    // key is checked as well, since an empty file would pass the first test too.
    EXPECT_EQ(keyFiles().find(keyBody), std::string::npos) << "a late write put the revoked key back";
    EXPECT_NE(keyFiles().find(keptKey.substr(keptKey.find(' ') + 1)), std::string::npos);
}

// Ordinary connections reach sshd through the outside door only while the router mapping stands.
TEST_F(SshdHostServiceTest, TheOutsideDoorRefusesOrdinaryConnectionsWhileHeldOrRequesting) {
    host->startSharing();
    // An automatic switch-on on a network not approved yet: the outside door has its port, but no
    // mapping is asked for.
    host->call([&] { service().setRemoteAccess(true, true); });
    const auto port = host->call([&] {
        EXPECT_TRUE(service().routerMappingHeld().get());
        return *service().remoteDoorPort();
    });
    EXPECT_EQ(outsideDoorAnswer(port), "refused") << "held";
    // Off and on again by hand approves the network, so the state moves from held to requesting.
    // The door keeps its port, which lets the same number be tried in all three states.
    host->call([&] {
        service().setRemoteAccess(false, false);
        service().setRemoteAccess(true, false);
        EXPECT_EQ(service().mappingStatus().get().state, RouterMappingState::requesting);
    });
    EXPECT_EQ(outsideDoorAnswer(port), "refused") << "requesting";
    {
        std::lock_guard lock(host->mapping->mutex);
        host->mapping->next.state = RouterMappingState::mapped;
        host->mapping->next.externalAddress = "93.184.216.34";
        host->mapping->next.externalPort = 50000;
    }
    host->advance(1);
    EXPECT_EQ(outsideDoorAnswer(port), "SSH-") << "mapped";
}

// The network watch reports its start when it is up (it may have to resolve the gateway first):
// meanwhile outside access is held, the door admits nobody and no mapping is asked for; the
// outcome, when it comes, finishes the switch-on, fails it, or finds it switched off already.
TEST_F(SshdHostServiceTest, OutsideAccessIsHeldUntilTheNetworkWatchHasStarted) {
    enum class Outcome { started, failed, switchedOffFirst };
    for (const Outcome outcome : {Outcome::started, Outcome::failed, Outcome::switchedOffFirst}) {
        SCOPED_TRACE(static_cast<int>(outcome));
        // The first outcome uses the host that the fixture made. The others start with a new LAN
        // and host, so deferred watches and counts from the round before do not carry over.
        if (outcome != Outcome::started) {
            TearDown();
            SetUp();
        }
        host->startSharing();
        const int mappingsBefore = host->mapping->starts;
        const auto port = host->call([&] {
            // From here a new watch says nothing about its start until finishStart is called,
            // which holds the switch-on at the point under test.
            host->monitorsDeferred = true;
            service().setRemoteAccess(true, false);
            EXPECT_TRUE(service().remoteAccessOn());
            // The status says held although routerMappingHeld is false: the one covers waiting for
            // the watch, the other waiting for the user to approve the network.
            EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::held());
            EXPECT_FALSE(service().routerMappingHeld().get());
            EXPECT_FALSE(service().punchAvailable());
            return *service().remoteDoorPort();
        });
        EXPECT_EQ(outsideDoorAnswer(port), "refused") << "while the watch starts";
        const auto monitor = host->call([&] { return host->monitor(); });
        if (outcome == Outcome::failed) monitor->failStart = true;
        if (outcome == Outcome::switchedOffFirst) host->call([&] { service().setRemoteAccess(false, false); });
        monitor->finishStart();
        // The watch's report is handed to the loop as a task. An empty call queued after it
        // returns once that task has run, so the checks below see the outcome.
        host->call([] {});  // the outcome reaches the loop
        host->call([&] {
            switch (outcome) {
                case Outcome::started:
                    EXPECT_TRUE(service().remoteAccessOn());
                    EXPECT_EQ(service().mappingStatus().get().state, RouterMappingState::requesting);
                    EXPECT_EQ(host->mapping->starts, mappingsBefore + 1);
                    break;
                case Outcome::failed:
                    EXPECT_FALSE(service().remoteAccessOn());
                    EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::idle());
                    EXPECT_EQ(service().message().get(),
                              std::string(ssh_access::DirectSSHTransportError::unavailable().what()));
                    EXPECT_EQ(host->mapping->starts, mappingsBefore);
                    EXPECT_TRUE(service().sharing().get());
                    break;
                case Outcome::switchedOffFirst:
                    EXPECT_FALSE(service().remoteAccessOn());
                    EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::idle());
                    EXPECT_EQ(host->mapping->starts, mappingsBefore);
                    // The watch may be stopped more than once, but it must be stopped at least
                    // once, even though its start was reported after the switch-off.
                    EXPECT_GE(monitor->stops, 1);
                    break;
            }
        });
        if (outcome == Outcome::started) {
            EXPECT_TRUE(eventually([&] { return host->call([&] { return service().punchAvailable(); }); }));
        } else {
            EXPECT_EQ(outsideDoorAnswer(port), "refused") << "after the switch-on ended";
        }
    }
}

// After a rejoin, a watch that reports its failure late is tried again with the back-off, as one
// that fails at once.
TEST_F(SshdHostServiceTest, AWatchThatFailsLateAfterARejoinIsTriedAgain) {
    host->call(
        [&] { service().currentLAN = [&] { return pairing::DirectPairingLAN::findAddress(lan->host().address); }; });
    host->startSharing();
    host->call([&] {
        service().setRemoteAccess(true, false);
        // Set after the first watch has started, so the change concerns the watch that the rejoin
        // will make.
        host->monitorsDeferred = true;
        host->monitorsFail = true;
    });
    host->monitor()->fire();
    host->advance(1);
    const auto first = host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        // Access counts as on while the watch has not reported yet. The failure is therefore met
        // outside the rejoin itself, and has to lead to the same retry.
        EXPECT_TRUE(service().remoteAccessOn());
        return host->monitor();
    });
    first->finishStart();
    host->call([&] {
        EXPECT_FALSE(service().remoteAccessOn());
        EXPECT_TRUE(service().message().get().has_value());
        host->monitorsFail = false;
    });
    // Two seconds is the first wait after a rejoin. The new watch is deferred as well, so access
    // is complete after its own finishStart.
    host->advance(2);
    const auto second = host->call([&] { return host->monitor(); });
    ASSERT_NE(second, first) << "the switch-on was not tried again";
    second->finishStart();
    host->call([&] {
        EXPECT_TRUE(service().remoteAccessOn());
        EXPECT_FALSE(service().message().get().has_value());
    });
}

// The system watch with a router that never answers ARP: the loop does not wait for it.
class UnresolvedGatewayHostServiceTest : public SshdHostServiceTest {
protected:
    UnresolvedGatewayHostServiceTest() {
        adjust = [](DirectHostServiceOptions& options) {
            options.networkMonitorFactory = [] {
                return std::make_shared<host_store::SystemDirectRemoteNetworkMonitor>(std::chrono::hours(1));
            };
        };
    }
};

TEST_F(UnresolvedGatewayHostServiceTest, SwitchingOnDoesNotWaitForTheGatewaysHardwareAddress) {
    // With ARP off the peer does not answer address requests, and the default route set next makes
    // it the gateway. The host thus has a router whose hardware address cannot be found.
    ASSERT_EQ(lan->exec(lan->peer(), {"ip", "link", "set", "dev", lan->peer().interface, "arp", "off"}).exitCode, 0);
    ASSERT_EQ(lan->exec(lan->host(),
                        {"ip", "route", "replace", "default", "via", lan->peer().address, "dev", lan->host().interface})
                  .exitCode,
              0);
    host->startSharing();
    host->call([&] {
        service().setRemoteAccess(true, false);
        EXPECT_TRUE(service().remoteAccessOn());
        EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::held());
    });
    // The loop goes on serving while the watch waits for the router.
    host->advance(1);
    host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        EXPECT_FALSE(service().punchAvailable());
        service().setRemoteAccess(false, false);
        EXPECT_FALSE(service().remoteAccessOn());
    });
}

TEST_F(SshdHostServiceTest, OutsideAccessIsHeldOnAnUnknownNetworkUntilTheUserApprovesIt) {
    host->startSharing();
    const std::string file = host->directory() + "/router-networks.json";
    host->call([&] {
        EXPECT_FALSE(service().hasKnownRouterNetworks());
        // An automatic switch-on does not approve a network. It is held, nothing is written to the
        // list and the router is not asked.
        service().setRemoteAccess(true, true);
        EXPECT_TRUE(service().routerMappingHeld().get());
        EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::held());
    });
    EXPECT_TRUE(host->mapping->requests.empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    // Punching does not depend on the router mapping, so it comes up even while the mapping is
    // held.
    EXPECT_TRUE(eventually([&] { return host->call([&] { return service().punchAvailable(); }); }));

    // The user switches it on by hand: the network is remembered and a mapping is asked for.
    host->call([&] {
        service().setRemoteAccess(false, false);
        EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::idle());
        service().setRemoteAccess(true, false);
        EXPECT_FALSE(service().routerMappingHeld().get());
        EXPECT_EQ(service().mappingStatus().get().state, RouterMappingState::requesting);
    });
    // Written off the loop.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Masked with 07777 and not 0777, so set-id and sticky bits would be noticed too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(toString(tovrelin::testing::readFile(file)), "[\"" + *host->fingerprint + "\"]");
    // Outside access has been switched on twice by now, but the held switch-on asked for nothing,
    // so there is one request. It names the outside door's port, and no preferred outside port
    // because none has been mapped before.
    ASSERT_EQ(host->mapping->requests.size(), 1u);
    const auto remotePort = host->call([&] { return *service().remoteDoorPort(); });
    EXPECT_EQ(host->mapping->requests[0].internalPort, remotePort);
    EXPECT_EQ(host->mapping->requests[0].interfaceIndex, host->hostLAN().interfaceIndex);
    EXPECT_EQ(host->mapping->preferredPorts[0], std::nullopt);

    // Automatic switching on a known network asks for the mapping and leaves the list alone.
    host->call([&] {
        EXPECT_TRUE(service().hasKnownRouterNetworks());
        service().setRemoteAccess(false, false);
        service().setRemoteAccess(true, true);
        EXPECT_FALSE(service().routerMappingHeld().get());
    });
    // The automatic switch-on now goes ahead because the network is in the list. The file is
    // compared again to show that a known network is not added a second time.
    EXPECT_EQ(host->mapping->requests.size(), 2u);
    EXPECT_EQ(toString(tovrelin::testing::readFile(file)), "[\"" + *host->fingerprint + "\"]");
}

TEST_F(SshdHostServiceTest, SwitchingCancelsPairingsAndChangesOfAnEndedPeriodAreIgnored) {
    expectCase([&] { host->call([&] { service().setRemoteAccess(true, false); }); }, PairingErrorCase::unavailable);
    host->startSharing();
    host->call([&] {
        service().setRemoteAccess(true, false);
        const auto port = service().remoteDoorPort();
        service().beginPairing();
        service().setRemoteAccess(true, false);  // already on: only the pairing ends
        EXPECT_FALSE(service().invitation().get().has_value());
        EXPECT_EQ(service().remoteDoorPort(), port);
        EXPECT_EQ(host->mapping->starts, 1);
    });
    // Keeps hold of the first period's watch, so that it can still report a change after a second
    // period has begun.
    const auto ended = host->monitor();
    host->call([&] {
        service().setRemoteAccess(false, false);
        service().setRemoteAccess(true, false);
    });
    ended->fireLate();  // a change from the watch of the period that ended
    // Long enough for a rejoin, which would be due after one second, to show itself if the late
    // change had been taken seriously.
    host->advance(2);
    host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        EXPECT_TRUE(service().remoteAccessOn());
        EXPECT_FALSE(service().rejoining().get());
    });

    // A new mapped endpoint within a pass ends the running pairing in that same pass.
    host->call([&] { service().beginPairing(); });
    {
        std::lock_guard lock(host->mapping->mutex);
        host->mapping->next.state = RouterMappingState::mapped;
        host->mapping->next.externalAddress = "93.184.216.34";
        host->mapping->next.externalPort = 40022;
    }
    // One pass both takes up the new endpoint and ends the pairing. A pairing that went on could
    // hand out a profile with the old endpoint.
    host->advance(1);
    host->call([&] { EXPECT_FALSE(service().invitation().get().has_value()); });

    // Changing a device's rights ends a pairing too, even when the change fails.
    host->call([&] {
        service().beginPairing();
        // The id belongs to no device, so the change throws, and sharing stops as well. This comes
        // last in the test because the host is no longer usable for the steps before it.
        EXPECT_THROW(service().setAccess(DirectDeviceAccess::screenView, Uuid::random()), PairingError);
        EXPECT_FALSE(service().invitation().get().has_value());
        EXPECT_FALSE(service().sharing().get());
    });
}

TEST_F(SshdHostServiceTest, MappedEndpointReachesProfilesOnlyWithBothHalves) {
    host->startSharing();
    host->call([&] { service().setRemoteAccess(true, false); });
    const auto localPort = host->call([&] { return *service().lanDoorPort(); });
    const std::string lanAddress = lan->host().address;

    struct Case {
        std::optional<std::string> address;
        std::optional<std::uint16_t> port;
        std::string host;
        std::uint16_t profilePort;
    };
    // The complete pair comes first, so the later rows also show that an endpoint mapped earlier
    // does not linger: with either half gone, the profile falls back to the LAN door's address and
    // port.
    const std::vector<Case> cases = {
        {std::string("93.184.216.34"), 40022, "93.184.216.34", 40022},
        {std::string("93.184.216.34"), std::nullopt, lanAddress, localPort},
        {std::nullopt, 40022, lanAddress, localPort},
        {std::nullopt, std::nullopt, lanAddress, localPort},
    };
    for (const auto& entry : cases) {
        {
            std::lock_guard lock(host->mapping->mutex);
            host->mapping->next.state =
                entry.address && entry.port ? RouterMappingState::mapped : RouterMappingState::requesting;
            host->mapping->next.externalAddress = entry.address;
            host->mapping->next.externalPort = entry.port;
        }
        host->advance(1);
        // The temporary Device has a fresh key, so each round pairs a new device instead of
        // meeting the one before.
        const auto registration = host->pairDevice("Kim's iPhone", Device().line, DirectDeviceAccess::full);
        EXPECT_EQ(registration.profile.host, entry.host)
            << entry.address.value_or("-") << " " << entry.port.value_or(0);
        EXPECT_EQ(registration.profile.port, entry.profilePort);
        EXPECT_EQ(registration.localHost, lanAddress);
        EXPECT_EQ(registration.localPort, localPort);
    }
    // The first mapped port was saved into the registry.
    EXPECT_EQ(host->call([&] { return service().state().get()->externalPort; }), std::optional<std::uint16_t>(40022));
}

TEST_F(SshdHostServiceTest, PunchOffersVerifyWithTheHostKeyAndRequestIdsAreNotReplayedBeforeTheyExpire) {
    host->startSharing();
    const Device device = pair();
    // The device is paired and its request correctly signed, so the refusal comes from outside
    // access being off and nothing else.
    const auto early = answer(punchRequest(device));
    expectRefused(early, PairingErrorCase::unavailable);  // outside access is off

    host->call([&] { service().setRemoteAccess(true, false); });
    ASSERT_TRUE(eventually([&] { return host->call([&] { return service().punchAvailable(); }); }));

    const auto request = punchRequest(device);
    const auto first = answer(request);
    ASSERT_TRUE(first.offer.has_value());
    const auto hostKey = host->call([&] { return service().state().get()->hostPublicKey; });
    const auto raw = pairing::transport::PairingSSH::rawDeviceKey(hostKey);
    ASSERT_TRUE(raw);
    // The signature is checked by the openssl program, not by the code that made it, so a fault
    // shared by signing and verifying would still be noticed.
    EXPECT_TRUE(tovrelin::testing::opensslVerifiesEd25519(*raw, first.offer->signature, first.offer->claim()));
    EXPECT_EQ(first.offer->requestID, request.requestID);
    // The refused early request is missing from this list, so the responder sent nothing for it.
    EXPECT_EQ(host->responder()->punched, std::vector<Uuid>{request.requestID});

    expectRefused(answer(request), PairingErrorCase::invalid);
    // Many requests later the first id is still refused while its request lives.
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(answer(punchRequest(device)).offer.has_value()) << i;
    // The clock has not moved during the 70 other requests, so the first one has not expired. An
    // id memory that merely kept a small number of recent ids would have forgotten it.
    expectRefused(answer(request), PairingErrorCase::invalid);

    // Unknown and paused devices.
    Device stranger;
    // A valid signature is not enough: the id is in no registry, so the host has no key to check
    // the request against.
    stranger.id = Uuid::random();
    expectRefused(answer(punchRequest(stranger)), PairingErrorCase::invalid);
    host->call([&] { EXPECT_EQ(service().punchDeviceIDs(), std::vector<Uuid>{device.id}); });
}

TEST_F(SshdHostServiceTest, PreparedSocketsAndLatePunchedConnectionsAreClosed) {
    host->startSharing();
    const Device device = pair();
    auto responder = punchResponderUp();

    // The responder is replaced while it prepares: the answer is refused and the socket closed.
    HeldPreparation held(*responder);
    // Asks without waiting, because outside access has to be switched off while the preparation is
    // held. Waiting for started makes sure that the preparation has really begun.
    auto future = ask(punchRequest(device));
    held.started.get_future().wait();
    host->call([&] { service().setRemoteAccess(false, false); });
    EXPECT_TRUE(responder->stopped);
    held.release.set_value();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    expectRefused(future.get(), PairingErrorCase::unavailable);
    {
        std::lock_guard lock(responder->mutex);
        ASSERT_EQ(responder->peers.size(), 1u);
        // The test holds the other end of the prepared socket. Reading the end of the stream there
        // shows that the host closed its own end and did not leak it.
        EXPECT_TRUE(ssh_access::testing::readFrom(responder->peers[0].get(), 1, std::chrono::seconds(5)).closed);
        EXPECT_TRUE(responder->punched.empty());
    }

    // A punched connection handed in after its period ended, or after the host is gone, is closed,
    // not relayed and not leaked.
    auto accept = responder->accept;
    // A connected pair of sockets: far is handed over as the punched connection, and near shows
    // what the host does with it.
    auto late = ssh_access::testing::loopbackStream();
    accept(std::move(late.far), "93.184.216.40");
    const auto afterOff = ssh_access::testing::readFrom(late.near.get(), 4, std::chrono::seconds(5));
    EXPECT_TRUE(afterOff.closed && afterOff.data.empty()) << afterOff.data;
    auto gone = ssh_access::testing::loopbackStream();
    // The accept function was copied out of the responder and is called again after this. It must
    // close the connection without touching the host that is gone.
    host.reset();
    accept(std::move(gone.far), "93.184.216.40");
    const auto afterHost = ssh_access::testing::readFrom(gone.near.get(), 4, std::chrono::seconds(5));
    EXPECT_TRUE(afterHost.closed && afterHost.data.empty()) << afterHost.data;
}

// Each punch is prepared on its own, so one slow STUN exchange holds up no other, and an offer is
// signed with the time it is signed at, not the time its request came in.
TEST_F(SshdHostServiceTest, PunchesArePreparedEachOnItsOwnAndSignedWhenAnswered) {
    host->startSharing();
    const Device device = pair();
    auto responder = punchResponderUp();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> prepares{0};
    responder->prepareGate = [&prepares, released] {
        // The first preparation gets 0 and waits; later ones pass straight through. The test waits
        // for the count to reach 1 before it asks again, so the slow request is sure to be the one
        // held.
        if (prepares++ == 0) released.wait();
    };
    auto slowAnswer = ask(punchRequest(device));
    ASSERT_TRUE(eventually([&] { return prepares.load() == 1; }));
    auto quickAnswer = ask(punchRequest(device));
    // Stored and asserted after the release, so that a failure here does not leave the first
    // preparation blocked.
    const bool quickFirst = quickAnswer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    host->advance(30);
    release.set_value();
    ASSERT_TRUE(quickFirst) << "the second punch waited for the first one's preparation";
    ASSERT_EQ(slowAnswer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto first = quickAnswer.get();
    const auto second = slowAnswer.get();
    ASSERT_TRUE(first.offer && second.offer);
    // The quick offer is signed before the clock moves and the slow one after it has moved by 30.
    // A slow offer dated by its request's arrival would give 0.
    EXPECT_EQ(second.offer->issuedAt - first.offer->issuedAt, 30) << "signed when answered";
}

// Quitting while a punch is still being prepared does not wait for it; the request is answered.
TEST_F(SshdHostServiceTest, QuittingDoesNotWaitForAPunchStillBeingPrepared) {
    host->startSharing();
    const Device device = pair();
    auto responder = punchResponderUp();
    HeldPreparation held(*responder);
    auto answered = ask(punchRequest(device));
    held.started.get_future().wait();
    // Runs the quit on a thread of its own so that its duration can be measured. The release comes
    // before any assertion, because the future of std::async waits in its destructor and a stuck
    // quit would hang the test.
    auto quit = std::async(std::launch::async, [&] { host->call([&] { host->service.reset(); }); });
    const bool quick = quit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.release.set_value();
    quit.get();
    EXPECT_TRUE(quick) << "the host's end waited for the STUN exchange";
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    expectRefused(answered.get(), PairingErrorCase::unavailable);
}

// A switch-on that fails after the door was authorized leaves no authorization behind: a punched
// stream of an earlier period, still on its way, finds the door closed to it.
class SshdHostFailingMappingTest : public SshdHostServiceTest {
protected:
    void SetUp() override {
        adjust = [this](DirectHostServiceOptions& options) {
            // Keeps the factory the harness had put in and wraps it, so mappings work as usual
            // until mappingFails is set. The flag is atomic because the host reads it on its own
            // thread.
            options.mappingControllerFactory = [this, made = options.mappingControllerFactory](
                                                   const RouterMappingRequest& request,
                                                   std::optional<std::uint16_t> preferred,
                                                   RouterMappingOnChange onChange) {
                if (mappingFails) throw std::runtime_error("no controller");
                return made(request, preferred, std::move(onChange));
            };
        };
        SshdHostServiceTest::SetUp();
    }
    std::atomic<bool> mappingFails{false};
};

TEST_F(SshdHostFailingMappingTest, AFailedSwitchOnLeavesTheOutsideDoorRevoked) {
    host->startSharing();
    host->call([&] { service().setRemoteAccess(true, false); });
    ASSERT_TRUE(eventually([&] { return host->call([&] { return service().punchAvailable(); }); }));
    // Taken from the first period's responder and called after the failed second switch-on, just
    // as a punched connection arriving late would be.
    auto accept = host->responder()->accept;
    host->call([&] { service().setRemoteAccess(false, false); });

    mappingFails = true;
    EXPECT_THROW(host->call([&] { service().setRemoteAccess(true, false); }), std::runtime_error);
    host->call([&] { EXPECT_FALSE(service().remoteAccessOn()); });
    auto stream = ssh_access::testing::loopbackStream();
    accept(std::move(stream.far), "93.184.216.40");
    const auto read = ssh_access::testing::readFrom(stream.near.get(), 4, std::chrono::seconds(5));
    EXPECT_TRUE(read.closed && read.data.empty()) << "relayed: " << read.data;

    mappingFails = false;
    // The failure leaves nothing behind that would stand in the way of the next switch-on, so the
    // same call succeeds once the controller can be made.
    host->call([&] {
        service().setRemoteAccess(true, false);
        EXPECT_TRUE(service().remoteAccessOn());
    });
}

// The real mapping chain (controller, system driver, NAT-PMP/PCP client) asking a gateway in the
// device's namespace, which grants 5.6.7.8:50000.
class SshdHostMappedTest : public SshdHostServiceTest {
protected:
    void SetUp() override {
        // Copies the function before adjust is overwritten. A derived fixture can set its own
        // options first and have both applied; capturing this and calling adjust would call the
        // new function from within itself.
        auto earlier = adjust;
        adjust = [earlier](DirectHostServiceOptions& options) {
            if (earlier) earlier(options);
            options.mappingControllerFactory = routerMappingControllers(
                systemRouterMappingDriver(), port_mapping::RouterMappingController::systemUptime);
        };
        SshdHostServiceTest::SetUp();
        // The mapping asks the default gateway, so the route makes the device's namespace the
        // router. The gateway double is then made inside that namespace, where its socket gets the
        // address the host asks.
        ASSERT_EQ(lan->exec(lan->host(), {"ip", "route", "add", "default", "via", lan->peer().address}).exitCode, 0);
        lan->runIn(lan->peer(), [&] {
            gateway = std::make_unique<natpmp::testing::FakeGateway>([](ByteView request) {
                return std::vector<natpmp::testing::FakeGateway::Reply>{
                    {natpmp::testing::pcpMapAnswer(request, {5, 6, 7, 8}, 50000, 3600)}};
            });
        });
    }
    void TearDown() override {
        // The host ends while the gateway is still there to be asked; the gateway goes after it.
        SshdHostServiceTest::TearDown();
        gateway.reset();
    }
    // Passes until the router's answer has reached the published status.
    bool mapped() {
        // Needs both kinds of time: the router's answer takes real time, and the service publishes
        // it on a pass of its own clock. Each try moves that clock by a second, so the time after
        // this call is not a fixed number.
        return eventually([&] {
            host->advance(1);
            return host->call([&] { return service().mappingStatus().get().state == RouterMappingState::mapped; });
        });
    }
    std::unique_ptr<natpmp::testing::FakeGateway> gateway;
};

TEST_F(SshdHostMappedTest, DevicesPairedWhileMappedAreGivenTheRoutersEndpoint) {
    host->startSharing();
    host->call([&] { service().setRemoteAccess(true, false); });
    ASSERT_TRUE(mapped());
    const auto registration = host->pairDevice("Kim's iPhone", Device().line, DirectDeviceAccess::full);
    EXPECT_EQ(registration.profile.host, "5.6.7.8");
    EXPECT_EQ(registration.profile.port, 50000);
    EXPECT_EQ(registration.localHost, lan->host().address);
    EXPECT_TRUE(registration.remoteAvailable());
    const auto update = host->call([&] { return service().endpointUpdate(true, host->clock.wallSinceReference()); });
    EXPECT_EQ(update.host, "5.6.7.8");
    EXPECT_EQ(update.port, 50000);
    EXPECT_EQ(update.lanHost, lan->host().address);

    // Switching off ends the mapping and the router's endpoint leaves the record.
    host->call([&] {
        service().setRemoteAccess(false, false);
        EXPECT_EQ(service().mappingStatus().get(), AutomaticSetupSnapshot::idle());
        EXPECT_FALSE(service().endpointUpdate(false, host->clock.wallSinceReference()).host.has_value());
    });
}

TEST_F(SshdHostMappedTest, OutsideLoginsAreRecordedAndAnnouncedOncePerAddressInHalfAnHour) {
    std::vector<ssh_access::DirectSSHAuthentication> notices;
    host->call([&] {
        service().externalAccessNotice = [&](const ssh_access::DirectSSHAuthentication& login) {
            notices.push_back(login);
        };
    });
    host->startSharing();
    const auto hostKey = host->call([&] { return service().state().get()->hostPublicKey; });
    DeviceClient client(hostKey);
    const std::string key = client.addKey("phone");
    // Paired before the mapping exists. The login below still works, since the rights come from
    // the registry and the target is built by hand.
    const auto deviceID = host->pairDevice("Kim's iPhone", key, DirectDeviceAccess::full).deviceID;
    host->call([&] { service().setRemoteAccess(true, false); });
    // Mapped and the network unchanged: the outside door takes connections.
    ASSERT_TRUE(mapped());
    host->call([&] {
        EXPECT_EQ(service().mappingStatus().get().externalAddress, "5.6.7.8");
        EXPECT_EQ(service().state().get()->externalPort, std::optional<std::uint16_t>(50000));
    });

    DeviceClient::Target target = deviceTarget(host->call([&] { return *service().remoteDoorPort(); }), "phone");
    // Each login is waited for in the history before the clock moves on, so its recorded time is
    // the one intended.
    auto login = [&] {
        const auto result = client.ssh(target, "echo outside");
        EXPECT_EQ(result.status(), 0) << toString(result.errorOutput);
        // Without an outside shell the device reads its screen descriptor whatever it asks.
        EXPECT_THAT(toString(result.output), ::testing::HasSubstr("tovrelinAccess"));
    };
    login();
    ASSERT_TRUE(
        eventually([&] { return host->call([&] { return service().externalAccessHistory().get().size(); }) == 1; }));
    login();
    ASSERT_TRUE(
        eventually([&] { return host->call([&] { return service().externalAccessHistory().get().size(); }) == 2; }));
    // The first notice went out at the first login. 1799 seconds later is one short of half an
    // hour, so the third login is recorded without a notice; two seconds more make 1801, and the
    // fourth brings the second notice.
    host->advance(1799);
    login();
    ASSERT_TRUE(
        eventually([&] { return host->call([&] { return service().externalAccessHistory().get().size(); }) == 3; }));
    EXPECT_EQ(host->call([&] { return notices.size(); }), 1u);
    host->advance(2);  // half an hour has passed since the notice
    login();
    ASSERT_TRUE(
        eventually([&] { return host->call([&] { return service().externalAccessHistory().get().size(); }) == 4; }));
    host->call([&] {
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_EQ(notices[0].deviceID, deviceID);
        EXPECT_EQ(notices[0].route, ssh_access::DirectSSHRoute::wan);
        EXPECT_EQ(notices[0].sourceAddress, lan->peer().address);
        EXPECT_EQ(service().lastExternalAccess().get().at(deviceID), service().externalAccessHistory().get().back());
    });
    const Json saved = parseJson(tovrelin::testing::readFile(host->directory() + "/external-access.json"));
    EXPECT_EQ(saved.size(), 4u);

    // A LAN login is not an outside login.
    target.port = host->call([&] { return *service().lanDoorPort(); });
    const auto lanLogin = client.ssh(target, "echo inside");
    EXPECT_EQ(lanLogin.status(), 0);
    // Gives a wrongly recorded LAN login a pass in which to appear before the count is checked.
    host->advance(1);
    EXPECT_EQ(host->call([&] { return service().externalAccessHistory().get().size(); }), 4u);
}

TEST_F(SshdHostServiceTest, OnlyOutsideLoginsOfActiveDevicesWhileOutsideAccessIsOnAreKept) {
    int notices = 0;
    host->call(
        [&] { service().externalAccessNotice = [&](const ssh_access::DirectSSHAuthentication&) { ++notices; }; });
    host->startSharing();
    const Device active = pair();
    const Device paused = pair(DirectDeviceAccess::paused);
    auto login = [&](const Uuid& device, ssh_access::DirectSSHRoute route, std::string source = "203.0.113.5") {
        ssh_access::DirectSSHAuthentication record;
        record.sessionID = Uuid::random();
        record.deviceID = device;
        // Has the shape of an OpenSSH SHA-256 fingerprint: 32 bytes make 43 base64 characters once
        // the padding is left off.
        record.fingerprint = "SHA256:" + std::string(43, 'A');
        record.route = route;
        record.sourceAddress = std::move(source);
        record.date = host->clock.wallSinceReference();
        return record;
    };
    auto kept = [&] { return host->call([&] { return service().externalAccessHistory().get().size(); }); };
    host->call([&] {
        // Each of the four records fails on a single point: outside access is off, the route is
        // the LAN, the device is paused, or the device is unknown.
        service().recordExternalAccess(login(active.id, ssh_access::DirectSSHRoute::wan));  // outside access off
        service().setRemoteAccess(true, false);
        service().recordExternalAccess(login(active.id, ssh_access::DirectSSHRoute::lan));
        service().recordExternalAccess(login(paused.id, ssh_access::DirectSSHRoute::wan));
        service().recordExternalAccess(login(Uuid::random(), ssh_access::DirectSSHRoute::wan));
        EXPECT_EQ(service().punchDeviceIDs(), std::vector<Uuid>{active.id});
    });
    EXPECT_EQ(kept(), 0u);
    EXPECT_EQ(notices, 0);

    // The history keeps the newest 256; two addresses give two notices.
    host->call([&] {
        // 257 logins and one more make 258, so the two oldest fall out of the 256 kept. The clock
        // stands still, so the 257 from one address give a single notice and the other address
        // gives the second.
        for (int i = 0; i < 257; ++i) service().recordExternalAccess(login(active.id, ssh_access::DirectSSHRoute::wan));
        service().recordExternalAccess(login(active.id, ssh_access::DirectSSHRoute::wan, "198.18.0.1"));
    });
    EXPECT_EQ(kept(), DirectHostService::kMaximumHistory);
    EXPECT_EQ(host->call([&] { return notices; }), 2);
    expectRefused(answer(punchRequest(paused)), PairingErrorCase::invalid);

    // After a restart the saved history is back, with the newest login of each device.
    const auto newest = host->call([&] { return service().lastExternalAccess().get().at(active.id); });
    host->call([&] {
        service().stop();
        service().recordExternalAccess(login(active.id, ssh_access::DirectSSHRoute::wan));  // not sharing
        // The old service must be gone before the new one opens the same folder. Assigning the new
        // one directly would build it while the old still held the folder.
        host->service.reset();
        host->service =
            std::make_unique<DirectHostService>(host->directory(), host->loop(), DirectHostServiceOptions{});
        service().prepare();
        // Equal to the login noted before the stop, so the one handed in while the host was not
        // sharing was not recorded either.
        EXPECT_EQ(service().lastExternalAccess().get().at(active.id), newest);
        EXPECT_EQ(service().externalAccessHistory().get().size(), DirectHostService::kMaximumHistory);
    });
}

// The addresses paired keys logged in from lately are kept in the host folder, so that a restart
// during a stranger's probe of the door does not turn a device's address into a stranger's: a
// restarted host counts them as devices' again, for a day after the login.
TEST_F(SshdHostServiceTest, AddressesPairedKeysLoggedInFromOutliveARestart) {
    host->startSharing();
    const auto hostKey = host->call([&] { return service().state().get()->hostPublicKey; });
    DeviceClient client(hostKey);
    host->pairDevice("Kim's iPhone", client.addKey("phone"), DirectDeviceAccess::full);
    // What had the file's name (here a folder with something in it) does not keep the login from
    // being kept: it is moved aside, and the log says so.
    LogCapture log;
    std::filesystem::create_directory(host->directory() + "/ssh-login-addresses.json");
    tovrelin::testing::writeFile(host->directory() + "/ssh-login-addresses.json/kept", "mine\n");
    const auto login = client.ssh(deviceTarget(host->call([&] { return *service().lanDoorPort(); }), "phone"), "true");
    ASSERT_EQ(login.status(), 0) << toString(login.errorOutput);

    const std::string device = lan->peer().address;
    const std::string file = host->directory() + "/ssh-login-addresses.json";
    std::int64_t kept = 0;
    ASSERT_TRUE(eventually([&] {
        // Until the write is done the path may still be the folder, a missing file or a text
        // without this address. Each of these throws, and counts as not yet.
        try {
            kept = jsonInteger(parseJson(ssh_access::testing::readText(file)).at(device));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    EXPECT_NEAR(static_cast<double>(kept), Clock::system().wallSince1970(), 60);
    EXPECT_TRUE(log.contains("moved a folder named ssh-login-addresses.json aside"));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto restart = [&] {
        host->call([&] {
            service().stop();
            host->service.reset();
            host->service =
                std::make_unique<DirectHostService>(host->directory(), host->loop(), DirectHostServiceOptions{});
            service().prepare();
        });
    };
    auto provenAfterRestart = [&] {
        return host->call([&] {
            const auto sources = service().admissionGate().provenSources();
            return std::any_of(sources.begin(), sources.end(),
                               [&](const auto& entry) { return entry.first == device; });
        });
    };
    restart();
    EXPECT_TRUE(provenAfterRestart());

    // A login a day old is not taken back.
    host->call([&] {
        tovrelin::testing::writeFile(
            file, "{\"" + device + "\":" +
                      std::to_string(static_cast<std::int64_t>(Clock::system().wallSince1970()) - 24 * 60 * 60 - 1) +
                      "}");
    });
    restart();
    EXPECT_FALSE(provenAfterRestart());
}

TEST_F(SshdHostServiceTest, WebPreviewPortsAreCheckedAndApplied) {
    host->call([&] {
        // A repeated port is kept once. The two refused lists below, one with port 80 and one with
        // nine ports, leave this setting as it was.
        service().setWebPreviewPorts({3000, 3000, 5173});
        EXPECT_EQ(service().webPreviewPorts(), (std::vector<std::uint16_t>{3000, 5173}));
        expectCase([&] { service().setWebPreviewPorts({80}); }, ssh_access::DirectSSHErrorCase::invalidPorts);
        expectCase(
            [&] {
                service().setWebPreviewPorts({2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008});
            },
            ssh_access::DirectSSHErrorCase::invalidPorts);
        EXPECT_EQ(service().webPreviewPorts(), (std::vector<std::uint16_t>{3000, 5173}));
    });
    host->startSharing();
    host->call([&] {
        EXPECT_EQ(service().forwardedPorts(9), (std::vector<std::uint16_t>{9, 3000, 5173}));
        service().setWebPreviewPorts({5173, 8080});
        // Here the screen port is also a web preview port, and it appears once in the list, at the
        // front.
        EXPECT_EQ(service().forwardedPorts(5173), (std::vector<std::uint16_t>{5173, 8080}));
        EXPECT_TRUE(service().sharing().get());
    });
}

// The system network watch on the namespace's routing table.
class SshdHostNetworkTest : public SshdHostMappedTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which copies it and adds the real mapping chain, so the host
        // has both the system watch and the real controller.
        adjust = [](DirectHostServiceOptions& options) {
            options.networkMonitorFactory = [] {
                return std::make_shared<host_store::SystemDirectRemoteNetworkMonitor>();
            };
        };
        SshdHostMappedTest::SetUp();
    }
};

TEST_F(SshdHostNetworkTest, AnotherGatewayCutsOutsideConnectionsAtOnceAndRejoins) {
    std::vector<bool> published;
    Subscription watching;
    host->call([&] {
        service().currentLAN = [&] { return pairing::DirectPairingLAN::findAddress(lan->host().address); };
        watching = service().sharing().subscribe([&](const bool& value) { published.push_back(value); });
    });
    host->startSharing();
    host->call([&] { service().setRemoteAccess(true, false); });
    ASSERT_TRUE(mapped());
    const auto remotePort = host->call([&] { return *service().remoteDoorPort(); });

    // An outside connection is relayed to sshd, which greets it.
    auto connection =
        lan->runIn(lan->peer(), [&] { return ssh_access::testing::connectTcp(lan->host().address, remotePort); });
    const auto greeting = ssh_access::testing::readFrom(connection.get(), 4, std::chrono::seconds(10));
    ASSERT_EQ(greeting.data, "SSH-");

    ASSERT_EQ(lan->exec(lan->host(), {"ip", "route", "replace", "default", "via", "192.168.77.3"}).exitCode, 0);
    // The clock is not advanced between the route change and this read, so it is the watch that
    // cuts the connection and not a later pass.
    EXPECT_TRUE(ssh_access::testing::readFrom(connection.get(), 1 << 16, std::chrono::seconds(10)).closed);
    ASSERT_TRUE(eventually([&] { return host->call([&] { return service().rejoining().get(); }); }));
    host->call([&] {
        EXPECT_FALSE(service().sharing().get());
        EXPECT_FALSE(service().remoteAccessOn());
        // One drop is published for one change. The true that follows comes from the rejoin, due a
        // second later.
        EXPECT_EQ(published, (std::vector<bool>{true, false}));
    });

    host->advance(1);
    host->call([&] {
        EXPECT_TRUE(service().sharing().get());
        EXPECT_FALSE(service().rejoining().get());
        EXPECT_TRUE(service().remoteAccessOn());
        EXPECT_EQ(published, (std::vector<bool>{true, false, true}));
        // Cancelled on the loop before the test returns: the callback writes to a local vector,
        // and the host lives on until TearDown.
        watching.cancel();
    });
}

}  // namespace
}  // namespace tovrelin::host_service
