// The phone's hand-over helper (punch_hand_over, beside punch_peer), as ssh runs it with ProxyCommand and
// ProxyUseFdpass: it connects to a Unix socket and passes the connection over its standard output, which ssh makes a
// socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/openssl_cli.h"

namespace tovrelin::punch {
namespace {

const std::string kHandOver = std::string(TOVRELIN_BINARY_DIR) + "/tools/bin/punch_hand_over";

fs::UniqueFd listenAt(const std::string& path) {
    fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 4) != 0) {
        throw std::runtime_error("cannot listen at " + path);
    }
    return fd;
}

struct Received {
    ssize_t bytes = -1;
    fs::UniqueFd passed;
};

// One message from the helper's standard output, with the descriptor it carried if any.
Received receiveFrom(int fd) {
    char byte = 1;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    Received received;
    received.bytes = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
            received.passed = fs::UniqueFd(passed);
        }
    }
    return received;
}

// Starts the helper for `path` with one end of a socket pair as its standard output; returns the
// other end.
fs::UniqueFd startHelper(const std::string& path, ChildProcess& helper) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    fs::UniqueFd ours(pair[0]), theirs(pair[1]);
    SpawnOptions spawn;
    spawn.executable = kHandOver;
    spawn.arguments = {path};
    spawn.descriptors = {{1, theirs.get()}};
    helper = ChildProcess::spawn(spawn);
    return ours;
}

TEST(PunchPeerHandOverTest, PassesAConnectionToTheSocketThatCarriesBytesBothWays) {
    testing::TempDir folder;
    const std::string path = (folder / "attach.sock").string();
    fs::UniqueFd listener = listenAt(path);
    ChildProcess helper;
    fs::UniqueFd output = startHelper(path, helper);

    Received received = receiveFrom(output.get());
    ASSERT_EQ(received.bytes, 1);
    ASSERT_TRUE(static_cast<bool>(received.passed)) << "no descriptor came with the message";
    ASSERT_TRUE(helper.wait(std::chrono::seconds(10)));
    EXPECT_EQ(helper.result()->status(), 0);

    // The helper has gone; the passed descriptor alone holds the connection.
    fs::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(::write(received.passed.get(), "up", 2), 2);
    char buffer[8] = {};
    ASSERT_EQ(::read(accepted.get(), buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "up");
    ASSERT_EQ(::write(accepted.get(), "down", 4), 4);
    ASSERT_EQ(::read(received.passed.get(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "down");
}

// Nothing listens: the helper says why and exits with a failure, passing nothing, so ssh reports a
// failed proxy instead of waiting.
TEST(PunchPeerHandOverTest, FailsAndPassesNothingWhenNothingListens) {
    testing::TempDir folder;
    ChildProcess helper;
    fs::UniqueFd output = startHelper((folder / "absent.sock").string(), helper);
    Received received = receiveFrom(output.get());
    EXPECT_EQ(received.bytes, 0) << "the helper's end should just close";
    EXPECT_FALSE(static_cast<bool>(received.passed));
    ASSERT_TRUE(helper.wait(std::chrono::seconds(10)));
    EXPECT_NE(helper.result()->status(), 0);
}

}  // namespace
}  // namespace tovrelin::punch
