#pragma once
// Starting programs: an exact argument list and environment (nothing inherited unless asked), no
// shell, each child in its own process group so a time-out reaches grandchildren too.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovrelin {

// The program could not be started (missing, not executable, fork failed) or a pipe failed.
class ProcessError : public Error {
public:
    ProcessError(const std::string& message, int errorNumber) : Error(message), errorNumber_(errorNumber) {}
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Who the child runs as; only root may ask for another user (tests drop privileges this way).
struct ProcessCredentials {
    uid_t uid;
    gid_t gid;
};

struct ProcessOptions {
    std::string executable;              // absolute path; no PATH search
    std::vector<std::string> arguments;  // argv[1...]
    std::optional<std::string> argv0;    // defaults to the executable path
    Environment environment;             // exactly these variables...
    bool inheritEnvironment = false;     // ...unless the parent's are wanted as a base
    std::optional<std::string> workingDirectory;
    std::optional<ProcessCredentials> credentials;

    // Standard input: nullopt attaches /dev/null; a value (even empty) is written to a pipe that is
    // then closed.
    std::optional<Bytes> input;

    enum class Output { Merged, Separate, Discard };
    Output output = Output::Merged;  // Merged: stdout and stderr share one pipe, in write order

    // After the time-out SIGTERM goes to the child's process group, SIGKILL after the grace period;
    // reading stops then even if a grandchild still holds the pipe.
    std::optional<std::chrono::milliseconds> timeout;
    std::chrono::milliseconds killGrace{2000};

    // SIGKILL for the child when this process dies first: for helpers whose work only makes sense
    // under this process's locks (a key written into a folder it owns).
    bool endsWithParent = false;
};

struct ProcessResult {
    bool exited = false;  // normal exit: exitCode is valid
    int exitCode = 0;
    int signal = 0;  // the signal that ended it, when !exited
    bool timedOut = false;
    Bytes output;       // stdout (and stderr when merged)
    Bytes errorOutput;  // stderr when Separate

    // The status as a process object reports it: the exit code, or the signal number.
    int status() const { return exited ? exitCode : signal; }
};

// The process's soft limit of open descriptors raised to its hard limit, as servers do at start: a
// flood at the SSH doors must not leave the rest of the process without descriptors. Children
// started from here get the soft limit back as it was (programs that use select() need it). Returns
// the soft limit before and after; the same when it could not be raised.
std::pair<std::uint64_t, std::uint64_t> raiseDescriptorLimit();

// Blocks until the child has exited and its output is read. Throws ProcessError when it cannot start.
ProcessResult runProcess(const ProcessOptions& options);

// A child that keeps running: for daemons bound to a socket (sshd -i) and long-lived helpers.
struct SpawnOptions {
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<std::string> argv0;
    Environment environment;
    bool inheritEnvironment = false;
    std::optional<std::string> workingDirectory;
    std::optional<ProcessCredentials> credentials;
    // Child descriptor number -> parent descriptor duplicated onto it. Descriptors 0, 1 and 2 not
    // named here are attached to /dev/null. All other descriptors are closed in the child.
    std::vector<std::pair<int, int>> descriptors;
};

class ChildProcess {
public:
    ChildProcess() = default;
    static ChildProcess spawn(const SpawnOptions& options);  // throws ProcessError
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // SIGKILLs the group and reaps if still running

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }  // readable once the child has exited; -1 when unsupported
    bool running();                       // reaps when it has exited
    // Waits at most `limit` (forever when nullopt); true when it has exited (and was reaped).
    bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    void signalGroup(int signal);  // the child's whole process group
    // SIGTERM, then SIGKILL after `grace`, then reap.
    void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    std::optional<ProcessResult> result() const;  // after it has been reaped (output fields empty)

private:
    void reaped(int waitStatus);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
    ProcessResult result_;
};

// The environment variables of this process, as a list (for callers that pass some through).
Environment currentEnvironment();

}  // namespace tovrelin
