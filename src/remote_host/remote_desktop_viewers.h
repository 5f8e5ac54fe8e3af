#pragma once
// The viewers the screen service holds: the viewer connections with each viewer's record, and the
// small interfaces through which the code of each concern reaches the viewers and the service.
// The record holds the viewers code's own part (the connection, its framing and admission, the
// picture the viewer last received) beside one record per concern (stills, stream, input, unlock),
// each changed only by its concern's code.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/main_loop.h"
#include "base/uuid.h"
#include "platform/desktop/desktop_geometry.h"
#include "platform/desktop/input_injector.h"
#include "remote/remote_desktop_framer.h"
#include "remote/remote_desktop_limits.h"
#include "remote/remote_desktop_message.h"
#include "remote/remote_video_flow.h"
#include "remote_host/clock_timers.h"
#include "remote_host/viewer_connection.h"

namespace tovrelin::remote_host {

class SecretText;

// The picture a viewer last received, written by the stills and the stream alike and read by the
// input code to map its points and by the pointer updates to place the pointer: the geometry and
// when. Which capture frame it showed is each kind's own (StillsState::lastSent, StreamState): a
// viewer keeps its still picture and its decoded stream apart, so a frame that went out one way
// is still new to the other. Part of the viewer's record; main loop only.
struct ViewerPicture {
    Uuid geometryID = Uuid::random();
    std::optional<std::uint32_t> displayID;
    desktop::DesktopRect bounds;
    double lastFrameAt = -std::numeric_limits<double>::infinity();

    // Pictures of `displayID` at `bounds` from now on: a new geometry when either differs, and then
    // true.
    bool follow(std::uint32_t displayID, const desktop::DesktopRect& bounds) {
        if (this->displayID == displayID && this->bounds == bounds) return false;
        geometryID = Uuid::random();
        this->displayID = displayID;
        this->bounds = bounds;
        return true;
    }
    // As if a picture of `displayID` at `bounds` under `geometry` was received at `at`.
    void show(const Uuid& geometry, std::uint32_t displayID, const desktop::DesktopRect& bounds, double at) {
        geometryID = geometry;
        this->displayID = displayID;
        this->bounds = bounds;
        lastFrameAt = at;
    }
};

// Something a viewer's record keeps running (a still frame, the stream, the pointer loop):
// cancelled when the viewer goes.
class RemoteDesktopTask {
public:
    virtual ~RemoteDesktopTask() = default;
    virtual void cancel() = 0;
};

struct RemoteDesktopClient {
    explicit RemoteDesktopClient(std::shared_ptr<ViewerConnection> connection, double now)
        : connection(std::move(connection)), lastRequest(now), lastReceivedAt(now) {}

    struct EncodedStill {
        Uuid streamID;
        std::uint64_t sequence = 0;
        double quality = 0;
        Bytes data;
        std::int64_t width = 0;
        std::int64_t height = 0;
    };
    // The viewer's still frames: remote_desktop_still_frames', on the main loop (the encoding itself
    // runs on the media state's still queue and posts its result back). The hello records whether
    // the viewer takes "unchanged" answers.
    // The last still picture the viewer got from a capture frame: the frame, the geometry it was
    // sent under and its size. "Unchanged" is said only of that very picture.
    struct SentStill {
        Uuid streamID;
        std::uint64_t sequence = 0;
        Uuid geometryID;
        std::int64_t width = 0;
        std::int64_t height = 0;
    };
    struct StillsState {
        bool acceptsUnchanged = false;
        std::optional<EncodedStill> lastEncoded;  // sent again as it is when nothing changed
        std::optional<SentStill> lastSent;        // none after a screenshot
    };
    struct ScrollLog {
        double started = 0;
        std::int64_t events = 0;
        double dx = 0;
        double dy = 0;
        double maxWait = 0;
    };
    // The viewer's input in progress: remote_desktop_input_injection's, on the main loop.
    struct InputState {
        std::optional<desktop::DesktopPoint> dragging;  // where the held left button went down
        std::optional<ScrollLog> scrollLog;
        // Lets go of a held drag, as when the viewer leaves mid-gesture.
        void releaseDrag(desktop::InputInjector& injector);
    };

    // The viewer's part in unlocking the screen: remote_desktop_unlock's, on the main loop. The
    // hello sets `waiting` and the access watch reads it to keep such a viewer through a lock.
    struct UnlockState {
        bool waiting = false;  // came in on a locked screen and has not seen it unlocked
        int failures = 0;      // unlock answers "unlockFailed" this session
        // The viewer is read while its unlock runs; its further unlock requests wait here, in
        // order, each with its password (wiped when it goes) and its completion.
        struct Request {
            std::shared_ptr<SecretText> password;
            Uuid messageID;
            std::function<void(std::exception_ptr)> done;
        };
        bool running = false;
        std::vector<Request> waitingRequests;
    };

    // The viewer's video stream with its pointer updates and sound: remote_desktop_video_stream's and
    // remote_desktop_cursor_updates', on the main loop. The hello records the codecs the viewer
    // speaks; the encoder itself works on the media state's encoding queue.
    struct StreamState {
        std::optional<std::string> videoCodec;
        std::shared_ptr<RemoteDesktopTask> streamTask;
        std::int64_t streamEdge = 2048;
        std::optional<std::uint32_t> streamDisplay;
        remote::RemoteVideoFlow flow;
        // The capture frame the stream sent last; it outlives a stream's run, as the encoder does.
        std::uint64_t lastSequence = 0;
        std::optional<Uuid> lastStreamID;
        bool forceKeyframe = true;
        std::shared_ptr<void> encoder;  // the stream's video encoder, kept by the streaming code
        std::optional<remote::RemoteVideoRate> rate;
        bool localCursor = false;
        std::shared_ptr<RemoteDesktopTask> cursorTask;
        std::optional<std::string> audioCodec;
        bool audioEnabled = false;
        std::uint64_t audioSequence = 0;
        remote::RemoteDesktopFrameStats streamStats{60};
        remote::RemoteDesktopFrameStats ackStats{60};

        // Ends the stream and the pointer updates; the encoder stays for a restart.
        void stop();
        // Ends them and lets go of the encoder, as when the viewer leaves.
        void end();
    };

    // The connection itself, its framing and its admission: remote_desktop_viewers', on the main loop.
    std::shared_ptr<ViewerConnection> connection;
    // The id it is listed under while connected: asking whether a viewer is still the one that work
    // began for then needs no search of the list, which happens for every message.
    std::optional<Uuid> listedAs;
    remote::RemoteDesktopFramer framer;
    // Acknowledgements of input handled in the batch being handled: they leave together once the
    // batch's input has gone to the desktop, or before any other reply, which keeps their order.
    Bytes pendingAcks;
    int batches = 0;
    bool authenticated = false;
    ClockTimers::Handle helloDeadline;
    std::int64_t unauthenticatedBytes = 0;
    // The rights the hello asked for and was granted: the dispatch's.
    bool controlRequested = false;
    bool deviceControlAllowed = false;
    double lastRequest;  // uptime
    ViewerPicture picture;
    // Stills under way; the viewers code cancels them when the viewer goes.
    std::vector<std::shared_ptr<RemoteDesktopTask>> frameTasks;
    double lastReceivedAt;  // uptime

    StillsState stills;
    StreamState stream;
    InputState input;
    UnlockState unlock;

    std::uint64_t messagesHandled = 0;
    // Run once everything queued has been handed to the network.
    std::vector<std::function<void()>> whenDrained;
};

using ClientRef = std::shared_ptr<RemoteDesktopClient>;

// Called once when a viewer's message has been handled and its reply has left, with what refused
// it or with none; the viewer's next message waits for it.
using RequestDone = std::function<void(std::exception_ptr)>;

// Runs `work` and hands what it threw to `done`.
inline void finish(const RequestDone& done, const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        done(std::current_exception());
        return;
    }
    done(nullptr);
}

// Replying to a viewer and ending it: what the code of each concern may do to a viewer beyond its
// own record. The service serves it with the viewers object; main loop only.
class ViewerReplies {
public:
    // The service's life: work that comes back to the main loop later locks it first, and while
    // it is held the service and every concern it holds stay.
    virtual std::weak_ptr<void> life() = 0;
    // Whether `client` is still the viewer connected as `id`; its id while it is connected.
    virtual bool isCurrent(const Uuid& id, const ClientRef& client) const = 0;
    virtual std::optional<Uuid> idOf(const ClientRef& client) const = 0;
    // Queues one framed message. Throws the framing error, or RemoteDesktopError::disconnected
    // after closing a viewer whose queue is full or that is already gone.
    virtual void send(const remote::RemoteDesktopMessage& message, const ClientRef& client) = 0;
    // By value: callers pass ids that live in closures or map entries this may free.
    virtual void close(Uuid id) = 0;

protected:
    ~ViewerReplies() = default;
};

// The entry check and routing of one viewer message: the dispatch's. `done` is called once, with an
// error or none, when the message's handling and reply are finished.
class ViewerMessages {
public:
    virtual void handle(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id,
                        RequestDone done) = 0;

protected:
    ~ViewerMessages() = default;
};

// The screen rules: what may happen now, answered from the service's switches, the user's home,
// the lock, the desktop's permissions and the viewer's rights. The concerns ask these answers and
// never put the rule together themselves; the service answers (remote_desktop_rules.cpp). Main
// loop only.
class ViewerAccess {
public:
    // The service is switched on and the user's home is reachable: what any session needs, that of
    // a viewer waiting on a locked screen to unlock it included.
    virtual bool serving() const = 0;
    // Pictures (stills, the stream, pointer updates, sound, the display list) may still flow:
    // serving, the screen unlocked (an unknown lock state counts as unlocked) and capture granted.
    virtual bool picturesAllowed() const = 0;
    // Pictures may flow and the viewer may control: its rights, the desktop's control and the
    // session's own input permission.
    virtual bool inputAllowed(const RemoteDesktopClient& client) const = 0;
    // The viewer may unlock the screen: its input rights, with the one-use screen tokens.
    virtual bool unlockAllowed(const RemoteDesktopClient& client) const = 0;
    // The clipboard policy's answer for the viewer (never while the screen is locked).
    virtual bool clipboardAllowed(const RemoteDesktopClient& client) const = 0;

protected:
    ~ViewerAccess() = default;
};

// What the concerns that wait or come back later work with: the service's loop, timers, clock and
// desktop worker, and its answers. References into the service, valid while it lives.
struct ConcernContext {
    MainLoop& loop;
    ClockTimers& timers;
    const Clock& clock;
    SerialQueue& desktopWork;
    ViewerReplies& replies;
    const ViewerAccess& access;
};

// What the viewers code asks of the service: the service's file serves it. Main loop only.
class ViewerEvents {
public:
    // The service's life: work that comes back to the main loop later locks it first.
    virtual std::weak_ptr<void> life() = 0;
    // Whether the service takes connections now (its switch, the user's home, the capture or a
    // lock in one-use token mode, a listening endpoint), and whether the one-use token mode's
    // tighter limits hold.
    virtual bool takesViewers() const = 0;
    virtual bool oneUseTokenMode() const = 0;
    // A frame request of an authenticated viewer, queued behind its earlier one (the stills');
    // throws what refuses it.
    virtual void queueFrame(const remote::RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id) = 0;
    // A viewer has gone; `anyAuthenticated` says whether an authenticated one is left.
    virtual void viewerLeft(bool anyAuthenticated) = 0;

protected:
    ~ViewerEvents() = default;
};

// The viewer connections: remote_desktop_viewers', held by the service, on the main loop. It owns
// the list of viewers by id and each viewer's own part of its record: admission, reading and
// de-framing, the outgoing queue with its held acknowledgements, and closing. Other code finds a
// viewer here and asks whether it is still the one it started work for; only this adds and removes.
class RemoteDesktopViewers {
public:
    using List = std::map<Uuid, ClientRef>;

    static constexpr std::size_t kMaximumViewersOneUse = 3;
    static constexpr std::size_t kMaximumViewers = 4;
    static constexpr std::size_t kMaximumUnauthenticatedOneUse = 2;
    static constexpr double kHelloDeadline = 3;
    static constexpr std::int64_t kUnauthenticatedBudget = 4096;

    struct Environment {
        ClockTimers& timers;
        const Clock& clock;
        std::shared_ptr<desktop::InputInjector> input;
        ViewerEvents& events;
        ViewerMessages& messages;
    };
    explicit RemoteDesktopViewers(Environment environment) : env_(std::move(environment)) {}

    // Whether `client` is still the viewer connected as `id`.
    bool isCurrent(const Uuid& id, const ClientRef& client) const { return client && client->listedAs == id; }
    ClientRef find(const Uuid& id) const {
        auto found = list_.find(id);
        return found == list_.end() ? nullptr : found->second;
    }
    std::optional<Uuid> idOf(const ClientRef& client) const { return client ? client->listedAs : std::nullopt; }
    std::size_t size() const { return list_.size(); }
    std::size_t unauthenticated() const {
        return static_cast<std::size_t>(
            std::count_if(list_.begin(), list_.end(), [](const auto& entry) { return !entry.second->authenticated; }));
    }
    // The authenticated viewer (a hello admits one at a time), or none.
    ClientRef authenticated() const {
        for (auto& [id, entry] : list_) {
            if (entry->authenticated) return entry;
        }
        return nullptr;
    }
    std::vector<Uuid> ids() const {
        std::vector<Uuid> result;
        for (auto& [id, entry] : list_) result.push_back(id);
        return result;
    }
    List::const_iterator begin() const { return list_.begin(); }
    List::const_iterator end() const { return list_.end(); }

    // Whether one more connection fits, the service willing.
    bool admissionOpen() const;
    void accept(std::shared_ptr<ViewerConnection> connection);
    // By value: callers pass ids that live in closures or map entries this may free.
    void close(Uuid id);
    // Queues one framed message. Throws the framing error, or RemoteDesktopError::disconnected after
    // closing a viewer whose queue is full or that is already gone.
    void send(const remote::RemoteDesktopMessage& message, const ClientRef& client);
    // The same for a message already framed.
    void sendFrame(Bytes frame, const ClientRef& client);
    // Sends the acknowledgement of an input message, held back while the viewer's batch runs.
    void sendAck(const Uuid& messageID, const ClientRef& client);

private:
    class InputBatch;
    struct MessageState;

    void received(const Uuid& id, const ClientRef& client, ByteView data);
    void handleBatch(const Uuid& id, const ClientRef& client, std::vector<remote::RemoteDesktopMessage> messages,
                     std::size_t index);
    void afterBatch(const Uuid& id, const ClientRef& client);
    // Hands the held acknowledgements to the connection, after the input they acknowledge.
    // Answers false when the connection would not take them.
    bool releaseAcks(const ClientRef& client);

    Environment env_;
    List list_;
};

}  // namespace tovrelin::remote_host
