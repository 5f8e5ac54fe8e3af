// screen_viewer <port> [token] [--control] [--version N] [--unlock] [--still] [--wait SECONDS]
// Connects to the screen service on 127.0.0.1, says hello and prints every message the host
// sends as one JSON line, until the connection ends or the wait passes. Exits 0 when the host
// answered "ready". With --still it then asks for one still frame, prints "still <width>x<height>
// jpeg <bytes>" for it instead of its JSON, and exits 0 only when that frame came as a JPEG.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "screen_viewer/screen_viewer.h"

int main(int argc, char** argv) {
    using namespace tovrelin::screen_viewer;
    if (argc < 2) {
        std::fprintf(stderr, "usage: screen_viewer <port> [token] [--control] [--version N] [--unlock] [--still] [--wait S]\n");
        return 2;
    }
    HelloOptions options;
    double wait = 5;
    bool still = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--control") == 0) {
            options.control = true;
        } else if (std::strcmp(argv[i], "--still") == 0) {
            still = true;
        } else if (std::strcmp(argv[i], "--unlock") == 0) {
            options.supportsUnlock = true;
        } else if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
            options.screenProtocolVersion = std::strtoll(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait = std::strtod(argv[++i], nullptr);
        } else {
            options.token = argv[i];
        }
    }
    try {
        ScreenViewer viewer(static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10)));
        viewer.hello(options);
        using Kind = tovrelin::remote::RemoteDesktopMessage::Kind;
        bool ready = false;
        bool gotStill = false;
        std::optional<tovrelin::Uuid> request;
        while (auto message = viewer.waitMessage(std::chrono::milliseconds(static_cast<long>(wait * 1000)))) {
            if (message->kind == Kind::frame && request && message->id == *request) {
                // The picture itself would be one enormous line.
                const auto& image = message->image;
                const bool jpeg = image && image->size() > 3 && (*image)[0] == 0xFF && (*image)[1] == 0xD8 &&
                                  (*image)[2] == 0xFF;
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
