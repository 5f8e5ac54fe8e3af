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

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/netns.h"

namespace tovrelin::testing {

class NetnsInternet {
public:
    using Site = NetnsLan::Side;

    explicit NetnsInternet(const std::vector<std::string>& names) {
        static std::atomic<int> counter{0};
        stem_ = "tv" + std::to_string(::getpid()) + "i" + std::to_string(counter++);
        router_ = stem_ + "r";
        try {
            runCommand({"ip", "netns", "delete", router_});
            ip({"netns", "add", router_});
            ip({"-n", router_, "link", "set", "lo", "up"});
            ip({"netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
            int index = 1;
            for (const auto& name : names) {
                const std::string ns = stem_ + "s" + std::to_string(index);
                const std::string outer = ns + "r";
                if (outer.size() > 15) throw std::runtime_error("interface name too long: " + outer);
                const std::string subnet = "100.128." + std::to_string(index) + ".";
                runCommand({"ip", "netns", "delete", ns});
                ip({"netns", "add", ns});
                created_.push_back(ns);
                ip({"link", "add", ns, "netns", ns, "type", "veth", "peer", "name", outer, "netns", router_});
                ip({"-n", ns, "link", "set", "lo", "up"});
                ip({"-n", ns, "addr", "add", subnet + "2/24", "dev", ns});
                ip({"-n", ns, "link", "set", ns, "up"});
                ip({"-n", router_, "addr", "add", subnet + "1/24", "dev", outer});
                ip({"-n", router_, "link", "set", outer, "up"});
                ip({"-n", ns, "route", "add", "default", "via", subnet + "1"});
                sites_[name] = Site{ns, ns, subnet + "2"};
                ++index;
            }
        } catch (...) {
            tearDown();
            throw;
        }
    }
    ~NetnsInternet() { tearDown(); }
    NetnsInternet(const NetnsInternet&) = delete;
    NetnsInternet& operator=(const NetnsInternet&) = delete;

    const Site& site(const std::string& name) const { return sites_.at(name); }

    // Puts two sites on one private subnet whose traffic still crosses their veths and the router
    // (the router answers ARP for each side), e.g. a LAN route that costs the same forwarding as
    // the internet route it is compared with. Addresses are plain dotted text on a /24.
    void sameSubnetThroughRouter(const Site& a, const Site& b, const std::string& addressA, const std::string& addressB) {
        ip({"-n", a.ns, "addr", "add", addressA + "/24", "dev", a.interface});
        ip({"-n", b.ns, "addr", "add", addressB + "/24", "dev", b.interface});
        for (const auto* side : {&a, &b}) {
            const std::string outer = side->interface + "r";
            ip({"netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.conf." + outer + ".proxy_arp=1"});
        }
        ip({"-n", router_, "route", "add", addressA + "/32", "dev", a.interface + "r"});
        ip({"-n", router_, "route", "add", addressB + "/32", "dev", b.interface + "r"});
    }

    // Another address on a site's interface (CIDR form), e.g. a private LAN address.
    void addAddress(const Site& site, const std::string& cidr) { ip({"-n", site.ns, "addr", "add", cidr, "dev", site.interface}); }

    // A direct link between two sites besides the router (a home LAN, say), with an address in
    // CIDR form on each end.
    void link(const Site& a, const Site& b, const std::string& cidrA, const std::string& cidrB) {
        const std::string name = stem_ + "l" + std::to_string(links_++);
        if (name.size() + 1 > 15) throw std::runtime_error("interface name too long: " + name);
        ip({"link", "add", name + "a", "netns", a.ns, "type", "veth", "peer", "name", name + "b", "netns", b.ns});
        ip({"-n", a.ns, "addr", "add", cidrA, "dev", name + "a"});
        ip({"-n", b.ns, "addr", "add", cidrB, "dev", name + "b"});
        ip({"-n", a.ns, "link", "set", name + "a", "up"});
        ip({"-n", b.ns, "link", "set", name + "b", "up"});
    }

    template <class F>
    auto runIn(const Site& site, F&& work) -> std::invoke_result_t<F&> {
        return runOnPreparedThread([&] { enter(site.ns); }, std::forward<F>(work));
    }

    CommandResult exec(const Site& site, const std::vector<std::string>& argv) const {
        return runCommand(NetnsLan::execArgv(site, argv));
    }

    // Joins the calling thread to a site's namespace for good.
    static void enter(const std::string& ns) {
        const std::string path = "/var/run/netns/" + ns;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("netns: cannot open " + path);
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (entered != 0) throw std::runtime_error("netns: setns into " + ns + " failed");
    }

private:
    static void ip(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const CommandResult result = runCommand(argv);
        if (result.exitCode != 0) {
            std::string command;
            for (const auto& part : argv) command += part + " ";
            throw std::runtime_error("netns: " + command + "failed: " + result.output);
        }
    }

    void tearDown() {
        for (const auto& ns : created_) runCommand({"ip", "netns", "delete", ns});
        created_.clear();
        if (!router_.empty()) runCommand({"ip", "netns", "delete", router_});
        router_.clear();
    }

    std::string stem_;
    std::string router_;
    int links_ = 0;
    std::vector<std::string> created_;
    std::map<std::string, Site> sites_;
};

}  // namespace tovrelin::testing
