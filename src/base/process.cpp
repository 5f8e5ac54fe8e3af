#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <grp.h>

extern char** environ;

namespace tovrelin {

namespace {

// The soft descriptor limit the process started with, once raiseDescriptorLimit raised it.
std::atomic<rlim_t> originalSoftDescriptorLimit{0};

using Clock = std::chrono::steady_clock;

// Where a child failed before exec; reported back with errno through the error pipe.
enum class Stage : int { Descriptors = 1, Credentials, WorkingDirectory, Exec };

std::string errnoText(int errorNumber) { return std::strerror(errorNumber); }

[[noreturn]] void throwErrno(const std::string& what, int errorNumber) {
    throw ProcessError(what + ": " + errnoText(errorNumber), errorNumber);
}

// A descriptor owned by this file (the fs helpers live in another layer of the base).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno("Cannot create a pipe", errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd openDevNull() {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) throwErrno("Cannot open /dev/null", errno);
    return Fd(fd);
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("Cannot configure a pipe", errno);
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return fd >= 0 ? fd : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Everything the child needs, prepared before it is made: until exec it calls only
// async-signal-safe functions and writes nothing but `copies` and its own stack.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;
    bool setCredentials = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const int* targets = nullptr;
    const int* sources = nullptr;
    int* copies = nullptr;  // scratch space, one per mapping
    int count = 0;
    int errorFd = -1;
    int highFd = 3;                // above every target and source
    int descriptorLimit = 0;       // for the fallback when close_range is missing
    rlim_t originalSoftLimit = 0;  // the soft descriptor limit before the process raised it; 0: unchanged
    bool endWithParent = false;
    pid_t parent = 0;
};

// The child shares this process's memory until exec, so it runs uninstrumented: the sanitizers'
// bookkeeping is the parent thread's and must not see a second stack.
#define TOVRELIN_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] TOVRELIN_CHILD_CODE void childFail(int errorFd, Stage stage) {
    int message[2] = {static_cast<int>(stage), errno};
    ssize_t ignored = ::write(errorFd, message, sizeof message);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] TOVRELIN_CHILD_CODE void childMain(const ChildPlan& plan) {
    int errorFd = plan.errorFd;
    // A group of its own, so a time-out or terminate reaches whatever it starts.
    ::setpgid(0, 0);

    if (plan.endWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errorFd, Stage::Exec);
        if (::getppid() != plan.parent) ::_exit(127);  // the parent died before the request took hold
    }

    // Handlers do not survive exec but ignored signals do; start the program with a clean slate.
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaultAction, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    if (errorFd < plan.highFd) {
        int moved = ::fcntl(errorFd, F_DUPFD_CLOEXEC, plan.highFd);
        if (moved < 0) childFail(errorFd, Stage::Descriptors);
        errorFd = moved;
    }
    // Copy every source above all targets first, so a target that is also another mapping's
    // source (a swap, say) is not overwritten before it has been read.
    for (int i = 0; i < plan.count; ++i) {
        plan.copies[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, plan.highFd);
        if (plan.copies[i] < 0) childFail(errorFd, Stage::Descriptors);
    }
    for (int i = 0; i < plan.count; ++i) {
        if (::dup2(plan.copies[i], plan.targets[i]) < 0) childFail(errorFd, Stage::Descriptors);
    }

    if (plan.setCredentials) {
        // Straight to the kernel: libc's wrappers would ask every thread of the parent to switch
        // too, and this child shares the parent's memory, not its threads.
        if (::syscall(SYS_setgroups, 1, &plan.gid) != 0 || ::syscall(SYS_setgid, plan.gid) != 0 ||
            ::syscall(SYS_setuid, plan.uid) != 0) {
            childFail(errorFd, Stage::Credentials);
        }
    }
    if (plan.workingDirectory != nullptr && ::chdir(plan.workingDirectory) != 0) {
        childFail(errorFd, Stage::WorkingDirectory);
    }

    if (plan.originalSoftLimit != 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = plan.originalSoftLimit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    // Nothing but the mapped descriptors may reach the program.
    if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < plan.descriptorLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    for (int i = 0; i < plan.count; ++i) {
        if (plan.targets[i] >= 3 && ::fcntl(plan.targets[i], F_SETFD, 0) != 0) {
            childFail(errorFd, Stage::Descriptors);
        }
    }

    ::execve(plan.path, plan.argv, plan.envp);
    childFail(errorFd, Stage::Exec);
}

TOVRELIN_CHILD_CODE int childEntry(void* plan) { childMain(*static_cast<const ChildPlan*>(plan)); }

// Owns the argument and environment strings handed to execve.
struct Launch {
    std::string path;
    std::vector<std::string> argvStrings;
    std::vector<std::string> envStrings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::optional<std::string> workingDirectory;
    std::optional<ProcessCredentials> credentials;
    std::vector<std::pair<int, int>> descriptors;  // child fd <- parent fd
    bool endWithParent = false;
};

Environment mergedEnvironment(const Environment& wanted, bool inherit) {
    if (!inherit) return wanted;
    Environment result = currentEnvironment();
    for (const auto& entry : wanted) {
        auto found = std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == entry.first; });
        if (found != result.end()) {
            found->second = entry.second;
        } else {
            result.push_back(entry);
        }
    }
    return result;
}

template <class Options>
Launch prepareLaunch(const Options& options) {
    if (options.executable.empty() || options.executable.front() != '/') {
        throw ProcessError("Program path must be absolute: \"" + options.executable + "\"", EINVAL);
    }
    Launch launch;
    launch.path = options.executable;
    launch.argvStrings.push_back(options.argv0.value_or(options.executable));
    for (const auto& argument : options.arguments) launch.argvStrings.push_back(argument);
    for (const auto& [name, value] : mergedEnvironment(options.environment, options.inheritEnvironment)) {
        launch.envStrings.push_back(name + "=" + value);
    }
    for (auto& s : launch.argvStrings) launch.argv.push_back(s.data());
    launch.argv.push_back(nullptr);
    for (auto& s : launch.envStrings) launch.envp.push_back(s.data());
    launch.envp.push_back(nullptr);
    launch.workingDirectory = options.workingDirectory;
    launch.credentials = options.credentials;
    return launch;
}

std::string stageText(Stage stage, const Launch& launch) {
    switch (stage) {
        case Stage::Descriptors: return "Cannot set up the descriptors of " + launch.path;
        case Stage::Credentials:
            return "Cannot switch to user " + std::to_string(launch.credentials ? launch.credentials->uid : 0) +
                   " for " + launch.path;
        case Stage::WorkingDirectory:
            return "Cannot change to folder " + launch.workingDirectory.value_or("") + " for " + launch.path;
        case Stage::Exec: break;
    }
    return "Cannot start " + launch.path;
}

void reapBlocking(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// Starts the program; returns the pid once exec has succeeded. The child leads its own process group.
pid_t startChild(const Launch& launch) {
    std::vector<int> targets;
    std::vector<int> sources;
    int highFd = 3;
    for (const auto& [target, source] : launch.descriptors) {
        if (target < 0 || source < 0) throw ProcessError("Invalid descriptor mapping", EBADF);
        targets.push_back(target);
        sources.push_back(source);
        highFd = std::max({highFd, target + 1, source + 1});
    }
    std::vector<int> copies(targets.size());

    Pipe errorPipe = makePipe();
    long openMax = ::sysconf(_SC_OPEN_MAX);

    ChildPlan plan;
    plan.path = launch.path.c_str();
    plan.argv = launch.argv.data();
    plan.envp = launch.envp.data();
    plan.workingDirectory = launch.workingDirectory ? launch.workingDirectory->c_str() : nullptr;
    if (launch.credentials) {
        plan.setCredentials = true;
        plan.uid = launch.credentials->uid;
        plan.gid = launch.credentials->gid;
    }
    plan.targets = targets.data();
    plan.sources = sources.data();
    plan.copies = copies.data();
    plan.count = static_cast<int>(targets.size());
    plan.errorFd = errorPipe.write.get();
    plan.highFd = highFd;
    plan.descriptorLimit = static_cast<int>(std::clamp(openMax, 256L, 65536L));
    plan.originalSoftLimit = originalSoftDescriptorLimit.load();
    plan.endWithParent = launch.endWithParent;
    plan.parent = ::getpid();

    // The child shares this process's memory until it execs, as with vfork, on a stack of its own;
    // this thread waits meanwhile. Not fork(): that runs the fork handlers and holds the
    // allocator's locks while the kernel copies the whole address space, so every other thread
    // that allocates (the main loop among them) would wait for it, tens of milliseconds in a large
    // process.
    constexpr std::size_t kChildStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throwErrno("Cannot start " + launch.path, errno);
    // No parent handler may run in the child before it has reset the dispositions.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's interceptors (close, dup2, write, exec) would run in a child that shares
    // this memory on the bookkeeping of the parent's thread, its stack, held locks and descriptor
    // table, and leave them wrong for every later report: a plain fork, which it understands.
    pid_t pid = ::fork();
    if (pid == 0) childEntry(&plan);
#else
    pid_t pid = ::clone(childEntry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
#endif
    int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kChildStack);
    if (pid < 0) throwErrno("Cannot start " + launch.path, forkError);

    // Also from this side, so signalling the group cannot race the child's own setpgid.
    ::setpgid(pid, pid);
    errorPipe.write.reset();

    int message[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof message) {
        ssize_t n = ::read(errorPipe.read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return pid;  // exec closed the pipe

    int status = 0;
    reapBlocking(pid, &status);
    int errorNumber = got == sizeof message ? message[1] : EIO;
    throwErrno(stageText(static_cast<Stage>(message[0]), launch), errorNumber);
}

void killGroupAndChild(pid_t pid, int sig) {
    ::kill(-pid, sig);
    ::kill(pid, sig);  // in case it left its group
}

// True once the child has exited; leaves it unreaped so its pid (and group id) stay reserved.
bool exitedWithoutReaping(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid == pid;
}

// Writes to a pipe whose reader may be gone: EPIPE is returned, the SIGPIPE it raises is swallowed.
ssize_t writeWithoutSigpipe(int fd, const std::uint8_t* data, std::size_t size) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = ::write(fd, data, size);
    int writeError = errno;
    if (n < 0 && writeError == EPIPE && !alreadyPending) {
        struct timespec zero = {0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = writeError;
    return n;
}

void appendRead(int fd, Bytes& into, bool& open) {
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            if (static_cast<std::size_t>(n) < sizeof buffer) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        open = false;  // end of file (or an error that ends the stream)
        return;
    }
}

int pollTimeoutMs(std::optional<Clock::time_point> next, bool capForFallback) {
    int timeout = -1;
    if (next) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    if (capForFallback && (timeout < 0 || timeout > 10)) timeout = 10;
    return timeout;
}

ProcessResult decodeStatus(int waitStatus) {
    ProcessResult result;
    if (WIFEXITED(waitStatus)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.signal = WTERMSIG(waitStatus);
    }
    return result;
}

}  // namespace

ProcessResult runProcess(const ProcessOptions& options) {
    Launch launch = prepareLaunch(options);
    launch.endWithParent = options.endsWithParent;

    Fd devNull = openDevNull();
    std::optional<Pipe> inputPipe;
    std::optional<Pipe> outputPipe;
    std::optional<Pipe> errorPipe;
    if (options.input) inputPipe = makePipe();
    if (options.output != ProcessOptions::Output::Discard) outputPipe = makePipe();
    if (options.output == ProcessOptions::Output::Separate) errorPipe = makePipe();

    int stdinSource = inputPipe ? inputPipe->read.get() : devNull.get();
    int stdoutSource = outputPipe ? outputPipe->write.get() : devNull.get();
    int stderrSource = errorPipe ? errorPipe->write.get() : stdoutSource;
    launch.descriptors = {{0, stdinSource}, {1, stdoutSource}, {2, stderrSource}};

    pid_t pid = startChild(launch);
    Clock::time_point started = Clock::now();

    // From here on the child must be reaped whatever happens.
    struct Reaper {
        pid_t pid;
        bool armed = true;
        ~Reaper() {
            if (!armed) return;
            killGroupAndChild(pid, SIGKILL);
            int status = 0;
            reapBlocking(pid, &status);
        }
    } reaper{pid};

    Fd pidfd(openPidfd(pid));
    devNull.reset();
    Fd inputFd;
    Fd outputFd;
    Fd errorFd;
    if (inputPipe) {
        inputPipe->read.reset();
        inputFd = std::move(inputPipe->write);
    }
    if (outputPipe) {
        outputPipe->write.reset();
        outputFd = std::move(outputPipe->read);
    }
    if (errorPipe) {
        errorPipe->write.reset();
        errorFd = std::move(errorPipe->read);
    }

    ProcessResult result;
    const Bytes empty;
    const Bytes& input = options.input ? *options.input : empty;
    std::size_t written = 0;
    std::optional<int> inputError;

    auto closeInput = [&] {
        if (!inputFd) return;
        int fd = inputFd.release();
        if (::close(fd) != 0 && errno != EINTR) inputError = errno;
    };
    if (inputFd) {
        if (input.empty()) {
            closeInput();
        } else {
            setNonBlocking(inputFd.get());
        }
    }
    if (outputFd) setNonBlocking(outputFd.get());
    if (errorFd) setNonBlocking(errorFd.get());

    bool outputOpen = static_cast<bool>(outputFd);
    bool errorOpen = static_cast<bool>(errorFd);
    bool childExited = false;
    std::optional<Clock::time_point> terminateAt;
    if (options.timeout) terminateAt = started + *options.timeout;
    std::optional<Clock::time_point> killAt;
    bool killed = false;

    while (!killed && (outputOpen || errorOpen || inputFd || !childExited)) {
        // The watchdog: SIGTERM to the whole group at the time-out, SIGKILL after the grace period.
        Clock::time_point now = Clock::now();
        if (terminateAt && now >= *terminateAt) {
            terminateAt.reset();
            result.timedOut = true;
            killGroupAndChild(pid, SIGTERM);
            killAt = now + options.killGrace;
        }
        if (killAt && now >= *killAt) {
            killGroupAndChild(pid, SIGKILL);
            killed = true;
            break;
        }

        pollfd fds[4];
        int count = 0;
        int outputIndex = -1;
        int errorIndex = -1;
        int inputIndex = -1;
        int pidIndex = -1;
        if (outputOpen) {
            outputIndex = count;
            fds[count++] = {outputFd.get(), POLLIN, 0};
        }
        if (errorOpen) {
            errorIndex = count;
            fds[count++] = {errorFd.get(), POLLIN, 0};
        }
        if (inputFd) {
            inputIndex = count;
            fds[count++] = {inputFd.get(), POLLOUT, 0};
        }
        if (!childExited && pidfd) {
            pidIndex = count;
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }
        std::optional<Clock::time_point> next = killAt ? killAt : terminateAt;
        int ready = ::poll(fds, static_cast<nfds_t>(count), pollTimeoutMs(next, !childExited && !pidfd));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno("Cannot wait for " + launch.path, errno);
        }

        if (outputIndex >= 0 && fds[outputIndex].revents != 0) appendRead(outputFd.get(), result.output, outputOpen);
        if (errorIndex >= 0 && fds[errorIndex].revents != 0) appendRead(errorFd.get(), result.errorOutput, errorOpen);
        if (inputIndex >= 0 && fds[inputIndex].revents != 0) {
            for (;;) {
                std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
                ssize_t n = writeWithoutSigpipe(inputFd.get(), input.data() + written, chunk);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == input.size()) {
                        closeInput();
                        break;
                    }
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // The child closed its input (EPIPE) or the pipe failed: it does not want the rest.
                closeInput();
                break;
            }
        }
        if (pidIndex >= 0 && fds[pidIndex].revents != 0) childExited = true;
        if (!childExited && !pidfd) childExited = exitedWithoutReaping(pid);
    }

    if (killed) {
        // Reading stops here even if someone outside the group still holds a pipe: take what is
        // already buffered and leave.
        if (outputOpen) appendRead(outputFd.get(), result.output, outputOpen);
        if (errorOpen) appendRead(errorFd.get(), result.errorOutput, errorOpen);
    }
    if (inputFd) closeInput();
    outputFd.reset();
    errorFd.reset();

    int waitStatus = 0;
    reapBlocking(pid, &waitStatus);
    reaper.armed = false;

    if (inputError) throwErrno("Cannot close the input of " + launch.path, *inputError);

    ProcessResult status = decodeStatus(waitStatus);
    result.exited = status.exited;
    result.exitCode = status.exitCode;
    result.signal = status.signal;
    return result;
}

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
    Launch launch = prepareLaunch(options);
    Fd devNull;
    auto named = [&](int target) {
        return std::any_of(options.descriptors.begin(), options.descriptors.end(),
                           [&](const auto& mapping) { return mapping.first == target; });
    };
    launch.descriptors = options.descriptors;
    for (int target = 0; target < 3; ++target) {
        if (named(target)) continue;
        if (!devNull) devNull = openDevNull();
        launch.descriptors.emplace_back(target, devNull.get());
    }
    ChildProcess child;
    child.pid_ = startChild(launch);
    child.pidfd_ = openPidfd(child.pid_);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      result_(std::move(other.result_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        result_ = std::move(other.result_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        killGroupAndChild(pid_, SIGKILL);
        int status = 0;
        reapBlocking(pid_, &status);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::reaped(int waitStatus) {
    reaped_ = true;
    result_ = decodeStatus(waitStatus);
    if (pidfd_ >= 0) {
        ::close(pidfd_);
        pidfd_ = -1;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == pid_) {
        reaped(status);
        return false;
    }
    return got == 0;
}

bool ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
    if (pid_ <= 0 || reaped_) return true;
    if (!limit) {
        int status = 0;
        reapBlocking(pid_, &status);
        reaped(status);
        return true;
    }
    Clock::time_point deadline = Clock::now() + *limit;
    for (;;) {
        if (!running()) return true;
        if (Clock::now() >= deadline) return false;
        if (pidfd_ >= 0) {
            pollfd fd = {pidfd_, POLLIN, 0};
            ::poll(&fd, 1, pollTimeoutMs(deadline, false));
        } else {
            ::poll(nullptr, 0, pollTimeoutMs(deadline, true));
        }
    }
}

void ChildProcess::signalGroup(int signal) {
    // Only while unreaped: the group id is the child's pid, which stays reserved until then.
    if (pid_ > 0 && !reaped_) ::kill(-pid_, signal);
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || reaped_) return;
    killGroupAndChild(pid_, SIGTERM);
    Clock::time_point deadline = Clock::now() + grace;
    // Wait without reaping so the group can still be signalled safely.
    while (!exitedWithoutReaping(pid_)) {
        if (Clock::now() >= deadline) {
            killGroupAndChild(pid_, SIGKILL);
            break;
        }
        if (pidfd_ >= 0) {
            pollfd fd = {pidfd_, POLLIN, 0};
            ::poll(&fd, 1, pollTimeoutMs(deadline, false));
        } else {
            ::poll(nullptr, 0, pollTimeoutMs(deadline, true));
        }
    }
    wait();
}

std::optional<ProcessResult> ChildProcess::result() const {
    if (!reaped_) return std::nullopt;
    return result_;
}

Environment currentEnvironment() {
    Environment result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        result.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

std::pair<std::uint64_t, std::uint64_t> raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {0, 0};
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur == limit.rlim_max) return {before, before};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {before, before};
    rlim_t unset = 0;
    originalSoftDescriptorLimit.compare_exchange_strong(unset, before);
    return {before, limit.rlim_cur};
}

}  // namespace tovrelin
