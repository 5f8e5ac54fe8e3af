#pragma once
// A private LAN for tests: two network namespaces joined by a veth pair, made with the real `ip`
// tool and removed in the destructor. Names carry the process id and a counter, so tests running
// in parallel (ctest -j) never share one. Needs root. Test suites that use it start with "Netns".
//
//   NetnsLan lan;                                  // 192.168.77.1/24 <-> 192.168.77.2/24
//   auto server = lan.runIn(lan.host(), [&] { return std::make_unique<Server>(...); });
//   auto result = lan.exec(lan.peer(), {"openssl", "s_client", ...});

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"  // runCommand, CommandResult

namespace tovrelin::testing {

class NetnsLan {
public:
    struct Side {
        std::string ns;         // namespace name
        std::string interface;  // its end of the veth pair
        std::string address;    // first address, without prefix
    };

    // Addresses in CIDR form; each side also gets its loopback interface up.
    explicit NetnsLan(const std::string& hostCidr = "192.168.77.1/24", const std::string& peerCidr = "192.168.77.2/24") {
        static std::atomic<int> counter{0};
        const std::string stem = "tv" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        host_ = Side{stem + "h", stem + "h", addressOf(hostCidr)};
        peer_ = Side{stem + "p", stem + "p", addressOf(peerCidr)};
        if (host_.interface.size() > 15) throw std::runtime_error("interface name too long: " + host_.interface);
        try {
            // Left over from an earlier process with the same id: start clean.
            runCommand({"ip", "netns", "delete", host_.ns});
            runCommand({"ip", "netns", "delete", peer_.ns});
            ip({"netns", "add", host_.ns});
            ip({"netns", "add", peer_.ns});
            ip({"link", "add", host_.interface, "netns", host_.ns, "type", "veth", "peer", "name", peer_.interface,
                "netns", peer_.ns});
            for (const auto& [side, cidr] : {std::pair{&host_, hostCidr}, std::pair{&peer_, peerCidr}}) {
                ip({"-n", side->ns, "link", "set", "lo", "up"});
                ip({"-n", side->ns, "addr", "add", cidr, "dev", side->interface});
                ip({"-n", side->ns, "link", "set", side->interface, "up"});
            }
        } catch (...) {
            tearDown();
            throw;
        }
    }

    ~NetnsLan() { tearDown(); }
    NetnsLan(const NetnsLan&) = delete;
    NetnsLan& operator=(const NetnsLan&) = delete;

    const Side& host() const { return host_; }
    const Side& peer() const { return peer_; }

    // Another address on one side's veth end (CIDR form), e.g. a second subnet.
    void addAddress(const Side& side, const std::string& cidr) {
        ip({"-n", side.ns, "addr", "add", cidr, "dev", side.interface});
    }

    // Runs `work` on a fresh thread that has joined the side's namespace, and returns its result
    // (exceptions are carried back). Sockets made there, and threads started there, stay in it.
    template <class F>
    auto runIn(const Side& side, F&& work) -> std::invoke_result_t<F&> {
        return runOnPreparedThread([&] { enter(side.ns); }, std::forward<F>(work));
    }

    // Runs a program in the side's namespace (`ip netns exec`) and waits for it.
    CommandResult exec(const Side& side, const std::vector<std::string>& argv) const {
        return runCommand(execArgv(side, argv));
    }

    // The full argument list for running `argv` in the namespace, for callers that start it themselves.
    static std::vector<std::string> execArgv(const Side& side, const std::vector<std::string>& argv) {
        std::vector<std::string> full{"ip", "netns", "exec", side.ns};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }

private:
    static std::string addressOf(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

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

    static void enter(const std::string& ns) {
        const std::string path = "/var/run/netns/" + ns;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("netns: cannot open " + path);
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (entered != 0) throw std::runtime_error("netns: setns into " + ns + " failed");
    }

    void tearDown() {
        // Deleting a namespace removes its veth end, and with it the other end.
        if (!host_.ns.empty()) runCommand({"ip", "netns", "delete", host_.ns});
        if (!peer_.ns.empty()) runCommand({"ip", "netns", "delete", peer_.ns});
    }

    Side host_;
    Side peer_;
};

}  // namespace tovrelin::testing
