// Input of a viewer with control: pointer events at the mapped pixel, live and paced drags,
// scrolls, typed text in chunks, named keys and key chords, and the scroll statistics.

#include <cmath>

#include "remote_host/remote_desktop_input_injection.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "remote/remote_desktop_error.h"
#include "remote_host/remote_desktop_shared.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopInput;
using Type = desktop::InputEvent::Type;

namespace {

constexpr double kDragStep = 0.016;
// Counted in UTF-16 code units, neither bytes nor characters: an emoji outside the basic plane
// takes two of the 20.
constexpr std::size_t kTextChunkUnits = 20;

constexpr std::uint32_t kCommand = desktop::keyFlagCommand;
constexpr std::uint32_t kOption = desktop::keyFlagOption;
constexpr std::uint32_t kControl = desktop::keyFlagControl;
constexpr std::uint32_t kShift = desktop::keyFlagShift;

struct KeyEntry {
    std::uint16_t code;
    std::uint32_t flags;
};

// Interrupt and paste carry their modifier as a flag on the key's own events, without the separate
// modifier key events that postChord sends. A value outside the enum falls past the switch and
// throws, which inject reports through its callback.
KeyEntry keyEntry(RemoteDesktopInput::Key key) {
    using Key = RemoteDesktopInput::Key;
    switch (key) {
        case Key::enter: return {36, 0};
        case Key::escape: return {53, 0};
        case Key::tab: return {48, 0};
        case Key::backspace: return {51, 0};
        case Key::left: return {123, 0};
        case Key::right: return {124, 0};
        case Key::up: return {126, 0};
        case Key::down: return {125, 0};
        case Key::interrupt: return {8, kControl};
        case Key::paste: return {9, kCommand};
    }
    throw RemoteDesktopError::invalid();
}

desktop::InputEvent mouse(Type type, desktop::DesktopPoint at, std::int64_t clickState = 1,
                          desktop::MouseButton button = desktop::MouseButton::left) {
    desktop::InputEvent event;
    event.type = type;
    event.location = at;
    event.clickState = clickState;
    event.button = button;
    return event;
}

desktop::InputEvent keyEvent(Type type, std::uint16_t code, std::uint32_t flags) {
    desktop::InputEvent event;
    event.type = type;
    event.keyCode = code;
    event.flags = flags;
    return event;
}

// Turns fractions of the picture into desktop coordinates. The extent is the size minus one so
// that 1 lands on the last pixel, not beyond it: on a 1440x900 display at the origin, {1, 1}
// becomes {1439, 899} and 0.5 across becomes 719.5. The lower bound of 0 keeps an empty rectangle
// from giving a negative extent.
desktop::DesktopPoint mapped(const desktop::DesktopRect& bounds, const remote::RemoteDesktopPoint& point) {
    return {bounds.minX() + point.x * std::max(bounds.width - 1, 0.0),
            bounds.minY() + point.y * std::max(bounds.height - 1, 0.0)};
}

// UTF-8 text cut into pieces of at most `units` UTF-16 code units, never inside a surrogate pair.
std::vector<std::string> utf16Chunks(const std::string& text, std::size_t units) {
    std::vector<std::string> chunks;
    std::string current;
    std::size_t currentUnits = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte alone decides the length and continuation bytes are not looked at, so the
        // text has to be valid UTF-8 already.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Four-byte sequences encode code points above U+FFFF, which UTF-16 writes as a surrogate
        // pair.
        const std::size_t codeUnits = length == 4 ? 2 : 1;
        // The chunk is closed before the character that would overflow it. With 19 units held, an
        // emoji would make 21, so it opens the next chunk and its pair stays whole.
        if (currentUnits + codeUnits > units) {
            chunks.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied explicitly before
            // reuse.
            current.clear();
            currentUnits = 0;
        }
        current.append(text, at, length);
        currentUnits += codeUnits;
        at += length;
    }
    // Empty text reaches this point with nothing collected and gives no chunks, so no key event is
    // posted for it.
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

void postChord(desktop::InputInjector& input, const RemoteDesktopInput::KeyChord& chord) {
    // Checked before the first event, so a refused chord leaves no modifier pressed.
    if (chord.keyCode > RemoteDesktopInput::KeyChord::maximumKeyCode) throw RemoteDesktopError::invalid();
    struct Modifier {
        bool held;
        std::uint16_t code;
        std::uint32_t flag;
    };
    // The order here is the order in which modifiers go down; they come up in reverse.
    const Modifier modifiers[] = {{chord.command, 55, kCommand},
                                  {chord.option, 58, kOption},
                                  {chord.control, 59, kControl},
                                  {chord.shift, 56, kShift}};
    std::vector<Modifier> held;
    std::uint32_t flags = 0;
    for (const auto& modifier : modifiers) {
        if (!modifier.held) continue;
        // The flag is set before the event, so a modifier's own key-down already carries it.
        // Command with shift gives 55 with command, 56 with both, the key down and up with both,
        // then 56 up with command and 55 up with no flags.
        flags |= modifier.flag;
        input.post(keyEvent(Type::keyDown, modifier.code, flags));
        held.push_back(modifier);
    }
    input.post(keyEvent(Type::keyDown, chord.keyCode, flags));
    input.post(keyEvent(Type::keyUp, chord.keyCode, flags));
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        // Cleared before posting, so the key-up shows the modifiers that remain held after it.
        flags &= ~it->flag;
        input.post(keyEvent(Type::keyUp, it->code, flags));
    }
}

void postScroll(desktop::InputInjector& input, const RemoteDesktopInput& scroll, desktop::DesktopPoint at) {
    // The pointer is placed for a scroll without phases and at the start of a gesture. Later
    // phases post the wheel event alone, so a gesture does not move the pointer again at every
    // step.
    if (!scroll.scrollPhase || *scroll.scrollPhase == RemoteDesktopInput::ScrollPhase::began) {
        input.post(mouse(Type::mouseMoved, at));
    }
    desktop::InputEvent event;
    event.type = Type::scrollWheel;
    event.location = at;
    // Rounded before the cast, which by itself would drop the fraction: 2.5 becomes 3 and -2.5
    // becomes -3. The result has to fit 32 bits.
    event.wheelVertical = static_cast<std::int32_t>(std::round(scroll.deltaY.value_or(0)));
    event.wheelHorizontal = static_cast<std::int32_t>(std::round(scroll.deltaX.value_or(0)));
    if (scroll.scrollPhase) {
        const auto phases = RemoteDesktopInput::eventPhases(*scroll.scrollPhase);
        event.continuous = true;
        event.scrollPhase = phases.scroll;
        event.momentumPhase = phases.momentum;
    }
    input.post(event);
}

// Sums up a gesture in the client's scroll record and writes one line when it ends, with the
// longest wait between lastReceivedAt and the handling of an event. A scroll without phases gets
// its own line at once and leaves the record alone.
void logScroll(const RemoteDesktopInput& scroll, RemoteDesktopClient& client, double now) {
    using Phase = RemoteDesktopInput::ScrollPhase;
    const double wait = now - client.lastReceivedAt;
    const auto& log = remoteDesktopPerformanceLog();
    // Truncates toward zero, so a delta of -7.9 is logged as -7 although postScroll sends -8.
    const auto whole = [](double value) { return std::to_string(static_cast<long>(value)); };
    if (!scroll.scrollPhase) {
        log.debug("scroll legacy dy=" + whole(scroll.deltaY.value_or(0)) + " wait=" + whole(wait * 1000) + "ms");
        return;
    }
    const Phase phase = *scroll.scrollPhase;
    // Momentum starts a record of its own, apart from the gesture before it. A scroll that arrives
    // midway, with no start seen, also gets one, so the dereference below has a value.
    if (phase == Phase::began || phase == Phase::momentumBegan || !client.input.scrollLog) {
        client.input.scrollLog = RemoteDesktopClient::ScrollLog{now, 0, 0, 0, 0};
    }
    auto& entry = *client.input.scrollLog;
    entry.events += 1;
    entry.dx += scroll.deltaX.value_or(0);
    entry.dy += scroll.deltaY.value_or(0);
    entry.maxWait = std::max(entry.maxWait, wait);
    if (phase == Phase::ended || phase == Phase::momentumEnded) {
        log.debug(std::string("scroll ") + (phase == Phase::ended ? "gesture" : "momentum") +
                  " events=" + std::to_string(entry.events) + " dy=" + whole(entry.dy) + " dx=" + whole(entry.dx) +
                  " ms=" + whole((now - entry.started) * 1000) + " maxWait=" + whole(entry.maxWait * 1000) + "ms");
        client.input.scrollLog.reset();
    }
}

}  // namespace

// A whole drag along a path, one point every 16 ms, going on only while control still holds.
struct RemoteDesktopInputInjection::PacedDrag : std::enable_shared_from_this<PacedDrag> {
    RemoteDesktopInputInjection* owner = nullptr;  // valid while `life` can be locked
    // Locked at the start of each step to learn whether the owner may still be used.
    std::weak_ptr<void> life;
    std::shared_ptr<desktop::InputInjector> input;
    ClientRef client;
    Uuid id;
    // The path was mapped with this geometry; once the client's picture has another one, its
    // points no longer fit and the drag stops.
    Uuid geometryID;
    std::vector<desktop::DesktopPoint> path;
    // Starts at 1 because inject presses the button at point 0 before the first step.
    std::size_t next = 1;
    // The latest point posted, which is where the button goes up when the drag ends early.
    desktop::DesktopPoint last;
    RequestDone done;
    ClockTimers::Handle timer;
    // Set once the release is accounted for, so that the destructor does not post a second one.
    bool finished = false;

    // A drag dropped with its service still ends with the button up.
    ~PacedDrag() {
        if (!finished) input->post(mouse(Type::mouseUp, last));
    }

    // Reports the outcome but posts nothing, so step releases the button before calling it. The
    // callback is moved out first and therefore runs at most once.
    void finish(std::exception_ptr error) {
        finished = true;
        auto callback = std::move(done);
        if (callback) callback(error);
    }

    void schedule() {
        // The timer's closure keeps the drag alive until its step runs or the timers go away.
        timer = owner->timers_.after(kDragStep, [self = shared_from_this()] { self->step(); });
    }

    // Three points take two steps: the press is immediate, the second point follows at 16 ms and
    // the third at 32 ms, with the release in that same step.
    void step() {
        // The lock is held for the whole step and tested first, so the owner is not touched when
        // it is gone. Request, rights and geometry are asked again each time because they can
        // change between two timers.
        auto alive = life.lock();
        const bool going = alive && owner->replies_.isCurrent(id, client) && owner->access_.inputAllowed(*client) &&
                           geometryID == client->picture.geometryID;
        if (!going) {
            // Released at the last point posted; the next point of the path is not sent.
            input->post(mouse(Type::mouseUp, last));
            finish(std::make_exception_ptr(RemoteDesktopError::disconnected()));
            return;
        }
        last = path[next];
        input->post(mouse(Type::mouseDragged, last));
        ++next;
        if (next < path.size()) {
            schedule();
            return;
        }
        input->post(mouse(Type::mouseUp, last));
        finish(nullptr);
    }
};

// Lets go of a live drag's button where the drag had got to. The record is cleared afterwards, so
// a second call posts nothing.
void RemoteDesktopClient::InputState::releaseDrag(desktop::InputInjector& injector) {
    if (!dragging) return;
    desktop::InputEvent up;
    up.type = desktop::InputEvent::Type::mouseUp;
    up.location = *dragging;
    up.button = desktop::MouseButton::left;
    injector.post(up);
    dragging.reset();
}

// Failures are not thrown to the caller but handed to done. All kinds report before this returns,
// except a paced drag of two or more points, which takes done with it.
void RemoteDesktopInputInjection::inject(const RemoteDesktopInput& input, const ClientRef& client, const Uuid& id,
                                         RequestDone done) {
    using Kind = RemoteDesktopInput::Kind;
    using DragPhase = RemoteDesktopInput::DragPhase;
    auto& injector = *injector_;
    try {
        // A live drag goes on only with a changed or ended step. Whatever else arrives, a new
        // began included, first releases the button at the last drag point, so the new input does
        // not act with it still held.
        const bool liveDragStep = input.kind == Kind::drag && input.dragPhase &&
                                  (*input.dragPhase == DragPhase::changed || *input.dragPhase == DragPhase::ended);
        if (client->input.dragging && !liveDragStep) {
            injector.post(mouse(Type::mouseUp, *client->input.dragging));
            client->input.dragging.reset();
        }
        // A missing point makes at() throw, and the catch below turns that into a failed request.
        const auto point = [&](std::size_t index) { return mapped(client->picture.bounds, input.points.at(index)); };
        switch (input.kind) {
            case Kind::move: injector.post(mouse(Type::mouseMoved, point(0))); break;
            case Kind::click: {
                const std::int64_t count = input.clickCount.value_or(1);
                // A count of 2 or more continues an earlier click, so no move is put between them;
                // a missing count is treated as 1.
                if (!input.clickCount || count == 1) injector.post(mouse(Type::mouseMoved, point(0)));
                injector.post(mouse(Type::mouseDown, point(0), count));
                injector.post(mouse(Type::mouseUp, point(0), count));
                break;
            }
            case Kind::secondaryClick:
                injector.post(mouse(Type::mouseMoved, point(0)));
                injector.post(mouse(Type::mouseDown, point(0), 1, desktop::MouseButton::right));
                injector.post(mouse(Type::mouseUp, point(0), 1, desktop::MouseButton::right));
                break;
            // Both clicks come in one input, told apart by click state 1 and then 2.
            case Kind::doubleClick:
                injector.post(mouse(Type::mouseMoved, point(0)));
                injector.post(mouse(Type::mouseDown, point(0), 1));
                injector.post(mouse(Type::mouseUp, point(0), 1));
                injector.post(mouse(Type::mouseDown, point(0), 2));
                injector.post(mouse(Type::mouseUp, point(0), 2));
                break;
            case Kind::drag:
                // Without a phase the input holds the whole path, which is replayed by timer; with
                // one it is a single step of a live drag.
                if (!input.dragPhase) {
                    auto drag = std::make_shared<PacedDrag>();
                    drag->owner = this;
                    drag->life = replies_.life();
                    drag->input = injector_;
                    drag->client = client;
                    drag->id = id;
                    drag->geometryID = input.geometryID;
                    // All points are mapped now, against the bounds the viewer's picture has at
                    // this moment.
                    for (std::size_t i = 0; i < input.points.size(); ++i) drag->path.push_back(point(i));
                    drag->last = drag->path.front();
                    injector.post(mouse(Type::mouseDown, drag->last));
                    if (drag->path.size() < 2) {
                        // A single point is a press and a release in place. It is marked finished
                        // to keep the destructor quiet, and done is still here for the call at the
                        // end.
                        drag->finished = true;
                        injector.post(mouse(Type::mouseUp, drag->last));
                        break;
                    }
                    drag->done = std::move(done);
                    drag->schedule();
                    // Skips the done call at the end: the drag reports for itself when it is over.
                    return;
                }
                switch (*input.dragPhase) {
                    case DragPhase::began:
                        injector.post(mouse(Type::mouseMoved, point(0)));
                        injector.post(mouse(Type::mouseDown, point(0)));
                        // Remembered so that the next input or releaseDrag knows a button is down
                        // and where to release it.
                        client->input.dragging = point(0);
                        break;
                    case DragPhase::changed:
                        // A step without a began posts nothing but still counts as done, so the
                        // request succeeds.
                        if (client->input.dragging) {
                            injector.post(mouse(Type::mouseDragged, point(0)));
                            client->input.dragging = point(0);
                        }
                        break;
                    case DragPhase::ended:
                        if (client->input.dragging) {
                            // The pointer is dragged to the final point first, so the release
                            // happens at the place the drag reached.
                            injector.post(mouse(Type::mouseDragged, point(0)));
                            injector.post(mouse(Type::mouseUp, point(0)));
                            client->input.dragging.reset();
                        }
                        break;
                }
                break;
            case Kind::scroll:
                postScroll(injector, input, point(0));
                logScroll(input, *client, clock_.uptime());
                break;
            case Kind::text:
                for (auto& chunk : utf16Chunks(input.text.value_or(std::string()), kTextChunkUnits)) {
                    // Asked before each chunk: once input is refused the remaining text is not
                    // typed and the request fails, while chunks already posted stay typed.
                    if (!access_.inputAllowed(*client)) throw RemoteDesktopError::disconnected();
                    desktop::InputEvent down = keyEvent(Type::keyDown, 0, 0);
                    down.text = std::move(chunk);
                    // The key-up is a copy and carries the same text as the key-down.
                    desktop::InputEvent up = down;
                    up.type = Type::keyUp;
                    injector.post(down);
                    injector.post(up);
                }
                break;
            case Kind::key: {
                if (!input.key) throw RemoteDesktopError::invalid();
                const auto entry = keyEntry(*input.key);
                injector.post(keyEvent(Type::keyDown, entry.code, entry.flags));
                injector.post(keyEvent(Type::keyUp, entry.code, entry.flags));
                break;
            }
            case Kind::keyChord:
                if (!input.chord) throw RemoteDesktopError::invalid();
                postChord(injector, *input.chord);
                break;
        }
    } catch (...) {
        // Tested because done may already have moved into a paced drag.
        if (done) done(std::current_exception());
        return;
    }
    done(nullptr);
}

}  // namespace tovrelin::remote_host
