#pragma once
// A slow path between two network namespaces for chosen flows: a TUN device in each, policy routes
// that send the chosen flows into them, and a thread that hands each packet from one device to the
// other after a fixed delay, in order. Both kernels' TCP sees the delay (its round trip and its
// retransmission timers), as on a real long link; the other flows keep their own route. The
// kernel here has no netem, so the delay is taken in user space. Needs root. Removed, rules and
// devices, in the destructor.
//
//   NetnsSlowLink slow(peerNs, hostNs, 400ms,
//                      {"sport", "61440-61695", "ipproto", "tcp"},    // the peer's flows that go slow
//                      {"dport", "61440-61695", "ipproto", "tcp"});   // the host's replies to them

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/netns_lab.h"

namespace tovrelin::testing {

class NetnsSlowLink {
public:
    using Clock = std::chrono::steady_clock;

    // `fromA`: the `ip rule` selector of the packets of namespace `a` that take the slow path (to
    // `b`); `fromB` likewise for `b`'s packets to `a`.
    NetnsSlowLink(const std::string& a, const std::string& b, std::chrono::milliseconds delay,
                  const std::vector<std::string>& fromA, const std::vector<std::string>& fromB)
        : delay_(delay) {
        static std::atomic<int> counter{0};
        const std::string stem = "tvs" + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
        ends_[0] = End{a, stem + "a", -1, {}};
        ends_[1] = End{b, stem + "b", -1, {}};
        try {
            for (int i = 0; i < 2; ++i) {
                open(ends_[i]);
                route(ends_[i], i == 0 ? fromA : fromB);
            }
        } catch (...) {
            tearDown();
            throw;
        }
        mover_ = std::thread([this] { move(); });
    }
    ~NetnsSlowLink() { tearDown(); }
    NetnsSlowLink(const NetnsSlowLink&) = delete;
    NetnsSlowLink& operator=(const NetnsSlowLink&) = delete;

private:
    // The routing table and rule preference the slow flows use in either namespace; one slow link
    // per namespace pair at a time.
    static constexpr const char* kTable = "7701";
    static constexpr const char* kPreference = "7701";

    struct Packet {
        Clock::time_point due;
        std::string bytes;
    };
    struct End {
        std::string ns;
        std::string device;
        int fd = -1;
        std::deque<Packet> outbound;  // read from this end, to be written at the other
        bool routed = false;
    };

    void open(End& end) {
        end.fd = runOnPreparedThread([&] { NetnsLab::enter(end.ns); },
                                     [&] {
                                         const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
                                         if (fd < 0) throw std::runtime_error("slow link: no /dev/net/tun");
                                         ifreq request{};
                                         request.ifr_flags = IFF_TUN | IFF_NO_PI;
                                         std::strncpy(request.ifr_name, end.device.c_str(), IFNAMSIZ - 1);
                                         if (::ioctl(fd, TUNSETIFF, &request) != 0) {
                                             ::close(fd);
                                             throw std::runtime_error("slow link: TUNSETIFF failed");
                                         }
                                         return fd;
                                     });
    }

    void route(End& end, const std::vector<std::string>& selector) {
        run({"ip", "-n", end.ns, "link", "set", end.device, "up"});
        // Packets of a flow whose other packets take the veth arrive here: no reverse-path check.
        for (const std::string& device : {std::string("all"), end.device}) {
            run({"ip", "netns", "exec", end.ns, "sysctl", "-q", "-w", "net.ipv4.conf." + device + ".rp_filter=0"});
        }
        run({"ip", "-n", end.ns, "route", "add", "default", "dev", end.device, "table", kTable});
        std::vector<std::string> rule{"ip", "-n", end.ns, "rule", "add", "pref", kPreference};
        rule.insert(rule.end(), selector.begin(), selector.end());
        rule.insert(rule.end(), {"lookup", kTable});
        run(rule);
        end.routed = true;
    }

    static void run(const std::vector<std::string>& argv) {
        const CommandResult result = runCommand(argv);
        if (result.exitCode != 0) {
            std::string command;
            for (const auto& part : argv) command += part + " ";
            throw std::runtime_error("slow link: " + command + "failed: " + result.output);
        }
    }

    void move() {
        std::vector<char> buffer(65536);
        while (!stopping_) {
            auto wait = std::chrono::milliseconds(50);
            const auto now = Clock::now();
            for (int i = 0; i < 2; ++i) {
                auto& queue = ends_[i].outbound;
                while (!queue.empty() && queue.front().due <= now) {
                    // A packet the other end's kernel will not take is lost, as on a real link.
                    const ssize_t put =
                        ::write(ends_[1 - i].fd, queue.front().bytes.data(), queue.front().bytes.size());
                    (void)put;
                    queue.pop_front();
                }
                if (!queue.empty()) {
                    wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(queue.front().due - now));
                }
            }
            pollfd entries[2] = {{ends_[0].fd, POLLIN, 0}, {ends_[1].fd, POLLIN, 0}};
            if (::poll(entries, 2, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) continue;
            const auto arrived = Clock::now();
            for (int i = 0; i < 2; ++i) {
                if (!(entries[i].revents & POLLIN)) continue;
                ssize_t got = 0;
                while ((got = ::read(ends_[i].fd, buffer.data(), buffer.size())) > 0) {
                    ends_[i].outbound.push_back(Packet{arrived + delay_, std::string(buffer.data(), std::size_t(got))});
                }
            }
        }
    }

    void tearDown() {
        stopping_ = true;
        if (mover_.joinable()) mover_.join();
        for (auto& end : ends_) {
            if (end.routed) runCommand({"ip", "-n", end.ns, "rule", "del", "pref", kPreference});
            // The device, and the routes through it, go with its descriptor.
            if (end.fd >= 0) ::close(end.fd);
            end.fd = -1;
            end.routed = false;
        }
    }

    std::chrono::milliseconds delay_;
    End ends_[2];
    std::atomic<bool> stopping_{false};
    std::thread mover_;
};

}  // namespace tovrelin::testing
