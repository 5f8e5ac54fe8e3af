// Video streaming: the start of a viewer's stream, its loop (display and capture setup, the
// geometry, waiting for new frames, flow and rate control, H.264 encoding off the main loop,
// sending and statistics) and the acknowledgements that steer it.

#include <cmath>
#include <mutex>

#include "base/log.h"
#include "remote/remote_audio_codec.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_video_encoder.h"
#include "remote/remote_video_limits.h"
#include "remote_host/remote_desktop_video_stream.h"

#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_shared.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;
using Kind = RemoteDesktopMessage::Kind;

namespace {

constexpr double kFrameWait = 0.5;
constexpr double kSetupLifetime = 2;
constexpr double kRefusalLimit = 5;
constexpr double kRefusalPause = 0.001;
constexpr std::int64_t kHighQualityEdge = 3840;

// The viewer's encoder. Opening and closing x264 takes tens of milliseconds (and closing joins its
// threads), so it is opened by its first encode on the encode queue and closed off the main loop
// too. A stream that was replaced may still be encoding when the next starts, so each use holds
// the lock.
struct StreamEncoder {
    StreamEncoder(std::int64_t width, std::int64_t height, bool highQuality)
        : width(width), height(height), highQuality(highQuality) {}
    const std::int64_t width;
    const std::int64_t height;
    const bool highQuality;
    std::mutex mutex;
    std::unique_ptr<remote::RemoteVideoEncoder> encoder;  // under the lock

    // Closed on `closer`, wherever its last holder lets go; where it is when the closer has
    // already ended with its service (nothing is left there to keep waiting).
    static std::shared_ptr<StreamEncoder> make(std::int64_t width, std::int64_t height, bool highQuality,
                                               std::weak_ptr<SerialQueue> closer) {
        return std::shared_ptr<StreamEncoder>(new StreamEncoder(width, height, highQuality),
                                              [closer = std::move(closer)](StreamEncoder* encoder) {
                                                  // One that never opened has nothing to join. Its last holder is the
                                                  // only one left, so no lock is needed to look.
                                                  if (!encoder->encoder) return delete encoder;
                                                  auto queue = closer.lock();
                                                  if (!queue) return delete encoder;
                                                  queue->async([encoder] {
                                                      delete encoder;
                                                      returnFreedMemory();
                                                  });
                                              });
    }
};

// One wait's frame, taken on the capture thread: what its encode needs is settled on the main
// loop when the wait begins, so that the new frame goes to the encoding queue at once and the main
// loop hears of it after (one thread woken on the frame's way instead of two). Either the capture
// thread takes it or the main loop closes it, once; a closed one is never taken.
struct DirectTake {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Back-pressure: while the wait lasts nothing is sent, and acknowledgements only take frames
    // away, so sending stays allowed until the oldest frame in flight is too old.
    std::optional<double> oldestSentAt;
    std::shared_ptr<StreamEncoder> encoder;
    std::optional<std::int64_t> bitrate;

    std::mutex mutex;
    bool open = true;       // under the lock
    bool taken = false;     // under the lock
    bool keyframe = false;  // under the lock: a key frame asked for while it waits counts too

    // Main loop: true when the capture thread took it (its encode is under way).
    bool close() {
        std::lock_guard lock(mutex);
        open = false;
        return taken;
    }
    void askKeyframe() {
        std::lock_guard lock(mutex);
        keyframe = true;
    }
};

struct Setup {
    std::uint32_t requested = 0;
    std::int64_t edge = 0;
    desktop::DesktopRect bounds;
    std::uint32_t displayID = 0;
    desktop::ScreenCaptureKey key;
    double at = 0;
};

class StreamTask final : public RemoteDesktopTask, public std::enable_shared_from_this<StreamTask> {
public:
    StreamTask(const RemoteDesktopStreaming& streaming, std::weak_ptr<void> life, ClientRef client, Uuid id)
        : streaming_(streaming), life_(std::move(life)), client_(std::move(client)), id_(id) {}

    void cancel() override {
        cancelled_ = true;
        pause_.cancel();
        if (direct_) direct_->close();
    }

    // The viewer asked for a key frame: the frame being waited for is one, wherever it is taken.
    void keyframeAsked() {
        if (direct_) direct_->askKeyframe();
    }

    void schedule() {
        auto alive = life_.lock();
        if (!alive) return;
        std::weak_ptr<StreamTask> weak = weak_from_this();
        env().loop.post([weak] {
            if (auto self = weak.lock()) self->pass();
        });
    }

private:
    const RemoteDesktopStreaming::Environment& env() const { return streaming_.environment(); }

    // Ends the loop; a failure closes the viewer unless the loop was cancelled or the viewer left.
    void fail() {
        if (!cancelled_ && env().replies.isCurrent(id_, client_)) env().replies.close(id_);
    }

    void pass() {
        auto alive = life_.lock();
        if (!alive || cancelled_ || !env().replies.isCurrent(id_, client_)) return;
        auto& client = *client_;
        if (!client.authenticated || !env().access.picturesAllowed()) return fail();
        const std::uint32_t requested = client.stream.streamDisplay.value_or(env().displays.mainDisplayID());
        const double now = env().clock.uptime();
        auto& media = env().media.sharedMedia();
        bool reuse = setup_ && setup_->requested == requested && setup_->edge == client.stream.streamEdge &&
                     setup_->key.audio == client.stream.audioEnabled &&
                     setup_->key.cursor != client.stream.localCursor && now - setup_->at < kSetupLifetime &&
                     media.runs(setup_->key);
        if (reuse) {
            auto display = env().displays.display(setup_->displayID);
            reuse = display && display->bounds == setup_->bounds;
        }
        if (!reuse) {
            auto content = env().displays.current(requested, false);
            auto display = env().displays.captured(content, requested);
            if (!display) {
                env().displays.drop();
                return fail();
            }
            const auto sourceWidth = static_cast<std::int64_t>(display->bounds.width);
            const auto sourceHeight = static_cast<std::int64_t>(display->bounds.height);
            // A server that does not know its refresh rate (Xvfb says 0) gets the 60 Hz budget.
            const double refresh = display->refreshRate > 0 ? display->refreshRate : 60;
            const double factor = remote::RemoteVideoLimits::scale(sourceWidth, sourceHeight, client.stream.streamEdge,
                                                                   remote::RemoteVideoLimits::pixelBudget(refresh));
            auto even = [&](std::int64_t source) {
                auto scaled = static_cast<std::int64_t>(std::trunc(static_cast<double>(source) * factor));
                return std::max<std::int64_t>(scaled, 2) / 2 * 2;
            };
            Setup made;
            made.requested = requested;
            made.edge = client.stream.streamEdge;
            made.bounds = display->bounds;
            made.displayID = display->id;
            made.key = desktop::ScreenCaptureKey{display->id,  even(sourceWidth),          even(sourceHeight),
                                                 std::nullopt, client.stream.audioEnabled, !client.stream.localCursor};
            made.at = now;
            setup_ = made;
        }
        if (client.picture.follow(setup_->displayID, setup_->bounds)) client.stream.forceKeyframe = true;
        auto stream = env().media.captureFor(setup_->key);
        if (!stream) return fail();
        stream->feedsAStream = true;
        if (client.stream.lastStreamID != stream->id) client.stream.forceKeyframe = true;

        // A frame skipped for its size counts as seen, so the wait is for the one after it.
        std::uint64_t after = client.stream.lastSequence;
        std::optional<Uuid> ofStream = client.stream.lastStreamID;
        if (skipped_ && skipped_->streamID == stream->id) {
            after = skipped_->sequence;
            ofStream = skipped_->streamID;
        }
        std::weak_ptr<StreamTask> weak = weak_from_this();
        // Weakly: the waiter sits in the stream's own table.
        std::weak_ptr<RemoteDesktopCaptureStream> weakStream = stream;
        auto direct = directTake(now);
        direct_ = direct;
        RemoteDesktopCaptureStream::TakeAtOnce take;
        std::function<void()> coming;
        if (direct) {
            if (!handOver_) handOver_ = std::make_shared<QueueHandOver>(media.streamEncoder);
            // The encoding queue's thread wakes while the frame is still being grabbed.
            coming = [direct, handOver = handOver_] {
                {
                    std::lock_guard lock(direct->mutex);
                    if (!direct->open) return;
                }
                handOver->expect();
            };
            take = [direct, weak, &loop = env().loop, handOver = handOver_, &clock = env().clock,
                    standIn = media.encodeFrame](const RemoteDesktopCaptureStream::Snapshot& snapshot) {
                const auto& picture = *snapshot.pixelBuffer;
                // Skipping a frame of another size is the main loop's.
                if (picture.width() != direct->width || picture.height() != direct->height) return false;
                std::lock_guard lock(direct->mutex);
                if (!direct->open) return false;
                const double now = clock.uptime();
                if (direct->oldestSentAt && now - *direct->oldestSentAt > remote::RemoteVideoFlow::maximumAge)
                    return false;
                direct->open = false;
                direct->taken = true;
                // Handed over under the lock: once the main loop has closed it, nothing more goes out.
                handOver->hand(encodeJob(loop, weak, direct->encoder, snapshot, direct->keyframe, direct->bitrate, now,
                                         true, standIn));
                return true;
            };
        }
        stream->waitForFrame(
            after, ofStream, kFrameWait,
            [weak, weakStream, direct] {
                auto self = weak.lock();
                if (!self) return;
                // Taken on the capture thread: its encode goes on to `encoded`.
                if (direct && direct->close()) return;
                if (auto stream = weakStream.lock()) {
                    self->frameReady(stream);
                } else {
                    self->schedule();
                }
            },
            std::move(take), std::move(coming));
    }

    // What a frame taken on the capture thread needs, when the next frame can go that way: the
    // stream's encoder is open at the right size and sending is allowed now. The first frame of
    // an encoder and a stream held back by its viewer go through the main loop.
    std::shared_ptr<DirectTake> directTake(double now) {
        auto& client = *client_;
        auto encoder = std::static_pointer_cast<StreamEncoder>(client.stream.encoder);
        const bool highQuality = client.stream.streamEdge == kHighQualityEdge;
        if (!encoder || encoder->width != setup_->key.width || encoder->height != setup_->key.height ||
            encoder->highQuality != highQuality || refusedSince_ || !client.stream.flow.canSend(now)) {
            return nullptr;
        }
        auto direct = std::make_shared<DirectTake>();
        direct->width = setup_->key.width;
        direct->height = setup_->key.height;
        const auto& pending = client.stream.flow.pending();
        if (!pending.empty()) direct->oldestSentAt = pending.front().sentAt;
        direct->encoder = std::move(encoder);
        direct->bitrate = pendingBitrate_;
        direct->keyframe = client.stream.forceKeyframe;
        return direct;
    }

    // One frame's encode, for the encoding queue; the result comes back to `encoded` on the main loop.
    static std::function<void()> encodeJob(
        MainLoop& loop, std::weak_ptr<StreamTask> weak, std::shared_ptr<StreamEncoder> encoder,
        RemoteDesktopCaptureStream::Snapshot snapshot, bool keyframe, std::optional<std::int64_t> bitrate,
        double encodeStart, bool direct,
        std::function<remote::RemoteVideoPacket(const media::PixelBuffer&, bool)> standIn) {
        return [weak = std::move(weak), &loop, encoder = std::move(encoder), snapshot = std::move(snapshot), keyframe,
                bitrate, encodeStart, direct, standIn = std::move(standIn)] {
            std::optional<remote::RemoteVideoPacket> packet;
            double vt = 0;
            std::int64_t current = 0;
            {
                std::lock_guard lock(encoder->mutex);
                try {
                    if (standIn) {
                        packet = standIn(*snapshot.pixelBuffer, keyframe);
                        current = bitrate.value_or(0);
                    } else {
                        if (!encoder->encoder) {
                            encoder->encoder = std::make_unique<remote::RemoteVideoEncoder>(
                                encoder->width, encoder->height, encoder->highQuality);
                        }
                        if (bitrate) encoder->encoder->setBitrate(*bitrate);
                        packet = encoder->encoder->encode(*snapshot.pixelBuffer, keyframe);
                        vt = encoder->encoder->lastEncodeSeconds();
                        current = encoder->encoder->bitrate();
                    }
                } catch (const std::exception&) {
                    packet.reset();  // the stream fails, as for an encoder that cannot open
                }
            }
            loop.post([weak, packet = std::move(packet), snapshot, encodeStart, vt, current, direct]() mutable {
                if (auto self = weak.lock())
                    self->encoded(std::move(packet), snapshot, encodeStart, vt, current, direct);
            });
        };
    }

    void frameReady(const std::shared_ptr<RemoteDesktopCaptureStream>& stream) {
        auto alive = life_.lock();
        if (!alive || cancelled_ || !env().replies.isCurrent(id_, client_)) return;
        auto& client = *client_;
        client.picture.lastFrameAt = env().clock.uptime();
        auto snapshot = stream->snapshot();
        if (!snapshot) return schedule();
        if (client.stream.lastStreamID == snapshot->streamID && client.stream.lastSequence == snapshot->sequence)
            return schedule();
        if (skipped_ && skipped_->streamID == snapshot->streamID && skipped_->sequence == snapshot->sequence) {
            return schedule();
        }
        const double now = env().clock.uptime();
        if (!client.stream.flow.canSend(now)) {
            if (!refusedSince_) {
                refusedSince_ = now;
            } else if (now - *refusedSince_ > kRefusalLimit) {
                return fail();
            }
            std::weak_ptr<StreamTask> weak = weak_from_this();
            pause_ = env().timers.after(kRefusalPause, [weak] {
                if (auto self = weak.lock()) self->pass();
            });
            return;
        }
        if (refusedSince_ && client.stream.rate) client.stream.rate->noteBlocked(std::max(0.0, now - *refusedSince_));
        refusedSince_.reset();

        const bool highQuality = client.stream.streamEdge == kHighQualityEdge;
        auto encoder = std::static_pointer_cast<StreamEncoder>(client.stream.encoder);
        if (!encoder || encoder->width != setup_->key.width || encoder->height != setup_->key.height ||
            encoder->highQuality != highQuality) {
            encoder = StreamEncoder::make(setup_->key.width, setup_->key.height, highQuality,
                                          env().media.sharedMedia().encoderCloser);
            client.stream.encoder = encoder;
            client.stream.rate.emplace(
                remote::RemoteVideoLimits::bitrate(encoder->width, encoder->height, highQuality));
            client.stream.forceKeyframe = true;
        }
        std::optional<std::int64_t> bitrate;
        if (client.stream.rate) bitrate = client.stream.rate->update(now, client.stream.flow.lastRoundTrip());

        const auto& picture = *snapshot->pixelBuffer;
        if (picture.width() != setup_->key.width || picture.height() != setup_->key.height) {
            // Remembered, so that the next wait is for a newer frame instead of this one again.
            skipped_ = Skipped{snapshot->streamID, snapshot->sequence};
            return schedule();
        }
        skipped_.reset();
        if (!bitrate) bitrate = pendingBitrate_;
        pendingBitrate_.reset();

        auto& media = env().media.sharedMedia();
        media.streamEncoder.async(encodeJob(env().loop, weak_from_this(), std::move(encoder), *snapshot,
                                            client.stream.forceKeyframe, bitrate, env().clock.uptime(), false,
                                            media.encodeFrame));
    }

    // `direct`: the frame was taken on the capture thread at `encodeStart`, and what the main loop
    // does on a frame's arrival is done here: a new bit rate is worked out then and goes with the
    // next frame.
    void encoded(std::optional<remote::RemoteVideoPacket> packet, const RemoteDesktopCaptureStream::Snapshot& snapshot,
                 double encodeStart, double vt, std::int64_t bitrate, bool direct) {
        auto alive = life_.lock();
        if (!alive || cancelled_ || !env().replies.isCurrent(id_, client_)) return;
        auto& client = *client_;
        if (direct) {
            direct_.reset();
            skipped_.reset();
            pendingBitrate_.reset();
            if (client.stream.rate)
                pendingBitrate_ = client.stream.rate->update(encodeStart, client.stream.flow.lastRoundTrip());
        }
        if (!packet) return fail();
        const double encodeEnd = env().clock.uptime();
        if (packet->keyframe) client.stream.forceKeyframe = false;
        if (!client.authenticated || !env().access.picturesAllowed()) return fail();

        const auto bytes = static_cast<std::int64_t>(packet->data.size());
        auto frame = std::make_unique<RemoteDesktopMessage>(Kind::videoFrame, Uuid::random());
        frame->streamSequence = client.stream.flow.sent(env().clock.uptime(), bytes);
        frame->video = std::move(*packet);
        frame->geometryID = client.picture.geometryID;
        frame->selectedDisplayID = setup_->displayID;
        frame->width = setup_->key.width;
        frame->height = setup_->key.height;
        client.stream.lastSequence = snapshot.sequence;
        client.stream.lastStreamID = snapshot.streamID;
        client.picture.lastFrameAt = env().clock.uptime();
        const double sendStart = env().clock.uptime();
        try {
            env().replies.send(*frame, client_);
        } catch (const std::exception&) {
            return fail();
        }
        client.stream.streamStats.record(
            {encodeStart,
             {{"encode", encodeEnd - encodeStart}, {"vt", vt}, {"send", env().clock.uptime() - sendStart}},
             bytes});
        if (static_cast<std::int64_t>(client.stream.streamStats.samples().size()) >=
            client.stream.streamStats.capacity()) {
            remoteDesktopPerformanceLog().debug("mac stream " +
                                                client.stream.streamStats.summary({"encode", "vt", "send"}) +
                                                " kbps=" + std::to_string(bitrate / 1000));
            client.stream.streamStats = remote::RemoteDesktopFrameStats(60);
        }
        schedule();
    }

    struct Skipped {
        Uuid streamID;
        std::uint64_t sequence = 0;
    };

    const RemoteDesktopStreaming& streaming_;
    std::weak_ptr<void> life_;  // while it can be locked, `streaming_` is there
    ClientRef client_;
    Uuid id_;
    bool cancelled_ = false;
    std::optional<Setup> setup_;
    std::optional<double> refusedSince_;
    std::optional<Skipped> skipped_;
    ClockTimers::Handle pause_;
    std::shared_ptr<DirectTake> direct_;          // the current wait's
    std::shared_ptr<QueueHandOver> handOver_;     // to the encoding queue, from the capture thread
    std::optional<std::int64_t> pendingBitrate_;  // worked out after a frame taken directly, for the next
};

}  // namespace

void RemoteDesktopClient::StreamState::stop() {
    if (streamTask) streamTask->cancel();
    streamTask.reset();
    if (cursorTask) cursorTask->cancel();
    cursorTask.reset();
}

void RemoteDesktopClient::StreamState::end() {
    stop();
    encoder.reset();
}

void RemoteDesktopStreaming::welcome(RemoteDesktopClient& client, const RemoteDesktopMessage& hello) {
    if (hello.videoCodecs) {
        for (auto& codec : *hello.videoCodecs) {
            if (codec == remote::RemoteVideoLimits::codec) client.stream.videoCodec = codec;
        }
    }
    if (hello.audioCodecs) {
        for (auto& codec : *hello.audioCodecs) {
            if (codec == remote::RemoteAudioLimits::codec) client.stream.audioCodec = codec;
        }
    }
}

void RemoteDesktopStreaming::control(const RemoteDesktopMessage& message, RemoteDesktopClient& client) {
    switch (message.kind) {
        case Kind::streamKeyframe:
            if (!client.stream.videoCodec) throw RemoteDesktopError::invalid();
            client.stream.forceKeyframe = true;
            if (auto* task = dynamic_cast<StreamTask*>(client.stream.streamTask.get())) task->keyframeAsked();
            return;
        case Kind::streamStop: client.stream.stop(); return;
        case Kind::audioStart:
            if (!client.stream.audioCodec) throw RemoteDesktopError::invalid();
            client.stream.audioEnabled = true;
            return;
        case Kind::audioStop: client.stream.audioEnabled = false; return;
        default: throw RemoteDesktopError::invalid();
    }
}

void RemoteDesktopStreaming::deliverAudio(const RemoteDesktopViewers& viewers,
                                          const std::vector<std::vector<std::uint8_t>>& units) {
    std::vector<ClientRef> receivers;
    for (auto& [id, client] : viewers) {
        if (client->authenticated && client->stream.audioEnabled && client->stream.audioCodec)
            receivers.push_back(client);
    }
    for (auto& client : receivers) {
        ++client->stream.audioSequence;
        RemoteDesktopMessage frame(Kind::audioFrame, Uuid::random());
        frame.audio = remote::RemoteAudioPacket{client->stream.audioSequence, units};
        try {
            env_.replies.send(frame, client);
        } catch (const std::exception&) {
            // Sound is best effort: a viewer that cannot take it loses the batch (a full queue
            // has closed it already).
        }
    }
}

void RemoteDesktopStreaming::start(const RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id,
                                   RequestDone done) {
    try {
        if (!client->stream.videoCodec) throw RemoteDesktopError::invalid();
        const auto edge = remote::RemoteDesktopImageLimits::requestedEdge(message.maximumEdge);
        if (client->stream.streamTask) client->stream.streamTask->cancel();
        client->stream.streamEdge = edge;
        client->stream.streamDisplay = message.selectedDisplayID;
        client->stream.flow.restart();
        client->stream.forceKeyframe = true;
        client->stream.localCursor = message.localCursor == true;
        env_.replies.send(RemoteDesktopMessage(Kind::streamStarted, message.id), client);
    } catch (...) {
        done(std::current_exception());
        return;
    }
    auto task = std::make_shared<StreamTask>(*this, env_.replies.life(), client, id);
    client->stream.streamTask = task;
    task->schedule();
    if (client->stream.cursorTask) client->stream.cursorTask->cancel();
    client->stream.cursorTask.reset();
    if (client->stream.localCursor)
        client->stream.cursorTask = startCursorUpdates(*this, env_.replies.life(), client, id);
    done(nullptr);
}

void RemoteDesktopStreaming::ack(const RemoteDesktopMessage& message, const ClientRef& client, RequestDone done) {
    try {
        if (!client->stream.videoCodec || !message.streamSequence) throw RemoteDesktopError::invalid();
        if (!client->stream.flow.acked(*message.streamSequence, env_.clock.uptime())) {
            throw RemoteDesktopError::invalid();
        }
    } catch (...) {
        done(std::current_exception());
        return;
    }
    std::map<std::string, double> stages;
    if (auto roundTrip = client->stream.flow.lastRoundTrip()) stages["rtt"] = *roundTrip;
    for (auto& [key, milliseconds] : remote::RemoteDesktopClientTimings::sanitized(message.clientTimings)) {
        stages[phoneStageName(key)] = milliseconds / 1000;
    }
    client->stream.ackStats.record({env_.clock.uptime(), std::move(stages), 0});
    if (static_cast<std::int64_t>(client->stream.ackStats.samples().size()) >= client->stream.ackStats.capacity()) {
        remoteDesktopPerformanceLog().debug("phone shown " +
                                            client->stream.ackStats.summary({"rtt", "phoneDecode", "phoneLatency"}));
        client->stream.ackStats = remote::RemoteDesktopFrameStats(60);
    }
    done(nullptr);
}

}  // namespace tovrelin::remote_host
