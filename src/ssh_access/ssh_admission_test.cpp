#include "ssh_access/ssh_admission.h"

#include <deque>
#include <map>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace tovrelin::ssh_access {
namespace {

TEST(DirectSSHAdmissionPolicyTest, SourceTextAndClockAreChecked) {
    DirectSSHAdmissionPolicy policy;
    EXPECT_FALSE(policy.admit("", Uuid::random(), 1));
    EXPECT_TRUE(policy.admit(std::string(128, 'a'), Uuid::random(), 1));
    EXPECT_FALSE(policy.admit(std::string(129, 'b'), Uuid::random(), 1));
    std::string wide;
    for (int i = 0; i < 43; ++i) wide += "\u20AC";  // 43 characters, 129 bytes
    EXPECT_FALSE(policy.admit(wide, Uuid::random(), 1));
    EXPECT_EQ(policy.sources().size(), 1u);

    // Not even the pruning of idle sources happens for a bad clock value.
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), std::numeric_limits<double>::quiet_NaN()));
    policy.release(policy.connections().begin()->first);
    EXPECT_FALSE(policy.admit("", Uuid::random(), 1000));
    EXPECT_EQ(policy.sources().size(), 1u);
}

TEST(DirectSSHAdmissionPolicyTest, HeldIdAndFullTableAreRefusedBeforeTouchingSources) {
    DirectSSHAdmissionPolicy policy;
    const Uuid id = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", id, 1));
    policy.markAuthenticated(id);
    EXPECT_FALSE(policy.admit("10.0.0.3", id, 1));
    EXPECT_EQ(policy.connections().at(id).source, "10.0.0.2");
    EXPECT_TRUE(policy.connections().at(id).authenticated);

    for (int i = 0; i < 7; ++i) {
        const Uuid next = Uuid::random();
        ASSERT_TRUE(policy.admit("10.0.1." + std::to_string(i), next, 1)) << i;
        policy.markAuthenticated(next);
    }
    const auto before = policy.sources();
    EXPECT_FALSE(policy.admit("10.0.2.1", Uuid::random(), 500));
    EXPECT_EQ(policy.sources().size(), before.size());
    EXPECT_FALSE(policy.sources().contains("10.0.2.1"));
}

TEST(DirectSSHAdmissionPolicyTest, TokenBucketRefillsOnePerFiveSeconds) {
    DirectSSHAdmissionPolicy policy;
    auto attempt = [&](double now) {
        const Uuid id = Uuid::random();
        const bool admitted = policy.admit("10.0.0.2", id, now);
        policy.release(id);
        return admitted;
    };
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt(100)) << i;
    EXPECT_FALSE(attempt(100));
    EXPECT_EQ(policy.sources().at("10.0.0.2").lastUsed, 100);
    EXPECT_FALSE(attempt(104.9));
    EXPECT_EQ(policy.sources().at("10.0.0.2").lastUsed, 104.9);
    EXPECT_TRUE(attempt(105));
    EXPECT_FALSE(attempt(105));
    EXPECT_NEAR(policy.sources().at("10.0.0.2").tokens, 0, 1e-9);
    // 40 s after the bucket ran dry it is full again: 8 admissions, then a refusal.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt(145)) << i;
    EXPECT_FALSE(attempt(145));
}

TEST(DirectSSHAdmissionPolicyTest, ClockGoingBackAddsNothing) {
    DirectSSHAdmissionPolicy policy;
    const Uuid id = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", id, 100));
    policy.release(id);
    ASSERT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 50));
    const auto& source = policy.sources().at("10.0.0.2");
    EXPECT_EQ(source.updated, 100);
    EXPECT_EQ(source.lastUsed, 100);
    EXPECT_EQ(source.tokens, 6);
}

TEST(DirectSSHAdmissionPolicyTest, UnauthenticatedLimitsPerSourceAndInAll) {
    DirectSSHAdmissionPolicy policy;
    const Uuid first = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", first, 1));
    ASSERT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), 1));
    policy.markAuthenticated(first);
    EXPECT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 1));

    // Four waiting logins in all (two sources here, two each would be the cap) block everyone.
    ASSERT_TRUE(policy.admit("10.0.0.3", Uuid::random(), 1));
    ASSERT_TRUE(policy.admit("10.0.0.4", Uuid::random(), 1));
    EXPECT_FALSE(policy.admit("10.0.0.5", Uuid::random(), 1));
    ASSERT_TRUE(policy.sources().contains("10.0.0.5"));
    EXPECT_EQ(policy.sources().at("10.0.0.5").tokens, 8);
}

TEST(DirectSSHAdmissionPolicyTest, FourConnectionsPerSource) {
    DirectSSHAdmissionPolicy policy;
    for (int i = 0; i < 4; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(policy.admit("10.0.0.2", id, 1)) << i;
        policy.markAuthenticated(id);
    }
    EXPECT_FALSE(policy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_TRUE(policy.admit("10.0.0.3", Uuid::random(), 1));
}

TEST(DirectSSHAdmissionPolicyTest, IdleSourcesAreForgottenAfter120Seconds) {
    DirectSSHAdmissionPolicy policy;
    auto attempt = [&](const char* source, double now) {
        const Uuid id = Uuid::random();
        const bool admitted = policy.admit(source, id, now);
        policy.release(id);
        return admitted;
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(attempt("10.0.0.2", 0));
    ASSERT_TRUE(attempt("10.0.0.3", 119.9));
    EXPECT_TRUE(policy.sources().contains("10.0.0.2"));
    // Any attempt that gets past the first checks ages the table, a refused one too.
    const Uuid held = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.4", held, 120));
    EXPECT_FALSE(policy.sources().contains("10.0.0.2"));
    EXPECT_TRUE(policy.sources().contains("10.0.0.3"));
    // Back after being forgotten: a full bucket again.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempt("10.0.0.2", 120)) << i;
    EXPECT_FALSE(attempt("10.0.0.2", 120));
}

TEST(DirectSSHAdmissionPolicyTest, EvictsTheLeastRecentlyUsedIdleSource) {
    DirectSSHAdmissionPolicy policy(4);
    const Uuid held = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.1", held, 1));
    policy.markAuthenticated(held);
    for (int i = 2; i <= 4; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(policy.admit("10.0.0." + std::to_string(i), id, i));
        policy.release(id);
    }
    ASSERT_TRUE(policy.admit("10.0.0.9", Uuid::random(), 10));
    EXPECT_TRUE(policy.sources().contains("10.0.0.1"));  // held: never evicted, although the oldest
    EXPECT_FALSE(policy.sources().contains("10.0.0.2"));
    EXPECT_TRUE(policy.sources().contains("10.0.0.3"));
    EXPECT_EQ(policy.sources().at("10.0.0.9").tokens, 7);

    DirectSSHAdmissionPolicy busy(2);
    ASSERT_TRUE(busy.admit("10.0.0.1", Uuid::random(), 1));
    ASSERT_TRUE(busy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_FALSE(busy.admit("10.0.0.3", Uuid::random(), 1));
    EXPECT_EQ(busy.sources().size(), 2u);
}

TEST(DirectSSHAdmissionPolicyTest, ReleaseAndMarkOfUnknownIdsChangeNothing) {
    DirectSSHAdmissionPolicy policy;
    const Uuid id = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.2", id, 1));
    policy.release(Uuid::random());
    policy.markAuthenticated(Uuid::random());
    EXPECT_EQ(policy.connections().size(), 1u);
    EXPECT_FALSE(policy.connections().at(id).authenticated);
    policy.release(id);
    policy.release(id);
    EXPECT_TRUE(policy.connections().empty());
    EXPECT_EQ(policy.sources().at("10.0.0.2").tokens, 7);
}

using Decision = DirectSSHAdmissionPolicy::Decision;
using Door = DirectSSHAdmissionPolicy::Door;

// One connection from `source` at `now` that ends without a login; its admission decision.
Decision failedAttempt(DirectSSHAdmissionPolicy& policy, const std::string& source, double now) {
    const Uuid id = Uuid::random();
    const Decision decision = policy.decide(source, id, now, Door::lan);
    policy.releaseFailed(id, now);
    return decision;
}

TEST(DirectSSHAdmissionPolicyTest, ConnectionsEndingWithoutLoginPenaliseTheirSource) {
    DirectSSHAdmissionPolicy policy;
    // A stranger's failures accrue (2 + 4 + 8 s) without a refusal; the fourth passes the threshold
    // and the source waits out all it accrued before its next connection is even considered.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.2", 10), Decision::admitted) << i;
    const Uuid last = Uuid::random();
    ASSERT_EQ(policy.decide("10.0.0.2", last, 10, Door::lan), Decision::admitted);
    EXPECT_EQ(policy.releaseFailed(last, 10), 30);
    const double tokens = policy.sources().at("10.0.0.2").tokens;
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 39.9, Door::lan), Decision::penalised);
    // Refused before it takes a slot or a token, and without touching its bucket.
    EXPECT_EQ(policy.sources().at("10.0.0.2").tokens, tokens);
    EXPECT_TRUE(policy.connections().empty());
    const Uuid probe = Uuid::random();
    EXPECT_EQ(policy.decide("10.0.0.2", probe, 40, Door::lan), Decision::admitted);
    policy.release(probe);  // the host closing it is no failure of the client

    // Each failure after that costs twice the one before, up to five minutes.
    double now = 100;
    for (int i = 0; i < 12; ++i) {
        now = policy.penalties().entries().at("10.0.0.2").until;
        failedAttempt(policy, "10.0.0.2", now);
    }
    EXPECT_EQ(policy.penalties().entries().at("10.0.0.2").until - now, 300);

    // A successful login clears the source at once.
    const Uuid login = Uuid::random();
    ASSERT_EQ(policy.decide("10.0.0.4", login, now, Door::lan), Decision::admitted);
    failedAttempt(policy, "10.0.0.4", now + 2);
    policy.markAuthenticated(login);
    EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), now + 2, Door::lan), Decision::admitted);
    EXPECT_FALSE(policy.penalties().entries().contains("10.0.0.4"));
}

TEST(DirectSSHAdmissionPolicyTest, StrangerBehindADevicesAddressDoesNotLockTheDeviceOut) {
    // One address for a paired phone and a stranger (carrier-grade NAT, a router that rewrites
    // forwarded connections). The stranger opens a silent connection every 20 s that runs into its
    // login deadline; the phone connects a second after every fourth of those failures.
    const std::string shared = "198.51.100.7";
    DirectSSHAdmissionPolicy policy;
    const Uuid first = Uuid::random();
    ASSERT_TRUE(policy.admit(shared, first, 0));
    policy.markAuthenticated(first, 0);
    policy.release(first, 1);
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        const double at = 5 + 20 * i;
        const Uuid stranger = Uuid::random();
        ASSERT_EQ(policy.decide(shared, stranger, at, Door::outside), Decision::admitted) << i;
        policy.releaseFailed(stranger, at + 8);
        EXPECT_TRUE(policy.proven(shared)) << "a stranger's failure took the device's mark, " << i;
        if (i % 4 != 0) continue;
        const Uuid phone = Uuid::random();
        if (policy.decide(shared, phone, at + 9, Door::outside) != Decision::admitted) {
            ++refused;
            continue;
        }
        policy.markAuthenticated(phone, at + 9.5);
        policy.release(phone, at + 12);
    }
    EXPECT_EQ(refused, 0);

    // Hammered from that address, it runs into the address's token bucket, never into a penalty.
    double now = 300;
    for (int i = 0; i < 40; ++i) {
        const Uuid id = Uuid::random();
        const Decision decision = policy.decide(shared, id, now, Door::outside);
        EXPECT_NE(decision, Decision::penalised) << i;
        if (decision == Decision::admitted) {
            EXPECT_EQ(policy.releaseFailed(id, now), std::nullopt) << i;
        }
        now += 0.5;
    }
    EXPECT_FALSE(policy.penalties().penalised(shared, now));

    // Hammered with garbage through a door that tells what its clients send, the address's last
    // token stays for the device's client, which greets: it gets in every time.
    int phoneRefused = 0;
    for (int i = 0; i < 400; ++i, now += 0.05) {
        const Uuid id = Uuid::random();
        const bool phone = i % 90 == 89;
        const ClientGreeting sent = phone ? ClientGreeting::ssh : ClientGreeting::other;
        const Decision decision = policy.decide(
            shared, id, now, DirectSSHAdmissionPolicy::Arrival{Door::outside, true, [sent] { return sent; }});
        if (phone && decision != Decision::admitted) ++phoneRefused;
        if (decision != Decision::admitted) continue;
        if (phone) {
            policy.markAuthenticated(id, now);
            policy.release(id, now);
        } else {
            policy.releaseFailed(id, now);
        }
    }
    EXPECT_EQ(phoneRefused, 0);

    // A day after its last login the address is a stranger's again.
    EXPECT_TRUE(policy.proven(shared));
    policy.decide("192.0.2.99", Uuid::random(), now + DirectSSHAdmissionPolicy::kProvenSeconds, Door::lan);
    EXPECT_FALSE(policy.proven(shared));
}

TEST(DirectSSHAdmissionPolicyTest, PenaltyIsForgottenAfterAQuietSpellAndOnlyClientFailuresCount) {
    DirectSSHAdmissionPolicy policy;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.2", 0), Decision::admitted);
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 29.9, Door::lan), Decision::penalised);
    // Quiet for the whole spell after the penalty ran out: the same four failures cost the same.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.2", 30 + 120), Decision::admitted);
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 150 + 29.9, Door::lan), Decision::penalised);
    EXPECT_EQ(policy.decide("10.0.0.2", Uuid::random(), 150 + 30, Door::lan), Decision::admitted);

    // Released by the host, or after a login: no penalty.
    DirectSSHAdmissionPolicy other;
    const Uuid closedByHost = Uuid::random();
    ASSERT_TRUE(other.admit("10.0.0.5", closedByHost, 1));
    other.release(closedByHost);
    const Uuid loggedIn = Uuid::random();
    ASSERT_TRUE(other.admit("10.0.0.5", loggedIn, 1));
    other.markAuthenticated(loggedIn);
    EXPECT_EQ(other.releaseFailed(loggedIn, 1), std::nullopt);
    EXPECT_EQ(other.releaseFailed(Uuid::random(), 1), std::nullopt);
    EXPECT_TRUE(other.penalties().entries().empty());
    EXPECT_TRUE(other.admit("10.0.0.5", Uuid::random(), 1));
}

void deviceLoggedIn(DirectSSHAdmissionPolicy& policy, const std::string& source, double at);

TEST(DirectSSHAdmissionPolicyTest, OutsideAndPenalisedSourcesNeverHoldEveryWaitingSlot) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Door>> holders;  // waiting connections taken first
        std::pair<std::string, Door> next;
        bool admitted;
        bool nextIsDevice = false;  // a key logged in from `next` before
    };
    const Case cases[] = {
        {"two outside sources hold their share",
         {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"203.0.113.3", Door::outside},
         false},
        {"an outside device's address gets the reserve too",
         {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"203.0.113.3", Door::outside},
         true,
         true},
        {"the LAN still gets the reserve",
         {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"10.0.0.9", Door::lan},
         true},
        {"a penalised LAN source counts with outside ones",
         {{"203.0.113.1", Door::outside}, {"10.0.0.7", Door::lan}},
         {"203.0.113.2", Door::outside},
         false},
        {"outside may join clean LAN connections",
         {{"10.0.0.8", Door::lan}, {"10.0.0.9", Door::lan}},
         {"203.0.113.1", Door::outside},
         true},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        // 10.0.0.7 failed a while ago: penalty served, still remembered.
        ASSERT_EQ(failedAttempt(policy, "10.0.0.7", 0), Decision::admitted);
        if (c.nextIsDevice) deviceLoggedIn(policy, c.next.first, 0);
        for (const auto& [source, door] : c.holders) {
            ASSERT_EQ(policy.decide(source, Uuid::random(), 10, door), Decision::admitted) << c.name << " " << source;
        }
        EXPECT_EQ(policy.decide(c.next.first, Uuid::random(), 10, c.next.second) == Decision::admitted, c.admitted)
            << c.name;
    }

    // Outside sources can fill two slots, never the last two: LAN devices keep them.
    DirectSSHAdmissionPolicy policy;
    for (int i = 1; i <= 8; ++i) policy.decide("203.0.113." + std::to_string(i), Uuid::random(), 1, Door::outside);
    EXPECT_EQ(policy.connections().size(), 2u);
    EXPECT_TRUE(policy.admit("10.0.0.2", Uuid::random(), 1));
    EXPECT_TRUE(policy.admit("10.0.0.3", Uuid::random(), 1));
    EXPECT_FALSE(policy.admit("10.0.0.4", Uuid::random(), 1));  // four waiting in all, as before
}

TEST(DirectSSHAdmissionPolicyTest, StrangerFindingTheWaitingSlotsTakenIsPenalisedADeviceThatLoggedInIsNot) {
    DirectSSHAdmissionPolicy policy;
    const Uuid device = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.20", device, 1));
    policy.markAuthenticated(device);
    policy.release(device);
    EXPECT_TRUE(policy.proven("10.0.0.20"));
    for (const char* source : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) {
        ASSERT_TRUE(policy.admit(source, Uuid::random(), 1)) << source;
    }
    std::optional<double> penalty;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), 1, Door::lan, &penalty), Decision::refused);
        EXPECT_EQ(penalty, std::nullopt);
    }
    EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), 1, Door::lan, &penalty), Decision::refused);
    EXPECT_EQ(penalty, 30);
    EXPECT_EQ(policy.decide("10.0.0.4", Uuid::random(), 2, Door::lan), Decision::penalised);
    penalty.reset();
    EXPECT_EQ(policy.decide("10.0.0.20", Uuid::random(), 1, Door::lan, &penalty), Decision::refused);
    EXPECT_EQ(penalty, std::nullopt);
    EXPECT_FALSE(policy.penalties().entries().contains("10.0.0.20"));
    // Refused for its own bucket is no queueing: no penalty.
    DirectSSHAdmissionPolicy hasty;
    for (int i = 0; i < 8; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_TRUE(hasty.admit("10.0.0.5", id, 1));
        hasty.release(id);
    }
    EXPECT_EQ(hasty.decide("10.0.0.5", Uuid::random(), 1, Door::lan), Decision::refused);
    EXPECT_TRUE(hasty.penalties().entries().empty());
}

TEST(DirectSSHAdmissionPolicyTest, PenaltyTableStaysBounded) {
    DirectSSHAdmissionPolicy policy(4);
    for (int i = 0; i < 40; ++i) {
        const std::string source = "203.0.113." + std::to_string(i);
        const Uuid id = Uuid::random();
        ASSERT_EQ(policy.decide(source, id, i, Door::outside), Decision::admitted) << i;
        policy.releaseFailed(id, i);
        EXPECT_LE(policy.penalties().entries().size(), 4u);
    }
    // The newest penalties are the ones kept.
    EXPECT_TRUE(policy.penalties().entries().contains("203.0.113.39"));
    EXPECT_FALSE(policy.penalties().entries().contains("203.0.113.0"));
}

// Four strangers' connections waiting for their login: every shared waiting slot taken.
void fillWaitingSlots(DirectSSHAdmissionPolicy& policy, std::vector<Uuid>& held, double now = 1) {
    for (const char* source : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) {
        held.push_back(Uuid::random());
        ASSERT_EQ(policy.decide(source, held.back(), now, Door::lan), Decision::admitted) << source;
    }
}

Decision waitFor(DirectSSHAdmissionPolicy& policy, const std::string& source, const Uuid& id, double now = 1,
                 Door door = Door::lan) {
    return policy.decide(source, id, now, door, nullptr, true);
}

TEST(DirectSSHAdmissionLineTest, ConnectionFindingTheSlotsFullWaitsAndIsServedInArrivalOrder) {
    DirectSSHAdmissionPolicy policy;
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    EXPECT_EQ(waitFor(policy, "10.0.0.10", first), Decision::waiting);
    EXPECT_EQ(waitFor(policy, "10.0.0.11", second), Decision::waiting);
    // Waiting costs no token and no penalty, and no slot is taken beyond the limits.
    EXPECT_EQ(policy.sources().at("10.0.0.10").tokens, 8);
    EXPECT_TRUE(policy.penalties().entries().empty());
    EXPECT_EQ(policy.connections().size(), 4u);
    EXPECT_TRUE(policy.takeServed().empty());

    // Each way a waiting slot frees serves the line: a login, a failure, a release by the host.
    policy.markAuthenticated(held[0], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{first, Decision::admitted}}));
    EXPECT_FALSE(policy.connections().at(first).authenticated);
    EXPECT_EQ(policy.sources().at("10.0.0.10").tokens, 7);
    const Uuid third = Uuid::random();
    EXPECT_EQ(waitFor(policy, "10.0.0.12", third, 2), Decision::waiting);
    policy.release(held[1], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{second, Decision::admitted}}));
    policy.releaseFailed(held[2], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{third, Decision::admitted}}));
    EXPECT_TRUE(policy.line().empty());

    // Released while waiting (its wait ran out): gone from the line, nothing served, nothing struck.
    const Uuid late = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.13", late, 2), Decision::waiting);
    policy.release(late, 3);
    EXPECT_TRUE(policy.line().empty());
    EXPECT_FALSE(policy.penalties().entries().contains("10.0.0.13"));
    policy.release(held[3], 3);
    EXPECT_TRUE(policy.takeServed().empty());
    EXPECT_FALSE(policy.connections().contains(late));

    // Without leave to wait, the old answer: refused at once.
    std::vector<Uuid> more;
    DirectSSHAdmissionPolicy full;
    fillWaitingSlots(full, more);
    EXPECT_EQ(full.decide("10.0.0.10", Uuid::random(), 1, Door::lan), Decision::refused);
    EXPECT_TRUE(full.line().empty());
}

TEST(DirectSSHAdmissionLineTest, NinthConnectionWaitsForOneOfTheEightToEnd) {
    DirectSSHAdmissionPolicy policy;
    std::vector<Uuid> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(Uuid::random());
        ASSERT_TRUE(policy.admit("10.0.1." + std::to_string(i), held.back(), 1));
        policy.markAuthenticated(held.back(), 1);
    }
    const Uuid ninth = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.9", ninth), Decision::waiting);
    EXPECT_EQ(policy.connections().size(), 8u);
    policy.release(held[5], 2);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{ninth, Decision::admitted}}));
    EXPECT_EQ(policy.connections().size(), 8u);
}

TEST(DirectSSHAdmissionLineTest, LineIsBoundedInAllPerSourceAndForOutsideSources) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Door>> waiting;  // joined first, in this order
        std::pair<std::string, Door> next;
        bool waits;
    };
    auto many = [](const std::string& prefix, int count, Door door) {
        std::vector<std::pair<std::string, Door>> list;
        for (int i = 0; i < count; ++i) list.emplace_back(prefix + std::to_string(i / 2), door);  // two each
        return list;
    };
    const Case cases[] = {
        {"a source's share is two", many("10.0.5.", 2, Door::lan), {"10.0.5.0", Door::lan}, false},
        {"another source still joins", many("10.0.5.", 2, Door::lan), {"10.0.6.1", Door::lan}, true},
        {"sixteen in all", many("10.0.5.", 16, Door::lan), {"10.0.6.1", Door::lan}, false},
        {"outside sources hold at most eight",
         many("203.0.113.", 8, Door::outside),
         {"203.0.114.1", Door::outside},
         false},
        {"the LAN keeps the rest", many("203.0.113.", 8, Door::outside), {"10.0.6.1", Door::lan}, true},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        std::vector<Uuid> held;
        fillWaitingSlots(policy, held);
        for (const auto& [source, door] : c.waiting) {
            ASSERT_EQ(waitFor(policy, source, Uuid::random(), 1, door), Decision::waiting) << c.name << " " << source;
        }
        EXPECT_EQ(waitFor(policy, c.next.first, Uuid::random(), 1, c.next.second) == Decision::waiting, c.waits)
            << c.name;
        EXPECT_LE(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaiting) << c.name;
    }

    // A stranger pushing past its share is refused and penalised, and its place in line goes
    // with it; a device that has logged in before is only refused.
    DirectSSHAdmissionPolicy policy;
    const Uuid device = Uuid::random();
    ASSERT_TRUE(policy.admit("10.0.0.20", device, 1));
    policy.markAuthenticated(device, 1);
    policy.release(device, 1);
    // The stranger has failed before: this refusal takes what it accrued past the threshold.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.5", 0), Decision::admitted);
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    std::vector<std::string> waiting(2, "10.0.0.5");
    waiting.resize(2 + DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice, "10.0.0.20");  // a device's is larger
    for (const auto& source : waiting) {
        ASSERT_EQ(waitFor(policy, source, Uuid::random()), Decision::waiting) << source;
    }
    std::optional<double> penalty;
    EXPECT_EQ(policy.decide("10.0.0.5", Uuid::random(), 1, Door::lan, &penalty, true), Decision::refused);
    EXPECT_EQ(penalty, 29);
    const auto served = policy.takeServed();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].second, Decision::penalised);
    EXPECT_EQ(served[1].second, Decision::penalised);
    penalty.reset();
    EXPECT_EQ(policy.decide("10.0.0.20", Uuid::random(), 1, Door::lan, &penalty, true), Decision::refused);
    EXPECT_EQ(penalty, std::nullopt);
    EXPECT_EQ(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice);
}

TEST(DirectSSHAdmissionLineTest, OneSourceCannotStarveTheOthers) {
    DirectSSHAdmissionPolicy policy;
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    // A busy source keeps asking; a quiet one asks once, after the busy one's two.
    const Uuid busyFirst = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.30", busyFirst), Decision::waiting);
    ASSERT_EQ(waitFor(policy, "10.0.0.30", Uuid::random()), Decision::waiting);
    const Uuid quiet = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.31", quiet), Decision::waiting);
    // Slots free one login at a time, the newest admitted first; the busy source asks again the
    // moment one of its connections gets in.
    std::vector<Uuid> order;
    std::deque<Uuid> toLogIn(held.begin(), held.end());
    double now = 2;
    while (order.size() < 3 && !toLogIn.empty()) {
        policy.markAuthenticated(toLogIn.front(), now);
        toLogIn.pop_front();
        for (const auto& [id, decision] : policy.takeServed()) {
            ASSERT_EQ(decision, Decision::admitted);
            order.push_back(id);
            toLogIn.push_front(id);
            if (policy.connections().at(id).source == "10.0.0.30") {
                ASSERT_EQ(waitFor(policy, "10.0.0.30", Uuid::random(), now), Decision::waiting);
            }
        }
        now += 0.1;
    }
    // The busy source's third connection went behind the quiet one.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], busyFirst);
    EXPECT_EQ(order[2], quiet);

    // A waiter skipped for a rule of its own (its source's two waiting logins) does not hold up the
    // one behind it.
    DirectSSHAdmissionPolicy skipping;
    std::vector<Uuid> slots;
    const Uuid own1 = Uuid::random();
    const Uuid own2 = Uuid::random();
    ASSERT_TRUE(skipping.admit("10.0.0.40", own1, 1));
    ASSERT_TRUE(skipping.admit("10.0.0.40", own2, 1));
    ASSERT_TRUE(skipping.admit("10.0.0.41", Uuid::random(), 1));
    const Uuid other = Uuid::random();
    ASSERT_TRUE(skipping.admit("10.0.0.42", other, 1));
    const Uuid blocked = Uuid::random();
    ASSERT_EQ(waitFor(skipping, "10.0.0.40", blocked), Decision::refused);  // its own two: at once
    const Uuid behind = Uuid::random();
    ASSERT_EQ(waitFor(skipping, "10.0.0.43", behind), Decision::waiting);
    skipping.markAuthenticated(other, 2);
    EXPECT_EQ(skipping.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{behind, Decision::admitted}}));
}

TEST(DirectSSHAdmissionLineTest, WaiterWhoseSourceFailsMeanwhileLeavesRefused) {
    DirectSSHAdmissionPolicy policy;
    // 10.0.0.9 has failed before, so its next failure takes it past the threshold.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(failedAttempt(policy, "10.0.0.9", 0), Decision::admitted);
    std::vector<Uuid> held;
    fillWaitingSlots(policy, held);
    const Uuid waiter = Uuid::random();
    ASSERT_EQ(waitFor(policy, "10.0.0.3", waiter), Decision::refused);  // its source has its two
    ASSERT_EQ(waitFor(policy, "10.0.0.9", waiter), Decision::waiting);
    const Uuid sibling = Uuid::random();
    // The waiting source's other connection, admitted earlier elsewhere, ends without a login.
    ASSERT_EQ(policy.decide("10.0.0.9", sibling, 1, Door::lan, nullptr, true), Decision::waiting);
    // Both have failed lately and so share part of the waiting slots: one of 10.0.0.3's frees.
    policy.release(held[2], 1);
    auto served = policy.takeServed();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], (std::pair<Uuid, Decision>{waiter, Decision::admitted}));
    policy.releaseFailed(waiter, 2);
    served = policy.takeServed();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], (std::pair<Uuid, Decision>{sibling, Decision::penalised}));
    EXPECT_TRUE(policy.line().empty());
}

// Clients whose greeting a test sets, as a door would tell it.
class Clients {
public:
    DirectSSHAdmissionPolicy::Greeting operator[](const Uuid& id) {
        return [this, id] { return sent_.contains(id) ? sent_.at(id) : ClientGreeting::nothing; };
    }
    void send(const Uuid& id, ClientGreeting greeting) { sent_[id] = greeting; }

private:
    std::map<Uuid, ClientGreeting> sent_;
};

DirectSSHAdmissionPolicy::Arrival arrival(Clients& clients, const Uuid& id, bool mayWait = true,
                                          Door door = Door::outside) {
    return DirectSSHAdmissionPolicy::Arrival{door, mayWait, clients[id]};
}

// A paired key logged in from `source` at `at`, and the session ended.
void deviceLoggedIn(DirectSSHAdmissionPolicy& policy, const std::string& source, double at) {
    const Uuid id = Uuid::random();
    ASSERT_EQ(policy.decide(source, id, at, Door::outside), Decision::admitted);
    policy.markAuthenticated(id, at);
    policy.release(id, at);
}

// An address at its limit of connections waiting for their login. A newcomer that greets takes the
// place of the oldest one that has sent nothing for a moment; on a device's address, the oldest
// one still not logged in when an honest login would have finished gives way to any newcomer that
// sent no garbage, whatever it sent itself (a greeting, a first byte, a crawling key exchange).
TEST(DirectSSHAdmissionReplacementTest, NewcomerTakesThePlaceOfTheOldestSilentOrOverdueConnection) {
    const std::string shared = "198.51.100.7";
    struct Case {
        const char* name;
        bool device;                                          // a key logged in from the address before
        std::vector<std::pair<ClientGreeting, double>> held;  // what each sent, admitted when
        ClientGreeting newcomer;                              // arrives at 10
        Decision decision;
        std::optional<std::size_t> replaced;  // which of `held`
    };
    using enum ClientGreeting;
    const Case cases[] = {
        {"the oldest of two silent ones", true, {{nothing, 8.5}, {nothing, 9}}, ssh, Decision::admitted, 0},
        {"a stranger's address alike", false, {{nothing, 0}, {nothing, 1}}, ssh, Decision::admitted, 0},
        {"within an honest login, never one whose key exchange has begun",
         true,
         {{begun, 8.5}, {nothing, 9}},
         ssh,
         Decision::admitted,
         1},
        {"nor one that has sent a first byte", true, {{partial, 8.5}, {nothing, 9}}, ssh, Decision::admitted, 1},
        {"nor one silent for less than a moment: the newcomer waits",
         true,
         {{begun, 8.5}, {nothing, 9.8}},
         ssh,
         Decision::waiting,
         std::nullopt},
        {"a newcomer that has not greeted waits while those held were let in a moment ago",
         true,
         {{nothing, 9.6}, {nothing, 9.7}},
         nothing,
         Decision::waiting,
         std::nullopt},
        {"a device's address: one still silent a moment after the server spoke gives way to a newcomer that "
         "says nothing yet (a client waiting for the server)",
         true,
         {{nothing, 8.5}, {nothing, 9}},
         nothing,
         Decision::admitted,
         0},
        {"and to one whose first bytes are on their way",
         true,
         {{begun, 8.5}, {nothing, 9.2}},
         partial,
         Decision::admitted,
         1},
        {"garbage replaces nothing, and waits for nothing",
         true,
         {{nothing, 0}, {nothing, 1}},
         other,
         Decision::refused,
         std::nullopt},
        {"a device's address: a greeted one past an honest login gives way",
         true,
         {{ssh, 7.5}, {nothing, 9}},
         ssh,
         Decision::admitted,
         0},
        {"a first byte held past it", true, {{partial, 7}, {begun, 7.5}}, ssh, Decision::admitted, 0},
        {"a key exchange at a crawl past it", true, {{begun, 0}, {begun, 1}}, ssh, Decision::admitted, 0},
        {"to a newcomer that says nothing yet (a client waiting for the server)",
         true,
         {{ssh, 0}, {begun, 1}},
         nothing,
         Decision::admitted,
         0},
        {"and to one that sent a first byte", true, {{ssh, 0}, {begun, 1}}, partial, Decision::admitted, 0},
        {"the oldest of them, silent or not", true, {{begun, 6}, {nothing, 7}}, nothing, Decision::admitted, 0},
        {"nothing past it: a device's address waits for its own",
         true,
         {{begun, 8.5}, {begun, 9}},
         ssh,
         Decision::waiting,
         std::nullopt},
        {"a stranger's address keeps what speaks, however long",
         false,
         {{begun, 0}, {begun, 1}},
         ssh,
         Decision::refused,
         std::nullopt},
        {"and a silent newcomer replaces nothing there: it waits to greet",
         false,
         {{nothing, 0}, {nothing, 1}},
         nothing,
         Decision::waiting,
         std::nullopt},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        if (c.device) deviceLoggedIn(policy, shared, 0);
        std::vector<Uuid> held;
        for (const auto& [sent, at] : c.held) {
            held.push_back(Uuid::random());
            ASSERT_EQ(policy.decide(shared, held.back(), at, arrival(clients, held.back())), Decision::admitted)
                << c.name;
            clients.send(held.back(), sent);
        }
        const double tokens = policy.sources().at(shared).tokens;
        const double lastAdmitted = c.held.back().second;
        const Uuid newcomer = Uuid::random();
        clients.send(newcomer, c.newcomer);
        EXPECT_EQ(policy.decide(shared, newcomer, 10, arrival(clients, newcomer)), c.decision) << c.name;
        const auto served = policy.takeServed();
        if (c.replaced) {
            EXPECT_EQ(served, (std::vector<std::pair<Uuid, Decision>>{{held[*c.replaced], Decision::replaced}}))
                << c.name;
            EXPECT_FALSE(policy.connections().contains(held[*c.replaced])) << c.name;
            // The newcomer took the place and the token of the one it replaced: only time added any.
            const double refilled = (10 - lastAdmitted) / (c.device ? DirectSSHAdmissionPolicy::kProvenSecondsPerToken
                                                                    : DirectSSHAdmissionPolicy::kSecondsPerToken);
            EXPECT_NEAR(policy.sources().at(shared).tokens,
                        std::min(DirectSSHAdmissionPolicy::kBucketSize, tokens + refilled), 1e-9)
                << c.name;
        } else {
            EXPECT_TRUE(served.empty()) << c.name;
            for (const auto& id : held) EXPECT_TRUE(policy.connections().contains(id)) << c.name;
        }
    }

    // On a device's address a newcomer that finds both places within an honest login waits for the
    // older one to run past it, and its wait lasts that long.
    {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedIn(policy, shared, 0);
        std::vector<Uuid> held;
        for (const double at : {9.8, 9.9}) {  // both just let in
            held.push_back(Uuid::random());
            ASSERT_EQ(policy.decide(shared, held.back(), at, arrival(clients, held.back())), Decision::admitted);
            clients.send(held.back(), ClientGreeting::begun);
        }
        const Uuid phone = Uuid::random();
        ASSERT_EQ(policy.decide(shared, phone, 10, arrival(clients, phone)), Decision::waiting);
        const double overdue = 9.8 + DirectSSHAdmissionPolicy::kHonestLoginSeconds;
        EXPECT_GE(10 + policy.waitLimit(phone), overdue);
        policy.serve(10 + DirectSSHAdmissionPolicy::kLookSeconds);
        EXPECT_TRUE(policy.takeServed().empty());
        EXPECT_EQ(policy.retryDue(phone), overdue);
        policy.serve(overdue);
        EXPECT_EQ(policy.takeServed(),
                  (std::vector<std::pair<Uuid, Decision>>{{held[0], Decision::replaced}, {phone, Decision::admitted}}));
    }

    // One that waits and greets later replaces then; one that never greets is refused at the end
    // of its wait and replaced nothing.
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    std::vector<Uuid> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(Uuid::random());
        ASSERT_EQ(policy.decide(shared, held.back(), 0.1 * i, arrival(clients, held.back())), Decision::admitted);
    }
    const Uuid late = Uuid::random();
    const Uuid mute = Uuid::random();
    ASSERT_EQ(policy.decide(shared, late, 1, arrival(clients, late)), Decision::waiting);
    ASSERT_EQ(policy.decide(shared, mute, 1, arrival(clients, mute)), Decision::waiting);
    EXPECT_EQ(policy.waitLimit(late), DirectSSHAdmissionPolicy::kMaximumOwnWaitSeconds);
    clients.send(late, ClientGreeting::ssh);
    policy.serve(1.2);
    EXPECT_EQ(policy.takeServed(),
              (std::vector<std::pair<Uuid, Decision>>{{held[0], Decision::replaced}, {late, Decision::admitted}}));
    EXPECT_EQ(policy.endWait(mute, 2.5), Decision::refused);
    EXPECT_TRUE(policy.connections().contains(held[1]));
    EXPECT_TRUE(policy.line().empty());
}

// Where the door tells when sshd's identification went out, a connection's silence counts from
// then: a client that waits for the server says nothing until it has heard it, however slowly sshd
// starts on a loaded machine, and answers within a round trip after. One still silent a moment after
// it goes before one merely past an honest login, which may be the device's own on a slow day.
TEST(DirectSSHAdmissionReplacementTest, SilenceCountsFromTheServersIdentificationWhereTheDoorTellsIt) {
    const std::string shared = "198.51.100.7";
    struct Held {
        ClientGreeting sent;
        double admitted;
        std::optional<double> banner;  // when sshd's identification went out to it
    };
    struct Case {
        const char* name;
        std::vector<Held> held;
        ClientGreeting newcomer;  // arrives at 10, its look over
        Decision decision;
        std::optional<std::size_t> replaced;  // which of `held`
    };
    using enum ClientGreeting;
    const Case cases[] = {
        {"sshd has not spoken to it yet: its silence is no fault",
         {{nothing, 8.5, std::nullopt}, {begun, 9, 9.2}},
         nothing,
         Decision::waiting,
         std::nullopt},
        {"not to a greeter either",
         {{nothing, 8.5, std::nullopt}, {begun, 9, 9.2}},
         ssh,
         Decision::waiting,
         std::nullopt},
        {"sshd spoke a moment ago, however long ago it was let in",
         {{nothing, 8.1, 9.7}, {begun, 9, 9.2}},
         nothing,
         Decision::waiting,
         std::nullopt},
        {"silent a moment after sshd spoke", {{nothing, 8.5, 9.4}, {begun, 9, 9.2}}, nothing, Decision::admitted, 0},
        {"answered it: it stays", {{begun, 8.5, 9}, {begun, 9, 9.2}}, ssh, Decision::waiting, std::nullopt},
        {"silent after sshd spoke goes before one past an honest login",
         {{begun, 7.5, 7.6}, {nothing, 9, 9.4}},
         ssh,
         Decision::admitted,
         1},
        {"and before an older one past it that sshd never spoke to",
         {{nothing, 7.5, std::nullopt}, {nothing, 9, 9.4}},
         nothing,
         Decision::admitted,
         1},
        {"one past an honest login still goes when nothing else may",
         {{nothing, 7.5, std::nullopt}, {begun, 9, 9.1}},
         nothing,
         Decision::admitted,
         0},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedIn(policy, shared, 0);
        std::vector<Uuid> held;
        for (const auto& [sent, at, banner] : c.held) {
            held.push_back(Uuid::random());
            auto given = arrival(clients, held.back());
            given.tellsBanner = true;
            ASSERT_EQ(policy.decide(shared, held.back(), at, given), Decision::admitted) << c.name;
        }
        // sshd spoke to each in turn, and each did what it did.
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (c.held[i].banner) policy.bannerSent(held[i], *c.held[i].banner);
            clients.send(held[i], c.held[i].sent);
        }
        const Uuid newcomer = Uuid::random();
        clients.send(newcomer, c.newcomer);
        auto given = arrival(clients, newcomer);
        given.tellsBanner = true;
        given.accepted = 10 - DirectSSHAdmissionPolicy::kLookSeconds;
        EXPECT_EQ(policy.decide(shared, newcomer, 10, given), c.decision) << c.name;
        const auto served = policy.takeServed();
        if (c.replaced) {
            EXPECT_EQ(served, (std::vector<std::pair<Uuid, Decision>>{{held[*c.replaced], Decision::replaced}}))
                << c.name;
        } else {
            EXPECT_TRUE(served.empty()) << c.name;
        }
    }

    // One waiting for a silent one to run out its moment after sshd spoke is served then, and the
    // first time sshd spoke is what counts.
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    deviceLoggedIn(policy, shared, 0);
    std::vector<Uuid> held;
    for (const double at : {9.0, 9.1}) {
        held.push_back(Uuid::random());
        auto given = arrival(clients, held.back());
        given.tellsBanner = true;
        ASSERT_EQ(policy.decide(shared, held.back(), at, given), Decision::admitted);
    }
    clients.send(held[1], ClientGreeting::begun);
    policy.bannerSent(held[0], 9.6);
    policy.bannerSent(held[0], 9.9);
    const Uuid phone = Uuid::random();
    auto given = arrival(clients, phone);
    given.tellsBanner = true;
    given.accepted = 9.7;
    ASSERT_EQ(policy.decide(shared, phone, 9.95, given), Decision::waiting);
    EXPECT_EQ(policy.retryDue(phone), 9.6 + DirectSSHAdmissionPolicy::kQuietSeconds);
    policy.serve(9.6 + DirectSSHAdmissionPolicy::kQuietSeconds);
    EXPECT_EQ(policy.takeServed(),
              (std::vector<std::pair<Uuid, Decision>>{{held[0], Decision::replaced}, {phone, Decision::admitted}}));

    // A door that did not say it would tell keeps silence counted from admission, whatever it reports.
    const Uuid untold = Uuid::random();
    ASSERT_EQ(policy.decide("198.51.100.9", untold, 10, arrival(clients, untold)), Decision::admitted);
    policy.bannerSent(untold, 11);
    EXPECT_FALSE(policy.connections().at(untold).banner);
}

// A stranger behind a device's address opens silent connections faster than its places turn over,
// so that the address's share of the line is full of young silent waiters. While a connection of the
// address that sshd spoke to stays silent (it gives way within a moment), a newcomer, which may be
// the device's client waiting for the server, is not refused for that: the oldest silent waiter
// makes room. Where nothing is about to give way, the line stays as it was.
TEST(DirectSSHAdmissionReplacementTest, NewcomerIsNotRefusedForALineOfYoungSilentWaiters) {
    const std::string shared = "198.51.100.8";
    struct Case {
        const char* name;
        ClientGreeting heldSent;  // what the two admitted ones did after sshd spoke at 9.7 and 9.8
        Decision decision;
    };
    const Case cases[] = {
        {"the admitted ones stay silent", ClientGreeting::nothing, Decision::waiting},
        {"the admitted ones answered", ClientGreeting::begun, Decision::refused},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedIn(policy, shared, 0);
        auto tellingArrival = [&](const Uuid& id, double accepted) {
            auto given = arrival(clients, id);
            given.tellsBanner = true;
            given.accepted = accepted;
            return given;
        };
        std::vector<Uuid> held;
        for (const double at : {9.0, 9.1}) {
            held.push_back(Uuid::random());
            ASSERT_EQ(policy.decide(shared, held.back(), at, tellingArrival(held.back(), at)), Decision::admitted)
                << c.name;
            policy.bannerSent(held.back(), at + 0.7);
            clients.send(held.back(), c.heldSent);
        }
        std::vector<Uuid> waiters;
        for (std::size_t i = 0; i < DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice; ++i) {
            const double at = 9.6 + 0.3 * static_cast<double>(i) / DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice;
            waiters.push_back(Uuid::random());
            ASSERT_EQ(policy.decide(shared, waiters.back(), at, tellingArrival(waiters.back(), at - 0.05)),
                      Decision::waiting)
                << c.name;
        }
        const Uuid phone = Uuid::random();
        EXPECT_EQ(policy.decide(shared, phone, 10, tellingArrival(phone, 9.75)), c.decision) << c.name;
        if (c.decision != Decision::waiting) {
            EXPECT_TRUE(policy.takeServed().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{waiters[0], Decision::refused}}))
            << c.name;
        // The silent ones give way in turn, to the waiters in arrival order.
        policy.serve(9.8 + DirectSSHAdmissionPolicy::kQuietSeconds);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{held[0], Decision::replaced},
                                                                               {waiters[1], Decision::admitted},
                                                                               {held[1], Decision::replaced},
                                                                               {waiters[2], Decision::admitted}}))
            << c.name;
    }
}

// A stranger behind a device's address fills the rest of the address's share of the line with
// connections that say nothing or send garbage: a newcomer of the address takes the place of one of
// those.
TEST(DirectSSHAdmissionReplacementTest, WaiterThatSentNoSshOrNothingForAMomentGivesUpItsPlaceInLine) {
    const std::string shared = "198.51.100.7";
    struct Case {
        const char* name;
        std::pair<ClientGreeting, double> first;  // the address's two waiters: what each sent, since when
        std::pair<ClientGreeting, double> second;
        bool newcomerWaits;
        ClientGreeting newcomerSent = ClientGreeting::nothing;
        std::size_t goes = 1;  // which of the two gives its place
    };
    const Case cases[] = {
        {"garbage goes first", {ClientGreeting::nothing, 0.6}, {ClientGreeting::other, 0.6}, true},
        {"then a silent one, after a moment",
         {ClientGreeting::nothing, 0},
         {ClientGreeting::nothing, 0.6},
         true,
         ClientGreeting::nothing,
         0},
        // The older one has had its chance longest (measured against a stranger opening a silent
        // connection every 0.2 s, a device's client waiting for the server got in more often so
        // than when the younger went).
        {"of two silent ones, the older",
         {ClientGreeting::nothing, 0},
         {ClientGreeting::nothing, 0.3},
         true,
         ClientGreeting::nothing,
         0},
        {"not one that greeted", {ClientGreeting::ssh, 0}, {ClientGreeting::ssh, 0}, false},
        {"nor one silent for less than a moment", {ClientGreeting::ssh, 0}, {ClientGreeting::nothing, 0.6}, false},
        {"unless the newcomer greeted",
         {ClientGreeting::ssh, 0},
         {ClientGreeting::nothing, 0.6},
         true,
         ClientGreeting::ssh},
        {"which still leaves one that greeted",
         {ClientGreeting::ssh, 0},
         {ClientGreeting::ssh, 0.6},
         false,
         ClientGreeting::ssh},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedIn(policy, shared, 0);
        std::vector<Uuid> held;
        for (int i = 0; i < 8; ++i) {  // every token of the address spent, by clients that spoke SSH
            held.push_back(Uuid::random());
            clients.send(held.back(), ClientGreeting::ssh);
            ASSERT_EQ(policy.decide(shared, held.back(), 0, arrival(clients, held.back())), Decision::admitted) << i;
            policy.releaseFailed(held.back(), 0);
        }
        // The rest of a device's share of the line taken by clients that greeted.
        std::vector<std::pair<ClientGreeting, double>> line(DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice - 2,
                                                            {ClientGreeting::ssh, 0});
        line.insert(line.end(), {c.first, c.second});
        std::vector<Uuid> waiters;
        for (const auto& [sent, since] : line) {
            waiters.push_back(Uuid::random());
            ASSERT_EQ(policy.decide(shared, waiters.back(), since, arrival(clients, waiters.back())), Decision::waiting)
                << c.name;
            clients.send(waiters.back(), sent);
        }
        // Before the address's next token: every waiter still waits.
        const Uuid newcomer = Uuid::random();
        clients.send(newcomer, c.newcomerSent);
        EXPECT_EQ(policy.decide(shared, newcomer, 0.95, arrival(clients, newcomer)) == Decision::waiting,
                  c.newcomerWaits)
            << c.name;
        EXPECT_LE(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice) << c.name;
        std::vector<std::pair<Uuid, Decision>> expected;
        if (c.newcomerWaits) expected.emplace_back(waiters[waiters.size() - 2 + c.goes], Decision::refused);
        EXPECT_EQ(policy.takeServed(), expected) << c.name;
    }
}

// What an address's tokens pay for: attempts that speak and fail. Its last token is kept for a
// client that greeted; a login and a connection that sent nothing give theirs back.
TEST(DirectSSHAdmissionTokensTest, SilenceAndLoginsSpendNothingAndTheLastTokenIsForAGreeting) {
    const std::string source = "198.51.100.9";
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    auto tokens = [&] { return policy.sources().at(source).tokens; };
    auto attempt = [&](ClientGreeting sent, bool loggedIn) {
        const Uuid id = Uuid::random();
        clients.send(id, sent);
        const Decision decision = policy.decide(source, id, 0, arrival(clients, id, true, Door::lan));
        if (decision != Decision::admitted) return decision;
        if (loggedIn) policy.markAuthenticated(id, 0);
        if (loggedIn) {
            policy.release(id, 0);
        } else {
            policy.releaseFailed(id, 0);
        }
        return decision;
    };
    struct Step {
        const char* name;
        ClientGreeting sent;
        bool loggedIn;
        Decision decision;
        double tokensAfter;
    };
    const Step steps[] = {
        {"a login", ClientGreeting::begun, true, Decision::admitted, 8},
        {"silence until the deadline", ClientGreeting::nothing, false, Decision::admitted, 8},
        {"a wrong key", ClientGreeting::begun, false, Decision::admitted, 7},
        {"garbage sshd refused", ClientGreeting::begun, false, Decision::admitted, 6},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(attempt(step.sent, step.loggedIn), step.decision) << step.name;
        EXPECT_EQ(tokens(), step.tokensAfter) << step.name;
    }
    for (int i = 0; i < 5; ++i) ASSERT_EQ(attempt(ClientGreeting::begun, false), Decision::admitted) << i;
    ASSERT_EQ(tokens(), 1);
    // The last token: a client that has not greeted gets a look for its greeting first; one that
    // greeted gets it at once.
    const Uuid quiet = Uuid::random();
    EXPECT_EQ(policy.decide(source, quiet, 0, arrival(clients, quiet, true, Door::lan)), Decision::waiting);
    EXPECT_EQ(policy.retryDue(quiet), DirectSSHAdmissionPolicy::kLookSeconds);
    const Uuid greeting = Uuid::random();
    clients.send(greeting, ClientGreeting::ssh);
    EXPECT_EQ(policy.decide(source, greeting, 0, arrival(clients, greeting, true, Door::lan)), Decision::admitted);
    EXPECT_EQ(tokens(), 0);
    // The address a key logged in from refills at its own rate; the quiet one's look is over by
    // then, and it takes the next token as a client that waits for the server to speak first.
    constexpr double perToken = DirectSSHAdmissionPolicy::kProvenSecondsPerToken;
    policy.serve(DirectSSHAdmissionPolicy::kLookSeconds);
    EXPECT_TRUE(policy.takeServed().empty());
    EXPECT_EQ(policy.retryDue(quiet), perToken);
    policy.serve(perToken);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{quiet, Decision::admitted}}));
    // Without a door that can tell, the last token goes to whoever asks, as ever.
    DirectSSHAdmissionPolicy plain;
    for (int i = 0; i < 8; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_TRUE(plain.admit(source, id, 0)) << i;
        plain.release(id, 0);
    }
}

// An address a device logged in from, out of tokens or of its waiting slots: the refusal waits in
// line briefly, so the device's next try is not raced by a stranger's next connection. A stranger's
// address is refused at once, as before.
TEST(DirectSSHAdmissionTokensTest, DevicesAddressWaitsForItsOwnAllowanceAStrangersDoesNot) {
    for (const bool device : {true, false}) {
        const std::string source = "198.51.100.11";
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        if (device) deviceLoggedIn(policy, source, 0);
        for (int i = 0; i < 8; ++i) {
            const Uuid id = Uuid::random();
            clients.send(id, ClientGreeting::ssh);
            ASSERT_EQ(policy.decide(source, id, 1, arrival(clients, id)), Decision::admitted) << i;
            // Ended by the host (a stranger's failures would have it refused for its penalty first).
            policy.release(id, 1);
        }
        const Uuid phone = Uuid::random();
        clients.send(phone, ClientGreeting::ssh);
        EXPECT_EQ(policy.decide(source, phone, 1, arrival(clients, phone)),
                  device ? Decision::waiting : Decision::refused)
            << device;
        if (!device) continue;
        EXPECT_EQ(policy.waitLimit(phone), DirectSSHAdmissionPolicy::kMaximumOwnWaitSeconds);
        // A device's address refills faster than a stranger's: its next token comes within the wait.
        const double due = 1 + DirectSSHAdmissionPolicy::kProvenSecondsPerToken;
        EXPECT_EQ(policy.retryDue(phone), due);
        policy.serve(due - 0.1);
        EXPECT_TRUE(policy.takeServed().empty());
        policy.serve(due);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{phone, Decision::admitted}}));
    }
}

// A stranger behind a device's address whose two loops keep a connection each waiting for the
// address's next token: the device's own try still finds a place in line, whether its client greets
// or waits for the server to speak first, and is served in turn. A stranger's address keeps its
// share of two.
TEST(DirectSSHAdmissionTokensTest, DevicesAddressHasRoomInLineBesideTwoWaitingStrangers) {
    struct Case {
        const char* name;
        bool device;
        ClientGreeting phoneSent;
        Decision arriving;
        double arrives = 1.5;
    };
    const Case cases[] = {
        {"a device's address, a client that greets", true, ClientGreeting::ssh, Decision::waiting},
        {"a device's address, a client waiting for the server", true, ClientGreeting::nothing, Decision::waiting},
        // Its wait covers a token for each of the two ahead of it and its own, however soon after the
        // last token it came.
        {"a device's address, right after a token went", true, ClientGreeting::nothing, Decision::waiting, 1.05},
        {"a stranger's address", false, ClientGreeting::ssh, Decision::refused},
    };
    for (const auto& c : cases) {
        const std::string source = "198.51.100.14";
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        if (c.device) deviceLoggedIn(policy, source, 0);
        for (int i = 0; i < 8; ++i) {
            const Uuid id = Uuid::random();
            clients.send(id, ClientGreeting::ssh);
            ASSERT_EQ(policy.decide(source, id, 1, arrival(clients, id, true, Door::lan)), Decision::admitted) << i;
            policy.release(id, 1);
        }
        std::vector<Uuid> strangers;
        for (int i = 0; i < 2; ++i) {
            strangers.push_back(Uuid::random());
            clients.send(strangers.back(), ClientGreeting::ssh);
            // A stranger's address has no line for its tokens: its loops are refused at once.
            ASSERT_EQ(policy.decide(source, strangers.back(), 1, arrival(clients, strangers.back(), true, Door::lan)),
                      c.device ? Decision::waiting : Decision::refused)
                << c.name;
        }
        const Uuid phone = Uuid::random();
        clients.send(phone, c.phoneSent);
        auto given = arrival(clients, phone, true, Door::lan);
        given.accepted = c.arrives - DirectSSHAdmissionPolicy::kLookSeconds;
        ASSERT_EQ(policy.decide(source, phone, c.arrives, given), c.arriving) << c.name;
        if (c.arriving != Decision::waiting) continue;
        EXPECT_LE(policy.line().size(), DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice) << c.name;
        // One stranger's connection was let in and failed at once; the phone is next.
        policy.serve(2);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{strangers[0], Decision::admitted}}))
            << c.name;
        policy.releaseFailed(strangers[0], 2.05);
        const Uuid again = Uuid::random();
        clients.send(again, ClientGreeting::ssh);
        EXPECT_EQ(policy.decide(source, again, 2.1, arrival(clients, again, true, Door::lan)), Decision::waiting)
            << c.name;
        policy.serve(3);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{strangers[1], Decision::admitted}}))
            << c.name;
        policy.releaseFailed(strangers[1], 3.05);
        // The next token comes as the phone's wait runs out, and it is the phone's, not the one that
        // came back after it.
        const double end = c.arrives + policy.waitLimit(phone);
        EXPECT_GE(end, 4) << c.name;
        policy.serve(4);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{phone, Decision::admitted}})) << c.name;
        EXPECT_EQ(policy.line().size(), 1u) << c.name;
    }
}

// A penalised source is refused before anything costs, whatever its client sends: scanners and
// password guessers greet as SSH clients do. Only a device's address (a stranger behind it, whose
// failures the device shares) is judged past its penalty, and then only for a client: one that
// greets, or one that waits for the server to speak first; garbage and a source with no door that
// can tell get nothing.
TEST(DirectSSHAdmissionTokensTest, PenalisedSourceLetsInOnlyAClientOfADevicesAddress) {
    const std::string source = "198.51.100.12";
    struct Case {
        const char* name;
        bool device;
        std::optional<ClientGreeting> sent;  // none: a door that cannot tell
        Decision arriving;
        Decision after;  // once its look is over
    };
    using enum ClientGreeting;
    const Case cases[] = {
        {"a stranger's greeting, after failures that spoke", false, ssh, Decision::penalised, Decision::penalised},
        {"a stranger's silence", false, nothing, Decision::penalised, Decision::penalised},
        {"a stranger's garbage", false, other, Decision::penalised, Decision::penalised},
        {"a device's address, a greeting", true, ssh, Decision::admitted, Decision::admitted},
        {"a device's address, a client waiting for the server", true, nothing, Decision::waiting, Decision::admitted},
        {"a device's address, garbage", true, other, Decision::penalised, Decision::penalised},
        {"a device's address, no door that can tell", true, std::nullopt, Decision::penalised, Decision::penalised},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        for (int i = 0; i < 4; ++i) ASSERT_EQ(failedAttempt(policy, source, 0), Decision::admitted) << c.name;
        ASSERT_TRUE(policy.penalties().penalised(source, 1)) << c.name;
        // Kept across a restart: the address a device logged in from, refused all the same.
        if (c.device) policy.adoptProven(source, 0.5);
        const Uuid id = Uuid::random();
        if (c.sent) clients.send(id, *c.sent);
        const auto given = c.sent ? arrival(clients, id) : DirectSSHAdmissionPolicy::Arrival{Door::outside, true, {}};
        const Decision arriving = policy.decide(source, id, 1, given);
        EXPECT_EQ(arriving, c.arriving) << c.name;
        if (arriving != Decision::waiting) {
            EXPECT_EQ(arriving, c.after) << c.name;
            continue;
        }
        policy.serve(1 + DirectSSHAdmissionPolicy::kLookSeconds / 2);
        EXPECT_TRUE(policy.takeServed().empty()) << c.name;
        policy.serve(1 + DirectSSHAdmissionPolicy::kLookSeconds);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{id, c.after}})) << c.name;
    }

    // A stranger's address penalised for silence alone still lets a greeting be judged; once a
    // client of it fails having spoken, not even that.
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    for (int i = 0; i < 4; ++i) {
        const Uuid id = Uuid::random();
        ASSERT_EQ(policy.decide(source, id, 0, arrival(clients, id)), Decision::admitted) << i;
        policy.releaseFailed(id, 0);
    }
    ASSERT_TRUE(policy.penalties().penalised(source, 1));
    const Uuid greeting = Uuid::random();
    clients.send(greeting, ClientGreeting::ssh);
    EXPECT_EQ(policy.decide(source, greeting, 1, arrival(clients, greeting)), Decision::admitted);
    clients.send(greeting, ClientGreeting::begun);
    policy.releaseFailed(greeting, 2);
    const Uuid next = Uuid::random();
    clients.send(next, ClientGreeting::ssh);
    EXPECT_EQ(policy.decide(source, next, 2, arrival(clients, next)), Decision::penalised);
}

// A client that waits for the server's identification before sending its own (RFC 4253, section
// 4.2 lets it) says nothing in line. Once its look for first bytes is over it is served as a client
// in arrival order, with the last token, ahead of greeters that came after it.
TEST(DirectSSHAdmissionTokensTest, ClientWaitingForTheServerIsServedInArrivalOrder) {
    const std::string source = "198.51.100.13";
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    deviceLoggedIn(policy, source, 0);
    // A stranger behind the address greets, reads the banner and closes, until no token is left.
    for (int i = 0; i < 8; ++i) {
        const Uuid id = Uuid::random();
        clients.send(id, ClientGreeting::ssh);
        ASSERT_EQ(policy.decide(source, id, 1, arrival(clients, id)), Decision::admitted) << i;
        policy.release(id, 1);
    }
    const Uuid phone = Uuid::random();
    ASSERT_EQ(policy.decide(source, phone, 1.1, arrival(clients, phone)), Decision::waiting);
    const Uuid greeter = Uuid::random();
    clients.send(greeter, ClientGreeting::ssh);
    ASSERT_EQ(policy.decide(source, greeter, 1.5, arrival(clients, greeter)), Decision::waiting);
    const double due = 1 + DirectSSHAdmissionPolicy::kProvenSecondsPerToken;
    EXPECT_EQ(policy.retryDue(phone), due);
    policy.serve(due);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{phone, Decision::admitted}}));
    EXPECT_EQ(policy.line().size(), 1u);
}

// The door of a device's address already looked for a newcomer's first bytes before asking: a client
// that waits for the server is a client from its arrival, not a quarter of a second later, so a
// greeter that comes after it does not take the token it waits for.
TEST(DirectSSHAdmissionTokensTest, LookTheDoorGaveCountsForAClientWaitingForTheServer) {
    const std::string source = "198.51.100.15";
    for (const bool doorLooked : {true, false}) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedIn(policy, source, 0);
        for (int i = 0; i < 8; ++i) {
            const Uuid id = Uuid::random();
            clients.send(id, ClientGreeting::ssh);
            ASSERT_EQ(policy.decide(source, id, 1, arrival(clients, id)), Decision::admitted) << i;
            policy.release(id, 1);
        }
        const Uuid phone = Uuid::random();
        auto given = arrival(clients, phone);
        if (doorLooked) given.accepted = 1.9 - DirectSSHAdmissionPolicy::kLookSeconds;
        ASSERT_EQ(policy.decide(source, phone, 1.9, given), Decision::waiting) << doorLooked;
        const Uuid greeter = Uuid::random();
        clients.send(greeter, ClientGreeting::ssh);
        ASSERT_EQ(policy.decide(source, greeter, 1.95, arrival(clients, greeter)), Decision::waiting) << doorLooked;
        policy.serve(2);
        EXPECT_EQ(policy.takeServed(),
                  (std::vector<std::pair<Uuid, Decision>>{{doorLooked ? phone : greeter, Decision::admitted}}))
            << doorLooked;
    }
}

// Arrival of a client that sent `line` ("": nothing yet, its look for first bytes over) at `now`.
DirectSSHAdmissionPolicy::Arrival identified(Clients& clients, const Uuid& id, const std::string& line, double now) {
    clients.send(id, line.empty() ? ClientGreeting::nothing : ClientGreeting::ssh);
    auto given = arrival(clients, id, true, Door::lan);
    given.accepted = now - DirectSSHAdmissionPolicy::kLookSeconds;
    given.identification = [line] { return line; };
    return given;
}

// A paired key logged in from `source` at `at` with a client that identified itself as `line`.
void deviceLoggedInWith(DirectSSHAdmissionPolicy& policy, Clients& clients, const std::string& source,
                        const std::string& line, double at) {
    const Uuid id = Uuid::random();
    ASSERT_EQ(policy.decide(source, id, at, identified(clients, id, line, at)), Decision::admitted);
    policy.markAuthenticated(id, at);
    policy.release(id, at);
}

constexpr const char* kPhoneLine = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3";
constexpr const char* kStrangerLine = "SSH-2.0-x";

// A stranger's clients on `source` spend every token of the address at `at`, each failing having
// greeted with kStrangerLine, until one has to wait for the next token: that one.
std::optional<Uuid> strangerSpendsEveryToken(DirectSSHAdmissionPolicy& policy, Clients& clients,
                                             const std::string& source, double at) {
    for (int i = 0; i < 20; ++i) {
        const Uuid id = Uuid::random();
        const Decision decision = policy.decide(source, id, at, identified(clients, id, kStrangerLine, at));
        if (decision != Decision::admitted) return decision == Decision::waiting ? std::optional(id) : std::nullopt;
        policy.releaseFailed(id, at);
    }
    return std::nullopt;
}

// A stranger behind a device's address greets, reads the banner and closes, in loops that keep the
// address's share of the line filled while they take each token as it comes. Once its
// identification line has failed there, its clients make way for a newcomer whose line did not: the
// newcomer takes the place of one of them in line and is served first, by the next token. A line a
// paired key logged in with never makes way, whatever failed with it.
TEST(DirectSSHAdmissionTokensTest, ClientsWhoseIdentificationFailedOnADevicesAddressMakeWayInLine) {
    const std::string source = "198.51.100.16";
    struct Case {
        const char* name;
        std::string loggedInWith;
        std::string newcomerSent;  // "": waits for the server's identification
        Decision arriving;
    };
    const Case cases[] = {
        {"the device's client greets", kPhoneLine, kPhoneLine, Decision::waiting},
        {"the device's client waits for the server", kPhoneLine, "", Decision::waiting},
        // Its door never saw the line of a client that waited for the server: sshd read it.
        {"the device logged in waiting for the server", "", "", Decision::waiting},
        {"the stranger's line again", kPhoneLine, kStrangerLine, Decision::refused},
        {"the device logged in with the stranger's line", kStrangerLine, kPhoneLine, Decision::refused},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedInWith(policy, clients, source, c.loggedInWith, 0);
        // Every token goes to a stranger's connection that fails, then the address's share of the
        // line waits for the next ones.
        ASSERT_TRUE(strangerSpendsEveryToken(policy, clients, source, 1)) << c.name;
        while (policy.line().size() < DirectSSHAdmissionPolicy::kMaximumWaitingPerDevice) {
            const Uuid id = Uuid::random();
            ASSERT_EQ(policy.decide(source, id, 1.2, identified(clients, id, kStrangerLine, 1.2)), Decision::waiting)
                << c.name;
        }
        const Uuid another = Uuid::random();
        EXPECT_EQ(policy.decide(source, another, 1.3, identified(clients, another, kStrangerLine, 1.3)),
                  Decision::refused)
            << c.name;
        policy.takeServed();

        const Uuid newcomer = Uuid::random();
        ASSERT_EQ(policy.decide(source, newcomer, 1.5, identified(clients, newcomer, c.newcomerSent, 1.5)), c.arriving)
            << c.name;
        if (c.arriving != Decision::waiting) continue;
        const auto dropped = policy.takeServed();
        ASSERT_EQ(dropped.size(), 1u) << c.name;
        EXPECT_EQ(dropped[0].second, Decision::refused) << c.name;
        EXPECT_LE(1.5 + policy.waitLimit(newcomer), 1.5 + DirectSSHAdmissionPolicy::kMaximumOwnWaitSeconds) << c.name;
        // The stranger's next greeting takes no newcomer's place, not even one silent in line for a
        // while (a client waiting for the server has nothing to answer there).
        const Uuid later = Uuid::random();
        EXPECT_EQ(policy.decide(source, later, 1.8, identified(clients, later, kStrangerLine, 1.8)), Decision::refused)
            << c.name;
        EXPECT_TRUE(policy.takeServed().empty()) << c.name;
        policy.serve(2);
        EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{newcomer, Decision::admitted}}))
            << c.name;
    }
}

// Two connections of a device's address, let in a moment ago, hold its places. A newcomer whose
// identification line is not one that failed there takes the place of the oldest whose line did at
// once, not only once it has run past an honest login.
TEST(DirectSSHAdmissionReplacementTest, ClientWhoseIdentificationFailedOnADevicesAddressGivesWayAtOnce) {
    const std::string source = "198.51.100.17";
    struct Case {
        const char* name;
        std::string newcomerSent;  // "": waits for the server's identification
        Decision arriving;
    };
    const Case cases[] = {
        {"a client that greets", kPhoneLine, Decision::admitted},
        {"a client waiting for the server", "", Decision::admitted},
        {"the stranger's line", kStrangerLine, Decision::waiting},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        Clients clients;
        deviceLoggedInWith(policy, clients, source, kPhoneLine, 0);
        const Uuid failed = Uuid::random();
        ASSERT_EQ(policy.decide(source, failed, 1, identified(clients, failed, kStrangerLine, 1)), Decision::admitted);
        policy.releaseFailed(failed, 1);
        std::vector<Uuid> held;
        for (const double at : {10.0, 10.05}) {
            held.push_back(Uuid::random());
            ASSERT_EQ(policy.decide(source, held.back(), at, identified(clients, held.back(), kStrangerLine, at)),
                      Decision::admitted);
        }
        const Uuid newcomer = Uuid::random();
        EXPECT_EQ(policy.decide(source, newcomer, 10.1, identified(clients, newcomer, c.newcomerSent, 10.1)),
                  c.arriving)
            << c.name;
        const auto served = policy.takeServed();
        if (c.arriving == Decision::admitted) {
            EXPECT_EQ(served, (std::vector<std::pair<Uuid, Decision>>{{held[0], Decision::replaced}})) << c.name;
        } else {
            EXPECT_TRUE(served.empty()) << c.name;
        }
    }
}

// A stranger that reconnects the moment its place is taken never reaches the login deadline: a
// client that gave way on a device's address still not logged in after an honest login's time has
// failed there too, and its line gives way at once the next time.
TEST(DirectSSHAdmissionReplacementTest, ALineThatGaveWayPastAnHonestLoginHasFailedThere) {
    const std::string source = "198.51.100.23";
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    deviceLoggedInWith(policy, clients, source, kPhoneLine, 0);
    std::vector<Uuid> stranger;
    for (const double at : {10.0, 10.05}) {
        stranger.push_back(Uuid::random());
        ASSERT_EQ(policy.decide(source, stranger.back(), at, identified(clients, stranger.back(), kStrangerLine, at)),
                  Decision::admitted);
    }
    const Uuid phone = Uuid::random();
    ASSERT_EQ(policy.decide(source, phone, 12.5, identified(clients, phone, kPhoneLine, 12.5)), Decision::admitted);
    ASSERT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{stranger[0], Decision::replaced}}));
    policy.markAuthenticated(phone, 12.8);
    policy.release(phone, 12.85);
    // The stranger at once again, twice: the second takes the place of the other one past an honest
    // login.
    for (const double at : {12.9, 12.95}) {
        stranger.push_back(Uuid::random());
        ASSERT_EQ(policy.decide(source, stranger.back(), at, identified(clients, stranger.back(), kStrangerLine, at)),
                  Decision::admitted);
    }
    ASSERT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{stranger[1], Decision::replaced}}));
    // The phone's next login need not wait for the stranger's newer ones to be past an honest login.
    const Uuid again = Uuid::random();
    EXPECT_EQ(policy.decide(source, again, 13.2, identified(clients, again, kPhoneLine, 13.2)), Decision::admitted);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{stranger[2], Decision::replaced}}));
}

// A newcomer's arrival first serves those waiting: a client whose line failed on the address may
// be let in from the line at that moment. It is not replaced in the same breath (its door would
// hand it to sshd and close it at once); the newcomer waits, and takes its place a moment later.
TEST(DirectSSHAdmissionReplacementTest, OneLetInFromTheLineIsNotReplacedAtTheSameMoment) {
    const std::string source = "198.51.100.19";
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    deviceLoggedInWith(policy, clients, source, kPhoneLine, 0);
    const auto spent = strangerSpendsEveryToken(policy, clients, source, 1);
    ASSERT_TRUE(spent);
    const Uuid waiting = *spent;
    policy.takeServed();
    // The address's next token comes at 2, with the newcomer.
    const Uuid phone = Uuid::random();
    EXPECT_EQ(policy.decide(source, phone, 2, identified(clients, phone, kPhoneLine, 2)), Decision::waiting);
    EXPECT_EQ(policy.takeServed(), (std::vector<std::pair<Uuid, Decision>>{{waiting, Decision::admitted}}));
    EXPECT_TRUE(policy.connections().contains(waiting));
    const auto due = policy.retryDue(phone);
    ASSERT_TRUE(due);
    EXPECT_LT(*due, 2.01);
    policy.serve(*due);
    EXPECT_EQ(policy.takeServed(),
              (std::vector<std::pair<Uuid, Decision>>{{waiting, Decision::replaced}, {phone, Decision::admitted}}));
}

// A client waiting for the server sends its identification line only after it was let in, when
// sshd reads it: its door may or may not see it then. Such a line is never held against later
// clients that send it, as a failure it had when let in would be: the device's own logins through
// such a client leave no line to vouch for it either.
TEST(DirectSSHAdmissionReplacementTest, ALineThatCameOnlyAfterItsClientWasLetInIsNeverHeldAgainstIt) {
    const std::string source = "198.51.100.18";
    DirectSSHAdmissionPolicy policy;
    Clients clients;
    deviceLoggedInWith(policy, clients, source, "", 0);
    const Uuid waited = Uuid::random();
    std::string late;
    auto given = identified(clients, waited, "", 1);
    given.identification = [&late] { return late; };
    ASSERT_EQ(policy.decide(source, waited, 1, given), Decision::admitted);
    late = kPhoneLine;
    clients.send(waited, ClientGreeting::begun);  // sshd read what it sent, and the login failed
    policy.releaseFailed(waited, 2);
    std::vector<Uuid> held;
    for (const double at : {10.0, 10.05}) {
        held.push_back(Uuid::random());
        ASSERT_EQ(policy.decide(source, held.back(), at, identified(clients, held.back(), kPhoneLine, at)),
                  Decision::admitted);
    }
    const Uuid newcomer = Uuid::random();
    EXPECT_EQ(policy.decide(source, newcomer, 10.1, identified(clients, newcomer, kStrangerLine, 10.1)),
              Decision::waiting);
    EXPECT_TRUE(policy.takeServed().empty());
}

// Failures from a device's address while it counts as the device's (a stranger behind it) cost a
// second each; when the mark lapses a day after the device's last login, they do not fall due at
// once: the address starts as a stranger's would.
TEST(DirectSSHAdmissionPolicyTest, FailuresCountedWhileADevicesAddressDoNotFallDueWhenItsMarkLapses) {
    const std::string shared = "198.51.100.13";
    constexpr double kDay = DirectSSHAdmissionPolicy::kProvenSeconds;
    struct Case {
        const char* name;
        double every;  // a stranger's silent connection runs into its deadline this often
        double from;
    };
    const Case cases[] = {
        {"a silent stranger every 8 s all day", 8, 8},
        {"64 failures in the day's last minutes", 5, kDay - 320},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        deviceLoggedIn(policy, shared, 0);
        int refusedWhileProven = 0;
        for (double at = c.from; at < kDay; at += c.every) {
            const Uuid id = Uuid::random();
            if (policy.decide(shared, id, at, Door::outside) != Decision::admitted) {
                ++refusedWhileProven;
                continue;
            }
            policy.releaseFailed(id, at);
        }
        EXPECT_EQ(refusedWhileProven, 0) << c.name;
        // The stranger's next quick failures cost 2, 4 and 8 s: below the threshold.
        double at = kDay + 1;
        for (int i = 0; i < 3; ++i, at += 1) {
            const Uuid id = Uuid::random();
            ASSERT_EQ(policy.decide(shared, id, at, Door::outside), Decision::admitted) << c.name << " " << i;
            EXPECT_FALSE(policy.proven(shared)) << c.name;
            EXPECT_EQ(policy.releaseFailed(id, at), std::nullopt) << c.name << " " << i;
        }
        EXPECT_FALSE(policy.penalties().penalised(shared, at)) << c.name;
    }
}

// What a restart keeps: the sources a key logged in from within a day, with the time of the latest
// login, bounded like the other tables.
TEST(DirectSSHAdmissionPolicyTest, ProvenSourcesAreTakenOutAndBackIn) {
    DirectSSHAdmissionPolicy policy(4);
    deviceLoggedIn(policy, "198.51.100.20", 100);
    const auto first = policy.provenRevision();
    deviceLoggedIn(policy, "198.51.100.20", 200);
    EXPECT_EQ(policy.provenRevision(), first);  // renewed within the hour: nothing new to keep
    deviceLoggedIn(policy, "198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds);
    EXPECT_EQ(policy.provenRevision(), first + 1);
    // Keeping them failed: the next login, within the hour or not, is the time to try again, once.
    policy.provenNotKept();
    deviceLoggedIn(policy, "198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds);
    EXPECT_EQ(policy.provenRevision(), first + 2);
    deviceLoggedIn(policy, "198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds);
    EXPECT_EQ(policy.provenRevision(), first + 2);
    EXPECT_EQ(policy.provenSources(), (std::vector<std::pair<std::string, double>>{
                                          {"198.51.100.20", 100 + DirectSSHAdmissionPolicy::kProvenRenewalSeconds}}));

    DirectSSHAdmissionPolicy restarted(4);
    for (int i = 0; i < 6; ++i) restarted.adoptProven("198.51.100." + std::to_string(30 + i), i);
    restarted.adoptProven("", 1);
    restarted.adoptProven("198.51.100.31", -5);  // the later time wins
    const auto kept = restarted.provenSources();
    ASSERT_EQ(kept.size(), 4u);  // the newest four
    EXPECT_EQ(kept.front(), (std::pair<std::string, double>{"198.51.100.32", 2}));
    EXPECT_TRUE(restarted.proven("198.51.100.35"));
    // A day after it, a source counts no more and is not handed out to keep.
    restarted.decide("192.0.2.1", Uuid::random(), 5 + DirectSSHAdmissionPolicy::kProvenSeconds, Door::lan);
    EXPECT_FALSE(restarted.proven("198.51.100.35"));
    EXPECT_TRUE(restarted.provenSources().empty());
}

TEST(DirectSSHAdmissionGateTest, DoorsOnSeveralThreadsShareTheLimits) {
    DirectSSHAdmissionGate gate;
    std::atomic<int> admitted{0};
    std::vector<std::thread> doors;
    for (int door = 0; door < 4; ++door) {
        doors.emplace_back([&, door] {
            for (int i = 0; i < 50; ++i) {
                const Uuid id = Uuid::random();
                if (gate.admit("10.0." + std::to_string(door) + "." + std::to_string(i % 5), id, 1)) {
                    ++admitted;
                    gate.markAuthenticated(id);
                }
            }
        });
    }
    for (auto& thread : doors) thread.join();
    EXPECT_EQ(admitted.load(), 8);
    EXPECT_EQ(gate.snapshot().connections().size(), 8u);
}

TEST(DirectSSHAdmissionGateTest, WaiterIsToldOnceOutsideTheLockAndNotAfterItsRelease) {
    DirectSSHAdmissionGate gate;
    std::vector<Uuid> held;
    for (const char* source : {"10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3"}) {
        held.push_back(Uuid::random());
        ASSERT_TRUE(gate.admit(source, held.back(), 1));
    }
    std::vector<Decision> told;
    const Uuid waiter = Uuid::random();
    // The answer may touch the gate again (a door would post it to its queue).
    auto served = [&](Decision decision) {
        told.push_back(decision);
        EXPECT_EQ(gate.snapshot().connections().count(waiter), decision == Decision::admitted ? 1u : 0u);
    };
    ASSERT_EQ(gate.decide("10.0.0.4", waiter, 1, Door::lan, nullptr, served), Decision::waiting);
    const Uuid released = Uuid::random();
    ASSERT_EQ(gate.decide("10.0.0.5", released, 1, Door::lan, nullptr, served), Decision::waiting);
    gate.release(released, 1);  // its wait ran out
    gate.markAuthenticated(held[0], 2);
    gate.markAuthenticated(held[1], 2);
    EXPECT_EQ(told, std::vector<Decision>{Decision::admitted});
    EXPECT_TRUE(gate.snapshot().line().empty());
}

}  // namespace
}  // namespace tovrelin::ssh_access
