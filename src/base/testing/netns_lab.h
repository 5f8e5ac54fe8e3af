#pragma once
// The set-up every namespace fixture shares: namespaces and veth pairs made with the real `ip`
// tool, all removed in the destructor, and a way to run code or programs inside one. Names carry
// the process id, a letter for the kind of fixture and a counter, so tests running in parallel
// (ctest -j) never share one. Needs root. NetnsLan, NetnsRouterLab and NetnsInternet are the shapes
// tests use.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"  // runCommand, CommandResult

namespace tovrelin::testing {

// Where `ip` is on this machine (sbin is not on every test's PATH).
inline std::string ipTool() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return "/usr/sbin/ip";
}

// Sets a process's options (SpawnOptions or ProcessOptions) to run `program` with `arguments` in
// the namespace `ns`. `ip netns exec` replaces itself with the program, so the child's pid is the
// program's.
template <class Options>
void execInNamespace(Options& options, const std::string& ns, const std::string& program,
                     const std::vector<std::string>& arguments = {}) {
    options.executable = ipTool();
    options.arguments = {"netns", "exec", ns, program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
}

// One end of a link: the namespace, its veth end there and that end's first address (no prefix).
struct NetnsSide {
    std::string ns;
    std::string interface;
    std::string address;
};

class NetnsLab {
public:
    using Side = NetnsSide;

    // `kind` tells the fixtures' namespaces apart in `ip netns list`.
    explicit NetnsLab(char kind) {
        static std::atomic<int> counter{0};
        stem_ = "tv" + std::to_string(::getpid()) + kind + std::to_string(counter++);
    }
    ~NetnsLab() { tearDown(); }
    NetnsLab(const NetnsLab&) = delete;
    NetnsLab& operator=(const NetnsLab&) = delete;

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

    // Another address on one side's veth end (CIDR form), e.g. a second subnet.
    void addAddress(const Side& side, const std::string& cidr) {
        ip({"-n", side.ns, "addr", "add", cidr, "dev", side.interface});
    }

    // Joins the calling thread to a namespace for good.
    static void enter(const std::string& ns) {
        const std::string path = "/var/run/netns/" + ns;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("netns: cannot open " + path);
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (entered != 0) throw std::runtime_error("netns: setns into " + ns + " failed");
    }

protected:
    const std::string& stem() const { return stem_; }

    // A namespace of this lab with its loopback up; one left over from an earlier process with
    // the same id is removed first.
    void addNamespace(const std::string& ns) {
        runCommand({"ip", "netns", "delete", ns});
        ip({"netns", "add", ns});
        namespaces_.push_back(ns);
        ip({"-n", ns, "link", "set", "lo", "up"});
    }

    // A veth pair between two sides' namespaces, named after their interfaces, each end with its
    // address (CIDR form) and up.
    void addVeth(const Side& a, const std::string& cidrA, const Side& b, const std::string& cidrB) {
        for (const Side* side : {&a, &b}) {
            if (side->interface.size() > 15) throw std::runtime_error("interface name too long: " + side->interface);
        }
        ip({"link", "add", a.interface, "netns", a.ns, "type", "veth", "peer", "name", b.interface, "netns", b.ns});
        for (const auto& [side, cidr] : {std::pair{&a, &cidrA}, std::pair{&b, &cidrB}}) {
            ip({"-n", side->ns, "addr", "add", *cidr, "dev", side->interface});
            ip({"-n", side->ns, "link", "set", side->interface, "up"});
        }
    }

    void forward(const std::string& ns) { ip({"netns", "exec", ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}); }
    void defaultRoute(const std::string& ns, const std::string& via) {
        ip({"-n", ns, "route", "add", "default", "via", via});
    }

    // `ip` with these arguments; throws with its output when it fails.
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

private:
    void tearDown() {
        // Deleting a namespace removes its veth ends, and with them their peers.
        for (const auto& ns : namespaces_) runCommand({"ip", "netns", "delete", ns});
        namespaces_.clear();
    }

    std::string stem_;
    std::vector<std::string> namespaces_;
};

}  // namespace tovrelin::testing
