/*
 * Measures what this process holds in descriptors and memory, and opens, refills and counts a
 * crowd of TCP connections against one port from several source addresses. A test takes
 * ProcessLevels samples around or during a FloodRun and compares them, while the forked child does
 * the connecting. Parent and child share just one page mapping, the FloodStats counters, which the
 * child writes and the parent reads. The rest of the child's state is a copy made at the fork, so
 * later changes on either side stay there.
 */
#pragma once
// Load for the SSH front doors in tests and benchmarks: this process's descriptor and memory
// levels, and a connection flood run by a forked child inside a network namespace (so its sockets
// never count as the host's own descriptors). The child uses only system calls and memory
// prepared before the fork, and ends by itself at the end of its time.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <malloc.h>
#include <cstddef>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TOVRELIN_LOAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested condition because a compiler without __has_feature could
// not parse it on the same line as the defined() check.
#define TOVRELIN_LOAD_ASAN 1
#endif
#endif
#ifdef TOVRELIN_LOAD_ASAN
// The sanitizer runtime's count of live heap bytes (its header is not installed everywhere).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tovrelin::ssh_access::testing {

struct ProcessLevels {
    // Resident memory includes what an address sanitizer keeps in quarantine (up to 256 MB by
    // default); the live heap does not, so bounds on growth are checked on the heap.
    static constexpr bool kSanitized =
#ifdef TOVRELIN_LOAD_ASAN
        true;
#else
        false;
#endif

    int descriptors = 0;
    long residentKilobytes = 0;
    long heapKilobytes = 0;

    // A source that cannot be read leaves its field at 0 instead of throwing.
    static ProcessLevels now() {
        ProcessLevels levels;
        if (DIR* listing = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(listing)) {
                if (entry->d_name[0] != '.') ++levels.descriptors;
            }
            ::closedir(listing);
            // With descriptors 0, 1 and 2 open, the listing shows four entries including the one
            // opendir made, and the result is 3.
            --levels.descriptors;  // the listing's own
        }
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // The number starts after the six characters of the label; atol skips the padding and
            // stops before the unit.
            if (line.rfind("VmRSS:", 0) == 0) levels.residentKilobytes = std::atol(line.c_str() + 6);
        }
#ifdef TOVRELIN_LOAD_ASAN
        levels.heapKilobytes = static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
        levels.heapKilobytes = static_cast<long>(::mallinfo2().uordblks / 1024);
#endif
        return levels;
    }
    // Takes the maximum field by field, so the result can mix two samples; folding it over many
    // samples gives the peak of each level.
    static ProcessLevels highest(const ProcessLevels& a, const ProcessLevels& b) {
        return ProcessLevels{std::max(a.descriptors, b.descriptors), std::max(a.residentKilobytes, b.residentKilobytes),
                             std::max(a.heapKilobytes, b.heapKilobytes)};
    }
};

// The flood's length: `fallback`, or TOVRELIN_FLOOD_SECONDS when set (for the long run by hand).
inline std::chrono::milliseconds floodDuration(std::chrono::milliseconds fallback) {
    if (const char* text = std::getenv("TOVRELIN_FLOOD_SECONDS")) {
        const long value = std::atol(text);
        // Text that is not a number reads as 0 and falls back, as does anything above ten minutes:
        // "30" gives 30 s, "601" gives `fallback`.
        if (value > 0 && value <= 600) return std::chrono::seconds(value);
    }
    return fallback;
}

struct FloodOptions {
    std::string ns;                    // the network namespace the clients live in
    // Numeric IPv4 addresses, at least one, since the child picks by remainder of the list's size.
    std::vector<std::string> sources;  // client addresses, used in turn
    std::string host;
    std::uint16_t port = 0;
    std::chrono::milliseconds duration{10000};
    int concurrent = 1000;     // connections kept open at once; every other one sends garbage
    bool onlyGarbage = false;  // every one sends garbage
};

// Plain counters without pointers, so they mean the same in both processes. A connect that fails
// later, after EINPROGRESS, counts in both opened and connectFailures; one that fails at once
// counts only as a failure.
struct FloodStats {
    long long opened = 0;
    long long closedByPeer = 0;
    long long garbageSent = 0;
    long long connectFailures = 0;
};

// Owns the child process and the shared mapping, hence not copyable. The flood starts in the
// constructor.
class FloodRun {
public:
    explicit FloodRun(const FloodOptions& options) : options_(options) {
        // MAP_SHARED keeps the child's increments visible to the parent; a private mapping would
        // split at the fork and leave the parent's counters at zero.
        void* shared = ::mmap(nullptr, sizeof(FloodStats), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
        stats_ = new (shared) FloodStats();
        nsPath_ = "/var/run/netns/" + options.ns;
        for (const auto& source : options.sources) {
            // The port stays 0, so each bind lets the kernel choose a free local port on that
            // address.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad source");
            sources_.push_back(address);
        }
        target_.sin_family = AF_INET;
        target_.sin_port = htons(options.port);
        if (::inet_pton(AF_INET, options.host.c_str(), &target_.sin_addr) != 1) throw std::runtime_error("bad host");
        // Both arrays get their final size before the fork, because another thread could hold the
        // allocator's lock at that moment and the child would then hang on its first allocation.
        slots_.assign(static_cast<std::size_t>(options.concurrent), Slot{});
        entries_.assign(static_cast<std::size_t>(options.concurrent), pollfd{-1, 0, 0});
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // _exit skips the atexit handlers, static destructors and stdio buffers inherited from
            // the parent, which would otherwise run or be flushed twice.
            childMain();
            ::_exit(0);
        }
    }
    ~FloodRun() {
        // Once reaped, the pid may belong to another process, so it must not be signalled again.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::munmap(stats_, sizeof(FloodStats));
    }
    FloodRun(const FloodRun&) = delete;
    FloodRun& operator=(const FloodRun&) = delete;

    // Reaps the child without blocking and keeps its exit status for finish(); after that it
    // answers from reaped_ alone.
    bool running() {
        if (reaped_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = status;
        }
        return !reaped_;
    }
    // Waits for the flood to end by itself; kills it when it overruns. True when it ended cleanly.
    bool finish(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            return false;
        }
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    // Stays readable after the child has ended, as the mapping lives until the destructor; during
    // the run the figures are still moving.
    FloodStats stats() const { return *stats_; }

private:
    struct Slot {
        int fd = -1;
        bool connecting = false;
        bool garbage = false;
    };

    void childMain() {
        const int nsFd = ::open(nsPath_.c_str(), O_RDONLY | O_CLOEXEC);
        // setns moves only the calling thread, which is the child's sole one. Exit code 2 makes
        // finish() return false when the namespace cannot be entered.
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(2);
        ::close(nsFd);
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            // One descriptor per slot plus 64 spare, capped by the hard limit: 1000 slots ask for
            // 1064.
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(options_.concurrent) + 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        static const char kGarbage[] =
            "GET / HTTP/1.1\r\nHost: x\r\n\r\n\x01\x02\xff\xfe SSH-1.0-\x00\x00 garbage garbage garbage \x7f\x80";
        const auto deadline = std::chrono::steady_clock::now() + options_.duration;
        long long counter = 0;
        const std::size_t count = slots_.size();
        while (std::chrono::steady_clock::now() < deadline) {
            // After one failure no further slot is opened in this pass, so a shortage does not
            // turn into a thousand failing calls.
            bool canOpen = true;
            for (std::size_t i = 0; i < count; ++i) {
                Slot& slot = slots_[i];
                if (slot.fd < 0 && canOpen) {
                    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd < 0) {
                        canOpen = false;
                        entries_[i] = pollfd{-1, 0, 0};
                        continue;
                    }
                    // The counter advances only on success, so a failed attempt is retried with
                    // the same source. It also decides who sends garbage: with eight sources,
                    // counter 9 takes index 1 and is odd, so odd indexes are the ones that send
                    // it.
                    const sockaddr_in& source = sources_[static_cast<std::size_t>(counter) % sources_.size()];
                    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
                        (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0 &&
                         errno != EINPROGRESS)) {
                        ::close(fd);
                        ++stats_->connectFailures;
                        canOpen = false;  // out of ports for the moment: poll, then try again
                        entries_[i] = pollfd{-1, 0, 0};
                        continue;
                    }
                    slot = Slot{fd, true, options_.onlyGarbage || counter % 2 == 1};
                    ++counter;
                    ++stats_->opened;
                }
                // Entry i always mirrors slot i. poll ignores a negative descriptor and reports no
                // events for it. Writability signals the end of a connect, readability the peer's
                // data or close.
                entries_[i] = slot.fd < 0 ? pollfd{-1, 0, 0}
                                          : pollfd{slot.fd, static_cast<short>(slot.connecting ? POLLOUT : POLLIN), 0};
            }
            // The 10 ms cap brings the loop back to check the deadline and refill slots even when
            // nothing happens.
            if (::poll(entries_.data(), entries_.size(), 10) <= 0) continue;
            for (std::size_t i = 0; i < count; ++i) {
                Slot& slot = slots_[i];
                const short events = entries_[i].revents;
                if (slot.fd < 0 || events == 0) continue;
                bool closed = false;
                if (slot.connecting && (events & POLLOUT)) {
                    // Writability alone does not mean success; SO_ERROR holds the outcome of the
                    // non-blocking connect.
                    int error = 0;
                    socklen_t length = sizeof error;
                    ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    if (error != 0) {
                        ++stats_->connectFailures;
                        closed = true;
                    } else {
                        slot.connecting = false;
                        // Sent once per connection. MSG_NOSIGNAL turns a write to a closed peer
                        // into an error instead of a SIGPIPE that would kill the child.
                        if (slot.garbage && ::send(slot.fd, kGarbage, sizeof kGarbage, MSG_NOSIGNAL) > 0) {
                            ++stats_->garbageSent;
                        }
                    }
                }
                if (!closed && !slot.connecting && (events & (POLLIN | POLLHUP | POLLERR))) {
                    char buffer[1024];
                    const ssize_t got = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    // Received data is dropped. Zero is an orderly close and an error such as a
                    // reset counts the same, while the three excepted codes leave the connection
                    // open.
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        ++stats_->closedByPeer;
                        closed = true;
                    }
                } else if (!closed && slot.connecting && (events & (POLLHUP | POLLERR))) {
                    ++stats_->connectFailures;
                    closed = true;
                }
                if (closed) {
                    ::close(slot.fd);
                    // An empty slot is refilled on the next pass, which holds the number of
                    // connections near `concurrent`.
                    slot = Slot{};
                }
            }
        }
    }

    FloodOptions options_;
    FloodStats* stats_ = nullptr;
    std::string nsPath_;
    std::vector<sockaddr_in> sources_;
    sockaddr_in target_{};
    std::vector<Slot> slots_;
    std::vector<pollfd> entries_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace tovrelin::ssh_access::testing
