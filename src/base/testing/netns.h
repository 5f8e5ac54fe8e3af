#pragma once
// A private LAN for tests: two network namespaces joined by a veth pair, made with the real `ip`
// tool and removed in the destructor. Names carry the process id and a counter, so tests running
// in parallel (ctest -j) never share one. Needs root. Test suites that use it start with "Netns".
//
//   NetnsLan lan;                                  // 192.168.77.1/24 <-> 192.168.77.2/24
//   auto server = lan.runIn(lan.host(), [&] { return std::make_unique<Server>(...); });
//   auto result = lan.exec(lan.peer(), {"openssl", "s_client", ...});

#include <string>

#include "base/testing/netns_lab.h"

namespace tovrelin::testing {

class NetnsLan : public NetnsLab {
public:
    // Addresses in CIDR form; each side also gets its loopback interface up.
    explicit NetnsLan(const std::string& hostCidr = "192.168.77.1/24", const std::string& peerCidr = "192.168.77.2/24")
        : NetnsLab('x') {
        host_ = Side{stem() + "h", stem() + "h", addressOf(hostCidr)};
        peer_ = Side{stem() + "p", stem() + "p", addressOf(peerCidr)};
        addNamespace(host_.ns);
        addNamespace(peer_.ns);
        addVeth(host_, hostCidr, peer_, peerCidr);
    }

    const Side& host() const { return host_; }
    const Side& peer() const { return peer_; }

private:
    static std::string addressOf(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

    Side host_;
    Side peer_;
};

}  // namespace tovrelin::testing
