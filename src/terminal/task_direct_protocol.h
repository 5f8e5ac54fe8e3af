#pragma once
// The direct task channel between the Mac and a registered device on the private tunnel network:
// newline-terminated compact JSON messages, the framing limits both ends keep, the tunnel's
// device addresses and a small liveness record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/uuid.h"
#include "terminal/task_push_protocol.h"
#include "terminal/task_push_recipient.h"

namespace tovrelin::terminal {

struct TaskDirectMessage {
    enum class Kind : std::uint8_t { hello, welcome, ping, pong, event, ack };

    static constexpr std::string_view host = "10.77.88.1";
    static constexpr std::uint16_t port = 51821;
    // Fixed labels devices may use to tell channel data apart; nothing here sends them.
    static constexpr std::string_view refresh = "dev.tovrelin.direct-task.renew1";
    static constexpr std::string_view status = "dev.tovrelin.direct-task.state";
    static_assert(refresh.size() == 31 && status.size() == 30);

    // A JSON text (without the newline) of at most this many bytes makes one line.
    static constexpr std::size_t kMaximumLineBytes = 8192;

    Kind kind;
    std::optional<TaskDirectRegistration> registration;
    std::optional<TaskPushEvent> event;
    std::optional<Uuid> id;

    explicit TaskDirectMessage(Kind kind) : kind(kind) {}
    TaskDirectMessage(Kind kind, std::optional<TaskDirectRegistration> registration,
                      std::optional<TaskPushEvent> event = std::nullopt, std::optional<Uuid> id = std::nullopt);

    // Which fields the kind requires and forbids, the hello's registration check and the event's
    // own check at `now` (seconds since 2001-01-01). TaskPushError::invalid, or the event's error.
    void validate(double now) const;

    // The message as one line for the wire: validated at `now`, at most 8192 bytes of JSON and
    // a newline. Throws the validation error or TaskPushError::invalid when too long.
    Bytes frame(double now) const;
    Bytes frame() const;  // at the current wall-clock time

    Json toJson() const;
    // A missing or unknown kind, or a field of the wrong type, is a JsonError; no rule is applied.
    static TaskDirectMessage fromJson(const Json& json);

    static std::optional<Kind> kindFromText(std::string_view text);
    static std::string_view kindText(Kind kind);

    // "10.77.88." followed by 2 ... 33 in plain decimal, nothing else.
    static bool isDeviceAddress(std::string_view text);

    friend bool operator==(const TaskDirectMessage&, const TaskDirectMessage&) = default;
};

// Cuts one connection's bytes into messages. After any failure the connection is to be dropped:
// the failing line stays at the front of the buffer.
class TaskDirectFramer {
public:
    static constexpr std::size_t kMaximumChunkBytes = 32768;

    // Appends the chunk and returns every complete, valid message it finishes, in line order.
    // Throws TaskPushError::invalid for an oversized chunk or line, or an empty line; the
    // JsonError of a line that does not decode; or the validation error of a message.
    std::vector<TaskDirectMessage> receive(ByteView chunk, double now);
    std::vector<TaskDirectMessage> receive(ByteView chunk);  // validated at the current wall-clock time

    std::size_t bufferedBytes() const { return buffer_.size(); }

private:
    std::string buffer_;
};

// Whether a peer's silence calls for an alert; one alert per silence. Times are seconds on a
// clock the owner chooses.
struct TaskDirectLiveness {
    std::optional<double> lastResponse;
    bool alerted = false;

    void received(double at);
    bool shouldAlert(double at, double timeout);
};

}  // namespace tovrelin::terminal
