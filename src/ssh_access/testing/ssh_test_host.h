#pragma once
// Test and benchmark support for the SSH channel with the real OpenSSH server and clients.
//
// sshd refuses root and, unprivileged, logs in only its own user, so the host side runs as the
// throw-away account that scripts/test-setup.d/20-sshd-user.sh creates. Only the thread that builds
// the host side switches to it (raw system calls change the calling thread's credentials alone;
// the C library's wrappers would switch the whole process): the transports' and doors' queue
// threads it starts, and every sshd they start, inherit the account, while the test thread stays
// root and drives the clients. Header-only.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/fs.h"
#include "base/testing/expect.h"
#include "base/testing/netns_lab.h"
#include "base/process.h"

namespace tovrelin::ssh_access::testing {

inline constexpr const char* kTestUserName = "tovrelin-test";

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

inline std::optional<TestUser> testUser() {
    const passwd* entry = ::getpwnam(kTestUserName);
    if (entry == nullptr) return std::nullopt;
    return TestUser{entry->pw_uid, entry->pw_gid, entry->pw_name, entry->pw_dir};
}

// Switches the calling thread, and only it, to the user. Threads and processes it starts inherit
// the switch.
inline void becomeUser(const TestUser& user) {
    const gid_t groups[1] = {user.gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0 || ::syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
        ::syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
        throw std::runtime_error("cannot switch this thread to " + user.name);
    }
    // A credential change marks the whole process undumpable, which hides /proc/self from its
    // other threads; nothing here needs that protection.
    ::prctl(PR_SET_DUMPABLE, 1);
}

// Runs `work` on a fresh thread that became the user, and returns its result (exceptions are
// carried back).
template <class F>
auto runAsUser(const TestUser& user, F&& work) -> std::invoke_result_t<F&> {
    return tovrelin::testing::runOnPreparedThread([&] { becomeUser(user); }, std::forward<F>(work));
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// "ssh-ed25519 AAAA..." without the comment of a .pub file.
inline std::string keyLine(const std::filesystem::path& publicKeyFile) {
    std::string text = readText(publicKeyFile);
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : text.find_first_of(" \n", first + 1);
    return text.substr(0, second);
}

inline void makeKey(const std::filesystem::path& file) {
    ProcessOptions keygen;
    keygen.executable = "/usr/bin/ssh-keygen";
    keygen.arguments = {"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", file.string()};
    const auto result = runProcess(keygen);
    if (result.status() != 0) throw std::runtime_error("ssh-keygen failed: " + toString(result.output));
}

// The host folder of one test, owned by the test user: <home>/direct-XXXXXX/Direct (0700) with
// the host key in it. Make it on a thread that runs as the user; the destructor removes it.
class HostFolder {
public:
    explicit HostFolder(const TestUser& user) {
        std::string pattern = user.home + "/direct-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in " + user.home + " failed");
        root_ = pattern;
        direct_ = root_ / "Direct";
        if (::mkdir(direct_.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + direct_.string() + " failed");
        makeKey(direct_ / "host_ed25519");
        hostPublicKey_ = keyLine(direct_ / "host_ed25519.pub");
    }
    ~HostFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    HostFolder(const HostFolder&) = delete;
    HostFolder& operator=(const HostFolder&) = delete;

    const std::filesystem::path& root() const { return root_; }  // owned by the user, for scratch files
    const std::filesystem::path& direct() const { return direct_; }
    const std::string& hostPublicKey() const { return hostPublicKey_; }

private:
    std::filesystem::path root_;
    std::filesystem::path direct_;
    std::string hostPublicKey_;
};

// The device side: a root-owned scratch folder with key pairs and the known-hosts file, and the
// real ssh and sftp clients, run in a network namespace when one is named.
class DeviceClient {
public:
    explicit DeviceClient(const std::string& hostPublicKey) {
        char pattern[] = "/tmp/direct-device-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        writeText(folder_ / "known_hosts", "* " + hostPublicKey + "\n");
    }
    ~DeviceClient() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    // Makes a key pair named `name` and returns its public key line.
    std::string addKey(const std::string& name) {
        makeKey(folder_ / name);
        return keyLine(folder_ / (name + ".pub"));
    }

    struct Target {
        std::string namespaceName;  // empty: the test's own namespace
        std::string host;
        std::uint16_t port = 0;
        std::string user = kTestUserName;
        std::string key;                         // a name given to addKey
        std::optional<std::string> bindAddress;  // the client's source address
    };

    std::vector<std::string> commonOptions(const Target& target) const {
        std::vector<std::string> options = {"-F", "/dev/null",
                                            "-i", (folder_ / target.key).string(),
                                            "-o", "IdentitiesOnly=yes",
                                            "-o", "BatchMode=yes",
                                            "-o", "UserKnownHostsFile=" + (folder_ / "known_hosts").string(),
                                            "-o", "GlobalKnownHostsFile=/dev/null",
                                            "-o", "StrictHostKeyChecking=yes",
                                            "-o", "ConnectTimeout=15",
                                            "-o", "ServerAliveInterval=0",
                                            "-o", "LogLevel=ERROR"};
        if (target.bindAddress) {
            options.push_back("-o");
            options.push_back("BindAddress=" + *target.bindAddress);
        }
        return options;
    }

    ProcessOptions sshOptions(const Target& target, const std::string& command,
                              const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments = commonOptions(target);
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(),
                         {"-p", std::to_string(target.port), target.user + "@" + target.host, "--", command});
        return wrap(target, "/usr/bin/ssh", arguments);
    }

    ProcessResult ssh(const Target& target, const std::string& command, const std::vector<std::string>& extra = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        ProcessOptions options = sshOptions(target, command, extra);
        options.timeout = timeout;
        return runProcess(options);
    }

    // Starts ssh and leaves it running (for sessions held open).
    ChildProcess startSsh(const Target& target, const std::string& command) const {
        ProcessOptions options = sshOptions(target, command);
        SpawnOptions spawn;
        spawn.executable = options.executable;
        spawn.arguments = options.arguments;
        spawn.environment = options.environment;
        return ChildProcess::spawn(spawn);
    }

    // Runs an sftp batch file.
    ProcessResult sftp(const Target& target, const std::string& batch,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        writeText(folder_ / "batch", batch);
        std::vector<std::string> arguments = commonOptions(target);
        arguments.insert(arguments.end(), {"-P", std::to_string(target.port), "-b", (folder_ / "batch").string(),
                                           target.user + "@" + target.host});
        ProcessOptions options = wrap(target, "/usr/bin/sftp", arguments);
        options.timeout = timeout;
        return runProcess(options);
    }

private:
    static ProcessOptions wrap(const Target& target, const std::string& program,
                               const std::vector<std::string>& arguments) {
        ProcessOptions options;
        options.environment = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", "/root"}, {"LC_ALL", "C"}};
        options.output = ProcessOptions::Output::Separate;
        if (target.namespaceName.empty()) {
            options.executable = program;
            options.arguments = arguments;
        } else {
            tovrelin::testing::execInNamespace(options, target.namespaceName, program, arguments);
        }
        return options;
    }

    std::filesystem::path folder_;
};

// A plain TCP connection made in the calling thread's namespace, optionally from a given source
// address; throws when it cannot connect within the time limit.
inline fs::UniqueFd connectTcp(const std::string& host, std::uint16_t port,
                               const std::optional<std::string>& source = std::nullopt, int timeoutMs = 5000) {
    fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw std::runtime_error("socket failed");
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source->c_str(), &local.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("bind failed");
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        throw std::runtime_error("connect failed");
    }
    pollfd entry{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (::poll(&entry, 1, timeoutMs) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
        throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " failed");
    }
    return fd;
}

// A listener on a free loopback port of the calling thread's namespace; `port` receives the port.
inline fs::UniqueFd loopbackListener(std::uint16_t& port) {
    fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("loopback listener failed");
    }
    port = ntohs(address.sin_port);
    return listener;
}

// A loopback port with nothing behind it: bound, then closed again.
inline std::uint16_t closedLoopbackPort() {
    std::uint16_t port = 0;
    loopbackListener(port);
    return port;
}

// The next connection to the listener; throws when none comes within the limit.
inline fs::UniqueFd acceptWithin(int listener, std::chrono::milliseconds limit) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) throw std::runtime_error("nothing to accept");
    fs::UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) throw std::runtime_error("accept failed");
    return accepted;
}

// Both ends of a loopback TCP connection, the kind of stream a punched connection is handed in as.
struct LoopbackStream {
    fs::UniqueFd near;  // the end the test keeps
    fs::UniqueFd far;   // the end handed on
};

inline LoopbackStream loopbackStream() {
    std::uint16_t port = 0;
    auto listener = loopbackListener(port);
    auto near = connectTcp("127.0.0.1", port);
    return LoopbackStream{std::move(near), acceptWithin(listener.get(), std::chrono::seconds(5))};
}

struct ReadResult {
    std::string data;
    bool closed = false;    // end of stream or reset seen
    bool timedOut = false;  // neither data up to `wanted` nor the end within the limit
};

// Reads until `wanted` bytes came, the peer closed, or the time ran out.
inline ReadResult readFrom(int fd, std::size_t wanted, std::chrono::milliseconds limit) {
    ReadResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result.data.size() < wanted) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::recv(fd, buffer, std::min(sizeof buffer, wanted - result.data.size()), MSG_DONTWAIT);
        if (count > 0) {
            result.data.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
            result.closed = true;
            break;
        }
    }
    return result;
}

}  // namespace tovrelin::ssh_access::testing
