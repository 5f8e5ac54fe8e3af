// Drives whole viewer connections through the screen service: the input is what a viewer sends,
// handed over in pieces, with the host's replies taken as they come. The service runs on a fake
// desktop and a manual clock.
//
// Input: one leading byte of settings (bit 0 one-use token mode, bit 1 screen locked, bit 2 control
// switched on, bits 3-4 how many seconds pass after the bytes, bits 5-7 the piece size), then the
// viewer's bytes. Every 44-byte run of "@…@=" becomes a token the service just issued, so that the
// handshake can succeed and what follows it is reached.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "platform/desktop/fake_desktop.h"
#include "remote/remote_desktop_framer.h"
#include "remote_host/memory_viewer_connection.h"
#include "remote_host/remote_desktop_service.h"

using namespace tovrelin;
using namespace tovrelin::remote_host;

namespace {

const std::string kPlaceholder = std::string(43, '@') + "=";

void check(bool condition) {
    if (!condition) std::abort();
}

struct Host {
    explicit Host(bool oneUse) {
        char pattern[] = "/tmp/tovrelin-session-fuzz-XXXXXX";
        check(::mkdtemp(pattern) != nullptr);
        folder = pattern;
        RemoteDesktopServiceOptions options;
        options.directory = std::string(pattern) + "/RemoteDesktop";
        options.clock = &clock;
        options.desktop = desktop.platform();
        options.maximumQueuedBytes = 1 << 20;
        service = std::make_unique<RemoteDesktopService>(loop, std::move(options));
        service->configure([] { return true; });
        if (oneUse) service->useDirectScreenSecurity();
        service->setTokenConsumed([] {});
        service->enable();
        check(loop.runUntil([&] { return service->connectionEndpoint().has_value(); }));
    }

    ~Host() {
        service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    MainLoop loop;
    ManualClock clock;
    desktop::FakeDesktop desktop;
    std::unique_ptr<RemoteDesktopService> service;
};

Host& host(bool oneUse) {
    static Host oneUseHost(true);
    static Host standingHost(false);
    return oneUse ? oneUseHost : standingHost;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t settings = data[0];
    auto& h = host(settings & 1);
    auto& service = *h.service;

    h.desktop.lock->set((settings & 2) ? desktop::ScreenLockState::locked : desktop::ScreenLockState::unlocked);
    service.setControl((settings & 4) != 0);  // also closes viewers of the previous input
    h.clock.advance(0.001);
    service.runDueTimers();
    if (!*service.enabled) {
        service.enable();
        h.loop.runUntil([&] { return service.connectionEndpoint().has_value(); }, std::chrono::seconds(1));
    }

    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    // One device throughout: grants replace each other instead of piling up across inputs.
    static const Uuid device = Uuid::random();
    if (auto text = service.deviceEndpoint(device, true)) {
        const auto token = parseJson(*text).at("token").get<std::string>();
        for (auto at = bytes.find(kPlaceholder); at != std::string::npos; at = bytes.find(kPlaceholder, at)) {
            bytes.replace(at, kPlaceholder.size(), token);
        }
    }

    auto connection = std::make_shared<MemoryViewerConnection>(1 << 20);
    acceptViewerConnection(service, connection);
    const std::size_t piece = std::size_t{1} << (((settings >> 5) & 7) + 3);  // 8 … 1024 bytes
    remote::RemoteDesktopFramer replies;
    auto takeReplies = [&] {
        while (connection->pump()) {
        }
        for (auto& frame : connection->written()) {
            // The host only ever sends frames a viewer can read.
            for (std::size_t at = 0; at < frame.size(); at += 4096) {
                replies.receive(ByteView(frame.data() + at, std::min<std::size_t>(4096, frame.size() - at)));
            }
        }
        connection->written().clear();
    };
    for (std::size_t at = 0; at < bytes.size() && !connection->closed(); at += piece) {
        connection->deliver(toBytes(std::string_view(bytes).substr(at, piece)));
        takeReplies();
    }
    for (int second = 0; second < ((settings >> 3) & 3); ++second) {
        h.clock.advance(1);
        service.runDueTimers();
        takeReplies();
    }
    connection->deliverEnd();
    takeReplies();
    h.loop.poll();  // completions of the timers' re-arming, as the running loop would take them

    // At most one session is ever open, and nothing is left of a closed connection.
    std::size_t authenticated = 0;
    for (auto& viewer : service.viewers()) authenticated += viewer.authenticated;
    check(authenticated <= 1);
    check(connection->closed());
    check(service.viewers().empty());
    return 0;
}
