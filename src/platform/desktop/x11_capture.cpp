#include "platform/desktop/x11_capture.h"

#include <X11/Xlib-xcb.h>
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
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "base/main_loop.h"
#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/pixels.h"
#include "platform/desktop/x11_connection.h"
#include "platform/desktop/x11_cursor.h"
#include "platform/media/media_error.h"
#include "platform/media/nv12_conversion.h"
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

Box bounding(const std::vector<DesktopRect>& rects, int frameWidth, int frameHeight) {
    Box box;
    for (auto& rect : rects) {
        const int left = static_cast<int>(std::floor(rect.x)), top = static_cast<int>(std::floor(rect.y));
        box = box.unite(Box{left, top, static_cast<int>(std::ceil(rect.maxX())) - left,
                            static_cast<int>(std::ceil(rect.maxY())) - top});
    }
    return box.clip(frameWidth, frameHeight);
}

// The pixel layout every grab must have: 32 bits per pixel, B G R x in memory.
bool usableVisual(Display* display) {
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    return (depth == 24 || depth == 32) && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
           visual->blue_mask == 0xff;
}

// Asks the server for news of the pointer: a change of the image it shows (XFixes), and any
// motion of a device (XInput raw motion). False when the server cannot tell of motion. A client's
// warp makes no raw motion, so news never decides alone where the pointer is.
bool watchPointer(Display* display, Window root, int& opcode) {
    if (!x11::selectRawMotion(display, root, opcode)) return false;
    XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    return true;
}

void copyRows(const char* data, int bytesPerLine, int left, int top, int width, int height, const BgraView& bgra) {
    for (int y = 0; y < height; ++y) {
        std::memcpy(bgra.row(top + y) + left * 4, data + static_cast<std::ptrdiff_t>(y) * bytesPerLine,
                    static_cast<std::size_t>(width) * 4);
    }
}

// The parts of `whole` outside `hole`, as at most four rectangles.
std::vector<Box> outside(const Box& whole, const Box& hole) {
    const int left = std::max(whole.x, hole.x), top = std::max(whole.y, hole.y);
    const int right = std::min(whole.x + whole.width, hole.x + hole.width);
    const int bottom = std::min(whole.y + whole.height, hole.y + hole.height);
    if (whole.empty()) return {};
    if (hole.empty() || right <= left || bottom <= top) return {whole};
    std::vector<Box> parts{{whole.x, whole.y, whole.width, top - whole.y},
                           {whole.x, bottom, whole.width, whole.y + whole.height - bottom},
                           {whole.x, top, left - whole.x, bottom - top},
                           {right, top, whole.x + whole.width - right, bottom - top}};
    std::erase_if(parts, [](const Box& part) { return part.empty(); });
    return parts;
}

// Copies a rectangle with even edges from one NV12 picture to another of the same size.
void copyNv12(const media::PixelBuffer& from, media::PixelBuffer& to, const Box& box) {
    for (int y = box.y; y < box.y + box.height; ++y) {
        std::memcpy(to.plane(0) + y * to.stride(0) + box.x, from.plane(0) + y * from.stride(0) + box.x,
                    static_cast<std::size_t>(box.width));
    }
    for (int y = box.y / 2; y < (box.y + box.height) / 2; ++y) {
        std::memcpy(to.plane(1) + y * to.stride(1) + box.x, from.plane(1) + y * from.stride(1) + box.x,
                    static_cast<std::size_t>(box.width));
    }
}

// One grab of a fixed area: through a shared-memory image when the server offers it, else a
// plain XGetImage. `inPlace`: the segment itself keeps the whole picture, and a wide change is
// read by the server straight into its rows there, with no copy of ours.
class Grabber {
public:
    Grabber(Display* display, int width, int height, bool sharedMemory, bool inPlace = false)
        : display_(display), width_(width), height_(height) {
        if (!sharedMemory || !XShmQueryExtension(display)) return;
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr, &segment_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image_) return;
        // In place, the picture comes first and room for a narrow rectangle after it.
        inPlace_ = inPlace && image_->bits_per_pixel == 32 && image_->bytes_per_line == width * 4;
        const std::size_t lines = static_cast<std::size_t>(height) * (inPlace_ ? 2 : 1);
        segment_.shmid =
            shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * lines, IPC_CREAT | 0600);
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
    bool sharedMemory() const { return attached_; }
    bool inPlace() const { return attached_ && inPlace_; }
    // The whole picture in the segment, when in place.
    BgraView picture() const {
        return {reinterpret_cast<std::uint8_t*>(segment_.shmaddr), image_->bytes_per_line, width_, height_};
    }
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    // What a grab of `box` reads: a wide change is read as whole rows when in place.
    Box reads(const Box& box) const {
        return inPlace() && box.width * 2 >= width_ ? Box{0, box.y, width_, box.height} : box;
    }

    // Copies the screen's rectangle `box`, relative to (originX, originY), into `bgra` at the same
    // place (in place: `bgra` is picture()). Returns what was read (reads(box)), or nothing when
    // the grab failed. `arrived` is told of each part of the rectangle as soon as that part is in
    // `bgra` (whole rows come in bands, so the first can be worked on while the server writes the
    // next). `asked` is told once the server has been asked.
    std::optional<Box> grab(int originX, int originY, Box box, const BgraView& bgra,
                            const std::function<void(const Box&)>& arrived = {},
                            const std::function<void()>& asked = {}) {
        if (!attached_) {
            if (asked) asked();
            XImage* image =
                XGetImage(display_, DefaultRootWindow(display_), originX + box.x, originY + box.y,
                          static_cast<unsigned>(box.width), static_cast<unsigned>(box.height), AllPlanes, ZPixmap);
            if (!image) return std::nullopt;
            const bool fits = image->bits_per_pixel == 32;
            if (fits) copyRows(image->data, image->bytes_per_line, box.x, box.y, box.width, box.height, bgra);
            XDestroyImage(image);
            if (!fits) return std::nullopt;
            if (arrived) arrived(box);
            return box;
        }
        box = reads(box);
        const std::ptrdiff_t line = image_->bytes_per_line;
        // Whole rows in place: the server writes them where they belong, in bands with edges on
        // even rows (the conversion works on pairs of rows). Else the server writes the
        // rectangle packed at its own width, past the picture when in place, and it is copied.
        const bool rows = inPlace_ && box.width == width_;
        struct Part {
            xcb_shm_get_image_cookie_t cookie;
            Box box;
            std::ptrdiff_t offset;
        };
        std::vector<Part> parts;
        const int bands = rows ? std::clamp(box.height / kMinimumBandRows, 1, kMaximumBands) : 1;
        const int bandRows = bands == 1 ? box.height : (box.height / bands + 1) & ~1;
        xcb_connection_t* connection = XGetXCBConnection(display_);
        for (int top = box.y; top < box.y + box.height; top += bandRows) {
            const Box part{box.x, top, box.width, std::min(bandRows, box.y + box.height - top)};
            const std::ptrdiff_t offset = rows ? part.y * line : inPlace_ ? height_ * line : 0;
            const auto cookie =
                xcb_shm_get_image(connection, DefaultRootWindow(display_), static_cast<std::int16_t>(originX + part.x),
                                  static_cast<std::int16_t>(originY + part.y), static_cast<std::uint16_t>(part.width),
                                  static_cast<std::uint16_t>(part.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  static_cast<xcb_shm_seg_t>(segment_.shmseg), static_cast<std::uint32_t>(offset));
            parts.push_back({cookie, part, offset});
        }
        xcb_flush(connection);
        if (asked) asked();
        // Every answer is taken, also after a failed one.
        bool ok = true;
        bool look = grabsAsleep_ == 0;
        grabsAsleep_ = std::max(0, grabsAsleep_ - 1);
        for (const Part& part : parts) {
            xcb_generic_error_t* error = nullptr;
            const bool looking = look;
            auto* reply =
                static_cast<xcb_shm_get_image_reply_t*>(awaitReply(connection, part.cookie.sequence, &error, look));
            if (looking && !look) grabsAsleep_ = kGrabsAsleepAfterMiss;
            ok = ok && reply;
            std::free(reply);
            std::free(error);
            if (!ok) continue;
            if (!rows) {
                copyRows(segment_.shmaddr + part.offset, part.box.width * 4, part.box.x, part.box.y, part.box.width,
                         part.box.height, bgra);
            }
            if (arrived) arrived(part.box);
        }
        if (!ok) return std::nullopt;
        return box;
    }
    bool grab(int originX, int originY, media::PixelBuffer& bgra) {
        return grab(originX, originY, Box{0, 0, width_, height_}, viewOf(bgra)).has_value();
    }

private:
    // Bands of at least this many rows, and at most this many bands: each answer costs the
    // server a reply and us a look at the socket.
    static constexpr int kMinimumBandRows = 16;
    static constexpr int kMaximumBands = 4;
    // How long an answer is waited for by looking at the socket again and again before sleeping.
    // The server's copy of a band takes tens of microseconds, and a thread that sleeps is woken
    // tens of microseconds after the answer is there (more on a virtual machine whose idle
    // processors halt), which would add that to every band. The processor is not yielded between
    // looks: at normal priority a yield can hand it to another program for a whole time slice.
    static constexpr std::chrono::microseconds kAnswerSpin{200};
    // Looking only pays while the server copies on another processor. One that was woken onto
    // this one (as the scheduler likes to put a thread woken by a write) cannot copy while we
    // look, so an answer that did not come in time makes this many grabs after it sleep at once.
    static constexpr int kGrabsAsleepAfterMiss = 32;

    // The answer (or error) to request `sequence`; nothing when the connection failed. Looks for
    // it first while `look` is set, and clears it when the answer did not come in time.
    static void* awaitReply(xcb_connection_t* connection, unsigned int sequence, xcb_generic_error_t** error,
                            bool& look) {
        void* reply = nullptr;
        if (look) {
            const auto until = std::chrono::steady_clock::now() + kAnswerSpin;
            while (!xcb_poll_for_reply(connection, sequence, &reply, error)) {
                if (std::chrono::steady_clock::now() >= until) {
                    look = false;
                    break;
                }
                _mm_pause();
            }
            if (look) return reply;
        }
        return xcb_wait_for_reply(connection, sequence, error);
    }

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
    bool inPlace_ = false;
    int grabsAsleep_ = 0;  // grabs left that wait for their answers asleep
};

class X11CaptureSession final : public ScreenCaptureSession {
public:
    X11CaptureSession(std::string displayName, ScreenCaptureKey key, ScreenCaptureCallbacks callbacks)
        : displayName_(std::move(displayName)), key_(std::move(key)), callbacks_(std::move(callbacks)) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~X11CaptureSession() override {
        stop();
        // Let go from inside the last callback, the capture thread cannot wait for itself: the
        // reaper joins it once that callback has returned, which is the thread's last step.
        threads_.end();
        if (wake_ >= 0) ::close(wake_);
    }

    void start() override {
        std::lock_guard lock(startMutex_);
        if (stopping_ || started_) throw DesktopError::unavailable();
        auto display = x11::openDisplay(displayName_);
        int errorBase = 0;
        if (!XDamageQueryExtension(display.get(), &damageEvent_, &errorBase) ||
            !XFixesQueryExtension(display.get(), &fixesEvent_, &errorBase) || !usableVisual(display.get())) {
            throw DesktopError::unavailable();
        }
        if (!displayArea(display.get(), key_.displayID)) throw DesktopError::unavailable();
        XRRQueryExtension(display.get(), &randrEvent_, &errorBase);
        auto connection = std::make_shared<x11::DisplayPtr>(std::move(display));
        threads_.start("dev.tovrelin.remote-desktop.capture",
                       [this, connection](std::stop_token) { run(std::move(*connection)); });
        started_ = true;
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
        Display* display = connection.get();
        const Window root = DefaultRootWindow(display);
        // Each event carries the part of the screen newly damaged since the damage was last
        // taken, so no question has to be asked before a grab.
        const Damage damage = XDamageCreate(display, root, XDamageReportDeltaRectangles);
        XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSync(display, False);

        std::optional<DesktopRect> area = displayArea(display, key_.displayID);
        bool ended = !area;
        std::unique_ptr<Grabber> grabber;
        media::PictureConverter converter;
        media::PixelBuffer source;
        bool changed = true;  // the first frame is always delivered
        std::vector<DesktopRect> dirty;
        std::vector<XRectangle> damaged;  // reported by the events of one turn
        double lastFrame = -1e9;
        QuietScreen quiet(monotonicSeconds());
        std::uint64_t cursorSerial = 0;
        DesktopPoint cursorAt{-1, -1};
        Box lastCursorBox;
        bool cursorChanged = false;  // since the last frame delivered
        bool sharedMemoryFailed = false;
        std::unique_ptr<X11PointerReader> pointer;
        if (key_.cursor) {
            try {
                pointer = std::make_unique<X11PointerReader>(displayName_);
            } catch (const DesktopError&) {
                pointer.reset();  // frames without the pointer
            }
        }
        // The pointer's last reading is drawn again while the server tells of no motion and no
        // new image, so a change is grabbed without waiting for the pointer's round trip; such
        // a frame is checked against a new reading once it has gone out.
        int inputOpcode = -1;
        const bool pointerNews = pointer && watchPointer(display, root, inputOpcode);
        XSync(display, False);
        std::optional<PointerReading> cursor;
        bool pointerMayHaveMoved = true;  // news since the last reading, or no reading yet
        double pointerReadAt = -1e9;

        while (!stopping_ && !ended) {
            if (x11::lost(display)) {
                ended = true;
                break;
            }
            // Events: damage, and arrangement changes that move or remove our display.
            bool arrangement = false;
            damaged.clear();
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                XRRUpdateConfiguration(&event);
                if (event.type == damageEvent_ + XDamageNotify) {
                    damaged.push_back(reinterpret_cast<const XDamageNotifyEvent&>(event).area);
                } else if (event.type == randrEvent_ + RRScreenChangeNotify || event.type == randrEvent_ + RRNotify) {
                    arrangement = true;
                } else if (event.type == fixesEvent_ + XFixesCursorNotify ||
                           (event.type == GenericEvent && event.xcookie.extension == inputOpcode)) {
                    pointerMayHaveMoved = true;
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
            for (const XRectangle& rect : damaged) {
                const double left = std::max<double>(rect.x, area->x);
                const double top = std::max<double>(rect.y, area->y);
                const double right = std::min<double>(rect.x + rect.width, area->maxX());
                const double bottom = std::min<double>(rect.y + rect.height, area->maxY());
                if (right > left && bottom > top) {
                    dirty.push_back({left - area->x, top - area->y, right - left, bottom - top});
                    changed = true;
                }
            }
            // A moving pointer damages nothing; it only counts when it is drawn into the frames.
            bool cursorAsked = false, cursorRead = false;
            const auto readCursor = [&] {
                if (!pointer || cursorRead) return;
                if (!cursorAsked) pointer->ask();
                cursorAsked = cursorRead = true;
                cursor = pointer->answer();
                pointerReadAt = monotonicSeconds();
                pointerMayHaveMoved = false;
                if (cursor && (cursor->image.serial != cursorSerial || cursor->position != cursorAt)) {
                    cursorSerial = cursor->image.serial;
                    cursorAt = cursor->position;
                    cursorChanged = true;
                    changed = true;
                }
            };

            const double now = monotonicSeconds();
            const bool due = now - lastFrame >= X11ScreenCapture::kMinimumFrameInterval;
            if (pointer && changed && due && (!pointerNews || pointerMayHaveMoved || !cursor)) {
                // The pointer's question goes out before the grab's (asked behind them, it would
                // hold up their bands at the server); its answer is read after theirs, so the
                // two share their round trip.
                pointer->ask();
                cursorAsked = true;
            } else if (!changed || !due) {
                // Without damage to grab, the pointer alone tells whether a frame is due. It is
                // read at the frame rate (without news from the server, every turn), not at the
                // rate of a mouse's reports.
                if (!pointerNews || now - pointerReadAt >= X11ScreenCapture::kMinimumFrameInterval) readCursor();
            }
            if (changed && due) {
                // The damage is taken before the grab, in the same flush: whatever changes during
                // the grab comes in new events and shows up next time.
                XDamageSubtract(display, damage, None, None);
                const int width = static_cast<int>(area->width), height = static_cast<int>(area->height);
                bool full = false;
                if (!grabber) {
                    // The picture is the shared segment itself, also for frames that are scaled
                    // from it: a picture of ours beside it would be a second copy of the screen.
                    grabber = std::make_unique<Grabber>(display, width, height, !sharedMemoryFailed, true);
                    source = grabber->inPlace() ? media::PixelBuffer()
                                                : media::PixelBuffer(media::PixelFormat::bgra, width, height);
                    lastCursorBox = {};
                    full = true;
                }
                const BgraView picture = grabber->inPlace() ? grabber->picture() : viewOf(source);
                // Only what changed is read again; the picture keeps the rest from earlier grabs.
                // At the screen's own size it is read with even edges and converted where it
                // changed, each band of rows as soon as it is in.
                const bool partial = sameSize(width, height);
                Box wanted = full ? Box{0, 0, width, height} : bounding(dirty, width, height);
                if (partial) wanted = grabber->reads(wanted.even(width, height));
                std::optional<Plan> plan;
                if (partial) {
                    try {
                        plan = planFrame(wanted, full);
                    } catch (const media::MediaError&) {
                        // No buffer for this frame: the grab still takes the damage in.
                    }
                }
                const auto convertBand = [&](const Box& band) {
                    if (plan) convertPart(picture, *plan->buffer, band.intersect(plan->region));
                };
                // A small change's frame follows within a fraction of a millisecond: whoever takes
                // it may wake up meanwhile.
                const bool small =
                    plan && static_cast<std::int64_t>(wanted.width) * wanted.height * kSmallChangeShare <=
                                static_cast<std::int64_t>(width) * height;
                const auto announce = [&] {
                    if (small && callbacks_.frameComing) callbacks_.frameComing();
                };
                std::optional<Box> grabBox = wanted;
                if (!wanted.empty()) {
                    grabBox = grabber->grab(static_cast<int>(area->x), static_cast<int>(area->y), wanted, picture,
                                            convertBand, announce);
                }
                if (cursorAsked) readCursor();
                if (grabBox) {
                    // The pointer goes over the picture for the conversion only: the picture stays
                    // the screen itself.
                    Box cursorBox;
                    DrawnOver under;
                    if (cursor) cursorBox = drawCursor(*cursor, *area, picture, under);
                    const bool cursorMoved = cursorChanged || cursorBox.x != lastCursorBox.x ||
                                             cursorBox.y != lastCursorBox.y || cursorBox.width != lastCursorBox.width ||
                                             cursorBox.height != lastCursorBox.height;
                    if (plan) {
                        // What the grab did not bring still has to be converted; then the pointer,
                        // drawn after the bands were converted. A pointer that stayed as it was
                        // is already right outside them; one that moved is converted where it is
                        // and where it was.
                        for (const Box& part : outside(plan->region, *grabBox))
                            convertPart(picture, *plan->buffer, part);
                        const Box pointerNow = cursorBox.even(width, height);
                        if (cursorMoved) {
                            const Box pointerBefore = lastCursorBox.even(width, height);
                            convertPart(picture, *plan->buffer, pointerNow);
                            convertPart(picture, *plan->buffer, pointerBefore);
                            noteChange(pointerNow.unite(pointerBefore));
                        } else {
                            convertPart(picture, *plan->buffer, pointerNow.intersect(plan->region));
                        }
                        deliver(plan->buffer, dirty, *area);
                        catchUp(*plan->buffer);
                    } else if (!partial) {
                        deliverScaled(converter, picture, dirty, *area);
                    }
                    if (cursor) under.restore(picture);
                    lastCursorBox = cursorBox;
                    cursorChanged = false;
                    lastFrame = now;
                    quiet.delivered(now);
                    changed = false;
                    dirty.clear();
                    // A frame drawn from the last reading is checked against a new one, off the
                    // change's path: a pointer that moved without news (a warp) makes the next
                    // frame.
                    readCursor();
                } else {
                    // Read everything again next time; a server that cannot reach our shared
                    // memory (another IPC namespace) is read through plain requests from then on.
                    if (grabber->sharedMemory()) sharedMemoryFailed = true;
                    grabber.reset();
                }
            } else if (!changed && quiet.reportDue(now)) {
                if (callbacks_.frame) callbacks_.frame(QuietScreen::report());
            }

            // Sleep until the next frame may go, or until the server has something to say. With
            // the pointer drawn in, the pointer is polled at the frame rate.
            int timeout = 1000;
            if (changed) {
                timeout = std::max(
                    1, static_cast<int>(std::ceil(
                           (lastFrame + X11ScreenCapture::kMinimumFrameInterval - monotonicSeconds()) * 1000)));
            } else if (pointer) {
                timeout = std::max(
                    1, static_cast<int>(std::ceil(
                           (pointerReadAt + X11ScreenCapture::kMinimumFrameInterval - monotonicSeconds()) * 1000)));
            }
            if (XPending(display) == 0) {
                pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
                ::poll(fds, 2, timeout);
            }
        }
        if (!x11::lost(display)) {
            XDamageDestroy(display, damage);
        }
        grabber.reset();
        connection.reset();
        if (ended && !stopping_ && callbacks_.stopped) {
            // A copy: the last owner may let the session, and its callbacks, go from inside it.
            const auto stopped = callbacks_.stopped;
            stopped();
        }
    }

    // Draws the pointer into `source`, keeping what it covers in `under`; returns the area drawn.
    static Box drawCursor(const PointerReading& cursor, const DesktopRect& area, const BgraView& source,
                          DrawnOver& under) {
        const auto& image = cursor.image;
        const int left = static_cast<int>(cursor.position.x - image.hotspotX - area.x);
        const int top = static_cast<int>(cursor.position.y - image.hotspotY - area.y);
        return under.draw(source, image.argb.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                          left, top);
    }

    // Frames at the screen's own size are converted from what changed; others are scaled whole.
    bool sameSize(int width, int height) const {
        return key_.width == width && key_.height == height && width % 2 == 0 && height % 2 == 0;
    }

    // A frame of another size than the screen's is the whole picture scaled, read where it is,
    // into a buffer used again once nobody holds it: a new picture per frame would cost fresh
    // pages each time, and the allocator keeps the freed ones.
    void deliverScaled(media::PictureConverter& converter, const BgraView& whole, const std::vector<DesktopRect>& dirty,
                       const DesktopRect& area) {
        std::shared_ptr<media::PixelBuffer> target;
        try {
            target = scaled_.take(static_cast<int>(key_.width), static_cast<int>(key_.height));
            converter.convertBgraInto(whole.data, whole.stride, whole.width, whole.height, *target);
        } catch (const media::MediaError&) {
            return;
        }
        deliver(std::move(target), dirty, area);
    }

    void deliver(std::shared_ptr<const media::PixelBuffer> picture, const std::vector<DesktopRect>& dirty,
                 const DesktopRect& area) {
        CapturedFrame frame;
        frame.status = CaptureFrameStatus::complete;
        frame.picture = std::move(picture);
        // Dirty rectangles in the delivered frame's pixels.
        const double sx = static_cast<double>(key_.width) / area.width,
                     sy = static_cast<double>(key_.height) / area.height;
        for (auto& rect : dirty)
            frame.dirtyRects.push_back({rect.x * sx, rect.y * sy, rect.width * sx, rect.height * sy});
        if (callbacks_.frame) callbacks_.frame(std::move(frame));
    }

    // A change of at most this share of the screen (one part in so many) is announced before its
    // grab's answers are waited for.
    static constexpr std::int64_t kSmallChangeShare = 4;

    std::string displayName_;
    ScreenCaptureKey key_;
    ScreenCaptureCallbacks callbacks_;
    std::mutex startMutex_;
    WorkerThreads threads_;  // the capture thread
    bool started_ = false;
    std::atomic<bool> stopping_{false};
    int wake_ = -1;
    int damageEvent_ = 0;
    int fixesEvent_ = 0;
    int randrEvent_ = 0;
    // At the screen's own size frames are converted into a few buffers that are used again once
    // nobody holds them (frames handed out are never written again while held). A buffer is
    // brought up to date by converting what changed since the frame it last held, never copied
    // whole. Capture thread only.
    struct PooledPicture {
        std::shared_ptr<media::PixelBuffer> buffer;
        std::uint64_t frame = 0;  // the frame whose picture it holds
    };
    static constexpr std::size_t kPoolSize = 4;
    static constexpr std::size_t kChangesKept = 32;
    std::vector<PooledPicture> pool_;
    // Scaled frames: the one the stream holds as its latest, and the one being made.
    RecycledPictures scaled_{2};
    std::deque<std::pair<std::uint64_t, Box>> changes_;  // what each recent frame changed
    std::uint64_t frameNumber_ = 0;

    // The buffer a frame goes into and what of it must be converted from the picture: the rest
    // is already there, or has been copied from the frame before.
    struct Plan {
        std::shared_ptr<media::PixelBuffer> buffer;
        Box region;
    };

    // Picks the frame's buffer for a change of `changed` (even edges). `fresh`: the first frame of
    // a new grab, which nothing earlier describes. Throws MediaError when no buffer can be made.
    Plan planFrame(Box changed, bool fresh) {
        const Box whole{0, 0, static_cast<int>(key_.width), static_cast<int>(key_.height)};
        ++frameNumber_;
        if (fresh) {
            changed = whole;
            // A new size or a fresh start: nothing earlier tells what the buffers hold.
            changes_.clear();
            std::erase_if(pool_, [&](const PooledPicture& entry) {
                return entry.buffer->width() != whole.width || entry.buffer->height() != whole.height;
            });
            for (auto& entry : pool_) entry.frame = 0;
        }
        changes_.emplace_back(frameNumber_, changed);
        if (changes_.size() > kChangesKept) changes_.pop_front();

        PooledPicture* target = nullptr;
        for (auto& entry : pool_) {
            if (entry.buffer.use_count() != 1) continue;
            if (!target || entry.frame > target->frame) target = &entry;
        }
        // Pairs with the release of the last holder on another thread: its reads are done.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!target && pool_.size() < kPoolSize) {
            pool_.push_back(
                {std::make_shared<media::PixelBuffer>(media::PixelFormat::nv12, whole.width, whole.height), 0});
            target = &pool_.back();
        }
        if (!target) {
            // Every buffer is still held: this frame gets one of its own.
            return {std::make_shared<media::PixelBuffer>(media::PixelFormat::nv12, whole.width, whole.height), whole};
        }
        Box region = changedSince(target->frame).value_or(whole).even(whole.width, whole.height);
        // The frame just before this one is whole in its buffer: what changed since the target's
        // frame apart from this frame's change is copied from there, cheaper than converted again.
        for (auto& entry : pool_) {
            if (&entry == target || entry.frame == 0 || entry.frame + 1 != frameNumber_) continue;
            for (const Box& part : outside(region, changed)) copyNv12(*entry.buffer, *target->buffer, part);
            region = changed.clip(whole.width, whole.height);
            break;
        }
        target->frame = frameNumber_;
        return {target->buffer, region};
    }

    // What changed after `frame`; nothing when the changes kept do not reach back that far.
    std::optional<Box> changedSince(std::uint64_t frame) const {
        if (frame == 0 || changes_.empty() || changes_.front().first > frame + 1) return std::nullopt;
        Box region;
        for (auto& [number, box] : changes_) {
            if (number > frame) region = region.unite(box);
        }
        return region;
    }

    // Right after a frame went out, before the next change is waited for: a free buffer is
    // brought up to that frame by copying from it, so the next frame only has its own change to
    // convert.
    void catchUp(const media::PixelBuffer& delivered) {
        PooledPicture* spare = nullptr;
        for (auto& entry : pool_) {
            if (entry.buffer.get() == &delivered || entry.buffer.use_count() != 1 || entry.frame == frameNumber_)
                continue;
            if (!spare || entry.frame > spare->frame) spare = &entry;
        }
        if (!spare) return;
        const auto region = changedSince(spare->frame);
        if (!region) return;  // cheaper converted with the next change than copied whole now
        // Pairs with the release of the last holder on another thread: its reads are done.
        std::atomic_thread_fence(std::memory_order_acquire);
        copyNv12(delivered, *spare->buffer, region->even(delivered.width(), delivered.height()));
        spare->frame = frameNumber_;
    }

    // More of this frame changed than planned (the pointer): later frames bring it up to date too.
    void noteChange(const Box& box) {
        if (!changes_.empty() && !box.empty()) changes_.back().second = changes_.back().second.unite(box);
    }

    static void convertPart(const BgraView& picture, media::PixelBuffer& nv12, const Box& box) {
        if (!box.empty()) convertBgraToNv12(picture, nv12, box.x, box.y, box.width, box.height);
    }
};

}  // namespace

X11ScreenCapture::X11ScreenCapture(std::string displayName) : displayName_(std::move(displayName)) {}

std::unique_ptr<ScreenCaptureSession> X11ScreenCapture::open(const ScreenCaptureKey& key,
                                                             ScreenCaptureCallbacks callbacks) {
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
        media::PixelBuffer picture(media::PixelFormat::bgra, static_cast<int>(area->width),
                                   static_cast<int>(area->height));
        for (bool sharedMemory : {true, false}) {
            Grabber grabber(display, picture.width(), picture.height(), sharedMemory);
            if (grabber.grab(static_cast<int>(area->x), static_cast<int>(area->y), picture)) return picture;
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tovrelin::desktop
