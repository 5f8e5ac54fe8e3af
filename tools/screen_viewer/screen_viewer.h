#pragma once
// A viewer of the screen protocol for tests: connects to 127.0.0.1:<port>, speaks framed messages,
// and collects what the host sends. Reading is explicit (pump or wait), so a test can make a
// viewer that stops reading by not asking it to.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "remote/remote_desktop_framer.h"
#include "remote/remote_desktop_message.h"

namespace tovrelin::screen_viewer {

class ScreenViewerError : public Error {
public:
    using Error::Error;
};

struct HelloOptions {
    std::optional<std::string> token;
    std::optional<std::int64_t> screenProtocolVersion = 2;
    std::optional<bool> control;
    std::optional<bool> supportsUnlock;
    std::optional<bool> acceptsUnchangedFrames;
    std::optional<std::vector<std::string>> videoCodecs;
    std::optional<std::vector<std::string>> audioCodecs;
};

class ScreenViewer {
public:
    // Connects to the loopback port; throws ScreenViewerError.
    explicit ScreenViewer(std::uint16_t port);
    ~ScreenViewer();
    ScreenViewer(const ScreenViewer&) = delete;
    ScreenViewer& operator=(const ScreenViewer&) = delete;

    static remote::RemoteDesktopMessage helloMessage(const HelloOptions& options);

    // Sends a hello and returns its id.
    Uuid hello(const HelloOptions& options);
    void send(const remote::RemoteDesktopMessage& message);
    // Writes raw bytes; false when the host has closed the connection.
    bool sendRaw(ByteView bytes);

    // Reads what has arrived without waiting; true when something new came (or the end).
    bool pump();
    // Waits up to `limit` for the next message; none on timeout or end of stream.
    std::optional<remote::RemoteDesktopMessage> waitMessage(std::chrono::milliseconds limit);
    // Takes the oldest message received, if any.
    std::optional<remote::RemoteDesktopMessage> take();

    bool closed() const { return closed_; }
    // Messages received and not taken yet.
    const std::deque<remote::RemoteDesktopMessage>& messages() const { return messages_; }
    std::size_t bytesReceived() const { return bytesReceived_; }
    // The host sent something that is not a valid frame.
    bool protocolError() const { return protocolError_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    bool protocolError_ = false;
    std::size_t bytesReceived_ = 0;
    remote::RemoteDesktopFramer framer_;
    std::deque<remote::RemoteDesktopMessage> messages_;
};

}  // namespace tovrelin::screen_viewer
