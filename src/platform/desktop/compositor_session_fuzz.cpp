// A compositor session's hold as GNOME's and the portal's desktops keep it, and the payloads of
// GNOME's sharing signals. The first byte picks which (even: the hold, odd: a signal).
//
// The hold: each further byte is one event of an owner that makes sessions as input and uses ask
// for them (the lease of compositor_desktop.h, an end timer that fires when its time comes, input's
// presses of compositor_input.h), against a compositor that refuses some presses, keeps what it
// took pressed, and may close the session itself (the person's stop). Times pass as the events say.
// Checked: the owner never ends a session while the compositor holds a press of ours in it or a
// capture reads it; and an open session that holds no press and that no capture reads is gone
// once its linger has passed since the last event (the timer was asked for no later time).
//
// A signal: a GVariant type (a string the bytes start with, up to a zero byte) and the rest as its
// serialized value, taken as untrusted and in normal form as the bus library hands values on.
// Checked: each reader answers only for a payload of exactly its signal's type, and never stops the
// process otherwise.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "platform/desktop/compositor_desktop.h"
#include "platform/desktop/compositor_input.h"
#include "platform/desktop/mutter_remote_desktop.h"

using namespace tovrelin::desktop;
using tovrelin::testing::FuzzInput;

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using Press = CompositorPresses::Press;

[[noreturn]] void fail(const char* what) { tovrelin::testing::invariantBroken(what); }

// The compositor's side of one session: what it holds pressed, and whether it closed it.
class FakeSession final : public CompositorInputTarget {
public:
    std::set<Press> down;
    bool closed = false;

    // A press or release as the compositor takes it; `refuse`: it refuses this press.
    bool take(Press press, bool pressed, bool refuse) {
        if (closed) return false;
        if (!pressed) {
            down.erase(press);
            return true;
        }
        if (refuse) return false;
        down.insert(press);
        return true;
    }
    bool pointerMotion(const DesktopDisplay&, double, double) override { return !closed; }
    bool pointerButton(int, bool) override { return !closed; }
    bool pointerAxis(const ViewerScroll&) override { return !closed; }
    bool keysym(std::uint32_t, bool) override { return !closed; }
    bool nudgePointer() override { return !closed; }
};

// The owner of the sessions, as the backends are: one current session, made on use.
struct Owner {
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    TimePoint lastEvent = now;
    std::optional<TimePoint> timer;  // the end timer's time, as SessionEndTimer keeps it
    CompositorSessionLease lease{[this](TimePoint when) {
        if (timer && *timer >= when) return;
        timer = when;
    }};
    std::shared_ptr<FakeSession> current;
    std::vector<std::shared_ptr<FakeSession>> reading;  // one entry per running capture
    CompositorPresses presses{[this](const std::shared_ptr<CompositorInputTarget>& session, bool holds) {
        lease.inputHolds(static_cast<FakeSession*>(session.get()), holds, now);
    }};

    std::shared_ptr<FakeSession> session() {
        if (!current || current->closed) {
            current = std::make_shared<FakeSession>();
            lease.lease(current.get(), now);
        }
        lease.used(now);
        return current;
    }

    bool read(const FakeSession* session) const {
        for (const auto& reader : reading) {
            if (reader.get() == session) return true;
        }
        return false;
    }

    // The end timer's call, once its time has come.
    void fire() {
        if (!timer || now < *timer) return;
        timer.reset();
        if (!current || lease.session() != current.get() || !lease.endsAt(now)) return;
        if (!current->closed && !current->down.empty()) fail("a session ended while the compositor held a press in it");
        if (read(current.get())) fail("a session ended while a capture read it");
        current.reset();
    }

    // An open session that holds nothing is gone once its linger has passed since the last event.
    void checkGone() {
        if (!current || current->closed || !current->down.empty() || read(current.get())) return;
        if (now < lastEvent + kSessionLinger) return;
        if (timer && *timer > lastEvent + kSessionLinger) fail("the end timer was asked for a time past the linger");
        fire();
        if (current) fail("a session that held nothing outlived its linger");
    }
};

void runHold(FuzzInput& input) {
    Owner owner;
    while (!input.empty()) {
        const std::uint8_t op = input.byte();
        const std::uint8_t arg = op >> 3;
        switch (op & 7) {
            case 0:    // a press, taken or refused
            case 1: {  // a release
                const bool pressed = (op & 7) == 0;
                const Press press{(arg & 1) != 0, static_cast<std::uint32_t>((arg >> 1) & 3)};
                const bool refuse = (arg & 8) != 0;
                auto session = owner.session();
                owner.presses.send(session, press, pressed, [&] { return session->take(press, pressed, refuse); });
                break;
            }
            case 2: owner.session(); break;  // a still, the wake, the clipboard
            case 3: {                        // a capture starts
                auto session = owner.session();
                owner.lease.captureStarts(session.get());
                owner.reading.push_back(session);
                break;
            }
            case 4:  // a capture ends
                if (owner.reading.empty()) break;
                owner.lease.captureEnds(owner.reading.back().get(), owner.now);
                owner.reading.pop_back();
                break;
            case 5:  // the compositor closes the session (the person's stop): what it held goes with it
                if (!owner.current) break;
                owner.current->closed = true;
                owner.current->down.clear();
                break;
            case 6:  // input ends: what it held pressed is left to the session's end to release
                if (auto held = owner.presses.session()) static_cast<FakeSession*>(held.get())->down.clear();
                owner.presses.letGoOfAll();
                break;
            case 7:  // time passes
                owner.now += std::chrono::milliseconds(25 * arg);
                owner.fire();
                owner.checkGone();
                continue;
        }
        owner.lastEvent = owner.now;
    }
    owner.now = owner.lastEvent + kSessionLinger;
    owner.fire();
    owner.checkGone();
}

void runSignal(FuzzInput& input) {
    std::string type;
    for (std::uint8_t c = input.byte(); c != 0 && type.size() < 64; c = input.byte()) type.push_back(char(c));
    // A value has a definite type: no "*", "?", "r" or "{?*}" in it.
    if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str())))
        return;
    const auto rest = input.bytes(1 << 16);
    // Copied: GVariant may keep the bytes, and wants them aligned as it serializes them.
    GBytes* bytes = g_bytes_new(rest.data(), rest.size());
    GVariant* serialized = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
    g_bytes_unref(bytes);
    GVariant* payload = g_variant_get_normal_form(serialized);
    g_variant_unref(serialized);
    if (mutterStreamNodeOf(payload).has_value() != (type == "(u)")) fail("a stream's node read from another type");
    if (mutterSelectionTransferOf(payload).has_value() != (type == "(su)")) fail("a transfer read from another type");
    if (mutterSessionOwnsSelection(payload).has_value() != (type == "(a{sv})"))
        fail("an owner change read from another type");
    g_variant_unref(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    if (input.byte() & 1) {
        runSignal(input);
    } else {
        runHold(input);
    }
    return 0;
}
