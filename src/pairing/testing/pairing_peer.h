#pragma once
// The device-side pairing peer (tools/pairing_peer) run in a device's namespace, its output read
// line by line: the app, pairing and host service tests pair through it as a phone would.
//
//   PairingPeer peer(lan.peer(), {"--invitation", link, "--name", "Kim's iPhone"});
//   ASSERT_EQ(peer.until("state "), "waiting") << peer.transcript;

#include <string>
#include <vector>

#include "base/testing/netns_lab.h"
#include "base/testing/output_lines.h"

namespace tovrelin::pairing::testing {

inline const std::string kPairingPeer = std::string(TOVRELIN_BINARY_DIR) + "/tools/bin/pairing_peer";

class PairingPeer : public tovrelin::testing::OutputLines {
public:
    PairingPeer(const tovrelin::testing::NetnsSide& side, const std::vector<std::string>& arguments)
        : OutputLines(options(side, arguments)) {}
    ~PairingPeer() {
        if (child().running()) child().terminate();
    }

private:
    static SpawnOptions options(const tovrelin::testing::NetnsSide& side, const std::vector<std::string>& arguments) {
        SpawnOptions options;
        tovrelin::testing::execInNamespace(options, side.ns, kPairingPeer, arguments);
        options.inheritEnvironment = true;
        return options;
    }
};

}  // namespace tovrelin::pairing::testing
