/*
 * Runs a real transport with real sshd children and checks it from outside: through exit codes of
 * the ssh client, raw loopback sockets, the files on disk and the transport's own counters. The
 * test process is root, but the transport refuses root, so the fixture builds each working
 * transport as a separate test user on a fresh host folder. Most tests then follow one path:
 * build, start, connect to the returned port, change something, and watch what happens to open
 * sessions and new logins. Connections here go straight to the loopback listener and not through a
 * front door. Since sshd and ssh are separate processes, effects that depend on them are polled
 * with a time limit, while effects of a transport call itself are checked right after it returns.
 */
#include "base/testing/expect.h"
#include "ssh_access/ssh_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ssh_access/ssh_files.h"
#include "ssh_access/testing/ssh_test_host.h"
#include "ssh_access/testing/sshd_door.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::ssh_access {
namespace {

using namespace std::chrono_literals;
using testing::DeviceClient;
using testing::HostFolder;
using ::testing::HasSubstr;

using tovrelin::testing::eventually;
using tovrelin::testing::expectCase;

TEST(DirectSSHTransportTest, RefusesToRunAsRoot) {
    // The refusal can only be seen by a root process; under another uid the constructor would go
    // on to the folder checks and fail for a different reason.
    ASSERT_EQ(::getuid(), 0u) << "the tests run as root";
    DirectSSHConfiguration configuration("/tmp/direct-never-used", "tovrelin-test", {5900},
                                         DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::lan);
    expectCase<DirectSSHTransportErrorCase>([&] { DirectSSHTransport transport(configuration, {}); },
                                            DirectSSHTransportErrorCase::unavailable);
    // The refusal comes before any file work, so not even the instance folder is created.
    EXPECT_FALSE(std::filesystem::exists("/tmp/direct-never-used"));
}

// A transport of the test user on loopback, reached by the real ssh client.
class SshdTransportTest : public ::testing::Test, protected testing::SshdHostAndPhone {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so without the test user
        // no test goes on with an unset host or client.
        ASSERT_TRUE(testing::testUser()) << "scripts/test-setup.d/20-sshd-user.sh creates the test user";
        setUpHostAndPhone();
    }

    // The login handler captures the fixture. Each test keeps the returned transport in a local
    // variable, so it is destroyed before the fixture's mutex_ and logins_ are.
    std::unique_ptr<DirectSSHTransport> makeTransport(std::vector<DirectSSHDevice> devices,
                                                      DirectSSHTransport::Options options = {}) {
        return transportAsUser(
            configuration(), std::move(devices),
            [this](const DirectSSHAuthentication& record) {
                // The handler is not bound to the test's thread, so the list is guarded here and
                // in loginCount().
                std::lock_guard lock(mutex_);
                logins_.push_back(record);
            },
            options);
    }

    // Only the port and the key name vary between tests. The key must be one the client already
    // holds, either "phone" or a name passed to addKey().
    DeviceClient::Target target(std::uint16_t port, const std::string& key = "phone") const {
        DeviceClient::Target target;
        target.host = "127.0.0.1";
        target.port = port;
        target.key = key;
        return target;
    }

    std::size_t loginCount() {
        std::lock_guard lock(mutex_);
        return logins_.size();
    }

    std::mutex mutex_;
    std::vector<DirectSSHAuthentication> logins_;
};

TEST_F(SshdTransportTest, WritesItsFilesAndLetsAPairedKeyIn) {
    auto transport = makeTransport({phone()}, {.loginDeadline = 5s});
    // The expected text comes from the same functions that produce the file contents, so this
    // checks that the text reaches the disk whole, not its format.
    EXPECT_EQ(testing::readText(folder_->direct() / "approved_keys"), DirectSSHDevice::authorizedKeys({phone()}));
    EXPECT_EQ(testing::readText(folder_->direct() / "sshd_config"), configuration().text());
    struct stat status {};
    ASSERT_EQ(::stat((folder_->direct() / "approved_keys").c_str(), &status), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so
    // the mode must be exactly 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, user_.uid);

    const std::uint16_t port = transport->start();
    EXPECT_EQ(transport->listeningPort(), port);
    // The second command prints the account the session runs under, which shows that sshd logged
    // in the configured user and not root.
    const auto result = client_->ssh(target(port), "echo hello; id -un");
    EXPECT_EQ(result.status(), 0) << toString(result.errorOutput);
    EXPECT_EQ(toString(result.output), "hello\ntovrelin-test\n");
    // Not through a front door: no client address was registered, so nothing is reported.
    EXPECT_EQ(loginCount(), 0u);
    // The client can exit before its sshd is gone, so the count is polled down to zero.
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));

    // A session outlives the login deadline only because the accepted-login line of the real sshd
    // was recognised.
    const auto started = std::chrono::steady_clock::now();
    // The marker is created by the remote command, so its existence proves that the login is
    // complete and not just that a connection was accepted.
    const auto marker = folder_->root() / "logged-in";
    auto session = client_->startSsh(target(port), "touch '" + marker.string() + "'; sleep 30");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 30s));
    // Counted from before the client was launched, so time spent waiting for the marker is not
    // added. 5.5 s lies past the 5 s login deadline set above, and the remote sleep of 30 s keeps
    // the session from ending by itself.
    std::this_thread::sleep_until(started + 5500ms);
    EXPECT_EQ(transport->connectionCount(), 1);
    EXPECT_TRUE(session.running());
    session.terminate();
}

TEST_F(SshdTransportTest, ConstructionRefusesUnsafeOrUnusableSetups) {
    struct Case {
        const char* name;
        std::function<void()> prepare;  // runs as the test user
        // A function and not a value, because folder_ is replaced for each case: a configuration
        // built along with the table would name a folder that no longer exists when the case runs.
        std::function<DirectSSHConfiguration()> configuration;
        DirectSSHTransportErrorCase expected;
        DirectSSHTransport::Options options = {};
    };
    const std::vector<Case> cases = {
        {"configuration for another user", [] {},
         [&] {
             return DirectSSHConfiguration(folder_->direct().string(), "nobody", {5900},
                                           DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::lan);
         },
         DirectSSHTransportErrorCase::unavailable},
        {"host key readable by others", [&] { ::chmod((folder_->direct() / "host_ed25519").c_str(), 0644); },
         [&] { return configuration(); }, DirectSSHTransportErrorCase::unsafeFiles},
        {"no host key", [&] { std::filesystem::remove(folder_->direct() / "host_ed25519"); },
         [&] { return configuration(); }, DirectSSHTransportErrorCase::unsafeFiles},
        {"folder readable by others", [&] { ::chmod(folder_->direct().c_str(), 0755); },
         [&] { return configuration(); }, DirectSSHTransportErrorCase::unsafeFiles},
        {"host key sshd cannot load", [&] { testing::writeText(folder_->direct() / "host_ed25519", "not a key\n"); },
         [&] { return configuration(); }, DirectSSHTransportErrorCase::invalidConfiguration},
        // A busy machine: sshd's check of a sound configuration does not end in time. That says
        // nothing about the configuration.
        {"a check that does not end in time",
         [] {},
         [&] { return configuration(); },
         DirectSSHTransportErrorCase::unavailable,
         {.configurationCheckLimit = std::chrono::milliseconds(1)}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case gets a new folder, so damage done by one, such as the removed host key or the
        // 0755 mode, cannot cause the refusal expected in the next.
        folder_.reset();
        folder_ = testing::runAsUser(user_, [&] { return std::make_unique<HostFolder>(user_); });
        // Construction has to run as the test user too. As root it would throw unavailable
        // whatever the case prepared, and the cases that expect that error would pass for the
        // wrong reason.
        testing::runAsUser(user_, [&] {
            testCase.prepare();
            expectCase<DirectSSHTransportErrorCase>(
                [&] { DirectSSHTransport transport(testCase.configuration(), {phone()}, {}, testCase.options); },
                testCase.expected);
        });
    }
}

TEST_F(SshdTransportTest, ListensOnlyBetweenStartAndStop) {
    auto transport = makeTransport({phone()});
    expectCase<DirectSSHTransportErrorCase>([&] { transport->listeningPort(); },
                                            DirectSSHTransportErrorCase::unavailable);
    const std::uint16_t first = transport->start();
    // The second start() must leave the first listener as it was; the stop() that follows still
    // has something to close.
    expectCase<DirectSSHTransportErrorCase>([&] { transport->start(); }, DirectSSHTransportErrorCase::alreadyRunning);
    transport->stop();
    expectCase<DirectSSHTransportErrorCase>([&] { transport->listeningPort(); },
                                            DirectSSHTransportErrorCase::unavailable);
    EXPECT_THROW(testing::connectTcp("127.0.0.1", first), std::runtime_error);
    // Only agreement between start() and listeningPort() is checked. The new port is not compared
    // with the first one.
    const std::uint16_t second = transport->start();
    EXPECT_EQ(transport->listeningPort(), second);
    EXPECT_EQ(client_->ssh(target(second), "true").status(), 0);
}

TEST_F(SshdTransportTest, NinthSimultaneousConnectionIsClosedAtOnce) {
    // With 60 s the transport's own deadline stays out of the way, so a drop in the count can only
    // come from the connection limit or from a closed client.
    auto transport = makeTransport({phone()}, {.loginDeadline = 60s});
    const std::uint16_t port = transport->start();
    // All eight at once: sshd ends a connection that has not logged in after 8 s, and eight sshd
    // starts one after another can take longer than that on a loaded machine.
    std::vector<fs::UniqueFd> held;
    for (int i = 0; i < 8; ++i) held.push_back(testing::connectTcp("127.0.0.1", port));
    // Eight is kMaximumConnections. The 8 bytes asked for are exactly the length of "SSH-2.0-", so
    // each read can return as soon as the greeting begins.
    for (int i = 0; i < 8; ++i) {
        // Every one of them is served by its own sshd, which greets first.
        const auto greeting = testing::readFrom(held[i].get(), 8, 10s);
        ASSERT_EQ(greeting.data, "SSH-2.0-") << i;
    }
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 8; })) << transport->connectionCount();
    auto ninth = testing::connectTcp("127.0.0.1", port);
    // Closed without a single byte: sshd greets first, so an empty read means the ninth connection
    // was never given an sshd of its own.
    const auto refused = testing::readFrom(ninth.get(), 8, 10s);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.data, "");
    EXPECT_EQ(transport->connectionCount(), 8);

    // Dropping the descriptor closes the client's end, its sshd exits, and the count falls from 8
    // to 7. That frees the place the next connection takes.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 7; }));
    auto again = testing::connectTcp("127.0.0.1", port);
    EXPECT_EQ(testing::readFrom(again.get(), 8, 10s).data, "SSH-2.0-");
}

TEST_F(SshdTransportTest, SilentConnectionIsClosedAtTheLoginDeadline) {
    auto transport = makeTransport({phone()}, {.loginDeadline = 1500ms});
    const std::uint16_t port = transport->start();
    const auto started = std::chrono::steady_clock::now();
    auto connection = testing::connectTcp("127.0.0.1", port);
    // Nothing is sent, and the limit of 4096 bytes is well above the greeting, so the read goes on
    // until the transport closes the connection.
    const auto outcome = testing::readFrom(connection.get(), 4096, 20s);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(outcome.closed);
    EXPECT_THAT(outcome.data, ::testing::StartsWith("SSH-2.0-"));
    // The clock starts before the connection is made, so a close at the 1.5 s deadline cannot
    // measure much less; 100 ms is left as tolerance.
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 7s);  // well before sshd's own grace time
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
}

TEST_F(SshdTransportTest, KeysOutsideTheDeviceListAreRefused) {
    client_->addKey("stranger");
    // The public key line is kept so it can be put into the authorized keys file later, without
    // the transport being told.
    const std::string extraKey = client_->addKey("stale");
    auto transport = makeTransport({phone()});
    const std::uint16_t port = transport->start();

    const auto stranger = client_->ssh(target(port, "stranger"), "echo ran");
    // ssh exits with 255 for its own failures, such as a refused login or a lost connection;
    // otherwise it passes on the status of the remote command.
    EXPECT_EQ(stranger.status(), 255);
    EXPECT_THAT(toString(stranger.errorOutput), HasSubstr("Permission denied"));

    // sshd accepts a key that the file lists but the transport does not know (a file changed
    // behind its back): the connection is closed as soon as the login shows in the log.
    testing::runAsUser(user_, [&] {
        // Appending keeps the phone's line, which the last login of this test still needs.
        std::ofstream out(folder_->direct() / "approved_keys", std::ios::app);
        out << extraKey << "\n";
    });
    // The remote sleep gives the transport time to see the login and cut the connection. Empty
    // output then shows that the command never reached its echo.
    const auto stale = client_->ssh(target(port, "stale"), "sleep 2; echo ran");
    EXPECT_EQ(stale.status(), 255);
    EXPECT_EQ(toString(stale.output), "");
    EXPECT_TRUE(eventually([&] { return transport->connectionCount() == 0; }));
    // Closing the unknown key's connection affects that connection alone; the listener still
    // serves the paired phone.
    EXPECT_EQ(client_->ssh(target(port), "echo ran").status(), 0);
}

TEST_F(SshdTransportTest, ReplacingPortsRestartsSessionsOnlyWhenTheyChange) {
    auto transport = makeTransport({phone()});
    const std::uint16_t port = transport->start();
    struct stat before {};
    ASSERT_EQ(::stat((folder_->direct() / "sshd_config").c_str(), &before), 0);

    auto kept = client_->startSsh(target(port), "sleep 2; echo kept");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    // The list equals the current one, so nothing may happen: the session runs to its normal end
    // with status 0, and the unchanged inode below shows the file was not replaced.
    transport->replaceForwardedPorts({5900});
    struct stat after {};
    ASSERT_EQ(::stat((folder_->direct() / "sshd_config").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_TRUE(kept.wait(30s));
    EXPECT_EQ(kept.result()->status(), 0);

    // Port 0 is rejected before anything changes, and the transport keeps listening on the same
    // port. A bad device list, in contrast, stops it.
    expectCase<DirectSSHErrorCase>([&] { transport->replaceForwardedPorts({0}); }, DirectSSHErrorCase::invalidPorts);
    EXPECT_EQ(transport->listeningPort(), port);

    auto dropped = client_->startSsh(target(port), "sleep 5; echo kept");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    std::this_thread::sleep_for(1s);  // let the session get going
    transport->replaceForwardedPorts({8080, 5900});
    // Checked without polling: the plain form returns only after the sessions are closed and the
    // file is written.
    EXPECT_EQ(transport->connectionCount(), 0);
    ASSERT_TRUE(dropped.wait(30s));
    EXPECT_EQ(dropped.result()->status(), 255);
    // The ports were given as 8080, 5900 but are stored in ascending order. Each is permitted on
    // both loopback addresses, so two ports give four entries, IPv4 first.
    EXPECT_THAT(testing::readText(folder_->direct() / "sshd_config"),
                HasSubstr("\nPermitOpen 127.0.0.1:5900 127.0.0.1:8080 [::1]:5900 [::1]:8080\n"));
    EXPECT_EQ(transport->configuration().forwardedPorts(), (std::vector<std::uint16_t>{5900, 8080}));
}

TEST_F(SshdTransportTest, ReplacingDevicesClosesSessionsAndABadListStopsTheTransport) {
    auto transport = makeTransport({phone()});
    const std::uint16_t port = transport->start();
    auto session = client_->startSsh(target(port), "sleep 10");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    // connectionCount() already counts a connection that has not logged in yet. The pause lets the
    // login finish, so that a running session is what gets closed.
    std::this_thread::sleep_for(1s);
    // Even an identical device list closes every session, unlike an identical port list.
    transport->replaceDevices({phone()});
    EXPECT_EQ(transport->connectionCount(), 0);
    ASSERT_TRUE(session.wait(30s));
    EXPECT_EQ(session.result()->status(), 255);

    // The new list is what sshd reads now: a disabled device cannot log in.
    transport->replaceDevices({DirectSSHDevice(phoneID_, phoneKey_, std::nullopt, {}, false, std::nullopt)});
    // A disabled device stays in the list but adds no line to the file, so a list with only that
    // device gives an empty file.
    EXPECT_EQ(testing::readText(folder_->direct() / "approved_keys"), "");
    EXPECT_EQ(client_->ssh(target(port), "true").status(), 255);

    auto held = client_->startSsh(target(port, "phone"), "sleep 10");
    std::vector<DirectSSHDevice> tooMany;
    // Each raw key is 32 bytes of the value i and each ID is random, so no two entries match and
    // the number of devices is what makes the list invalid.
    for (int i = 0; i < 33; ++i) {
        Bytes raw(32, static_cast<std::uint8_t>(i));
        tooMany.emplace_back(Uuid::random(), pairing::transport::PairingSSH::publicKey(raw), std::nullopt,
                             std::map<DirectSSHRoute, std::string>{}, true, std::nullopt);
    }
    // The error reaches the caller and the transport is stopped as well, so it does not go on
    // serving an outdated list after a failed change.
    expectCase<DirectSSHErrorCase>([&] { transport->replaceDevices(tooMany); }, DirectSSHErrorCase::invalidDevices);
    expectCase<DirectSSHTransportErrorCase>([&] { transport->listeningPort(); },
                                            DirectSSHTransportErrorCase::unavailable);
    EXPECT_EQ(transport->connectionCount(), 0);
    held.terminate();
}

// A transport given up while its files are still being written loses against a newer one: the
// older list is written last here (behind sshd's check), yet never lands over the newer one.
TEST_F(SshdTransportTest, AListOlderThanTheOneOnDiskIsNeverWrittenBack) {
    struct Outcome {
        std::promise<void> promise;
        // The callback captures this because std::function needs a copyable target and
        // std::promise is not one. The Outcome must therefore outlive the callback, which is why
        // all three are declared before the transports. A null error means success.
        DirectSSHTransport::Done done() {
            return [this](std::exception_ptr error) {
                EXPECT_FALSE(error);
                promise.set_value();
            };
        }
    };
    Outcome olderReady;
    Outcome olderRewritten;
    Outcome newerReady;
    auto older =
        transportAsUser(configuration(), std::vector<DirectSSHDevice>{}, DirectSSHTransport::AuthenticationHandler{},
                        DirectSSHTransport::Options{}, olderReady.done());
    // This write waits behind the older transport's own file work, which includes sshd's check, so
    // it can come up after the newer transport has written.
    older->replaceDevices({phone()}, olderRewritten.done());
    // The phone is revoked: the newer list leaves it out.
    auto newer =
        transportAsUser(configuration(), std::vector<DirectSSHDevice>{}, DirectSSHTransport::AuthenticationHandler{},
                        DirectSSHTransport::Options{}, newerReady.done());
    // Destroying the transport does not drop work already queued: both of its callbacks must still
    // fire below, and without an error even if their write was overtaken.
    older.reset();
    for (auto* outcome : {&olderReady, &olderRewritten, &newerReady}) {
        ASSERT_EQ(outcome->promise.get_future().wait_for(30s), std::future_status::ready);
    }
    // Both transports were built with an empty list, so the only write that could leave text here
    // is the older one that adds the phone.
    EXPECT_EQ(testing::readText(folder_->direct() / "approved_keys"), "");
    const std::uint16_t port = newer->start();
    EXPECT_EQ(client_->ssh(target(port), "true").status(), 255);
}

TEST_F(SshdTransportTest, DestroyingTheTransportEndsEverySession) {
    auto transport = makeTransport({phone()});
    const std::uint16_t port = transport->start();
    auto session = client_->startSsh(target(port), "sleep 30");
    ASSERT_TRUE(eventually([&] { return transport->connectionCount() == 1; }));
    std::this_thread::sleep_for(1s);
    transport.reset();
    // The remote command would run for 30 s, so an end within 10 s must come from the destruction.
    EXPECT_TRUE(session.wait(10s));
    EXPECT_THROW(testing::connectTcp("127.0.0.1", port), std::runtime_error);
}

}  // namespace
}  // namespace tovrelin::ssh_access
