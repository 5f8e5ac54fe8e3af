#pragma once
// miniupnpd (with its nftables backend) as a home router for tests and benchmarks, answering
// NAT-PMP and PCP on the LAN side of a namespace lab. The test lays out the nftables table and
// chains the backend fills in (nothing is forwarded from outside but what it maps), writes the
// daemon's configuration and runs it in the foreground in the router's namespace. Grants are held
// to `maxLifetime` seconds. Needs root.
//
//   NetnsRouterLab lab;
//   Miniupnpd router(lab, lab.router(), lab.routerWan(), folder, 3600);

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/process.h"
#include "base/testing/netns_lab.h"

namespace tovrelin::testing {

class Miniupnpd {
public:
    // `lan` and `wan` are the router's two interfaces, both in the same namespace; the LAN is a /24
    // whose every host may map ports above 1023. Its files go to `folder`.
    Miniupnpd(const NetnsLab& lab, const NetnsSide& lan, const NetnsSide& wan, const std::filesystem::path& folder,
              int maxLifetime)
        : log_(folder / "miniupnpd.log") {
        const std::string ruleset =
            "table inet filter {\n"
            "  chain miniupnpd {\n  }\n"
            "  chain prerouting_miniupnpd {\n  }\n"
            "  chain postrouting_miniupnpd {\n  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy drop;\n"
            "    ct state established,related accept\n"
            "    iifname \"" +
            lan.interface +
            "\" accept\n"
            "    jump miniupnpd\n"
            "  }\n"
            "  chain prerouting {\n"
            "    type nat hook prerouting priority -100; policy accept;\n"
            "    jump prerouting_miniupnpd\n"
            "  }\n"
            "  chain postrouting {\n"
            "    type nat hook postrouting priority 100; policy accept;\n"
            "    jump postrouting_miniupnpd\n"
            "  }\n"
            "}\n";
        write(folder / "router.nft", ruleset);
        const auto loaded = lab.exec(lan, {"nft", "-f", (folder / "router.nft").string()});
        if (loaded.exitCode != 0) throw std::runtime_error("nft: " + loaded.output);

        const std::string subnet = lan.address.substr(0, lan.address.rfind('.')) + ".0/24";
        const std::string configuration = "ext_ifname=" + wan.interface + "\n" + "listening_ip=" + lan.interface +
                                          "\n"
                                          "enable_natpmp=yes\n"
                                          "enable_upnp=no\n"
                                          "ipv6_disable=yes\n"
                                          "secure_mode=yes\n"
                                          "system_uptime=no\n"
                                          "min_lifetime=1\n"
                                          "max_lifetime=" +
                                          std::to_string(maxLifetime) + "\n" +
                                          "uuid=8a0d6a3e-2f3c-4d8e-9b41-5c7e0f2a9d11\n"
                                          "lease_file=" +
                                          (folder / "leases").string() + "\n" + "allow 1024-65535 " + subnet +
                                          " 1024-65535\n"
                                          "deny 0-65535 0.0.0.0/0 0-65535\n";
        write(folder / "miniupnpd.conf", configuration);

        const int output = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SpawnOptions options;
        // `ip netns exec` replaces itself with the daemon, so the child's pid is the daemon's.
        execInNamespace(options, lan.ns, kDaemon,
                        {"-d", "-f", (folder / "miniupnpd.conf").string(), "-P", (folder / "miniupnpd.pid").string()});
        options.descriptors = {{1, output}, {2, output}};
        process_ = ChildProcess::spawn(options);
        ::close(output);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log().find("Listening for NAT-PMP/PCP traffic") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("miniupnpd did not start: " + log());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Miniupnpd() { process_.terminate(); }
    Miniupnpd(const Miniupnpd&) = delete;
    Miniupnpd& operator=(const Miniupnpd&) = delete;

    std::string log() const {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    static constexpr const char* kDaemon = "/usr/sbin/miniupnpd";

private:
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }

    std::filesystem::path log_;
    ChildProcess process_;
};

}  // namespace tovrelin::testing
