// screen_viewer <port> [token] [--control] [--version N] [--unlock] [--still] [--wait SECONDS]
//               [--stream SECONDS]
// Connects to the screen service on 127.0.0.1, says hello and prints every message the host
// sends as one JSON line, until the connection ends or the wait passes. Exits 0 when the host
// answered "ready". With --still it then asks for one still frame, prints "still <width>x<height>
// jpeg <bytes>" for it instead of its JSON, and exits 0 only when that frame came as a JPEG.
// With --stream it asks for the H.264 stream instead, acknowledges every video frame as a phone
// does, and for SECONDS (0: until the host ends it) prints "frames <count> bytes <received>" every
// second in place of the frames' JSON; it exits 0 when at least one video frame came.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "screen_viewer/screen_viewer.h"

namespace {

using tovrelin::screen_viewer::ScreenViewer;

// After "ready", the stream for `seconds` (0: until it ends), each frame acknowledged.
int streamFor(ScreenViewer& viewer, double wait, double seconds) {
    using Kind = tovrelin::remote::RemoteDesktopMessage::Kind;
    using Clock = std::chrono::steady_clock;
    const auto ready = viewer.waitMessage(std::chrono::milliseconds(static_cast<long>(wait * 1000)));
    if (!ready || ready->kind != Kind::ready) {
        std::cout << (ready ? ready->encodeJson() : std::string("no answer")) << std::endl;
        return 1;
    }
    std::cout << ready->encodeJson() << std::endl;
    viewer.send(tovrelin::remote::RemoteDesktopMessage(Kind::streamStart, tovrelin::Uuid::random()));
    const auto started = Clock::now();
    auto said = started;
    long frames = 0;
    while (!viewer.closed() && (seconds == 0 || Clock::now() - started < std::chrono::duration<double>(seconds))) {
        pollfd readable{viewer.fd(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        viewer.pump();
        while (auto message = viewer.take()) {
            if (message->kind != Kind::videoFrame) continue;
            ++frames;
            tovrelin::remote::RemoteDesktopMessage ack(Kind::streamAck, tovrelin::Uuid::random());
            ack.streamSequence = message->streamSequence;
            viewer.send(ack);
        }
        if (Clock::now() - said >= std::chrono::seconds(1)) {
            said = Clock::now();
            std::cout << "frames " << frames << " bytes " << viewer.bytesReceived() << std::endl;
        }
    }
    std::cout << "frames " << frames << " bytes " << viewer.bytesReceived() << (viewer.closed() ? " closed" : "")
              << std::endl;
    return frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovrelin::screen_viewer;
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: screen_viewer <port> [token] [--control] [--version N] [--unlock] [--still] [--wait S]\n");
        return 2;
    }
    HelloOptions options;
    double wait = 5;
    bool still = false;
    double stream = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--control") == 0) {
            options.control = true;
        } else if (std::strcmp(argv[i], "--still") == 0) {
            still = true;
        } else if (std::strcmp(argv[i], "--unlock") == 0) {
            options.supportsUnlock = true;
        } else if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
            options.screenProtocolVersion = std::strtoll(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--stream") == 0 && i + 1 < argc) {
            stream = std::strtod(argv[++i], nullptr);
        } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait = std::strtod(argv[++i], nullptr);
        } else {
            options.token = argv[i];
        }
    }
    if (stream >= 0) options.videoCodecs = std::vector<std::string>{"h264"};
    try {
        ScreenViewer viewer(static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10)));
        viewer.hello(options);
        using Kind = tovrelin::remote::RemoteDesktopMessage::Kind;
        if (stream >= 0) return streamFor(viewer, wait, stream);
        bool ready = false;
        bool gotStill = false;
        std::optional<tovrelin::Uuid> request;
        while (auto message = viewer.waitMessage(std::chrono::milliseconds(static_cast<long>(wait * 1000)))) {
            if (message->kind == Kind::frame && request && message->id == *request) {
                // The picture itself would be one enormous line.
                const auto& image = message->image;
                const bool jpeg =
                    image && image->size() > 3 && (*image)[0] == 0xFF && (*image)[1] == 0xD8 && (*image)[2] == 0xFF;
                std::cout << "still " << message->width.value_or(0) << "x" << message->height.value_or(0)
                          << (jpeg ? " jpeg " : " other ") << (image ? image->size() : 0) << std::endl;
                gotStill = jpeg;
                break;
            }
            std::cout << message->encodeJson() << std::endl;
            if (message->kind == Kind::ready) {
                ready = true;
                if (still && !request) {
                    tovrelin::remote::RemoteDesktopMessage ask(Kind::frameRequest, tovrelin::Uuid::random());
                    request = ask.id;
                    viewer.send(ask);
                }
            }
        }
        return ready && (!still || gotStill) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "screen_viewer: %s\n", error.what());
        return 1;
    }
}
