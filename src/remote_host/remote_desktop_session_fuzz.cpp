// Drives whole viewer connections through the screen service: the input is what two viewers send,
// handed over in pieces, with the host's replies taken as they come. The service runs on a fake
// desktop (one small display) and a manual clock, made anew for every input.
//
// Input: two leading bytes of settings, then the viewer's bytes.
//   first:  bit 0 one-use token mode, bit 1 screen locked, bit 2 control switched on, bits 3-4 how
//           many seconds pass after the bytes, bits 5-7 the piece size (8 << n bytes, at least
//           1/128 of the bytes)
//   second: bit 0 clipboard switched on, bit 1 a batch of sound after every piece, bit 2 a
//           captured frame after every piece, bit 3 no screenshot to be had, bits 4-5 how long
//           each piece takes (0, 10 ms, 200 ms, 1.1 s), bit 6 the lock switches halfway, bit 7 a
//           second display appears halfway
// Two viewers are connected from the start: the bytes before "<<viewer 2>>" are the first one's,
// the bytes after it the second one's (silent when it is absent), handed over piece for piece in
// turn, so that one viewer's close can fall in the middle of the other's reply.
// Every 44-byte run of "@…@=" becomes a token the service just issued (one per viewer), so that
// the handshake can succeed, and every "00000000-0000-0000-0000-00000000C0DE" the geometry of the
// newest frame the host sent, as a viewer echoes it, so that input is reached.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/main_loop.h"
#include "platform/desktop/fake_desktop.h"
#include "remote/remote_desktop_framer.h"
#include "remote/remote_test_pictures.h"
#include "remote_host/memory_viewer_connection.h"
#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_service.h"

using namespace tovrelin;
using namespace tovrelin::remote_host;

namespace {

const std::string kPlaceholder = std::string(43, '@') + "=";
const std::string kGeometryPlaceholder = "00000000-0000-0000-0000-00000000C0DE";
const std::string kSecondViewer = "<<viewer 2>>";
// Small enough that a still or a stream frame costs little.
constexpr int kWidth = 96;
constexpr int kHeight = 60;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

void check(bool condition, int line = __builtin_LINE()) {
    if (condition) return;
    std::fprintf(stderr, "session fuzz: check on line %d failed\n", line);
    std::abort();
}

struct Host {
    Host(bool oneUse, bool screenshot) {
        // Memory-backed where there is such a folder: every start writes the endpoint file through to disk.
        folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        folder += "/tovrelin-session-fuzz-XXXXXX";
        check(::mkdtemp(folder.data()) != nullptr);
        desktop.displays->set({{1, "Fake-1", {0, 0, kWidth, kHeight}, true, 60}}, 1);
        static const auto shot = picture(media::PixelFormat::bgra);
        if (screenshot) desktop.capture->picture = shot;
        desktop::CursorImage pointer;
        pointer.width = pointer.height = 4;
        pointer.serial = 1;
        pointer.argb.assign(4 * 4 * 4, 0xff);
        desktop.cursor->image = pointer;
        RemoteDesktopServiceOptions options;
        options.directory = folder + "/RemoteDesktop";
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

    static media::PixelBuffer picture(media::PixelFormat format) {
        auto shade = [](int x, int y) { return remote::testing::Rgb{double(x * 2), double(y * 3), 90}; };
        return format == media::PixelFormat::bgra ? remote::testing::makeBgra(kWidth, kHeight, shade)
                                                  : remote::testing::makeNv12(kWidth, kHeight, shade);
    }

    std::string folder;  // made anew for every input, so that nothing is left when a run ends abruptly
    MainLoop loop;
    ManualClock clock;
    desktop::FakeDesktop desktop;
    std::unique_ptr<RemoteDesktopService> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t settings = data[0];
    const std::uint8_t more = data[1];
    Host h(settings & 1, !(more & 8));
    auto& service = *h.service;

    h.desktop.lock->set((settings & 2) ? desktop::ScreenLockState::locked : desktop::ScreenLockState::unlocked);
    service.setControl((settings & 4) != 0);
    service.setClipboard((more & 1) != 0);
    // The first watchdog pass settles the switches and the lock (a lock revokes the tokens issued before it).
    h.clock.advance(1);
    service.runDueTimers();

    // One viewer's side: its bytes, where its geometries go, and its connection.
    struct Viewer {
        std::string bytes;
        // Filled in with the newest geometry until each has gone out whole.
        std::vector<std::size_t> geometrySlots;
        std::shared_ptr<MemoryViewerConnection> connection = std::make_shared<MemoryViewerConnection>(1 << 20);
    };
    std::string all(reinterpret_cast<const char*>(data + 2), size - 2);
    Viewer viewers[2];
    if (auto split = all.find(kSecondViewer); split != std::string::npos) {
        viewers[0].bytes = all.substr(0, split);
        viewers[1].bytes = all.substr(split + kSecondViewer.size());
    } else {
        viewers[0].bytes = std::move(all);
    }
    static const Uuid devices[2] = {Uuid::random(), Uuid::random()};
    for (int n = 0; n < 2; ++n) {
        auto& viewer = viewers[n];
        if (auto text = service.deviceEndpoint(devices[n], true)) {
            replaceAll(viewer.bytes, kPlaceholder, parseJson(*text).at("token").get<std::string>());
        }
        for (auto found = viewer.bytes.find(kGeometryPlaceholder); found != std::string::npos;
             found = viewer.bytes.find(kGeometryPlaceholder, found + kGeometryPlaceholder.size())) {
            viewer.geometrySlots.push_back(found);
        }
        acceptViewerConnection(service, viewer.connection);
    }
    auto allClosed = [&] { return viewers[0].connection->closed() && viewers[1].connection->closed(); };

    // 8 … 1024 bytes, but at most 128 pieces: a long input should not spend its time being handed over.
    const std::size_t longest = std::max(viewers[0].bytes.size(), viewers[1].bytes.size());
    const std::size_t piece = std::max(std::size_t{1} << (((settings >> 5) & 7) + 3), (longest + 127) / 128);
    static constexpr double kPieceTimes[] = {0, 0.01, 0.2, 1.1};
    const double pieceTime = kPieceTimes[(more >> 4) & 3];
    remote::RemoteDesktopFramer replies[2];
    std::string geometry;  // of the newest frame, as text
    auto takeReplies = [&] {
        bool moved = false;
        // Each pump may close a viewer from inside its handler while the other's replies wait.
        for (bool again = true; again;) {
            again = false;
            for (auto& viewer : viewers) again = viewer.connection->pump() || again;
            moved = moved || again;
        }
        for (int n = 0; n < 2; ++n) {
            auto& written = viewers[n].connection->written();
            for (auto& frame : written) {
                // The host only ever sends frames a viewer can read.
                for (std::size_t at = 0; at < frame.size(); at += 4096) {
                    for (auto& reply : replies[n].receive(
                             ByteView(frame.data() + at, std::min<std::size_t>(4096, frame.size() - at)))) {
                        if (reply.kind == remote::RemoteDesktopMessage::Kind::frame && reply.geometryID) {
                            geometry = reply.geometryID->string();
                        }
                    }
                }
            }
            written.clear();
        }
        return moved;
    };
    auto stillsUnderWay = [&] {
        for (auto& [id, client] : service.impl().clients) {
            if (!client->frameTasks.empty()) return true;
        }
        return false;
    };
    // Runs what the bytes set going until nothing moves: the loop's handlers, the desktop worker
    // and the still encoder.
    auto settle = [&] {
        for (int round = 0; round < 64; ++round) {
            service.impl().desktopWork.sync([] {});
            bool moved = h.loop.poll() > 0;
            auto& media = service.impl().media;
            if (media && stillsUnderWay()) {
                media->stillEncoder.sync([] {});
                moved = h.loop.poll() > 0 || moved;
            }
            moved = takeReplies() || moved;
            if (!moved) break;
        }
    };
    static const auto captured = std::make_shared<const media::PixelBuffer>(Host::picture(media::PixelFormat::nv12));
    bool halfway = false;
    for (std::size_t at = 0; at < longest && !allClosed(); at += piece) {
        for (auto& viewer : viewers) {
            if (at >= viewer.bytes.size() || viewer.connection->closed()) continue;
            if (!geometry.empty()) {
                for (auto slot : viewer.geometrySlots) {
                    if (slot + geometry.size() > at) viewer.bytes.replace(slot, geometry.size(), geometry);
                }
            }
            viewer.connection->deliver(toBytes(std::string_view(viewer.bytes).substr(at, piece)));
            settle();
        }
        // What happens on the host's side between two pieces; settled again only when anything did.
        bool stirred = false;
        if ((more & 2) && *service.connected) {
            service.deliverAudio({{0x21, 0x10, 0x04}, {0x21, 0x10, 0x05}});
            stirred = true;
        }
        if ((more & 4) && service.impl().media && service.impl().media->captureStream) {
            desktop::CapturedFrame frame;
            frame.picture = captured;
            service.impl().media->captureStream->frameArrived(std::move(frame));
            stirred = true;
        }
        if (pieceTime > 0) {
            h.clock.advance(pieceTime);
            service.runDueTimers();
            stirred = true;
        }
        if (!halfway && at + piece >= longest / 2) {
            halfway = true;
            if (more & 64) {
                h.desktop.lock->set((settings & 2) ? desktop::ScreenLockState::unlocked : desktop::ScreenLockState::locked);
            }
            if (more & 128) {
                h.desktop.displays->set({{1, "Fake-1", {0, 0, kWidth, kHeight}, true, 60},
                                         {2, "Fake-2", {kWidth, 0, kHeight, kWidth}, true, 60}},
                                        (settings & 8) ? 2 : 1);
            }
            stirred = true;
        }
        if (stirred) settle();
    }
    for (int second = 0; second < ((settings >> 3) & 3); ++second) {
        h.clock.advance(1);
        service.runDueTimers();
        settle();
    }
    for (auto& viewer : viewers) viewer.connection->deliverEnd();
    settle();
    // A request still under way (an unlock waiting for the screen, a paced still) reads the end
    // only when it finishes; the host's own deadlines bound that.
    for (int second = 0; second < 30 && !allClosed(); ++second) {
        h.clock.advance(1);
        service.runDueTimers();
        settle();
    }

    // At most one session is ever open, and nothing is left of a closed connection.
    std::size_t authenticated = 0;
    for (auto& viewer : service.viewers()) authenticated += viewer.authenticated;
    check(authenticated <= 1);
    check(allClosed());
    check(service.viewers().empty());
    return 0;
}
