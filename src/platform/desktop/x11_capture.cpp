#include "platform/desktop/x11_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/main_loop.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/media/media_error.h"
#include "platform/media/picture_converter.h"

namespace tovrelin::desktop {
namespace {

double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<DesktopRect> displayArea(Display* display, std::uint32_t id) {
    for (auto& entry : x11::readDisplays(display)) {
        if (entry.id == id) return entry.bounds;
    }
    return std::nullopt;
}

// The pixel layout every grab must have: 32 bits per pixel, B G R x in memory.
bool usableVisual(Display* display) {
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    return (depth == 24 || depth == 32) && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff;
}

void copyImage(const XImage& image, media::PixelBuffer& bgra) {
    const int rowBytes = bgra.width() * 4;
    for (int y = 0; y < bgra.height(); ++y) {
        std::memcpy(bgra.plane(0) + y * bgra.stride(0), image.data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_line,
                    static_cast<std::size_t>(rowBytes));
    }
}

// One grab of a fixed area: through a shared-memory image when the server offers it, else a
// plain XGetImage.
class Grabber {
public:
    Grabber(Display* display, int width, int height) : display_(display), width_(width), height_(height) {
        if (!XShmQueryExtension(display)) return;
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, nullptr, &segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image_) return;
        segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(height),
                                IPC_CREAT | 0600);
        if (segment_.shmid < 0) {
            release();
            return;
        }
        segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
        if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
            segment_.shmaddr = image_->data = nullptr;
            release();
            return;
        }
        segment_.readOnly = False;
        if (!XShmAttach(display, &segment_)) {
            release();
            return;
        }
        XSync(display, False);
        attached_ = true;
        // Marked for removal at once, so the segment goes with the last detach even after a crash.
        shmctl(segment_.shmid, IPC_RMID, nullptr);
    }
    ~Grabber() { release(); }
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    bool grab(int left, int top, media::PixelBuffer& bgra) {
        const Window root = DefaultRootWindow(display_);
        if (attached_) {
            if (!XShmGetImage(display_, root, image_, left, top, AllPlanes)) return false;
            copyImage(*image_, bgra);
            return true;
        }
        XImage* image = XGetImage(display_, root, left, top, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                                  AllPlanes, ZPixmap);
        if (!image) return false;
        const bool fits = image->bits_per_pixel == 32;
        if (fits) copyImage(*image, bgra);
        XDestroyImage(image);
        return fits;
    }

private:
    void release() {
        if (attached_) {
            XShmDetach(display_, &segment_);
            XSync(display_, False);
            attached_ = false;
        }
        if (segment_.shmaddr) shmdt(segment_.shmaddr);
        if (segment_.shmid >= 0) shmctl(segment_.shmid, IPC_RMID, nullptr);
        segment_.shmaddr = nullptr;
        segment_.shmid = -1;
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
        }
    }

    Display* display_;
    int width_;
    int height_;
    XImage* image_ = nullptr;
    XShmSegmentInfo segment_{0, -1, nullptr, False};
    bool attached_ = false;
};

class X11CaptureSession final : public ScreenCaptureSession {
public:
    X11CaptureSession(std::string displayName, ScreenCaptureKey key, ScreenCaptureCallbacks callbacks)
        : displayName_(std::move(displayName)), key_(std::move(key)), callbacks_(std::move(callbacks)) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~X11CaptureSession() override {
        stop();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();  // the last owner let go from inside a callback; the loop is ending
            } else {
                thread_.join();
            }
        }
        if (wake_ >= 0) ::close(wake_);
    }

    void start() override {
        std::lock_guard lock(startMutex_);
        if (stopping_ || thread_.joinable()) throw DesktopError::unavailable();
        auto display = x11::openDisplay(displayName_);
        int eventBase = 0, errorBase = 0;
        if (!XDamageQueryExtension(display.get(), &damageEvent_, &errorBase) ||
            !XFixesQueryExtension(display.get(), &eventBase, &errorBase) || !usableVisual(display.get())) {
            throw DesktopError::unavailable();
        }
        if (!displayArea(display.get(), key_.displayID)) throw DesktopError::unavailable();
        XRRQueryExtension(display.get(), &randrEvent_, &errorBase);
        thread_ = std::thread([this, connection = std::move(display)]() mutable { run(std::move(connection)); });
    }

    void stop() override {
        stopping_ = true;
        if (wake_ >= 0) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        }
    }

private:
    void run(x11::DisplayPtr connection) {
        setCurrentThreadName("dev.tovrelin.remote-desktop.capture");
        Display* display = connection.get();
        const Window root = DefaultRootWindow(display);
        const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
        const XserverRegion region = XFixesCreateRegion(display, nullptr, 0);
        XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSync(display, False);

        std::optional<DesktopRect> area = displayArea(display, key_.displayID);
        bool ended = !area;
        std::unique_ptr<Grabber> grabber;
        media::PictureConverter converter;
        media::PixelBuffer source;
        bool changed = true;  // the first frame is always delivered
        std::vector<DesktopRect> dirty;
        double lastFrame = -1e9;
        double lastReport = monotonicSeconds();
        std::uint64_t cursorSerial = 0;
        DesktopPoint cursorAt{-1, -1};
        std::unique_ptr<X11PointerReader> pointer;
        if (key_.cursor) {
            try {
                pointer = std::make_unique<X11PointerReader>(displayName_);
            } catch (const DesktopError&) {
                pointer.reset();  // frames without the pointer
            }
        }

        while (!stopping_ && !ended) {
            if (x11::lost(display)) {
                ended = true;
                break;
            }
            // Events: damage, and arrangement changes that move or remove our display.
            bool arrangement = false;
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                if (event.type == randrEvent_ + RRScreenChangeNotify || event.type == randrEvent_ + RRNotify) {
                    arrangement = true;
                }
            }
            if (arrangement) {
                auto now = displayArea(display, key_.displayID);
                if (!now) {
                    ended = true;
                    break;
                }
                if (*now != *area) {
                    area = now;
                    grabber.reset();
                    changed = true;
                }
            }
            // Taking the damage before the grab: whatever changes during the grab shows up next time.
            XDamageSubtract(display, damage, None, region);
            int count = 0;
            if (XRectangle* rects = XFixesFetchRegion(display, region, &count)) {
                for (int i = 0; i < count; ++i) {
                    const double left = std::max<double>(rects[i].x, area->x);
                    const double top = std::max<double>(rects[i].y, area->y);
                    const double right = std::min<double>(rects[i].x + rects[i].width, area->maxX());
                    const double bottom = std::min<double>(rects[i].y + rects[i].height, area->maxY());
                    if (right > left && bottom > top) {
                        dirty.push_back({left - area->x, top - area->y, right - left, bottom - top});
                        changed = true;
                    }
                }
                XFree(rects);
            }
            // A moving pointer damages nothing; it only counts when it is drawn into the frames.
            std::optional<PointerReading> cursor;
            if (pointer) {
                cursor = pointer->read();
                if (cursor && (cursor->image.serial != cursorSerial || cursor->position != cursorAt)) {
                    cursorSerial = cursor->image.serial;
                    cursorAt = cursor->position;
                    changed = true;
                }
            }

            const double now = monotonicSeconds();
            if (changed && now - lastFrame >= X11ScreenCapture::kMinimumFrameInterval) {
                const int width = static_cast<int>(area->width), height = static_cast<int>(area->height);
                if (!grabber) {
                    grabber = std::make_unique<Grabber>(display, width, height);
                    source = media::PixelBuffer(media::PixelFormat::bgra, width, height);
                }
                if (grabber->grab(static_cast<int>(area->x), static_cast<int>(area->y), source)) {
                    if (cursor) drawCursor(*cursor, *area, source);
                    deliver(converter, source, dirty, *area);
                    lastFrame = now;
                    lastReport = now;
                    changed = false;
                    dirty.clear();
                }
            } else if (!changed && now - lastReport >= X11ScreenCapture::kIdleReportInterval) {
                CapturedFrame idle;
                idle.status = CaptureFrameStatus::idle;
                if (callbacks_.frame) callbacks_.frame(std::move(idle));
                lastReport = now;
            }

            // Sleep until the next frame may go, or until the server has something to say. With
            // the pointer drawn in, the pointer is polled at the frame rate.
            int timeout = 1000;
            if (changed || key_.cursor) {
                timeout = std::max(1, static_cast<int>(std::ceil((lastFrame + X11ScreenCapture::kMinimumFrameInterval -
                                                                  monotonicSeconds()) * 1000)));
            }
            if (XPending(display) == 0) {
                pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
                ::poll(fds, 2, timeout);
            }
        }
        if (!x11::lost(display)) {
            XDamageDestroy(display, damage);
            XFixesDestroyRegion(display, region);
        }
        grabber.reset();
        connection.reset();
        if (ended && !stopping_ && callbacks_.stopped) callbacks_.stopped();
    }

    static void drawCursor(const PointerReading& cursor, const DesktopRect& area, media::PixelBuffer& source) {
        const auto& image = cursor.image;
        compositeArgb(source, image.argb.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                      static_cast<int>(cursor.position.x - image.hotspotX - area.x),
                      static_cast<int>(cursor.position.y - image.hotspotY - area.y));
    }

    void deliver(media::PictureConverter& converter, const media::PixelBuffer& source, const std::vector<DesktopRect>& dirty,
                 const DesktopRect& area) {
        CapturedFrame frame;
        frame.status = CaptureFrameStatus::complete;
        try {
            frame.picture = std::make_shared<const media::PixelBuffer>(
                converter.convert(source, media::PixelFormat::nv12, static_cast<int>(key_.width), static_cast<int>(key_.height)));
        } catch (const media::MediaError&) {
            return;
        }
        // Dirty rectangles in the delivered frame's pixels.
        const double sx = static_cast<double>(key_.width) / area.width, sy = static_cast<double>(key_.height) / area.height;
        for (auto& rect : dirty) frame.dirtyRects.push_back({rect.x * sx, rect.y * sy, rect.width * sx, rect.height * sy});
        if (callbacks_.frame) callbacks_.frame(std::move(frame));
    }

    std::string displayName_;
    ScreenCaptureKey key_;
    ScreenCaptureCallbacks callbacks_;
    std::mutex startMutex_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int wake_ = -1;
    int damageEvent_ = 0;
    int randrEvent_ = 0;
};

}  // namespace

void compositeArgb(media::PixelBuffer& bgra, const std::uint8_t* argb, int width, int height, int left, int top) {
    for (int y = std::max(0, -top); y < height && top + y < bgra.height(); ++y) {
        std::uint8_t* row = bgra.plane(0) + (top + y) * bgra.stride(0);
        for (int x = std::max(0, -left); x < width && left + x < bgra.width(); ++x) {
            const std::uint8_t* in = argb + (static_cast<std::size_t>(y) * width + x) * 4;
            const std::uint32_t pixel = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
                                        std::uint32_t{in[3]} << 24;
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0) continue;
            std::uint8_t* out = row + (left + x) * 4;
            const std::uint32_t keep = 255 - alpha;
            // Premultiplied: source channel plus what shows through.
            out[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (pixel & 0xff) + (out[0] * keep + 127) / 255));
            out[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((pixel >> 8) & 0xff) + (out[1] * keep + 127) / 255));
            out[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((pixel >> 16) & 0xff) + (out[2] * keep + 127) / 255));
        }
    }
}

X11ScreenCapture::X11ScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}

std::unique_ptr<ScreenCaptureSession> X11ScreenCapture::open(const ScreenCaptureKey& key, ScreenCaptureCallbacks callbacks) {
    if (key.width < 1 || key.height < 1 || key.width > media::PixelBuffer::kMaximumEdge ||
        key.height > media::PixelBuffer::kMaximumEdge) {
        throw DesktopError::invalid();
    }
    return std::make_unique<X11CaptureSession>(displayName_, key, std::move(callbacks));
}

std::optional<media::PixelBuffer> X11ScreenCapture::screenshot(std::uint32_t displayID) {
    try {
        auto connection = x11::openDisplay(displayName_);
        Display* display = connection.get();
        auto area = displayArea(display, displayID);
        if (!area || !usableVisual(display)) return std::nullopt;
        media::PixelBuffer picture(media::PixelFormat::bgra, static_cast<int>(area->width), static_cast<int>(area->height));
        Grabber grabber(display, picture.width(), picture.height());
        if (!grabber.grab(static_cast<int>(area->x), static_cast<int>(area->y), picture)) return std::nullopt;
        return picture;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tovrelin::desktop
