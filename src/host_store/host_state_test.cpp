/*
 * Checks which registries are accepted, which error refuses the others, and how a registry looks
 * as JSON. Both tests start from a freshly built registry that keeps the rules and then change a
 * little of it, so a failure points at that change. The rule test runs a table of changes through
 * a helper that turns the thrown error into a comparable outcome. The JSON test compares a round
 * trip, then alters the JSON itself to try older and broken input.
 */
#include "host_store/host_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "ssh_access/ssh_errors.h"
#include "pairing/testing/pairing_test_fixtures.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::host_store {
namespace {

using pairing::transport::PairingError;
using pairing::testing::newKeyLine;

// Each call makes its own id and key, because a registry that repeats either is refused. The
// initializers follow the order in which the fields are declared, so a new field in the middle of
// the struct shifts them.
DirectRegisteredDevice device(const std::string& name = "Kim's iPhone") {
    return DirectRegisteredDevice{
        Uuid::random(), name, "iPhone", newKeyLine(), 787000000.5, pairing::DirectDeviceAccess::full, false};
}

// The default of two devices lets a case make one a duplicate of the other through devices[1]. The
// version stays at its current default and the external port stays unset.
DirectHostState registry(std::size_t devices = 2) {
    DirectHostState state;
    state.macID = Uuid::random();
    state.hostPublicKey = newKeyLine();
    state.localPort = 50000;
    for (std::size_t index = 0; index < devices; ++index) state.devices.push_back(device());
    return state;
}

enum class Outcome { valid, pairingInvalid, invalidDevices };

// Tells the two refusals apart by exception type and also checks the case inside the error. An
// exception of another type is not caught here, so it fails the test instead of counting as a
// refusal.
Outcome check(const DirectHostState& state) {
    try {
        state.validate();
        return Outcome::valid;
    } catch (const PairingError& error) {
        EXPECT_EQ(error.errorCase(), pairing::transport::PairingErrorCase::invalid);
        return Outcome::pairingInvalid;
    } catch (const ssh_access::DirectSSHError& error) {
        EXPECT_EQ(error.errorCase(), ssh_access::DirectSSHErrorCase::invalidDevices);
        return Outcome::invalidDevices;
    }
}

TEST(DirectHostState, RegistryRules) {
    struct Case {
        const char* name;
        std::function<void(DirectHostState&)> change;
        Outcome outcome;
    };
    // Limits are tried from both sides where they matter, such as port 1023 against 1024, a name
    // of 48 characters against 49, and 32 devices against 33. The cases that index devices[1] rely
    // on the registry having two devices.
    const std::vector<Case> cases{
        {"as made", [](DirectHostState&) {}, Outcome::valid},
        {"version 1", [](DirectHostState& s) { s.version = 1; }, Outcome::valid},
        {"version 3", [](DirectHostState& s) { s.version = 3; }, Outcome::pairingInvalid},
        {"version 0", [](DirectHostState& s) { s.version = 0; }, Outcome::pairingInvalid},
        {"host key with comment", [](DirectHostState& s) { s.hostPublicKey += " mac"; }, Outcome::pairingInvalid},
        {"LAN port 1023", [](DirectHostState& s) { s.localPort = 1023; }, Outcome::pairingInvalid},
        {"LAN port 1024", [](DirectHostState& s) { s.localPort = 1024; }, Outcome::valid},
        {"external port 1023", [](DirectHostState& s) { s.externalPort = 1023; }, Outcome::pairingInvalid},
        {"external port 1024", [](DirectHostState& s) { s.externalPort = 1024; }, Outcome::valid},
        {"name of 48 characters", [](DirectHostState& s) { s.devices[0].name = std::string(48, 'n'); }, Outcome::valid},
        {"name of 49 characters", [](DirectHostState& s) { s.devices[0].name = std::string(49, 'n'); },
         Outcome::pairingInvalid},
        {"empty name", [](DirectHostState& s) { s.devices[0].name.clear(); }, Outcome::pairingInvalid},
        {"kind iphone", [](DirectHostState& s) { s.devices[0].kind = "iphone"; }, Outcome::pairingInvalid},
        {"kind iPad", [](DirectHostState& s) { s.devices[1].kind = "iPad"; }, Outcome::valid},
        {"kind Mac", [](DirectHostState& s) { s.devices[1].kind = "Mac"; }, Outcome::pairingInvalid},
        {"device key equals the host key", [](DirectHostState& s) { s.devices[1].publicKey = s.hostPublicKey; },
         Outcome::pairingInvalid},
        {"infinite creation date", [](DirectHostState& s) { s.devices[0].createdAt = INFINITY; },
         Outcome::pairingInvalid},
        {"device key with comment", [](DirectHostState& s) { s.devices[0].publicKey += " phone"; },
         Outcome::invalidDevices},
        {"repeated id", [](DirectHostState& s) { s.devices[1].id = s.devices[0].id; }, Outcome::invalidDevices},
        {"repeated key", [](DirectHostState& s) { s.devices[1].publicKey = s.devices[0].publicKey; },
         Outcome::invalidDevices},
        {"32 devices",
         [](DirectHostState& s) {
             while (s.devices.size() < 32) s.devices.push_back(device());
         },
         Outcome::valid},
        {"33 devices",
         [](DirectHostState& s) {
             while (s.devices.size() < 33) s.devices.push_back(device());
         },
         Outcome::invalidDevices},
        // The field rules come before the key rules.
        {"bad name and repeated key",
         [](DirectHostState& s) {
             // Breaks two rules at once to pin their order. The padded name is refused while the
             // fields are checked, before the keys are compared, so the outcome is pairingInvalid;
             // with the key rules first it would be invalidDevices.
             s.devices[1].publicKey = s.devices[0].publicKey;
             s.devices[1].name = " padded";
         },
         Outcome::pairingInvalid},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one change cannot leak into the next.
        DirectHostState state = registry();
        c.change(state);
        EXPECT_EQ(check(state), c.outcome) << c.name;
    }
}

// The JSON taken at the start stays unchanged as the base for the later parts, which work on
// copies of it.
TEST(DirectHostState, JsonForm) {
    DirectHostState state = registry(1);
    // A right other than the default shows in the round trip that the field is really read; with
    // full access, a reader that ignored it would still pass.
    state.devices[0].access = pairing::DirectDeviceAccess::screenView;
    const Json json = state.toJson();
    EXPECT_FALSE(json.contains("externalPort"));
    EXPECT_EQ(json["macID"], state.macID.string());
    EXPECT_EQ(json["devices"][0]["access"], "screenView");
    EXPECT_EQ(json["devices"][0]["remoteShell"], false);
    EXPECT_EQ(json["devices"][0]["createdAt"], 787000000.5);
    // Compares every field through the defaulted equality. The creation date can be compared
    // exactly because a half has an exact binary form.
    EXPECT_EQ(DirectHostState::fromJson(json), state);
    // Slashes in key lines come out escaped, as the other readers of the file expect.
    state.devices[0].publicKey = "ssh-ed25519 AAAA/B";
    // The C++ literal stands for the text AAAA\/B, with one backslash. The shortened key line is
    // no obstacle, since writing does not validate.
    EXPECT_NE(writeJson(state.toJson()).find("AAAA\\/B"), std::string::npos);

    // A device written before rights existed has full access and no outside shell; a lower-case
    // Mac id and unknown keys are read too.
    Json old = json;
    old["macID"] = state.macID.lowerString();
    old["extra"] = true;
    // The erased value was screenView, so reading full access below can only come from the
    // default.
    old["devices"][0].erase("access");
    old["devices"][0].erase("remoteShell");
    old["externalPort"] = 40000;
    const DirectHostState read = DirectHostState::fromJson(old);
    EXPECT_EQ(read.macID, state.macID);
    EXPECT_EQ(read.devices[0].access, pairing::DirectDeviceAccess::full);
    EXPECT_FALSE(read.devices[0].remoteShell);
    // An empty optional never equals a number, so this also proves that the port was present.
    EXPECT_EQ(read.externalPort, 40000);

    struct Bad {
        std::function<void(Json&)> spoil;
        const char* name;
    };
    // Each entry spoils one thing in JSON that was just read successfully, so the JsonError must
    // come from that change. These are faults of presence, type, range or spelling that fromJson
    // itself refuses, without validate being called.
    for (const Bad& bad : std::vector<Bad>{
             {[](Json& j) { j.erase("version"); }, "no version"},
             {[](Json& j) { j.erase("devices"); }, "no devices"},
             {[](Json& j) { j["localPort"] = 70000; }, "port beyond 16 bits"},
             {[](Json& j) { j["localPort"] = "50000"; }, "port as text"},
             {[](Json& j) { j["macID"] = "mac"; }, "Mac id not a UUID"},
             {[](Json& j) { j["devices"][0]["access"] = "Full"; }, "unknown rights"},
             {[](Json& j) { j["devices"][0]["remoteShell"] = "yes"; }, "shell flag as text"},
             {[](Json& j) { j["devices"][0].erase("createdAt"); }, "no creation date"},
             {[](Json& j) { j["devices"] = Json::object(); }, "devices not a list"},
         }) {
        // A fresh copy keeps one fault from hiding the next: were "version" still missing, the
        // later cases would throw for that reason alone.
        Json spoiled = json;
        bad.spoil(spoiled);
        EXPECT_THROW(DirectHostState::fromJson(spoiled), JsonError) << bad.name;
    }
}

}  // namespace
}  // namespace tovrelin::host_store
