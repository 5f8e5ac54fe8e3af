// The end of a launch on a Wayland compositor: where the compositor lacks GTK's shell protocol, or
// does not answer, the attempt ends without holding up its worker (and the quit that joins it).

#include "app/wayland_launch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/testing/openssl_cli.h"
#include "platform/desktop/testing/mutter_test_session.h"

namespace tovrelin::app {
namespace {

// Weston has no gtk_shell1 (its protocols: wayland-protocols and its own weston-*): nothing to end
// the launch with there, which is no error.
TEST(WaylandLaunchEnd, ACompositorWithoutGtksShellProtocolIsNoError) {
    desktop::testing::WestonTestSession weston;
    const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + weston.waylandDisplay();
    EXPECT_FALSE(endLaunchesOnWayland(socket, {"launch-1"}));
}

TEST(WaylandLaunchEnd, ACompositorThatIsAbsentOrSilentIsAnErrorWithinTheLimit) {
    tovrelin::testing::TempDir temp;
    // A socket that takes connections but that no one reads from or answers.
    const std::string silent = (temp.path() / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, silent.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    for (const std::string& socket : {silent, (temp.path() / "absent").string(), std::string()}) {
        SCOPED_TRACE(socket);
        EXPECT_THROW(endLaunchesOnWayland(socket, {"launch-1"}, std::chrono::milliseconds(300)), std::runtime_error);
    }
    ::close(listener);
}

}  // namespace
}  // namespace tovrelin::app
