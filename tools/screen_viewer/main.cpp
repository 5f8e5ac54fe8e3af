// screen_viewer <port> [token] [--control] [--version N] [--unlock] [--wait SECONDS]
// Connects to the screen service on 127.0.0.1, says hello and prints every message the host
// sends as one JSON line, until the connection ends or the wait passes. Exits 0 when the host
// answered "ready".

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "screen_viewer/screen_viewer.h"

int main(int argc, char** argv) {
    using namespace tovrelin::screen_viewer;
    if (argc < 2) {
        std::fprintf(stderr, "usage: screen_viewer <port> [token] [--control] [--version N] [--unlock] [--wait S]\n");
        return 2;
    }
    HelloOptions options;
    double wait = 5;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--control") == 0) {
            options.control = true;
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
        bool ready = false;
        while (auto message = viewer.waitMessage(std::chrono::milliseconds(static_cast<long>(wait * 1000)))) {
            std::cout << message->encodeJson() << std::endl;
            if (message->kind == tovrelin::remote::RemoteDesktopMessage::Kind::ready) ready = true;
        }
        return ready ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "screen_viewer: %s\n", error.what());
        return 1;
    }
}
