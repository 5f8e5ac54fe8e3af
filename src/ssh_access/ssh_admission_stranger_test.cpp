// A stranger behind a device's own address, against the device's client: one case per way a
// stranger has been seen to keep the device out, each checked with the address proved by a login
// and again after a restart (the proof taken back in from what was kept).

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ssh_access/ssh_admission.h"

namespace tovrelin::ssh_access {
namespace {

using Policy = DirectSSHAdmissionPolicy;
using Decision = Policy::Decision;

constexpr const char* kDevice = "192.168.1.20";
constexpr const char* kPhoneLine = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3";

// What the doors would tell of each client: what it sent, when bytes last went either way, its
// round trip. A test moves the clock and says what each client did.
class Doors {
public:
    explicit Doors(bool restarted) {
        if (restarted) {
            policy.adoptProven(kDevice, 0);
        } else {
            const Uuid phone = Uuid::random();
            Client& client = clients_[phone];
            client.sent = ClientGreeting::ssh;
            EXPECT_EQ(policy.decide(kDevice, phone, 0, arrival(phone)), Decision::admitted);
            policy.markAuthenticated(phone, 0);
            policy.release(phone, 0);
        }
    }

    // A newcomer from `source` that sent `line` ("" for nothing yet), with its round trip.
    Decision arrive(const Uuid& id, double now, const std::string& line, double roundTrip = 0.001,
                    const std::string& source = kDevice) {
        Client& client = clients_[id];
        client.sent = line.empty() ? ClientGreeting::nothing : ClientGreeting::ssh;
        client.bytes = line.empty() ? 0 : line.size() + 2;
        client.roundTrip = roundTrip;
        client.lastByte = line.empty() ? now - roundTrip : now;
        const Decision decision = policy.decide(source, id, now, arrival(id));
        if (decision == Decision::admitted) admitted(id, now);
        return decision;
    }
    // The client's line shows, a moment after it connected.
    void greet(const Uuid& id, double now) {
        Client& client = clients_[id];
        client.sent = ClientGreeting::ssh;
        client.bytes = std::string_view(kPhoneLine).size() + 2;
        client.lastByte = now;
    }
    // sshd spoke to an admitted client: its identification went out.
    void admitted(const Uuid& id, double now) { clients_[id].serverSpoke = now; }
    // The client and sshd exchanged bytes at `now` (a login under way).
    void progress(const Uuid& id, double now) {
        Client& client = clients_[id];
        client.sent = ClientGreeting::begun;
        client.bytes += 1000;  // a key exchange's messages
        client.lastByte = now;
    }
    // The client closed its connection, unread bytes and all.
    void close(const Uuid& id) { clients_[id].sent = ClientGreeting::other; }
    bool held(const Uuid& id) const { return policy.connections().contains(id); }
    bool waiting(const Uuid& id) const {
        return std::any_of(policy.line().begin(), policy.line().end(),
                           [&](const auto& entry) { return entry.first == id; });
    }
    // Those the policy let in from the line or refused from it since the last call.
    std::map<Uuid, Decision> served() {
        std::map<Uuid, Decision> decisions;
        for (const auto& [id, decision] : policy.takeServed()) decisions[id] = decision;
        return decisions;
    }

    Policy policy;

private:
    struct Client {
        ClientGreeting sent = ClientGreeting::nothing;
        double roundTrip = 0.001;
        double lastByte = 0;
        double serverSpoke = -1;
        std::uint64_t bytes = 0;
    };
    Policy::Arrival arrival(const Uuid& id) {
        return Policy::Arrival{Policy::Door::lan, true, [this, id] { return clients_.at(id).sent; },
                               [this, id] {
                                   const Client& client = clients_.at(id);
                                   return ConnectionActivity{client.serverSpoke >= 0,
                                                             std::max(client.lastByte, client.serverSpoke),
                                                             client.roundTrip, client.bytes};
                               }};
    }
    std::map<Uuid, Client> clients_;
};

class StrangerOnTheDevicesAddress : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ProvedBy, StrangerOnTheDevicesAddress, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "restart" : "login"; });

// A connection that keeps making progress is never the one that gives way, however long its login
// takes: the stranger's idle one goes. Beside greet-and-idle connections, and for a client that
// waits for the server's line on a slow link (its answer is a round trip away).
TEST_P(StrangerOnTheDevicesAddress, ALoginThatKeepsAdvancingIsNeverReplaced) {
    struct Case {
        const char* name;
        std::string phoneLine;  // what the phone sent on arrival
        double roundTrip;
        double idleAt;      // when the stranger's idle connection came, after the phone
        double newcomerAt;  // when the stranger's newcomer came, after the phone
    };
    const Case cases[] = {
        {"slow login beside a greet-and-idle stranger", kPhoneLine, 0.8, 0.5, 3.0},
        {"slow login long past what a fast one takes", kPhoneLine, 0.8, 0.5, 6.0},
        {"client waiting for the server's line on a slow link", "", 0.8, -1.5, 0.6},
    };
    for (const Case& c : cases) {
        Doors doors(GetParam());
        const double start = 100;
        const Uuid idle = Uuid::random();
        const Uuid phone = Uuid::random();
        if (c.idleAt < 0) {
            ASSERT_EQ(doors.arrive(idle, start + c.idleAt, "SSH-2.0-x"), Decision::admitted) << c.name;
        }
        ASSERT_EQ(doors.arrive(phone, start, c.phoneLine, c.roundTrip), Decision::admitted) << c.name;
        if (c.idleAt > 0) {
            ASSERT_EQ(doors.arrive(idle, start + c.idleAt, "SSH-2.0-x"), Decision::admitted) << c.name;
        }
        // The phone's login advances a step a round trip, until the newcomer comes.
        if (!c.phoneLine.empty()) {
            for (double at = start + c.roundTrip; at <= start + c.newcomerAt; at += c.roundTrip) {
                doors.progress(phone, at);
            }
        }
        const Uuid newcomer = Uuid::random();
        doors.arrive(newcomer, start + c.newcomerAt, "SSH-2.0-y");
        doors.served();
        EXPECT_TRUE(doors.held(phone)) << c.name;
        EXPECT_FALSE(doors.held(idle)) << c.name;
        EXPECT_TRUE(doors.held(newcomer)) << c.name;
    }
}

// A stranger that greets and closes at once, as fast as it can: a waiter that closed holds no place
// in line, however it greeted, and the phone joins the line.
TEST_P(StrangerOnTheDevicesAddress, WaitersThatClosedHoldNoPlace) {
    Doors doors(GetParam());
    const double start = 100;
    // Two of the stranger's connections hold the address's places, young and still reading.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(doors.arrive(Uuid::random(), start, "SSH-2.0-s" + std::to_string(i)), Decision::admitted);
    }
    std::vector<Uuid> closed;
    for (int i = 0; i < 20; ++i) {
        const Uuid id = Uuid::random();
        if (doors.arrive(id, start + 0.01 * i, "SSH-2.0-w" + std::to_string(i)) != Decision::waiting) break;
        doors.close(id);
        closed.push_back(id);
    }
    ASSERT_FALSE(closed.empty());
    const Uuid phone = Uuid::random();
    EXPECT_EQ(doors.arrive(phone, start + 0.3, kPhoneLine), Decision::waiting);
    for (const Uuid& id : closed) EXPECT_FALSE(doors.waiting(id));
}

// The order in which the line is served does not follow any text a stranger sent: with the phone's
// own line failing on the address, or a new line every time, the phone that came first is served
// first.
TEST_P(StrangerOnTheDevicesAddress, NoTextAStrangerSendsPutsThePhoneBehindIt) {
    const std::string strangerLines[] = {kPhoneLine, "SSH-2.0-new1"};
    for (const std::string& strangerLine : strangerLines) {
        Doors doors(GetParam());
        const double start = 100;
        // The stranger's client fails a few times having spoken the line.
        for (int i = 0; i < 3; ++i) {
            const Uuid id = Uuid::random();
            ASSERT_EQ(doors.arrive(id, start - 10 + i, strangerLine), Decision::admitted) << strangerLine;
            doors.policy.releaseFailed(id, start - 10 + i);
        }
        std::vector<Uuid> holders;
        for (int i = 0; i < 2; ++i) {
            holders.push_back(Uuid::random());
            ASSERT_EQ(doors.arrive(holders.back(), start, "SSH-2.0-h" + std::to_string(i)), Decision::admitted);
        }
        const Uuid phone = Uuid::random();
        ASSERT_EQ(doors.arrive(phone, start + 0.1, kPhoneLine), Decision::waiting) << strangerLine;
        const Uuid stranger = Uuid::random();
        ASSERT_EQ(doors.arrive(stranger, start + 0.2, "SSH-2.0-new2"), Decision::waiting) << strangerLine;
        doors.policy.releaseFailed(holders[0], start + 0.3);
        const auto served = doors.served();
        EXPECT_TRUE(doors.held(phone)) << strangerLine;
        EXPECT_FALSE(doors.held(stranger)) << strangerLine;
    }
}

// A connection that gave its place to a newcomer of its address failed there: its address is
// penalised for it as for any failure, so replacing costs a stranger what failing does.
TEST_P(StrangerOnTheDevicesAddress, AReplacedConnectionCountsAsFailed) {
    Doors doors(GetParam());
    const double start = 100;
    std::vector<Uuid> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(Uuid::random());
        ASSERT_EQ(doors.arrive(idle.back(), start, "SSH-2.0-x"), Decision::admitted);
    }
    const Uuid newcomer = Uuid::random();
    ASSERT_EQ(doors.arrive(newcomer, start + 3, "SSH-2.0-x"), Decision::admitted);
    EXPECT_TRUE(doors.policy.penalties().entries().contains(kDevice));
}

// A phone's client and link: whether it greets first (else it waits for the server's line), its
// round trip as its door's kernel measures it, its real one (its first answer after sshd spoke),
// and the time between its later login steps (a round trip and its own work).
struct Phone {
    bool greets;
    double roundTrip;
    double answer;
    double step;
    double lineAfter = 0;  // how long after its connection its line shows, greeting first
};
constexpr Phone kNear{true, 0.001, 0.001, 0.05};
constexpr Phone kNearLate{true, 0.001, 0.001, 0.05, 0.05};  // its line comes 50 ms after its connection
constexpr Phone kNearWaiting{false, 0.001, 0.001, 0.05};
constexpr Phone kFar{true, 0.8, 0.8, 1.1};            // 400 ms one way
constexpr Phone kFarPunched{true, 0.0001, 0.8, 1.1};  // the punched path's loopback
constexpr Phone kFarPunchedWaiting{false, 0.0001, 0.8, 1.1};
constexpr Phone kMidPunched{true, 0.0001, 0.3, 0.6};  // 150 ms one way

// The phones log in while a stranger on their address keeps its connections open, each reopened
// the moment the door refuses it, replaces it or its wait ends (one every 5 ms at most), as the
// benchmark's strangers do;
// every door's timer on the fake clock (the line served every 0.1 s, waits that end, the login
// deadline).
struct Crowd {
    const char* name;
    int kept;  // the stranger's connections
    // What each sends on arrival: "" for nothing, "new" for a new line each time, "wrong key" for
    // a real client whose key is refused a moment after it was let in.
    std::string stranger;
    std::vector<Phone> phones;  // arriving half a second apart
};

// Whether every phone logged in within `within` seconds; `why` learns how one did not.
bool phonesLogIn(bool restarted, const Crowd& crowd, std::string& why, double within = 20) {
    Doors doors(restarted);
    constexpr double kTick = 0.005;
    constexpr double kLoginDeadline = 8;
    constexpr int kLoginSteps = 6;
    constexpr double kWrongKeyFails = 0.3;
    struct PhoneState {
        Uuid id = Uuid::random();
        std::optional<double> arrived;
        int steps = 0;
        bool in = false;
    };
    std::vector<PhoneState> phones(crowd.phones.size());
    auto phoneIndex = [&](const Uuid& id) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < phones.size(); ++i) {
            if (phones[i].id == id) return i;
        }
        return std::nullopt;
    };
    auto fail = [&](std::size_t phone, const std::string& what, double now) {
        why = "phone " + std::to_string(phone) + " " + what + " " + std::to_string(now - *phones[phone].arrived) +
              " s after it came";
        return false;
    };
    const bool wrongKey = crowd.stranger == "wrong key";
    std::map<Uuid, double> joined;    // the stranger's connections: when they came
    std::map<Uuid, double> admitted;  // the stranger's and the phones': when the gate took them on
    int opened = 0;
    const double start = 100;
    for (double now = start; now < start + 2 + within; now += kTick) {
        // The stranger tops its connections up.
        std::erase_if(joined,
                      [&](const auto& entry) { return !doors.held(entry.first) && !doors.waiting(entry.first); });
        if (static_cast<int>(joined.size()) < crowd.kept) {
            const Uuid id = Uuid::random();
            const std::string line = crowd.stranger == "new" ? "SSH-2.0-x" + std::to_string(++opened)
                                     : wrongKey              ? std::string(kPhoneLine)
                                                             : crowd.stranger;
            const Decision decision = doors.arrive(id, now, line);
            if (decision == Decision::admitted || decision == Decision::waiting) joined[id] = now;
            if (decision == Decision::admitted) admitted[id] = now;
        }
        for (std::size_t i = 0; i < phones.size(); ++i) {
            PhoneState& phone = phones[i];
            if (phone.arrived || now < start + 2 + 0.5 * static_cast<double>(i)) continue;
            phone.arrived = now;
            const Phone& spec = crowd.phones[i];
            const bool greets = spec.greets && spec.lineAfter == 0;
            const Decision decision = doors.arrive(phone.id, now, greets ? kPhoneLine : "", spec.roundTrip);
            if (decision == Decision::admitted) {
                admitted[phone.id] = now;
            } else if (decision != Decision::waiting) {
                return fail(i, "was refused", now);
            }
        }
        // The doors' timers: the line served, waits that ended, login deadlines.
        if (std::fmod(now - start, 0.1) < kTick) doors.policy.serve(now);
        for (const auto& entry : doors.policy.line()) {
            const Uuid id = entry.first;
            const auto phone = phoneIndex(id);
            const double since = phone ? *phones[*phone].arrived : joined.at(id);
            if (now - since < doors.policy.waitLimit(id)) continue;
            const Decision decision = doors.policy.endWait(id, now);
            if (decision == Decision::admitted) {
                admitted[id] = now;
                doors.admitted(id, now);
            } else if (phone) {
                return fail(*phone, "waited in vain", now);
            }
            break;  // the line changed
        }
        for (const auto& [id, decision] : doors.served()) {
            if (decision == Decision::admitted) {
                admitted[id] = now;
                doors.admitted(id, now);
            }
        }
        for (auto entry = admitted.begin(); entry != admitted.end();) {
            const auto phone = phoneIndex(entry->first);
            if (phone && phones[*phone].in) {
                ++entry;
                continue;
            }
            if (!doors.held(entry->first)) {
                if (phone) return fail(*phone, "was replaced", now);
                entry = admitted.erase(entry);
                continue;
            }
            const bool refusedKey = !phone && wrongKey && now - entry->second >= kWrongKeyFails;
            if (now - entry->second >= kLoginDeadline || refusedKey) {
                if (phone) return fail(*phone, "was cut at the login deadline", now);
                doors.policy.releaseFailed(entry->first, now);
                entry = admitted.erase(entry);
                continue;
            }
            if (!phone && wrongKey) doors.progress(entry->first, now);
            ++entry;
        }
        // Each phone's login, a step at its pace once sshd spoke to it.
        bool all = true;
        for (std::size_t i = 0; i < phones.size(); ++i) {
            PhoneState& phone = phones[i];
            const Phone& spec = crowd.phones[i];
            if (spec.greets && spec.lineAfter > 0 && phone.arrived && phone.steps == 0 &&
                std::abs(now - (*phone.arrived + spec.lineAfter)) < kTick / 2) {
                doors.greet(phone.id, now);
            }
            if (!phone.in && admitted.contains(phone.id) &&
                now - admitted.at(phone.id) >= spec.answer + spec.step * phone.steps) {
                doors.progress(phone.id, now);
                if (++phone.steps == kLoginSteps) {
                    doors.policy.markAuthenticated(phone.id, now);
                    phone.in = true;
                }
            }
            if (phone.arrived && !phone.in && !doors.held(phone.id) && !doors.waiting(phone.id)) {
                return fail(i, "was dropped from the line", now);
            }
            all = all && phone.in;
        }
        if (all) return true;
    }
    why = "not all in";
    return false;
}

// The phone gets in beside the strangers the benchmark measures on its address: however many
// connections they keep and whatever they send, and on a slow link, where its door's kernel knows
// the round trip and where it does not (the punched path's loopback); two phones on one address,
// one of them slow, both get in.
TEST_P(StrangerOnTheDevicesAddress, ThePhoneGetsInBesideAStrangerThatKeepsConnections) {
    const Crowd crowds[] = {
        {"a new line per connection, then idles; 8 kept", 8, "new", {kNear}},
        {"a new line per connection, then idles; 16 kept", 16, "new", {kNear}},
        {"the phone's own line, then idles; 8 kept", 8, kPhoneLine, {kNear}},
        {"8 silent keepers", 8, "", {kNear}},
        {"8 silent keepers, the phone waits for the server", 8, "", {kNearWaiting}},
        {"a silent flood", 64, "", {kNear}},
        {"a silent flood, the phone's line a moment late", 64, "", {kNearLate}},
        {"400 ms one way beside 2 greet-and-idle", 2, "SSH-2.0-x", {kFar}},
        {"400 ms one way beside 8 silent keepers", 8, "", {kFar}},
        {"400 ms one way beside a wrong-key loop", 1, "wrong key", {kFar}},
        {"400 ms one way on the punched path beside 2 greet-and-idle", 2, "SSH-2.0-x", {kFarPunched}},
        {"150 ms one way on the punched path beside 8 silent keepers", 8, "", {kMidPunched}},
        {"400 ms one way on the punched path, waits for the server, beside 8 silent keepers",
         8,
         "",
         {kFarPunchedWaiting}},
        {"two phones, one slow, beside a wrong-key loop", 1, "wrong key", {kNear, kFarPunched}},
        {"two phones, one slow, beside 2 greet-and-idle", 2, "SSH-2.0-x", {kFarPunched, kNear}},
    };
    for (const Crowd& crowd : crowds) {
        std::string why;
        EXPECT_TRUE(phonesLogIn(GetParam(), crowd, why)) << crowd.name << ": " << why;
    }
}

}  // namespace
}  // namespace tovrelin::ssh_access
