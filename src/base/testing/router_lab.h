#pragma once
// A home router for tests: three network namespaces, a LAN host, a router and a machine outside,
// joined by two veth pairs. The host's default route goes through the router, which forwards
// between its two sides. The outside address is a public one, as a router's WAN address is: it
// never leaves the test's own namespaces. Names carry the process id and a counter. Needs root.
// Test suites that use it start with "Netns".
//
//   NetnsRouterLab lab;   // host 192.168.78.2 -> router 192.168.78.1 | 100.128.78.1 <- wan 100.128.78.2
//   lab.exec(lab.router(), {"nft", "-f", rules});
//   auto fd = lab.runIn(lab.host(), [&] { return listenTcp(); });

#include "base/testing/netns_lab.h"

namespace tovrelin::testing {

class NetnsRouterLab : public NetnsLab {
public:
    NetnsRouterLab() : NetnsLab('r') {
        host_ = Side{stem() + "h", stem() + "h", "192.168.78.2"};
        routerLan_ = Side{stem() + "g", stem() + "gl", "192.168.78.1"};
        routerWan_ = Side{stem() + "g", stem() + "gw", "100.128.78.1"};
        wan_ = Side{stem() + "w", stem() + "w", "100.128.78.2"};
        for (const auto* side : {&host_, &routerLan_, &wan_}) addNamespace(side->ns);
        for (const auto& [a, b] : {std::pair{&routerLan_, &host_}, std::pair{&routerWan_, &wan_}}) {
            addVeth(*a, a->address + "/24", *b, b->address + "/24");
        }
        defaultRoute(host_.ns, routerLan_.address);
        forward(routerLan_.ns);
    }

    const Side& host() const { return host_; }
    const Side& router() const { return routerLan_; }  // the router's LAN side
    const Side& routerWan() const { return routerWan_; }
    const Side& wan() const { return wan_; }

private:
    Side host_;
    Side routerLan_;
    Side routerWan_;
    Side wan_;
};

}  // namespace tovrelin::testing
