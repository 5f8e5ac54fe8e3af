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

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"  // runCommand, CommandResult

namespace tovrelin::testing {

class NetnsRouterLab {
public:
    struct Side {
        std::string ns;         // namespace name
        std::string interface;  // this side's veth end
        std::string address;    // its address, without prefix
    };

    NetnsRouterLab() {
        static std::atomic<int> counter{0};
        const std::string stem = "tv" + std::to_string(::getpid()) + "r" + std::to_string(counter++);
        host_ = Side{stem + "h", stem + "h", "192.168.78.2"};
        routerLan_ = Side{stem + "g", stem + "gl", "192.168.78.1"};
        routerWan_ = Side{stem + "g", stem + "gw", "100.128.78.1"};
        wan_ = Side{stem + "w", stem + "w", "100.128.78.2"};
        if (routerLan_.interface.size() > 15) throw std::runtime_error("interface name too long: " + routerLan_.interface);
        try {
            tearDown();  // left over from an earlier process with the same id
            for (const auto* ns : {&host_.ns, &routerLan_.ns, &wan_.ns}) {
                ip({"netns", "add", *ns});
                ip({"-n", *ns, "link", "set", "lo", "up"});
            }
            for (const auto& [a, b] : {std::pair{&routerLan_, &host_}, std::pair{&routerWan_, &wan_}}) {
                ip({"link", "add", a->interface, "netns", a->ns, "type", "veth", "peer", "name", b->interface, "netns",
                    b->ns});
                for (const Side* side : {a, b}) {
                    ip({"-n", side->ns, "addr", "add", side->address + "/24", "dev", side->interface});
                    ip({"-n", side->ns, "link", "set", side->interface, "up"});
                }
            }
            ip({"-n", host_.ns, "route", "add", "default", "via", routerLan_.address});
            check(runCommand({"ip", "netns", "exec", routerLan_.ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"}),
                  "enable forwarding");
        } catch (...) {
            tearDown();
            throw;
        }
    }

    ~NetnsRouterLab() { tearDown(); }
    NetnsRouterLab(const NetnsRouterLab&) = delete;
    NetnsRouterLab& operator=(const NetnsRouterLab&) = delete;

    const Side& host() const { return host_; }
    const Side& router() const { return routerLan_; }  // the router's LAN side
    const Side& routerWan() const { return routerWan_; }
    const Side& wan() const { return wan_; }

    // Runs `work` on a fresh thread inside the side's namespace and returns its result (exceptions
    // are carried back). Sockets and threads made there stay in it.
    template <class F>
    auto runIn(const Side& side, F&& work) -> std::invoke_result_t<F&> {
        return runOnPreparedThread([&] { enter(side.ns); }, std::forward<F>(work));
    }

    CommandResult exec(const Side& side, const std::vector<std::string>& argv) const {
        return runCommand(execArgv(side, argv));
    }

    static std::vector<std::string> execArgv(const Side& side, const std::vector<std::string>& argv) {
        std::vector<std::string> full{"ip", "netns", "exec", side.ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

private:
    static void check(const CommandResult& result, const std::string& what) {
        if (result.exitCode != 0) throw std::runtime_error("router lab: " + what + " failed: " + result.output);
    }

    static void ip(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string command;
        for (const auto& part : argv) command += part + " ";
        check(runCommand(argv), command);
    }

    static void enter(const std::string& ns) {
        const std::string path = "/var/run/netns/" + ns;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("router lab: cannot open " + path);
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (entered != 0) throw std::runtime_error("router lab: setns into " + ns + " failed");
    }

    void tearDown() {
        // Deleting a namespace removes its veth ends, and with them their peers.
        for (const auto* ns : {&host_.ns, &routerLan_.ns, &wan_.ns}) {
            if (!ns->empty()) runCommand({"ip", "netns", "delete", *ns});
        }
    }

    Side host_;
    Side routerLan_;
    Side routerWan_;
    Side wan_;
};

}  // namespace tovrelin::testing
