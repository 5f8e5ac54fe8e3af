#include "ssh_access/ssh_admission.h"

#include <deque>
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

    // A day after its last login (at 174.5) the address is a stranger's again.
    EXPECT_TRUE(policy.proven(shared));
    policy.decide("192.0.2.99", Uuid::random(), 174.5 + DirectSSHAdmissionPolicy::kProvenSeconds, Door::lan);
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

TEST(DirectSSHAdmissionPolicyTest, OutsideAndPenalisedSourcesNeverHoldEveryWaitingSlot) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Door>> holders;  // waiting connections taken first
        std::pair<std::string, Door> next;
        bool admitted;
    };
    const Case cases[] = {
        {"two outside sources hold their share", {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"203.0.113.3", Door::outside}, false},
        {"the LAN still gets the reserve", {{"203.0.113.1", Door::outside}, {"203.0.113.2", Door::outside}},
         {"10.0.0.9", Door::lan}, true},
        {"a penalised LAN source counts with outside ones",
         {{"203.0.113.1", Door::outside}, {"10.0.0.7", Door::lan}},
         {"203.0.113.2", Door::outside}, false},
        {"outside may join clean LAN connections", {{"10.0.0.8", Door::lan}, {"10.0.0.9", Door::lan}},
         {"203.0.113.1", Door::outside}, true},
    };
    for (const auto& c : cases) {
        DirectSSHAdmissionPolicy policy;
        // 10.0.0.7 failed a while ago: penalty served, still remembered.
        ASSERT_EQ(failedAttempt(policy, "10.0.0.7", 0), Decision::admitted);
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
        {"outside sources hold at most eight", many("203.0.113.", 8, Door::outside), {"203.0.114.1", Door::outside},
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
    for (const char* source : {"10.0.0.5", "10.0.0.5", "10.0.0.20", "10.0.0.20"}) {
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
    EXPECT_EQ(policy.line().size(), 2u);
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
