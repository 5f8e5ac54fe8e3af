#include "task_channels/task_direct_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/expect.h"
#include "base/testing/netns.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::task_channels {
namespace {

using namespace std::chrono_literals;
using terminal::TaskDirectMessage;
using terminal::TaskDirectRegistration;
using terminal::TaskPushEvent;
using terminal::testing::makeEvent;
using tovrelin::testing::eventually;
using tovrelin::testing::NetnsLan;
using Kind = TaskDirectMessage::Kind;

std::string randomBase64() { return base64Encode(crypto::randomBytes(32)); }

TaskDirectAuthorization authorization(const std::string& address) {
    TaskDirectRegistration registration{Uuid::random(), randomBase64(), randomBase64()};
    return {terminal::TaskDirectRecipient{registration, address, 0}, Uuid::random()};
}

std::string line(const TaskDirectMessage& message) {
    Bytes frame = message.frame(SystemClock().wallSinceReference());
    return std::string(frame.begin(), frame.end());
}

ByteView asBytes(const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string hello(const TaskDirectRegistration& registration) {
    return line(TaskDirectMessage(Kind::hello, registration));
}

// A phone on the tunnel: a plain TCP socket from one of the peer side's addresses.
class Phone {
public:
    Phone(NetnsLan& lan, const std::string& source) : Phone(lan, lan.peer(), source) {}
    Phone(NetnsLan& lan, const NetnsLan::Side& side, const std::string& source) {
        fd_ = lan.runIn(side, [&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(TaskDirectMessage::port);
            ::inet_pton(AF_INET, "10.77.88.1", &server.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
                throw std::runtime_error("connect");
            }
            return fd;
        });
    }
    void setSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }
    // Ends what the phone sends; it can still read.
    void endStream() { ::shutdown(fd_, SHUT_WR); }
    // Drops the connection with a reset instead of an orderly end.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }

    // A socket already connected to the server.
    explicit Phone(int connected) : fd_(connected) {}
    ~Phone() {
        if (fd_ >= 0) ::close(fd_);
    }
    Phone(const Phone&) = delete;

    void send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t count = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) return;  // the server may have closed already
            done += std::size_t(count);
        }
    }

    // The next line, or nullopt when the server closed the connection or nothing came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return text;
            }
            if (closed_) return std::nullopt;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t count = ::recv(fd_, chunk, sizeof chunk, 0);
            if (count <= 0) {
                closed_ = true;
            } else {
                buffer_.append(chunk, std::size_t(count));
            }
        }
    }

    // The next message other than a ping.
    std::optional<TaskDirectMessage> next(std::chrono::milliseconds limit = 10s) {
        for (;;) {
            auto text = readLine(limit);
            if (!text) return std::nullopt;
            auto message = TaskDirectMessage::fromJson(parseJson(*text));
            if (message.kind != Kind::ping) return message;
        }
    }

    // Whether the server closes the connection within the limit (lines before that are skipped).
    bool closedWithin(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < deadline) {
            readLine(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        }
        return closed_;
    }

private:
    int fd_ = -1;
    std::string buffer_;
    bool closed_ = false;
};

// The acks a connection sends are taken as the framer reads them, whatever their form: the same
// events acknowledged, and the connection closed for the same chunks (then with none of the
// chunk's acks taken, as the framer takes none of a chunk it refuses).
TEST(TaskDirectSessionsAcks, AreReadAsTheFramerReadsThem) {
    ManualClock clock{SystemClock().wallSince1970()};
    const TaskDirectAuthorization granted = authorization("10.77.88.5");
    const TaskPushEvent sent = makeEvent(clock.wallSinceReference());
    const TaskPushEvent alsoSent = makeEvent(clock.wallSinceReference());
    const std::string id = sent.id.string();
    const std::string lower = sent.id.lowerString();
    const std::string also = alsoSent.id.string();
    const std::string unsent = Uuid::random().string();
    std::string escaped = id;
    escaped.replace(0, 1, "\\u00" + std::to_string(int(id[0]) / 16) + "0123456789ABCDEF"[id[0] % 16]);
    const std::string kindFirst = "{\"kind\":\"ack\",\"id\":\"";
    const std::string idFirst = "{\"id\":\"";
    // Each chunk, and what came before it in the same line.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"kind\":\"pong\",\"x\":", kindFirst + id + "\"}\n"},
        {kindFirst, id + "\"}\n" + kindFirst + also + "\"}\n"},
    };
    std::vector<std::string> chunks = {
        kindFirst + id + "\"}\n",
        idFirst + id + "\",\"kind\":\"ack\"}\n",
        kindFirst + lower + "\"}\n",
        kindFirst + id + "\"}\n" + idFirst + also + "\",\"kind\":\"ack\"}\n",
        kindFirst + id + "\"}\n" + kindFirst + id + "\"}\n",
        kindFirst + escaped + "\"}\n",
        "{\"kind\": \"ack\", \"id\": \"" + id + "\"}\n",
        kindFirst + id + "\",\"event\":null}\n",
        kindFirst + unsent + "\"}\n",
        kindFirst + id + "\"}\n" + kindFirst + unsent + "\"}\n",
        kindFirst + id + "\"}\n{\"kind\":\"pong\"}\n",
        kindFirst + id + "\"}\n{\"kind\":\"ping\"}\n",
        kindFirst + id + "\"}\nnot json\n",
        kindFirst + id + "\"}\n\n",
        kindFirst + id + "\"}",
        kindFirst + id.substr(0, 35) + "\"}\n",
        kindFirst + id + "0\"}\n",
        kindFirst + id + "\"}\n" + kindFirst + id,
        "{\"kind\":\"ACK\",\"id\":\"" + id + "\"}\n",
    };
    for (const std::string& chunk : chunks) cases.emplace_back("", chunk);
    for (const auto& [before, chunk] : cases) {
        SCOPED_TRACE(before + chunk);
        // What the framer makes of the chunk after what came before it.
        std::optional<std::vector<TaskDirectMessage>> framed;
        try {
            terminal::TaskDirectFramer framer;
            if (!framer.receive(asBytes(before), clock.wallSinceReference()).empty()) FAIL();
            framed = framer.receive(asBytes(chunk), clock.wallSinceReference());
        } catch (const std::exception&) {
        }
        std::set<Uuid> expectedAcks;
        bool expectClosed = !framed;
        for (const TaskDirectMessage& message : framed.value_or(std::vector<TaskDirectMessage>{})) {
            if (message.kind == Kind::pong) continue;
            if (message.kind != Kind::ack || !message.id || (*message.id != sent.id && *message.id != alsoSent.id)) {
                expectClosed = true;
                break;
            }
            expectedAcks.insert(*message.id);
        }

        bool closed = false;
        TaskDirectSessions sessions(
            TaskDirectTimeouts{15, 60, 10, &clock},
            {[](const Uuid&, const std::shared_ptr<const Bytes>&) { return TaskDirectSessions::Write::done; },
             [&](const Uuid&) { closed = true; }});
        sessions.update({granted});
        const Uuid connection = Uuid::random();
        sessions.open(connection, granted.recipient.address);
        sessions.received(connection, asBytes(hello(granted.recipient.registration)));
        ASSERT_TRUE(sessions.installation(connection));
        const std::set<Uuid> target{granted.installationID()};
        sessions.deliver(sent, target);
        sessions.deliver(alsoSent, target);
        if (!before.empty()) sessions.received(connection, asBytes(before));
        sessions.received(connection, asBytes(chunk));
        EXPECT_EQ(closed, expectClosed);
        std::set<Uuid> acknowledged;
        for (const TaskPushEvent& event : {sent, alsoSent}) {
            if (!sessions.deliver(event, target).empty()) acknowledged.insert(event.id);
        }
        EXPECT_EQ(acknowledged, expectedAcks);
    }
}

class NetnsTaskDirectServer : public ::testing::Test {
protected:
    NetnsLan lan{"10.77.88.1/24", "10.77.88.5/24"};
    ManualClock clock{SystemClock().wallSince1970()};
    std::atomic<int> ready{0};
    std::unique_ptr<TaskDirectServer> server;

    void startServer(std::chrono::milliseconds livenessInterval = 15s) {
        TaskDirectServerOptions options;
        options.clock = &clock;
        options.livenessInterval = livenessInterval;
        server = std::make_unique<TaskDirectServer>([this](bool up) { ready += up ? 1 : -100; }, options);
        lan.runIn(lan.host(), [&] { server->start(); });
        ASSERT_TRUE(eventually([&] { return ready == 1; }));
    }

    // Small socket buffers in the namespaces this test made, so that a few frames fill them.
    void smallSocketBuffers() {
        ASSERT_EQ(lan.exec(lan.host(), {"sysctl", "-qw", "net.ipv4.tcp_wmem=4096 4096 4096"}).exitCode, 0);
        ASSERT_EQ(lan.exec(lan.peer(), {"sysctl", "-qw", "net.ipv4.tcp_rmem=4096 4096 4096"}).exitCode, 0);
    }

    // A phone that has said hello and got its welcome.
    std::unique_ptr<Phone> welcomed(const TaskDirectAuthorization& granted) {
        auto phone = std::make_unique<Phone>(lan, granted.recipient.address);
        phone->send(hello(granted.recipient.registration));
        auto welcome = phone->next();
        EXPECT_TRUE(welcome && welcome->kind == Kind::welcome && welcome->id == granted.installationID());
        return phone;
    }

    TaskPushEvent freshEvent() { return makeEvent(clock.wallSinceReference()); }

    // Two installations on one address, each with its phone let in.
    struct TwoPhones {
        TaskDirectAuthorization first = authorization("10.77.88.5");
        TaskDirectAuthorization second = authorization("10.77.88.5");
        std::unique_ptr<Phone> one;
        std::unique_ptr<Phone> two;
        std::set<Uuid> both() const { return {first.installationID(), second.installationID()}; }
    };
    TwoPhones twoWelcomedPhones() {
        TwoPhones phones;
        server->update({phones.first, phones.second});
        phones.one = welcomed(phones.first);
        phones.two = welcomed(phones.second);
        return phones;
    }

    std::set<Uuid> deliver(const TaskPushEvent& event, std::set<Uuid> targets) {
        return server->deliver(event, std::move(targets)).get();
    }

    // A wait for acks, served by the queue or by a caller of its own (here a thread of the test,
    // as a delivery worker would be).
    enum class Waiter { queue, caller };
    std::future<std::set<Uuid>> await(Waiter waiter, const TaskPushEvent& event, std::set<Uuid> targets,
                                      std::chrono::milliseconds patience) {
        if (waiter == Waiter::queue) return server->deliverAndAwait(event, std::move(targets), patience);
        return std::async(std::launch::async, [this, event, targets = std::move(targets), patience]() mutable {
            return server->deliverAndAwaitHere(event, std::move(targets), patience);
        });
    }

    // The phone reads the event and acknowledges it.
    static void receiveAndAck(Phone& phone, const TaskPushEvent& event) {
        auto message = phone.next();
        ASSERT_TRUE(message);
        ASSERT_EQ(message->kind, Kind::event);
        ASSERT_EQ(message->event->id, event.id);
        phone.send(line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, event.id)));
    }
};

TEST_F(NetnsTaskDirectServer, HelloWelcomeDeliverAndAck) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);

    TaskPushEvent event = freshEvent();
    const Uuid outsider = Uuid::random();
    EXPECT_TRUE(deliver(event, {granted.installationID(), outsider}).empty());
    receiveAndAck(*phone, event);
    std::set<Uuid> expected{granted.installationID()};
    EXPECT_TRUE(eventually([&] { return deliver(event, {granted.installationID(), outsider}) == expected; }));
    // Acknowledged installations are reported only when targeted, and nothing is sent again.
    EXPECT_TRUE(deliver(event, {outsider}).empty());
    clock.advance(11);
    EXPECT_EQ(deliver(event, {granted.installationID()}), expected);

    server->forget(event.id);
    EXPECT_TRUE(deliver(event, {granted.installationID()}).empty());
    auto again = phone->next();  // forgotten, so it goes out again
    ASSERT_TRUE(again);
    EXPECT_EQ(again->event->id, event.id);
}

TEST_F(NetnsTaskDirectServer, StaleEventTouchesNoConnection) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);
    TaskPushEvent stale = makeEvent(clock.wallSinceReference() - 301);
    EXPECT_TRUE(deliver(stale, {granted.installationID()}).empty());
    // Still connected, and the first thing it hears is the next good event.
    TaskPushEvent fresh = freshEvent();
    deliver(fresh, {granted.installationID()});
    receiveAndAck(*phone, fresh);
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(NetnsTaskDirectServer, RefusedAddressesAndBadInputCloseOnlyTheirConnection) {
    startServer();
    lan.addAddress(lan.peer(), "10.77.88.34/24");
    lan.addAddress(lan.peer(), "10.77.88.6/24");
    TaskDirectAuthorization bystander = authorization("10.77.88.5");
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    TaskDirectAuthorization elsewhere = authorization("10.77.88.6");
    server->update({bystander, granted, elsewhere});
    auto watcher = welcomed(bystander);

    TaskDirectRegistration wrongToken = granted.recipient.registration;
    wrongToken.token = randomBase64();
    TaskDirectRegistration wrongHome = granted.recipient.registration;
    wrongHome.homeID = randomBase64();
    const struct {
        const char* label;
        std::string source;
        std::string bytes;
    } cases[] = {
        {"address outside the device range", "10.77.88.34", ""},
        {"unknown installation", "10.77.88.5", hello({Uuid::random(), randomBase64(), randomBase64()})},
        {"wrong token", "10.77.88.5", hello(wrongToken)},
        {"wrong home", "10.77.88.5", hello(wrongHome)},
        {"registered from another address", "10.77.88.5", hello(elsewhere.recipient.registration)},
        {"not JSON", "10.77.88.5", "hello there\n"},
        {"empty line", "10.77.88.5", "\n"},
        {"line without end", "10.77.88.5", std::string(8193, 'x')},
        {"pong before hello", "10.77.88.5", line(TaskDirectMessage(Kind::pong))},
        {"ack before hello", "10.77.88.5",
         line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, Uuid::random()))},
    };
    for (const auto& c : cases) {
        Phone phone(lan, c.source);
        phone.send(c.bytes);
        EXPECT_TRUE(phone.closedWithin()) << c.label;
    }
    Phone fromTheMac(lan, lan.host(), "10.77.88.1");
    EXPECT_TRUE(fromTheMac.closedWithin()) << "the Mac's own address";
    // After the hello, only pongs and acks of events sent here are welcome.
    const std::string afterHello[] = {
        line(TaskDirectMessage(Kind::ping)),
        hello(granted.recipient.registration),
        line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, Uuid::random())),
    };
    for (const std::string& bytes : afterHello) {
        auto phone = welcomed(granted);
        phone->send(bytes);
        EXPECT_TRUE(phone->closedWithin()) << bytes;
    }
    TaskPushEvent event = freshEvent();
    deliver(event, {bystander.installationID()});
    receiveAndAck(*watcher, event);
}

TEST_F(NetnsTaskDirectServer, HelloBeforeAnyAuthorizationFails) {
    startServer();
    Phone phone(lan, "10.77.88.5");
    phone.send(hello(authorization("10.77.88.5").recipient.registration));
    EXPECT_TRUE(phone.closedWithin());
}

TEST_F(NetnsTaskDirectServer, SilentConnectionsAreClosedByTheLivenessPass) {
    startServer(20ms);
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    Phone silent(lan, "10.77.88.5");
    auto talking = welcomed(granted);
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));

    clock.advance(15);  // exactly the allowance: not yet
    EXPECT_FALSE(silent.closedWithin(200ms));
    clock.advance(1);
    EXPECT_TRUE(silent.closedWithin());

    // The authorized phone is pinged; a pong buys it another 60 seconds. An ack sent right
    // behind the pong tells when the server has read both.
    auto ping = talking->readLine();
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, "{\"kind\":\"ping\"}");
    TaskPushEvent event = freshEvent();
    deliver(event, {granted.installationID()});
    auto received = talking->next();
    ASSERT_TRUE(received && received->kind == Kind::event);
    talking->send(line(TaskDirectMessage(Kind::pong)) +
                  line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, event.id)));
    ASSERT_TRUE(eventually([&] { return !deliver(event, {granted.installationID()}).empty(); }));
    clock.advance(60);
    EXPECT_FALSE(talking->closedWithin(200ms));
    clock.advance(1);
    EXPECT_TRUE(talking->closedWithin());
}

TEST_F(NetnsTaskDirectServer, ThirtyTwoPhonesAtOnce) {
    startServer();
    std::vector<TaskDirectAuthorization> granted;
    for (int i = 0; i < 32; ++i) granted.push_back(authorization("10.77.88.5"));
    server->update(granted);
    std::vector<std::unique_ptr<Phone>> phones;
    for (const auto& g : granted) {
        phones.push_back(std::make_unique<Phone>(lan, "10.77.88.5"));
        phones.back()->send(hello(g.recipient.registration));
    }
    std::set<Uuid> everyone;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        auto welcome = phones[i]->next();
        ASSERT_TRUE(welcome);
        EXPECT_EQ(welcome->id, granted[i].installationID());
        everyone.insert(granted[i].installationID());
    }
    TaskPushEvent event = freshEvent();
    EXPECT_TRUE(deliver(event, everyone).empty());
    for (auto& phone : phones) receiveAndAck(*phone, event);
    EXPECT_TRUE(eventually([&] { return deliver(event, everyone) == everyone; }));
}

// A wait for acknowledgements ends as the last target's ack is read, not at its patience.
TEST_F(NetnsTaskDirectServer, AWaitEndsWithTheLastAck) {
    for (Waiter waiter : {Waiter::queue, Waiter::caller}) {
        SCOPED_TRACE(static_cast<int>(waiter));
        startServer();
        auto [first, second, one, two] = twoWelcomedPhones();
        TaskPushEvent event = freshEvent();
        const std::set<Uuid> both{first.installationID(), second.installationID()};
        auto waited = await(waiter, event, both, 60s);
        receiveAndAck(*one, event);
        EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
        receiveAndAck(*two, event);
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waited.get(), both);
        // Everyone has acknowledged: a second wait ends at once and sends nothing.
        auto again = await(waiter, event, both, 60s);
        ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(again.get(), both);
        EXPECT_FALSE(one->next(300ms));
        server.reset();
        ready = 0;
    }
}

// A wait that not every target answers ends with what it has: at its patience, when the event is
// forgotten, at a stop, or at once for an event too old to send.
TEST_F(NetnsTaskDirectServer, AWaitEndsAtItsPatienceAForgetOrAStop) {
    enum class End { patience, forget, stop, stale };
    for (Waiter waiter : {Waiter::queue, Waiter::caller})
        for (End end : {End::patience, End::forget, End::stop, End::stale}) {
            SCOPED_TRACE(static_cast<int>(waiter) * 10 + static_cast<int>(end));
            startServer();
            TaskDirectAuthorization granted = authorization("10.77.88.5");
            server->update({granted});
            auto phone = welcomed(granted);
            const Uuid absent = Uuid::random();
            TaskPushEvent event = end == End::stale ? makeEvent(clock.wallSinceReference() - 3600) : freshEvent();
            auto waited = await(waiter, event, {granted.installationID(), absent}, end == End::patience ? 500ms : 30s);
            std::set<Uuid> expected;
            if (end == End::stale) {
                EXPECT_FALSE(phone->next(300ms));
            } else {
                receiveAndAck(*phone, event);
                expected.insert(granted.installationID());
                // The absent installation holds it open (a short patience may already have run out).
                if (end != End::patience) {
                    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
                }
            }
            if (end == End::forget) {
                // Once the ack is recorded, so that the wait ends with it.
                ASSERT_TRUE(
                    eventually([&] { return server->deliver(event, {granted.installationID()}).get() == expected; }));
                server->forget(event.id);
            }
            if (end == End::stop) {
                ASSERT_TRUE(
                    eventually([&] { return server->deliver(event, {granted.installationID()}).get() == expected; }));
                server->stop();
            }
            ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(waited.get(), expected);
            server.reset();
            ready = 0;
        }
}

// Waits of different patience each end at their own, whichever came first: a short one behind a
// long one does not wait for the long one's, nor a longer one behind a short one end with it.
TEST_F(NetnsTaskDirectServer, WaitsEndAtTheirOwnPatience) {
    startServer();
    const std::set<Uuid> absent{Uuid::random()};
    TaskPushEvent longEvent = freshEvent();
    auto longWait = server->deliverAndAwait(longEvent, absent, 600s);
    auto shortWait = server->deliverAndAwait(freshEvent(), absent, 200ms);
    auto laterWait = server->deliverAndAwait(freshEvent(), absent, 3s);
    ASSERT_EQ(shortWait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(laterWait.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(laterWait.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(longWait.wait_for(0s), std::future_status::timeout);
    server->forget(longEvent.id);
    ASSERT_EQ(longWait.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(longWait.get().empty());
}

// A batch goes out in its own order and completes once, after the last of its waits, with every
// event's own acks whatever order they came in; an event too old to send in the middle of it
// yields nothing, reaches no phone and holds none of the others back. (A single wait goes the
// same way, so the patience tests above hold for batches too.)
TEST_F(NetnsTaskDirectServer, ABatchCompletesOnceWithEachEventsOwnAcks) {
    startServer();
    auto [first, second, one, two] = twoWelcomedPhones();
    const std::set<Uuid> both{first.installationID(), second.installationID()};
    const Uuid absent = Uuid::random();
    const TaskPushEvent toBoth = freshEvent();
    const TaskPushEvent stale = makeEvent(clock.wallSinceReference() - 3600);
    const TaskPushEvent toFirst = freshEvent();
    const TaskPushEvent withAbsent = freshEvent();
    std::vector<TaskDirectDelivery> batch = {{toBoth, both},
                                             {stale, both},
                                             {toFirst, {first.installationID()}},
                                             {withAbsent, {second.installationID(), absent}}};
    auto waited = server->deliverAllAndAwait(batch, 600s);
    auto ids = [](Phone& phone, std::size_t count) {
        std::vector<Uuid> seen;
        for (std::size_t i = 0; i < count; ++i) {
            auto message = phone.next();
            if (!message || message->kind != Kind::event) break;
            seen.push_back(message->event->id);
        }
        return seen;
    };
    EXPECT_EQ(ids(*one, 2), (std::vector<Uuid>{toBoth.id, toFirst.id}));
    EXPECT_EQ(ids(*two, 2), (std::vector<Uuid>{toBoth.id, withAbsent.id}));
    EXPECT_FALSE(one->next(200ms));
    EXPECT_FALSE(two->next(0ms));
    // Acks in the reverse order.
    auto ack = [](Phone& phone, const TaskPushEvent& event) {
        phone.send(line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, event.id)));
    };
    ack(*two, withAbsent);
    ack(*one, toFirst);
    ack(*two, toBoth);
    ack(*one, toBoth);
    // Every ack is in, but the absent installation holds its event, and with it the batch.
    const std::set<Uuid> onlySecond{second.installationID()};
    ASSERT_TRUE(eventually([&] { return server->deliver(withAbsent, onlySecond).get() == onlySecond; }));
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
    server->forget(withAbsent.id);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), (std::vector<std::set<Uuid>>{both, {}, {first.installationID()}, onlySecond}));

    // With every target answering it ends at the last ack, long before its patience.
    const TaskPushEvent later = freshEvent();
    const TaskPushEvent last = freshEvent();
    auto quick = server->deliverAllAndAwait({{later, both}, {last, {second.installationID()}}}, 600s);
    for (Phone* phone : {one.get(), two.get()}) receiveAndAck(*phone, later);
    receiveAndAck(*two, last);
    ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(quick.get(), (std::vector<std::set<Uuid>>{both, {second.installationID()}}));
}

// A batch's events end one by one (a forget ends only its own), and a stop ends the rest; an
// empty batch completes at once.
TEST_F(NetnsTaskDirectServer, ABatchEndsAtAForgetOfEachEventOrAStop) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);
    const std::set<Uuid> targets{granted.installationID(), Uuid::random()};
    const TaskPushEvent forgotten = freshEvent();
    const TaskPushEvent stopped = freshEvent();
    auto waited = server->deliverAllAndAwait({{forgotten, targets}, {stopped, targets}}, 600s);
    receiveAndAck(*phone, forgotten);
    receiveAndAck(*phone, stopped);
    const std::set<Uuid> acked{granted.installationID()};
    ASSERT_TRUE(eventually([&] { return server->deliver(stopped, {granted.installationID()}).get() == acked; }));
    server->forget(forgotten.id);
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
    server->stop();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), (std::vector<std::set<Uuid>>{acked, acked}));

    auto none = server->deliverAllAndAwait({}, 600s);
    ASSERT_EQ(none.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(none.get().empty());
}

// While a caller waits on its own thread, the server keeps serving: a new phone is let in and
// welcomed, one that hangs up is let go, pings go out; and once the wait is over the queue serves
// the phones again.
TEST_F(NetnsTaskDirectServer, ACallerWaitingOnItsOwnThreadLeavesTheServerServing) {
    startServer(300ms);
    TaskDirectAuthorization waitedFor = authorization("10.77.88.5");
    TaskDirectAuthorization newcomer = authorization("10.77.88.5");
    TaskDirectAuthorization leaver = authorization("10.77.88.5");
    server->update({waitedFor, newcomer, leaver});
    auto phone = welcomed(waitedFor);
    auto leaving = welcomed(leaver);
    TaskPushEvent event = freshEvent();
    auto waited = await(Waiter::caller, event, {waitedFor.installationID(), Uuid::random()}, 600s);
    receiveAndAck(*phone, event);
    auto joined = welcomed(newcomer);
    leaving->endStream();
    EXPECT_TRUE(leaving->closedWithin());
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
    auto ping = joined->readLine(5s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(TaskDirectMessage::fromJson(parseJson(*ping)).kind, Kind::ping);
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    server->forget(event.id);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), std::set<Uuid>{waitedFor.installationID()});

    // The queue has the phones back: what they say now is read with no caller waiting.
    TaskDirectAuthorization later = authorization("10.77.88.5");
    server->update({waitedFor, newcomer, later});
    welcomed(later);
    TaskPushEvent next = freshEvent();
    deliver(next, {newcomer.installationID()});
    receiveAndAck(*joined, next);
    const std::set<Uuid> expected{newcomer.installationID()};
    EXPECT_TRUE(eventually([&] { return deliver(next, {newcomer.installationID()}) == expected; }));
}

// Callers waiting at once, on their own threads and through the queue, each hear every ack of
// their own event, and every phone gets each event once.
TEST_F(NetnsTaskDirectServer, CallersWaitingAtOnceEachHearTheirAcks) {
    startServer();
    TwoPhones two = twoWelcomedPhones();
    std::vector<std::unique_ptr<Phone>> phones;
    phones.push_back(std::move(two.one));
    phones.push_back(std::move(two.two));
    const std::set<Uuid> both = two.both();
    std::vector<TaskPushEvent> events;
    std::vector<std::future<std::set<Uuid>>> waits;
    for (Waiter waiter : {Waiter::caller, Waiter::caller, Waiter::queue, Waiter::caller}) {
        events.push_back(freshEvent());
        waits.push_back(await(waiter, events.back(), both, 600s));
    }
    for (auto& phone : phones) {
        std::set<Uuid> heard;
        for (std::size_t i = 0; i < events.size(); ++i) {
            auto message = phone->next();
            ASSERT_TRUE(message && message->kind == Kind::event);
            EXPECT_TRUE(heard.insert(message->event->id).second);
            phone->send(line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, message->event->id)));
        }
        EXPECT_FALSE(phone->next(200ms));
    }
    for (auto& waited : waits) {
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waited.get(), both);
    }
}

// A phone that hangs up around a caller's own wait, before the event is written to it or after
// reading it, is let go; the other phone's ack still ends up in the wait.
TEST_F(NetnsTaskDirectServer, APhoneThatHangsUpDuringACallersWaitIsLetGo) {
    enum class When { beforeTheWrite, afterTheRead };
    for (When when : {When::beforeTheWrite, When::afterTheRead}) {
        SCOPED_TRACE(static_cast<int>(when));
        startServer();
        auto [staying, leaving, stays, leaves] = twoWelcomedPhones();
        TaskPushEvent event = freshEvent();
        if (when == When::beforeTheWrite) leaves->reset();
        auto waited = await(Waiter::caller, event, {staying.installationID(), leaving.installationID()}, 1500ms);
        if (when == When::afterTheRead) {
            auto message = leaves->next();
            ASSERT_TRUE(message && message->kind == Kind::event);
            leaves->reset();
        }
        receiveAndAck(*stays, event);
        EXPECT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waited.get(), std::set<Uuid>{staying.installationID()});
        server.reset();
        ready = 0;
    }
}

// Work handed to the queue before a caller's own delivery takes effect first: the replaced
// authorization closes the phone before the event could reach it.
TEST_F(NetnsTaskDirectServer, ACallersDeliveryComesAfterWorkHandedToTheQueue) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto phone = welcomed(granted);
        TaskDirectAuthorization renewed = granted;
        renewed.recipient.registration.token = randomBase64();
        // From one thread, one right after the other, as a delivery worker would.
        auto waited = std::async(std::launch::async, [&, renewed, event = freshEvent()] {
            server->update({renewed});
            return server->deliverAndAwaitHere(event, {renewed.installationID()}, 300ms);
        });
        EXPECT_FALSE(phone->next(1s)) << "the event reached a phone whose authorization was replaced";
        ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(waited.get().empty());
        granted = renewed;
    }
}

// The wait on the caller's thread would block the server's own queue.
TEST_F(NetnsTaskDirectServer, TheServersOwnQueueCannotWaitOnItsThread) {
    std::promise<bool> refused;
    server = std::make_unique<TaskDirectServer>([&](bool up) {
        if (!up) return;
        try {
            server->deliverAndAwaitHere(freshEvent(), {Uuid::random()}, 10s);
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    lan.runIn(lan.host(), [&] { server->start(); });
    auto answer = refused.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}

TEST_F(NetnsTaskDirectServer, ResendsAndThePendingCap) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);
    const std::set<Uuid> target{granted.installationID()};

    // Unacknowledged: 9 s later nothing again, 10 s later once more. A marker event shows what
    // went out in between without waiting for silence.
    TaskPushEvent event = freshEvent();
    deliver(event, target);
    clock.advance(9);
    deliver(event, target);
    TaskPushEvent marker = freshEvent();
    deliver(marker, target);
    EXPECT_EQ(phone->next()->event->id, event.id);
    EXPECT_EQ(phone->next()->event->id, marker.id);
    clock.advance(1);
    deliver(event, target);
    EXPECT_EQ(phone->next()->event->id, event.id);

    // 64 unacknowledged events fill the connection's record: the next waits for a forget.
    for (int i = 2; i < 64; ++i) {
        TaskPushEvent filler = freshEvent();
        deliver(filler, target);
        EXPECT_EQ(phone->next()->event->id, filler.id);
    }
    TaskPushEvent blocked = freshEvent();
    deliver(blocked, target);
    clock.advance(10);
    deliver(event, target);  // already recorded, but the record is full: not again either
    server->forget(marker.id);
    TaskPushEvent after = freshEvent();
    deliver(after, target);
    EXPECT_EQ(phone->next()->event->id, after.id);
}

TEST_F(NetnsTaskDirectServer, UpdatesAndNewerConnectionsReplaceOldOnes) {
    startServer();
    TaskDirectAuthorization kept = authorization("10.77.88.5");
    TaskDirectAuthorization changed = authorization("10.77.88.5");
    TaskDirectAuthorization moved = authorization("10.77.88.5");
    TaskDirectAuthorization rebound = authorization("10.77.88.5");
    server->update({kept, changed, moved, rebound});
    auto keptPhone = welcomed(kept);
    auto changedPhone = welcomed(changed);
    auto movedPhone = welcomed(moved);
    auto reboundPhone = welcomed(rebound);

    TaskDirectAuthorization newToken = changed;
    newToken.recipient.registration.token = randomBase64();
    TaskDirectAuthorization newAddress = moved;
    newAddress.recipient.address = "10.77.88.6";
    TaskDirectAuthorization newDevice = rebound;
    newDevice.deviceID = Uuid::random();
    server->update({kept, newToken, newAddress, newDevice});
    EXPECT_TRUE(changedPhone->closedWithin());
    EXPECT_TRUE(movedPhone->closedWithin());
    EXPECT_TRUE(reboundPhone->closedWithin());

    auto second = welcomed(kept);
    EXPECT_TRUE(keptPhone->closedWithin());
    TaskPushEvent event = freshEvent();
    deliver(event, {kept.installationID()});
    receiveAndAck(*second, event);
}

TEST_F(NetnsTaskDirectServer, SixtyFifthConnectionIsRefused) {
    startServer();
    std::vector<std::unique_ptr<Phone>> phones;
    for (int i = 0; i < 64; ++i) phones.push_back(std::make_unique<Phone>(lan, "10.77.88.5"));
    ASSERT_TRUE(eventually([&] { return server->connectionCount() == 64; }));
    Phone extra(lan, "10.77.88.5");
    EXPECT_TRUE(extra.closedWithin());
    EXPECT_EQ(server->connectionCount(), 64u);
}

TEST_F(NetnsTaskDirectServer, StopClosesEverythingAndStartsAgain) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);
    EXPECT_THROW(lan.runIn(lan.host(), [&] { server->start(); }), terminal::TaskPushError);
    server->stop();
    EXPECT_TRUE(phone->closedWithin());
    lan.runIn(lan.host(), [&] { server->start(); });
    // The stop dropped the authorizations too.
    Phone again(lan, "10.77.88.5");
    again.send(hello(granted.recipient.registration));
    EXPECT_TRUE(again.closedWithin());
}

// A phone that answers pings but never reads: the frames meant for it pile up behind full socket
// buffers until the server gives the connection up; a phone beside it that reads keeps its own.
TEST_F(NetnsTaskDirectServer, APhoneThatStopsReadingLosesItsConnection) {
    smallSocketBuffers();
    if (HasFatalFailure()) return;
    startServer();
    TaskDirectAuthorization stuck = authorization("10.77.88.5");
    TaskDirectAuthorization reading = authorization("10.77.88.5");
    server->update({stuck, reading});
    auto stuckPhone = welcomed(stuck);
    auto readingPhone = welcomed(reading);
    std::atomic<bool> done{false};
    std::atomic<bool> readerClosed{false};
    std::thread reader([&] {
        while (!done && !readerClosed) {
            if (readingPhone->closedWithin(50ms)) readerClosed = true;
        }
    });

    const std::set<Uuid> targets{stuck.installationID(), reading.installationID()};
    std::vector<Uuid> sent;
    for (int round = 0; round < 200 && server->connectionCount() == 2; ++round) {
        for (const Uuid& id : sent) server->forget(id);
        sent.clear();
        for (std::size_t i = 0; i < TaskDirectServer::kMaximumPendingEvents; ++i) {
            TaskPushEvent event = freshEvent();
            deliver(event, targets);
            sent.push_back(event.id);
        }
        stuckPhone->send(line(TaskDirectMessage(Kind::pong)));
    }
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    EXPECT_TRUE(stuckPhone->closedWithin());
    done = true;
    reader.join();
    EXPECT_FALSE(readerClosed) << "the phone that reads keeps its connection";
}

// A phone that reads late: what its socket could not take at once waits and reaches it later,
// every line whole and in the order sent, behind the lines that went straight out.
TEST_F(NetnsTaskDirectServer, ALateReaderGetsEveryLineWholeAndInOrder) {
    smallSocketBuffers();
    if (HasFatalFailure()) return;
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);
    const std::set<Uuid> target{granted.installationID()};
    std::vector<Uuid> sent;
    for (std::size_t i = 0; i < TaskDirectServer::kMaximumPendingEvents; ++i) {
        TaskPushEvent event = freshEvent();
        deliver(event, target);
        sent.push_back(event.id);
    }
    for (const Uuid& id : sent) {
        auto message = phone->next();  // throws on a line that is not a whole message
        ASSERT_TRUE(message);
        ASSERT_EQ(message->kind, Kind::event);
        EXPECT_EQ(message->event->id, id);
    }
    EXPECT_EQ(server->connectionCount(), 1u);
}

// A phone that sends more at once than one read takes: all of it is read, up to the ack at its
// end.
TEST_F(NetnsTaskDirectServer, ABurstLongerThanOneReadIsReadToItsEnd) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    auto phone = welcomed(granted);
    const std::set<Uuid> target{granted.installationID()};
    TaskPushEvent event = freshEvent();
    deliver(event, target);
    auto message = phone->next();
    ASSERT_TRUE(message && message->kind == Kind::event);
    std::string burst;
    while (burst.size() < 3 * TaskDirectServer::kReceiveBytes) burst += line(TaskDirectMessage(Kind::pong));
    burst += line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, event.id));
    phone->setSendBuffer(1 << 20);  // so that the burst arrives in one piece
    phone->send(burst);
    EXPECT_TRUE(eventually([&] { return deliver(event, target) == target; }));
}

// A phone that hangs up is let go, whether it ends its stream right behind its last line, ends it
// with nothing said or resets; what it said before the end still counts.
TEST_F(NetnsTaskDirectServer, APhoneThatHangsUpIsLetGoAfterItsLastLine) {
    enum class End { ackThenEnd, endAlone, reset };
    startServer();
    TaskDirectAuthorization bystander = authorization("10.77.88.5");
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({bystander, granted});
    auto watcher = welcomed(bystander);
    for (End end : {End::ackThenEnd, End::endAlone, End::reset}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto phone = welcomed(granted);
        ASSERT_TRUE(eventually([&] { return server->connectionCount() == 2; }));
        const TaskPushEvent event = freshEvent();
        const std::set<Uuid> target{granted.installationID()};
        deliver(event, target);
        auto message = phone->next();
        ASSERT_TRUE(message && message->kind == Kind::event);
        switch (end) {
            case End::ackThenEnd:
                // One piece, so that the line and the end are read together.
                phone->send(line(TaskDirectMessage(Kind::ack, std::nullopt, std::nullopt, event.id)));
                phone->endStream();
                EXPECT_TRUE(phone->closedWithin());
                break;
            case End::endAlone:
                phone->endStream();
                EXPECT_TRUE(phone->closedWithin());
                break;
            case End::reset: phone->reset(); break;
        }
        EXPECT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
        const std::set<Uuid> expected = end == End::ackThenEnd ? target : std::set<Uuid>{};
        EXPECT_EQ(deliver(event, target), expected);
        server->forget(event.id);
    }
    TaskPushEvent event = freshEvent();
    deliver(event, {bystander.installationID()});
    receiveAndAck(*watcher, event);
}

// Running out of descriptors for a moment must not end the server: it waits and accepts again.
TEST_F(NetnsTaskDirectServer, TransientAcceptErrorsAreWaitedOut) {
    startServer();
    TaskDirectAuthorization granted = authorization("10.77.88.5");
    server->update({granted});
    // The phone's socket is made first; then the process runs out of descriptors, so the
    // connection completes in the kernel but the server cannot take it.
    const int fd = lan.runIn(lan.peer(), [] {
        int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, "10.77.88.5", &local.sin_addr);
        if (made < 0 || ::bind(made, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("bind");
        }
        return made;
    });
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(TaskDirectMessage::port);
    ::inet_pton(AF_INET, "10.77.88.1", &address.sin_addr);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const bool retried = eventually([&] { return server->acceptRetries() >= 2; });
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);
    EXPECT_TRUE(retried);

    Phone phone(fd);
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 1; }));
    phone.send(hello(granted.recipient.registration));
    auto welcome = phone.next();
    EXPECT_TRUE(welcome && welcome->kind == Kind::welcome);
    EXPECT_EQ(ready.load(), 1) << "the listener was never given up";
}

}  // namespace
}  // namespace tovrelin::task_channels
