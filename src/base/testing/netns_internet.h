#pragma once
// A small internet for tests: a router namespace and one namespace per named site, each site
// joined to the router by its own veth pair on the subnet 100.128.<n>.0/24 (an address range the
// system counts as public), with the router at .1, the site at .2 and a default route through the
// router. Names carry the process id and a counter. Needs root; test suites that use it start
// with "Netns".
//
//   NetnsInternet net({"host", "phone", "stun"});
//   net.runIn(net.site("host"), [&] { ... });            // sockets made here live in "host"
//   net.exec(net.site("stun"), {"turnserver", ...});

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/netns.h"

namespace tovrelin::testing {

class NetnsInternet : public NetnsLab {
public:
    using Site = NetnsSide;

    explicit NetnsInternet(const std::vector<std::string>& names) : NetnsLab('i'), router_(stem() + "r") {
        addNamespace(router_);
        forward(router_);
        int index = 1;
        for (const auto& name : names) {
            const std::string ns = stem() + "s" + std::to_string(index);
            const std::string subnet = "100.128." + std::to_string(index) + ".";
            addNamespace(ns);
            const Site site{ns, ns, subnet + "2"};
            addVeth(site, subnet + "2/24", Site{router_, ns + "r", subnet + "1"}, subnet + "1/24");
            defaultRoute(ns, subnet + "1");
            sites_[name] = site;
            ++index;
        }
    }

    const Site& site(const std::string& name) const { return sites_.at(name); }

    // Puts two sites on one private subnet whose traffic still crosses their veths and the router
    // (the router answers ARP for each side), e.g. a LAN route that costs the same forwarding as
    // the internet route it is compared with. Addresses are plain dotted text on a /24.
    void sameSubnetThroughRouter(const Site& a, const Site& b, const std::string& addressA,
                                 const std::string& addressB) {
        ip({"-n", a.ns, "addr", "add", addressA + "/24", "dev", a.interface});
        ip({"-n", b.ns, "addr", "add", addressB + "/24", "dev", b.interface});
        for (const auto* side : {&a, &b}) {
            const std::string outer = side->interface + "r";
            ip({"netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.conf." + outer + ".proxy_arp=1"});
            // At once: the kernel otherwise holds each answer it gives for another host for a
            // random part of 0.8 s, which a route's first connection would wait for.
            ip({"netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.neigh." + outer + ".proxy_delay=0"});
        }
        ip({"-n", router_, "route", "add", addressA + "/32", "dev", a.interface + "r"});
        ip({"-n", router_, "route", "add", addressB + "/32", "dev", b.interface + "r"});
    }

    // Another address on a site's interface (CIDR form), e.g. a private LAN address.
    void addAddress(const Site& site, const std::string& cidr) {
        ip({"-n", site.ns, "addr", "add", cidr, "dev", site.interface});
    }

    // A direct link between two sites besides the router (a home LAN, say), with an address in
    // CIDR form on each end.
    void link(const Site& a, const Site& b, const std::string& cidrA, const std::string& cidrB) {
        const std::string name = stem() + "l" + std::to_string(links_++);
        addVeth(Site{a.ns, name + "a", ""}, cidrA, Site{b.ns, name + "b", ""}, cidrB);
    }

private:
    std::string router_;
    int links_ = 0;
    std::map<std::string, Site> sites_;
};

}  // namespace tovrelin::testing
