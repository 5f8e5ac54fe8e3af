// Still frames: the per-viewer queue of frame requests, the host's pacing, the display and
// geometry, the picture from the shared capture (or a one-shot screenshot), the "unchanged"
// answer, the JPEG with its cache, the reply and the statistics.

#include <cmath>

#include "base/log.h"
#include "platform/media/media_error.h"
#include "platform/media/picture_converter.h"
#include "remote/remote_desktop_error.h"
#include "remote/remote_jpeg.h"
#include "remote_host/remote_desktop_still_frames.h"

#include "remote_host/remote_desktop_media.h"
#include "remote_host/remote_desktop_shared.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;
using Kind = RemoteDesktopMessage::Kind;

namespace {

constexpr std::size_t kMostFrameRequests = 2;
constexpr double kFirstFrameWait = 1.0;
constexpr double kUnchangedWait = 0.25;
constexpr std::int64_t kDefaultJpegLimit = 2'800'000;

// One queued frame request; the next request of the viewer starts when it finishes.
class FrameTask final : public RemoteDesktopTask {
public:
    void cancel() override { cancelled = true; }
    void finish(MainLoop& loop) {
        finished = true;
        if (next) loop.post(std::exchange(next, nullptr));
    }
    bool cancelled = false;
    bool finished = false;
    std::function<void()> next;
};

// One request as it goes through its steps.
struct StillJob {
    explicit StillJob(RemoteDesktopMessage message) : message(std::move(message)) {}
    RemoteDesktopMessage message;
    ClientRef client;
    Uuid id;
    RequestDone done;
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0;
    std::uint32_t displayID = 0;
    std::int64_t width = 0, height = 0;
    std::shared_ptr<RemoteDesktopCaptureStream> stream;
    std::optional<RemoteDesktopCaptureStream::Snapshot> snapshot;
    ClockTimers::Handle pause;
};

}  // namespace

void RemoteDesktopStills::recordFrame(double started, std::map<std::string, double> stages, std::int64_t bytes) {
    frameStats_.record({started, std::move(stages), bytes});
    if (static_cast<std::int64_t>(frameStats_.samples().size()) < frameStats_.capacity()) return;
    remoteDesktopPerformanceLog().debug(
        "mac frames " + frameStats_.summary({"content", "capture", "encode", "send", "server", "phoneRoundtrip",
                                             "phoneParse", "phoneDecode", "phoneWire"}));
    frameStats_ = remote::RemoteDesktopFrameStats(30);
}

bool RemoteDesktopStills::pictureAllowed(const Uuid& id, const ClientRef& client) const {
    return env_.replies.isCurrent(id, client) && env_.access.picturesAllowed();
}

void RemoteDesktopStills::queue(const RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id) {
    if (client->frameTasks.size() >= kMostFrameRequests) throw RemoteDesktopError::invalid();
    std::shared_ptr<FrameTask> previous;
    if (!client->frameTasks.empty()) previous = std::static_pointer_cast<FrameTask>(client->frameTasks.front());
    auto task = std::make_shared<FrameTask>();
    client->frameTasks.push_back(task);
    std::weak_ptr<void> weak = env_.replies.life();
    auto run = [this, weak, message, client, id, task] {
        auto alive = weak.lock();
        auto end = [this, client, task, weak] {
            auto& tasks = client->frameTasks;
            tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
            if (auto alive = weak.lock()) task->finish(env_.loop);
        };
        if (!alive || !env_.replies.isCurrent(id, client) || task->cancelled) {
            end();
            return;
        }
        env_.messages.handle(message, client, id, [this, weak, client, id, task, end](std::exception_ptr error) {
            auto alive = weak.lock();
            if (error && alive && env_.replies.isCurrent(id, client) && !task->cancelled) env_.replies.close(id);
            end();
        });
    };
    if (previous && !previous->finished) {
        previous->next = std::move(run);
    } else {
        env_.loop.post(std::move(run));
    }
}

namespace {

void failJob(const std::shared_ptr<StillJob>& job, std::exception_ptr error) {
    auto done = std::move(job->done);
    job->done = nullptr;
    if (done) done(error);
}

template <class E>
void failJob(const std::shared_ptr<StillJob>& job, E error) {
    failJob(job, std::make_exception_ptr(error));
}

void succeed(const std::shared_ptr<StillJob>& job) {
    auto done = std::move(job->done);
    job->done = nullptr;
    if (done) done(nullptr);
}

void captureStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job);
void pictureStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job);
void encodeStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job,
                std::shared_ptr<const media::PixelBuffer> picture);

void geometryStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job) {
    auto& client = *job->client;
    if (!self.pictureAllowed(job->id, job->client)) return failJob(job, RemoteDesktopError::disconnected());
    const std::uint32_t requested =
        job->message.selectedDisplayID.value_or(self.environment().displays.mainDisplayID());
    job->t1 = self.environment().clock.uptime();
    auto content = self.environment().displays.current(requested, false);
    job->t2 = self.environment().clock.uptime();
    auto display = self.environment().displays.captured(content, requested);
    if (!display) {
        self.environment().displays.drop();
        return failJob(job, RemoteDesktopError::unavailable());
    }
    job->displayID = display->id;
    client.picture.follow(display->id, display->bounds);
    std::int64_t edge;
    try {
        edge = remote::RemoteDesktopImageLimits::requestedEdge(job->message.maximumEdge);
    } catch (...) {
        return failJob(job, std::current_exception());
    }
    // The source is the display's size in desktop coordinates: its pixels on X11, its logical pixels
    // on Wayland, where the capture brings a scaled output's frames down to the size asked.
    const auto sourceWidth = static_cast<std::int64_t>(display->bounds.width);
    const auto sourceHeight = static_cast<std::int64_t>(display->bounds.height);
    const double factor =
        std::min(static_cast<double>(edge) / static_cast<double>(std::max(sourceWidth, sourceHeight)), 1.0);
    job->width =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(factor * static_cast<double>(sourceWidth))));
    job->height =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(factor * static_cast<double>(sourceHeight))));
    if (!self.pictureAllowed(job->id, job->client)) return failJob(job, RemoteDesktopError::disconnected());
    job->t3 = self.environment().clock.uptime();
    captureStep(self, job);
}

void captureStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job) {
    auto& client = *job->client;
    // A running capture of this display serves the still whatever its switches (sound, the pointer
    // left out for a viewer that draws it), scaled down to the asked size at encoding. One smaller
    // than asked serves it too when a video stream takes its frames, at its own size (pictures are
    // never scaled up): replacing it for a still and back for the next stream frame restarted the
    // capture twice per still and cut the stream's sound. Only a still's own capture of a smaller
    // size is replaced.
    job->stream = self.environment().media.sharedMedia().runningOn(job->displayID);
    if (job->stream && (job->stream->key.width < job->width || job->stream->key.height < job->height)) {
        if (job->stream->feedsAStream) {
            job->width = job->stream->key.width;
            job->height = job->stream->key.height;
        } else {
            job->stream.reset();
        }
    }
    if (!job->stream) {
        job->stream = self.environment().media.captureFor(
            desktop::ScreenCaptureKey{job->displayID, job->width, job->height, std::nullopt, false, true});
    }
    if (!job->stream) {
        pictureStep(self, job);
        return;
    }
    // Only the viewer's own last still counts: a frame the viewer's stream sent is no picture it
    // holds as a still.
    const auto& sent = client.stills.lastSent;
    double wait = kFirstFrameWait;
    if (sent && sent->streamID == job->stream->id && sent->geometryID == client.picture.geometryID) {
        wait = client.stills.acceptsUnchanged ? kUnchangedWait : 0;
    }
    std::weak_ptr<void> weak = self.environment().replies.life();
    auto* stills = &self;
    // The waiter sits in the stream's table: it holds the stream weakly (the job holds it too).
    auto stream = job->stream;
    job->stream.reset();
    std::weak_ptr<RemoteDesktopCaptureStream> weakStream = stream;
    stream->waitForFrame(sent ? sent->sequence : 0, sent ? std::optional<Uuid>(sent->streamID) : std::nullopt, wait,
                         [weak, stills, job, weakStream] {
                             auto alive = weak.lock();
                             if (!alive) return failJob(job, RemoteDesktopError::disconnected());
                             if (auto stream = weakStream.lock()) job->snapshot = stream->snapshot();
                             pictureStep(*stills, job);
                         });
}

void sendStill(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job, Bytes jpeg, double quality);

void pictureStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job) {
    auto& client = *job->client;
    if (!self.pictureAllowed(job->id, job->client)) return failJob(job, RemoteDesktopError::disconnected());
    const auto& snapshot = job->snapshot;
    // "Unchanged" only when the picture this would send is the one the viewer got last: the same
    // frame, under the same geometry, at the same size.
    const auto& sent = client.stills.lastSent;
    if (snapshot && client.stills.acceptsUnchanged && sent && sent->streamID == snapshot->streamID &&
        sent->sequence == snapshot->sequence && sent->geometryID == client.picture.geometryID &&
        sent->width == job->width && sent->height == job->height) {
        if (!client.authenticated) return failJob(job, RemoteDesktopError::disconnected());
        RemoteDesktopMessage frame(Kind::frame, job->message.id);
        frame.unchanged = true;
        frame.geometryID = client.picture.geometryID;
        frame.selectedDisplayID = job->displayID;
        client.picture.lastFrameAt = self.environment().clock.uptime();
        try {
            self.environment().replies.send(frame, job->client);
        } catch (...) {
            return failJob(job, std::current_exception());
        }
        self.recordFrame(job->t0,
                         {{"content", job->t2 - job->t1},
                          {"capture", self.environment().clock.uptime() - job->t3},
                          {"encode", 0.0},
                          {"send", 0.0}},
                         0);
        return succeed(job);
    }

    // The picture: the captured frame, or a screenshot when there is none. A screenshot is a
    // fresh connection to the display server and a copy of the screen: taken on the desktop worker.
    if (snapshot) return encodeStep(self, job, snapshot->pixelBuffer);
    std::weak_ptr<void> weak = self.environment().replies.life();
    auto* stills = &self;
    // The job moves on to the main loop: nothing of a viewer's may be let go on the worker.
    self.environment().desktopWork.async([weak, stills, &loop = self.environment().loop,
                                          capture = self.environment().capture, job = job,
                                          displayID = job->displayID]() mutable {
        std::shared_ptr<const media::PixelBuffer> picture;
        if (auto shot = capture->screenshot(displayID)) {
            picture = std::make_shared<const media::PixelBuffer>(std::move(*shot));
        }
        loop.post([weak, stills, job = std::move(job), picture = std::move(picture)] {
            auto alive = weak.lock();
            if (!alive) return failJob(job, RemoteDesktopError::disconnected());
            if (!picture) {
                stills->environment().displays.drop();
                return failJob(job, RemoteDesktopError::unavailable());
            }
            encodeStep(*stills, job, picture);
        });
    });
}

void encodeStep(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job,
                std::shared_ptr<const media::PixelBuffer> picture) {
    auto& client = *job->client;
    const auto& snapshot = job->snapshot;
    job->t4 = self.environment().clock.uptime();
    if (!self.pictureAllowed(job->id, job->client)) return failJob(job, RemoteDesktopError::disconnected());
    job->t5 = self.environment().clock.uptime();

    const double quality = remote::RemoteDesktopImageLimits::quality(job->message.maximumEdge);
    const std::int64_t limit =
        job->message.maximumEdge ? remote::RemoteDesktopImageLimits::maximumJPEG : kDefaultJpegLimit;
    if (snapshot && client.stills.lastEncoded && client.stills.lastEncoded->streamID == snapshot->streamID &&
        client.stills.lastEncoded->sequence == snapshot->sequence && client.stills.lastEncoded->quality == quality &&
        client.stills.lastEncoded->width == job->width && client.stills.lastEncoded->height == job->height) {
        sendStill(self, job, client.stills.lastEncoded->data, quality);
        return;
    }
    std::weak_ptr<void> weak = self.environment().replies.life();
    auto* stills = &self;
    MainLoop& loop = self.environment().loop;
    const int width = static_cast<int>(job->width), height = static_cast<int>(job->height);
    auto& media = self.environment().media.sharedMedia();
    auto encodeJPEG = media.encodeStill ? media.encodeStill : remote::encodeJPEG;
    media.stillEncoder.async(
        [weak, stills, &loop, job = job, picture, quality, limit, width, height, encodeJPEG]() mutable {
            std::optional<Bytes> jpeg;
            try {
                if (picture->width() == width && picture->height() == height) {
                    jpeg = encodeJPEG(*picture, quality, limit);
                } else {
                    // A capture of another size (a running stream's) or a screenshot at the display's
                    // own size: scaled to what this request asked for.
                    media::PictureConverter converter;
                    const auto format = picture->format() == media::PixelFormat::bgra ? media::PixelFormat::bgra
                                                                                      : media::PixelFormat::nv12;
                    jpeg = encodeJPEG(converter.convert(*picture, format, width, height), quality, limit);
                }
            } catch (const std::exception&) {
                jpeg.reset();
            }
            loop.post([weak, stills, job = std::move(job), jpeg = std::move(jpeg), quality] {
                auto alive = weak.lock();
                if (!alive) return failJob(job, RemoteDesktopError::disconnected());
                if (!jpeg) return failJob(job, RemoteDesktopError::unavailable());
                if (job->snapshot) {
                    job->client->stills.lastEncoded = RemoteDesktopClient::EncodedStill{
                        job->snapshot->streamID, job->snapshot->sequence, quality, *jpeg, job->width, job->height};
                }
                sendStill(*stills, job, *jpeg, quality);
            });
        });
}

void sendStill(RemoteDesktopStills& self, const std::shared_ptr<StillJob>& job, Bytes jpeg, double) {
    auto& client = *job->client;
    job->t6 = self.environment().clock.uptime();
    if (!self.pictureAllowed(job->id, job->client) || !client.authenticated) {
        return failJob(job, RemoteDesktopError::disconnected());
    }
    const auto bytes = static_cast<std::int64_t>(jpeg.size());
    // On the heap: g++ 12 misreads the optional image of a stack message as uninitialized.
    auto frame = std::make_unique<RemoteDesktopMessage>(Kind::frame, job->message.id);
    frame->geometryID = client.picture.geometryID;
    frame->width = job->width;
    frame->height = job->height;
    frame->image = std::move(jpeg);
    frame->selectedDisplayID = job->displayID;
    client.picture.lastFrameAt = self.environment().clock.uptime();
    client.stills.lastSent.reset();
    if (job->snapshot) {
        client.stills.lastSent = RemoteDesktopClient::SentStill{job->snapshot->streamID, job->snapshot->sequence,
                                                                client.picture.geometryID, job->width, job->height};
    }
    job->t7 = self.environment().clock.uptime();
    try {
        self.environment().replies.send(*frame, job->client);
    } catch (...) {
        return failJob(job, std::current_exception());
    }
    const double now = self.environment().clock.uptime();
    std::map<std::string, double> stages{{"content", job->t2 - job->t1},
                                         {"capture", job->t4 - job->t3},
                                         {"encode", job->t6 - job->t5},
                                         {"send", now - job->t7},
                                         {"server", now - job->t0}};
    for (auto& [key, milliseconds] : remote::RemoteDesktopClientTimings::sanitized(job->message.clientTimings)) {
        stages[phoneStageName(key)] = milliseconds / 1000;
    }
    self.recordFrame(job->t0, std::move(stages), bytes);
    succeed(job);
}

}  // namespace

void RemoteDesktopStills::handle(const RemoteDesktopMessage& message, const ClientRef& client, const Uuid& id,
                                 RequestDone done) {
    auto job = std::make_shared<StillJob>(message);
    job->client = client;
    job->id = id;
    job->done = std::move(done);
    job->t0 = env_.clock.uptime();
    double delay = 0;
    if (std::isfinite(client->picture.lastFrameAt) && std::isfinite(job->t0)) {
        delay = remote::RemoteDesktopFramePacing::delay(client->picture.lastFrameAt, job->t0,
                                                        remote::RemoteDesktopFramePacing::serverMinimumInterval);
    }
    if (delay <= 0) {
        geometryStep(*this, job);
        return;
    }
    std::weak_ptr<void> weak = env_.replies.life();
    job->pause = env_.timers.after(delay, [this, weak, job] {
        if (auto alive = weak.lock()) geometryStep(*this, job);
    });
}

}  // namespace tovrelin::remote_host
