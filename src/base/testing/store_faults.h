#pragma once
// Faults a user's machine produces under a store: a writer killed with SIGKILL at a random moment,
// and a disk that is full. Both need no privileges except the small tmpfs, which needs root.
//
//   KillLoop loop(seed);
//   for (int i = 0; i < 200; ++i) {
//       loop.killDuringWrites([&] { for (;;) store.write(...); });   // in a forked child
//       reopenAndCheck();                                             // here, after the kill
//   }
//   loop.killDuringWritesAfterStart([&](auto& started) { open(); for (;;) { write(); started(); } });
//   SmallTmpfs disk(256 * 1024);  // mounted on a fresh folder, unmounted in the destructor

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/fs.h"

namespace tovrelin::testing {

class KillLoop {
public:
    explicit KillLoop(unsigned seed, std::chrono::microseconds longest = std::chrono::milliseconds(40))
        : random_(seed), longest_(longest) {}

    // Forks a child that runs `writes` (meant never to return) and kills it with SIGKILL after a
    // random delay. Returns true when the kill met the child still running. The caller must have
    // no other threads writing the store; the child ends with _exit, so no exit handler runs twice.
    bool killDuringWrites(const std::function<void()>& writes) {
        return run([&](const std::function<void()>&) { writes(); }, false);
    }

    // The same, but the random delay starts only once the child has called `started` (or ended,
    // or a minute passed; notStarted() counts those): for writes whose setup can take longer than
    // the whole random span, so that no kill falls into the setup.
    bool killDuringWritesAfterStart(const std::function<void(const std::function<void()>& started)>& writes) {
        return run(writes, true);
    }

    int attempts() const { return attempts_; }
    int kills() const { return kills_; }                  // the child was still writing
    int childFailures() const { return childFailures_; }  // the child's writes threw before the kill
    int notStarted() const { return notStarted_; }        // the child never said it had started

private:
    bool run(const std::function<void(const std::function<void()>& started)>& writes, bool waitForStart) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            ::close(ready[0]);
            bool said = false;
            const std::function<void()> started = [&] {
                if (!said && ::write(ready[1], "s", 1) == 1) said = true;
            };
            try {
                writes(started);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        if (waitForStart) {
            pollfd entry{ready[0], POLLIN, 0};
            char byte = 0;
            const bool said = ::poll(&entry, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
            if (!said) ++notStarted_;
        }
        ::close(ready[0]);
        std::uniform_int_distribution<long> delay(0, longest_.count());
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random_)));
        ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ++attempts_;
        if (killed) ++kills_;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) ++childFailures_;
        return killed;
    }

    std::mt19937 random_;
    std::chrono::microseconds longest_;
    int attempts_ = 0;
    int kills_ = 0;
    int childFailures_ = 0;
    int notStarted_ = 0;
};

// A tmpfs of a few pages on a fresh folder under /tmp, for filling a disk to the brim.
class SmallTmpfs {
public:
    explicit SmallTmpfs(std::size_t bytes) {
        char pattern[] = "/tmp/tovrelin-full-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            const int error = errno;
            ::rmdir(path_.c_str());
            throw std::runtime_error("mounting a tmpfs failed: " + std::string(std::strerror(error)));
        }
    }
    ~SmallTmpfs() {
        ::umount2(path_.c_str(), MNT_DETACH);
        ::rmdir(path_.c_str());
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes filler files until the file system refuses even one more byte; returns the bytes taken.
    std::size_t fill() {
        std::size_t total = 0;
        for (int index = 0; index < 100000; ++index) {
            const std::string name = (path_ / (".filler-" + std::to_string(index))).string();
            fs::UniqueFd file(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!file) return total;  // no room even for an inode
            std::size_t chunk = 65536;
            bool wroteAny = false;
            static const std::string zeros(65536, '\0');
            while (chunk > 0) {
                const ssize_t count = ::write(file.get(), zeros.data(), chunk);
                if (count > 0) {
                    total += static_cast<std::size_t>(count);
                    wroteAny = true;
                } else {
                    chunk /= 2;
                }
            }
            if (!wroteAny) return total;
        }
        return total;
    }

private:
    std::filesystem::path path_;
};

}  // namespace tovrelin::testing
