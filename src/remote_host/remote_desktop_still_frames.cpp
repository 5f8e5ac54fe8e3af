// Still frames: the per-viewer queue of frame requests, the host's pacing, the display and
// geometry, the picture from the shared capture (or a one-shot screenshot), the "unchanged"
// answer, the JPEG with its cache, the reply and the statistics.

#include <cmath>

#include "base/log.h"
#include "platform/media/media_error.h"
#include "platform/media/picture_converter.h"
#include "remote/remote_jpeg.h"
#include "remote_host/remote_desktop_media.h"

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

std::string phoneStageName(const std::string& key) {
    std::string name = "phone";
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        name += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                         : std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// One request as it goes through its steps.
struct StillJob {
    explicit StillJob(RemoteDesktopMessage message) : message(std::move(message)) {}
    RemoteDesktopMessage message;
    ClientRef client;
    Uuid id;
    RemoteDesktopService::Impl::Done done;
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0;
    std::uint32_t displayID = 0;
    std::int64_t width = 0, height = 0;
    std::shared_ptr<RemoteDesktopCaptureStream> stream;
    std::optional<RemoteDesktopCaptureStream::Snapshot> snapshot;
    ClockTimers::Handle pause;
};

}  // namespace

void recordFrame(RemoteDesktopService::Impl& service, double started, std::map<std::string, double> stages,
                 std::int64_t bytes) {
    service.frameStats.record({started, std::move(stages), bytes});
    if (static_cast<std::int64_t>(service.frameStats.samples().size()) < service.frameStats.capacity()) return;
    RemoteDesktopService::performanceLog().debug(
        "mac frames " + service.frameStats.summary({"content", "capture", "encode", "send", "server", "phoneRoundtrip",
                                                    "phoneParse", "phoneDecode", "phoneWire"}));
    service.frameStats = remote::RemoteDesktopFrameStats(30);
}

void RemoteDesktopService::Impl::startFrame(const RemoteDesktopMessage& message, const ClientRef& client,
                                            const Uuid& id) {
    if (client->frameTasks.size() >= kMostFrameRequests) throw RemoteDesktopError::invalid();
    std::shared_ptr<FrameTask> previous;
    if (!client->frameTasks.empty()) previous = std::static_pointer_cast<FrameTask>(client->frameTasks.front());
    auto task = std::make_shared<FrameTask>();
    client->frameTasks.push_back(task);
    std::weak_ptr<Impl> weak = weak_from_this();
    auto run = [weak, message, client, id, task] {
        auto self = weak.lock();
        auto end = [client, task, weak] {
            auto& tasks = client->frameTasks;
            tasks.erase(std::remove(tasks.begin(), tasks.end(), task), tasks.end());
            if (auto self = weak.lock()) task->finish(self->loop);
        };
        if (!self || !self->isCurrent(id, client) || task->cancelled) {
            end();
            return;
        }
        self->handle(message, client, id, [weak, client, id, task, end](std::exception_ptr error) {
            auto self = weak.lock();
            if (error && self && self->isCurrent(id, client) && !task->cancelled) self->close(id);
            end();
        });
    };
    if (previous && !previous->finished) {
        previous->next = std::move(run);
    } else {
        loop.post(std::move(run));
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

void captureStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job);
void pictureStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job);
void encodeStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job,
                std::shared_ptr<const media::PixelBuffer> picture);

void geometryStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job) {
    auto& client = *job->client;
    if (!self.isCurrent(job->id, job->client) || !*self.owner.enabled) return failJob(job, RemoteDesktopError::disconnected());
    const std::uint32_t requested = job->message.selectedDisplayID.value_or(self.displayCache.mainDisplayID());
    job->t1 = self.uptime();
    auto content = self.displayCache.current(requested, false);
    job->t2 = self.uptime();
    auto display = self.displayCache.captured(content, requested);
    if (!display) {
        self.displayCache.drop();
        return failJob(job, RemoteDesktopError::unavailable());
    }
    job->displayID = display->id;
    if (!client.displayID || *client.displayID != display->id || client.bounds != display->bounds) {
        client.geometryID = Uuid::random();
        client.displayID = display->id;
        client.bounds = display->bounds;
    }
    std::int64_t edge;
    try {
        edge = remote::RemoteDesktopImageLimits::requestedEdge(job->message.maximumEdge);
    } catch (...) {
        return failJob(job, std::current_exception());
    }
    // X11 displays have one pixel per point: the source is the display's own size.
    const auto sourceWidth = static_cast<std::int64_t>(display->bounds.width);
    const auto sourceHeight = static_cast<std::int64_t>(display->bounds.height);
    const double factor = std::min(static_cast<double>(edge) / static_cast<double>(std::max(sourceWidth, sourceHeight)), 1.0);
    job->width = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(factor * static_cast<double>(sourceWidth))));
    job->height = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(factor * static_cast<double>(sourceHeight))));
    if (!self.isCurrent(job->id, job->client) || !*self.owner.enabled || !self.homeAvailable() || self.hooks.locked()) {
        return failJob(job, RemoteDesktopError::disconnected());
    }
    job->t3 = self.uptime();
    captureStep(self, job);
}

void captureStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job) {
    auto& client = *job->client;
    // A running capture of this display at this size serves the still even when it was started
    // with other switches (sound, the pointer left out for a viewer that draws it): replacing it
    // for every still and back for every stream frame would restart the capture all the time.
    job->stream = runningCaptureOf(self, job->displayID);
    if (job->stream && (job->stream->key.width != job->width || job->stream->key.height != job->height)) {
        job->stream.reset();
    }
    if (!job->stream) {
        job->stream = captureStreamFor(self, desktop::ScreenCaptureKey{job->displayID, job->width, job->height,
                                                                      std::nullopt, false, true});
    }
    if (!job->stream) {
        pictureStep(self, job);
        return;
    }
    double wait = kFirstFrameWait;
    if (client.lastStreamID == job->stream->id && client.lastSentGeometry == client.geometryID) {
        wait = client.stills.acceptsUnchanged ? kUnchangedWait : 0;
    }
    std::weak_ptr<RemoteDesktopService::Impl> weak = self.weak_from_this();
    // The waiter sits in the stream's table: it holds the stream weakly (the job holds it too).
    auto stream = job->stream;
    job->stream.reset();
    std::weak_ptr<RemoteDesktopCaptureStream> weakStream = stream;
    stream->waitForFrame(client.lastSequence, client.lastStreamID, wait, [weak, job, weakStream] {
        auto self = weak.lock();
        if (!self) return failJob(job, RemoteDesktopError::disconnected());
        if (auto stream = weakStream.lock()) job->snapshot = stream->snapshot();
        pictureStep(*self, job);
    });
}

void sendStill(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job, Bytes jpeg, double quality);

void pictureStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job) {
    auto& client = *job->client;
    if (!pictureAllowed(self, job->id, job->client)) return failJob(job, RemoteDesktopError::disconnected());
    const auto& snapshot = job->snapshot;
    if (snapshot && client.stills.acceptsUnchanged && client.lastStreamID == snapshot->streamID &&
        client.lastSequence == snapshot->sequence && client.lastSentGeometry == client.geometryID) {
        if (!client.authenticated || self.hooks.locked()) return failJob(job, RemoteDesktopError::disconnected());
        RemoteDesktopMessage frame(Kind::frame, job->message.id);
        frame.unchanged = true;
        frame.geometryID = client.geometryID;
        frame.selectedDisplayID = job->displayID;
        client.lastFrameAt = self.uptime();
        try {
            self.send(frame, job->client);
        } catch (...) {
            return failJob(job, std::current_exception());
        }
        recordFrame(self, job->t0,
                    {{"content", job->t2 - job->t1}, {"capture", self.uptime() - job->t3}, {"encode", 0.0}, {"send", 0.0}},
                    0);
        return succeed(job);
    }

    // The picture: the captured frame, or a screenshot when there is none. A screenshot is a
    // fresh connection to the display server and a copy of the screen: taken on the desktop worker.
    if (snapshot) return encodeStep(self, job, snapshot->pixelBuffer);
    std::weak_ptr<RemoteDesktopService::Impl> weak = self.weak_from_this();
    // The job moves on to the main loop: nothing of a viewer's may be let go on the worker.
    self.desktopWork.async([weak, &loop = self.loop, capture = self.desktop.capture, job = job,
                            displayID = job->displayID]() mutable {
        std::shared_ptr<const media::PixelBuffer> picture;
        if (auto shot = capture->screenshot(displayID)) {
            picture = std::make_shared<const media::PixelBuffer>(std::move(*shot));
        }
        loop.post([weak, job = std::move(job), picture = std::move(picture)] {
            auto self = weak.lock();
            if (!self) return failJob(job, RemoteDesktopError::disconnected());
            if (!picture) {
                self->displayCache.drop();
                return failJob(job, RemoteDesktopError::unavailable());
            }
            encodeStep(*self, job, picture);
        });
    });
}

void encodeStep(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job,
                std::shared_ptr<const media::PixelBuffer> picture) {
    auto& client = *job->client;
    const auto& snapshot = job->snapshot;
    job->t4 = self.uptime();
    if (!pictureAllowed(self, job->id, job->client)) return failJob(job, RemoteDesktopError::disconnected());
    job->t5 = self.uptime();

    const double quality = remote::RemoteDesktopImageLimits::quality(job->message.maximumEdge);
    const std::int64_t limit = job->message.maximumEdge ? remote::RemoteDesktopImageLimits::maximumJPEG : kDefaultJpegLimit;
    if (snapshot && client.stills.lastEncoded && client.stills.lastEncoded->streamID == snapshot->streamID &&
        client.stills.lastEncoded->sequence == snapshot->sequence && client.stills.lastEncoded->quality == quality &&
        client.stills.lastEncoded->width == job->width && client.stills.lastEncoded->height == job->height) {
        sendStill(self, job, client.stills.lastEncoded->data, quality);
        return;
    }
    std::weak_ptr<RemoteDesktopService::Impl> weak = self.weak_from_this();
    MainLoop& loop = self.loop;
    const int width = static_cast<int>(job->width), height = static_cast<int>(job->height);
    auto& media = mediaOf(self);
    auto encodeJPEG = media.encodeStill ? media.encodeStill : remote::encodeJPEG;
    media.stillEncoder.async([weak, &loop, job = job, picture, quality, limit, width, height, encodeJPEG]() mutable {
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
        loop.post([weak, job = std::move(job), jpeg = std::move(jpeg), quality] {
            auto self = weak.lock();
            if (!self) return failJob(job, RemoteDesktopError::disconnected());
            if (!jpeg) return failJob(job, RemoteDesktopError::unavailable());
            if (job->snapshot) {
                job->client->stills.lastEncoded = RemoteDesktopClient::EncodedStill{
                    job->snapshot->streamID, job->snapshot->sequence, quality, *jpeg, job->width, job->height};
            }
            sendStill(*self, job, *jpeg, quality);
        });
    });
}

void sendStill(RemoteDesktopService::Impl& self, const std::shared_ptr<StillJob>& job, Bytes jpeg, double) {
    auto& client = *job->client;
    job->t6 = self.uptime();
    if (!pictureAllowed(self, job->id, job->client) || !client.authenticated) {
        return failJob(job, RemoteDesktopError::disconnected());
    }
    const auto bytes = static_cast<std::int64_t>(jpeg.size());
    // On the heap: g++ 12 misreads the optional image of a stack message as uninitialized.
    auto frame = std::make_unique<RemoteDesktopMessage>(Kind::frame, job->message.id);
    frame->geometryID = client.geometryID;
    frame->width = job->width;
    frame->height = job->height;
    frame->image = std::move(jpeg);
    frame->selectedDisplayID = job->displayID;
    client.lastFrameAt = self.uptime();
    client.lastSequence = job->snapshot ? job->snapshot->sequence : 0;
    client.lastStreamID = job->snapshot ? std::optional<Uuid>(job->snapshot->streamID) : std::nullopt;
    client.lastSentGeometry = client.geometryID;
    job->t7 = self.uptime();
    try {
        self.send(*frame, job->client);
    } catch (...) {
        return failJob(job, std::current_exception());
    }
    const double now = self.uptime();
    std::map<std::string, double> stages{{"content", job->t2 - job->t1}, {"capture", job->t4 - job->t3},
                                         {"encode", job->t6 - job->t5}, {"send", now - job->t7},
                                         {"server", now - job->t0}};
    for (auto& [key, milliseconds] : remote::RemoteDesktopClientTimings::sanitized(job->message.clientTimings)) {
        stages[phoneStageName(key)] = milliseconds / 1000;
    }
    recordFrame(self, job->t0, std::move(stages), bytes);
    succeed(job);
}

}  // namespace

void RemoteDesktopService::Impl::handleFrameRequest(const RemoteDesktopMessage& message, const ClientRef& client,
                                                    const Uuid& id, Done done) {
    auto job = std::make_shared<StillJob>(message);
    job->client = client;
    job->id = id;
    job->done = std::move(done);
    job->t0 = uptime();
    double delay = 0;
    if (std::isfinite(client->lastFrameAt) && std::isfinite(job->t0)) {
        delay = remote::RemoteDesktopFramePacing::delay(client->lastFrameAt, job->t0,
                                                        remote::RemoteDesktopFramePacing::serverMinimumInterval);
    }
    if (delay <= 0) {
        geometryStep(*this, job);
        return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    job->pause = timers.after(delay, [weak, job] {
        if (auto self = weak.lock()) geometryStep(*self, job);
    });
}

}  // namespace tovrelin::remote_host
