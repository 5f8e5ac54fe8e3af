// Pointer updates for viewers that draw the pointer themselves: the pointer's position on the
// streamed display and its image as PNG, sent whenever either changes.

#include <png.h>

#include <cmath>
#include <cstring>

#include "remote/remote_desktop_cursor.h"
#include "remote_host/remote_desktop_video_stream.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopMessage;
using Kind = RemoteDesktopMessage::Kind;

namespace {

constexpr double kPassInterval = 0.008;
constexpr double kImageCheckInterval = 0.1;
constexpr std::int64_t kMostPoints = 256;

struct ShapeImage {
    Bytes png;
    double width = 0, height = 0, hotspotX = 0, hotspotY = 0;
};

class CursorTask final : public RemoteDesktopTask, public std::enable_shared_from_this<CursorTask> {
public:
    CursorTask(const RemoteDesktopStreaming& streaming, std::weak_ptr<void> life, ClientRef client, Uuid id)
        : streaming_(streaming), life_(std::move(life)), client_(std::move(client)), id_(id) {}

    void cancel() override {
        cancelled_ = true;
        sleep_.cancel();
    }

    void schedule(double delay) {
        auto alive = life_.lock();
        if (!alive) return;
        std::weak_ptr<CursorTask> weak = weak_from_this();
        sleep_ = env().timers.after(delay, [weak] {
            if (auto self = weak.lock()) self->pass();
        });
    }

private:
    const RemoteDesktopStreaming::Environment& env() const { return streaming_.environment(); }

    // The service's life while this viewer should still get pointer updates; none otherwise.
    std::shared_ptr<void> following() const {
        auto alive = life_.lock();
        if (!alive || cancelled_ || !env().replies.isCurrent(id_, client_)) return nullptr;
        const auto& client = *client_;
        if (!client.stream.localCursor || !client.authenticated || !env().access.picturesAllowed()) return nullptr;
        return alive;
    }

    void pass() {
        auto alive = following();
        if (!alive) return;
        // The pointer's image and position are round trips to the display server: read on the
        // desktop worker, used back here.
        const bool wantImage = env().clock.uptime() - imageCheckedAt_ >= kImageCheckInterval;
        std::weak_ptr<CursorTask> weak = weak_from_this();
        env().desktopWork.async([weak, &loop = env().loop, cursor = env().cursor, input = env().input, wantImage] {
            std::optional<desktop::CursorImage> image;
            if (wantImage) image = cursor->current();
            auto location = input->pointerLocation();
            loop.post([weak, image = std::move(image), location] {
                if (auto self = weak.lock()) self->read(image, location);
            });
        });
    }

    void read(const std::optional<desktop::CursorImage>& image, std::optional<desktop::DesktopPoint> location) {
        auto alive = following();
        if (!alive) return;
        auto& client = *client_;
        const double now = env().clock.uptime();
        {
            if (auto current = image) {
                imageCheckedAt_ = now;
                // The server's serial says quickly that nothing changed; a new serial still has
                // to bring other pixels, size or hot spot to count as a new shape.
                const bool sameSerial = current->serial != 0 && current->serial == lastSerial_;
                if (sameSerial) {
                    // nothing to look at
                } else if (lastImage_ && *lastImage_ == withoutSerial(*current)) {
                    lastSerial_ = current->serial;
                } else {
                    if (auto png = cursorPNG(*current)) {
                        ++shapeCounter_;
                        image_ = ShapeImage{std::move(*png), static_cast<double>(current->width),
                                            static_cast<double>(current->height), current->hotspotX, current->hotspotY};
                        lastImage_ = withoutSerial(*current);
                        lastSerial_ = current->serial;
                    }
                }
            }
        }
        std::optional<remote::RemoteDesktopPoint> position;
        const auto bounds = client.picture.bounds;
        if (location && bounds.width > 1 && bounds.height > 1 && bounds.contains(*location)) {
            position = remote::RemoteDesktopPoint{std::clamp((location->x - bounds.x) / (bounds.width - 1), 0.0, 1.0),
                                                  std::clamp((location->y - bounds.y) / (bounds.height - 1), 0.0, 1.0)};
        }
        const bool first = !sentShape_;
        if (first || position != sentPosition_ || shapeCounter_ != *sentShape_) {
            remote::RemoteDesktopCursor cursor;
            cursor.position = position;
            cursor.shape = shapeCounter_;
            const bool newShape = first ? image_.has_value() : shapeCounter_ != *sentShape_;
            if (newShape && image_) {
                cursor.image = image_->png;
                cursor.width = image_->width;
                cursor.height = image_->height;
                cursor.hotspotX = image_->hotspotX;
                cursor.hotspotY = image_->hotspotY;
            }
            sentShape_ = shapeCounter_;
            sentPosition_ = position;
            if (cursor.valid()) {
                RemoteDesktopMessage message(Kind::cursor, Uuid::random());
                message.cursor = std::move(cursor);
                try {
                    env().replies.send(message, client_);
                } catch (const std::exception&) {
                    return;
                }
            }
        }
        schedule(kPassInterval);
    }

    static desktop::CursorImage withoutSerial(desktop::CursorImage image) {
        image.serial = 0;
        return image;
    }

    const RemoteDesktopStreaming& streaming_;
    std::weak_ptr<void> life_;  // while it can be locked, `streaming_` is there
    ClientRef client_;
    Uuid id_;
    bool cancelled_ = false;
    ClockTimers::Handle sleep_;
    double imageCheckedAt_ = -std::numeric_limits<double>::infinity();
    std::optional<desktop::CursorImage> lastImage_;
    std::uint64_t lastSerial_ = 0;
    std::optional<ShapeImage> image_;
    std::int64_t shapeCounter_ = 0;
    std::optional<std::int64_t> sentShape_;
    std::optional<remote::RemoteDesktopPoint> sentPosition_;
};

}  // namespace

// The pointer image as a PNG at twice its size, as viewers expect a 2x bitmap for its size in
// points: each pixel becomes a 2x2 block (a pixel-sized pointer stays crisp), premultiplied pixels
// made straight, as PNG keeps them.
namespace {

std::optional<Bytes> encodeCursorPNG(const desktop::CursorImage& image) {
    if (image.width < 1 || image.width > kMostPoints || image.height < 1 || image.height > kMostPoints)
        return std::nullopt;
    const std::size_t count = static_cast<std::size_t>(image.width * image.height);
    if (image.argb.size() != count * 4) return std::nullopt;
    const auto width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
    const std::size_t row = width * 2 * 4;
    std::vector<std::uint8_t> rgba(count * 4 * 4);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint8_t* in = &image.argb[(y * width + x) * 4];  // B G R A
            const unsigned alpha = in[3];
            auto straight = [alpha](unsigned value) {
                return static_cast<std::uint8_t>(alpha == 0 ? 0 : std::min(255u, (value * 255 + alpha / 2) / alpha));
            };
            const std::uint8_t pixel[4] = {straight(in[2]), straight(in[1]), straight(in[0]),
                                           static_cast<std::uint8_t>(alpha)};
            std::uint8_t* out = &rgba[y * 2 * row + x * 2 * 4];
            for (std::uint8_t* block : {out, out + 4, out + row, out + row + 4}) std::memcpy(block, pixel, 4);
        }
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width * 2);
    png.height = static_cast<png_uint_32>(image.height * 2);
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    Bytes bytes(size);
    if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
    bytes.resize(size);
    if (static_cast<std::int64_t>(bytes.size()) > remote::RemoteDesktopCursor::maximumImageBytes) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<Bytes> cursorPNG(const desktop::CursorImage& image) {
    // The pointer changes seldom, and every viewer that draws it starts with the same image: the
    // last one made is kept, as setting up the compressor costs more than a pointer's pixels.
    struct Made {
        std::int64_t width = 0;
        std::int64_t height = 0;
        Bytes argb;
        std::optional<Bytes> png;
    };
    static thread_local std::optional<Made> last;
    if (last && last->width == image.width && last->height == image.height && last->argb == image.argb) {
        return last->png;
    }
    auto png = encodeCursorPNG(image);
    last = Made{image.width, image.height, image.argb, png};
    return png;
}

std::shared_ptr<RemoteDesktopTask> startCursorUpdates(const RemoteDesktopStreaming& streaming, std::weak_ptr<void> life,
                                                      const ClientRef& client, const Uuid& id) {
    auto task = std::make_shared<CursorTask>(streaming, std::move(life), client, id);
    task->schedule(0);
    return task;
}

}  // namespace tovrelin::remote_host
