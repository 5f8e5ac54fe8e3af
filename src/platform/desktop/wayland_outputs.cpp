/*
 * Collects what a Wayland compositor says about its monitors into records and turns these into a
 * list of named rectangles with refresh rates. Registry events create and remove the records, and
 * output events fill them in piece by piece. A single read and a lasting watch share these
 * listeners: both make two round trips before the first list is built, then the read tears its
 * connection down while the watch goes on dispatching on its own thread. A watch is reached from
 * the listeners through an untyped pointer, which is null for the single read.
 */
#include "platform/desktop/wayland_outputs.h"

#include <wayland-client.h>

#include "xdg-output-client-protocol.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/worker_threads.h"
#include "platform/desktop/desktop_error.h"
#include "platform/desktop/wayland_dispatch.h"

namespace tovrelin::desktop {

namespace {

// Declared ahead because the listener tables call it, while the state it casts to can only be
// defined after the Registry it contains.
void notifyWatch(void* watch);

// The listeners hold this record's address as their user data, so it must stay where it is for as
// long as its proxies exist.
struct Output {
    wl_output* proxy = nullptr;
    std::uint32_t global = 0;  // its name in the registry
    void* watch = nullptr;     // the watch told at its "done", when watched
    std::string name;
    std::int32_t x = 0, y = 0;
    // Both stay 0 until a current mode is announced, and describe() leaves such an output out.
    std::int32_t width = 0, height = 0;  // the current mode, in device pixels
    std::int32_t refresh = 0;            // mHz
    // A divisor in describe(); the scale handler raises anything below 1 to 1, so it cannot be
    // zero.
    std::int32_t scale = 1;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    // Its place and size in the desktop, where the compositor has xdg-output (0 wide: not said).
    zxdg_output_v1* logical = nullptr;
    std::int32_t logicalX = 0, logicalY = 0;
    std::int32_t logicalWidth = 0, logicalHeight = 0;
};

const wl_output_listener kOutputListener = {
    [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t, std::int32_t, const char*,
       const char*, std::int32_t transform) {
        auto* output = static_cast<Output*>(data);
        output->x = x;
        output->y = y;
        output->transform = transform;
    },
    [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t refresh) {
        // An output may announce several modes; only the one in use gives the size and the refresh
        // rate.
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        auto* output = static_cast<Output*>(data);
        output->width = width;
        output->height = height;
        output->refresh = refresh;
    },
    // "done": the description is whole (version 2 on); a watch tells its listener.
    [](void* data, wl_output*) {
        auto* output = static_cast<Output*>(data);
        if (output->watch) notifyWatch(output->watch);
    },
    [](void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = std::max(1, factor); },
    [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name ? name : ""; },
    [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener kLogicalListener = {
    [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
        auto* output = static_cast<Output*>(data);
        output->logicalX = x;
        output->logicalY = y;
    },
    [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
        auto* output = static_cast<Output*>(data);
        output->logicalWidth = width;
        output->logicalHeight = height;
    },
    // "done" before version 3; from 3 on wl_output's done ends the description.
    [](void* data, zxdg_output_v1*) {
        auto* output = static_cast<Output*>(data);
        if (output->watch) notifyWatch(output->watch);
    },
    [](void*, zxdg_output_v1*, const char*) {},
    [](void*, zxdg_output_v1*, const char*) {},
};

struct Registry {
    // Held by pointer so that growing or erasing the vector never moves a record its listeners
    // point to.
    std::vector<std::unique_ptr<Output>> outputs;
    zxdg_output_manager_v1* logical = nullptr;
    void* watch = nullptr;  // the watch told of changes, when watched
};

// Called when an output arrives and again for the known outputs when the manager arrives, since
// the registry may list them in either order. The early return makes it act once per output, as
// soon as both are there.
void describeLogically(Registry& registry, Output& output) {
    if (!registry.logical || output.logical) return;
    output.logical = zxdg_output_manager_v1_get_xdg_output(registry.logical, output.proxy);
    zxdg_output_v1_add_listener(output.logical, &kLogicalListener, &output);
}

// The xdg-output goes before the wl_output it was made from. The release request exists from
// version 3 on; for an older binding only the client's proxy is destroyed. The record itself is
// left to the caller.
void releaseOutput(Output& output) {
    if (output.logical) zxdg_output_v1_destroy(output.logical);
    if (wl_output_get_version(output.proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(output.proxy);
    } else {
        wl_output_destroy(output.proxy);
    }
}

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
        auto* self = static_cast<Registry*>(data);
        if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !self->logical) {
            // The version is capped at what the compositor offers, as binding a higher one is a
            // protocol error, and at 3, the newest asked for here.
            self->logical = static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
            for (auto& output : self->outputs) describeLogically(*self, *output);
            return;
        }
        if (std::strcmp(interface, wl_output_interface.name) != 0) return;
        auto output = std::make_unique<Output>();
        output->global = id;
        // Copied when the output is made, so the registry's own pointer has to be set before the
        // first events are dispatched.
        output->watch = self->watch;
        output->proxy =
            static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, std::min(version, 4u)));
        // The raw pointer stays valid when the unique_ptr is moved into the list below, because
        // the record itself does not move.
        wl_output_add_listener(output->proxy, &kOutputListener, output.get());
        describeLogically(*self, *output);
        self->outputs.push_back(std::move(output));
    },
    [](void* data, wl_registry*, std::uint32_t id) {
        auto* self = static_cast<Registry*>(data);
        auto found = std::find_if(self->outputs.begin(), self->outputs.end(),
                                  [id](const std::unique_ptr<Output>& output) { return output->global == id; });
        // Any kind of global can be withdrawn; an id that belongs to no output is ignored.
        if (found == self->outputs.end()) return;
        releaseOutput(**found);
        self->outputs.erase(found);
        // A withdrawn output sends no "done", so its removal is told here, once it is off the
        // list.
        if (self->watch) notifyWatch(self->watch);
    },
};

// The described outputs in the desktop's logical pixels.
std::vector<WaylandOutput> describe(const Registry& registry) {
    std::vector<WaylandOutput> outputs;
    for (const auto& output : registry.outputs) {
        if (output->width <= 0 || output->height <= 0) continue;
        // The logical size already has scale and turn worked in, so it is used as it comes,
        // together with the logical position.
        if (output->logicalWidth > 0 && output->logicalHeight > 0) {
            outputs.push_back({output->name,
                               DesktopRect{double(output->logicalX), double(output->logicalY),
                                           double(output->logicalWidth), double(output->logicalHeight)},
                               output->refresh / 1000.0});
            continue;
        }
        // A quarter turn swaps the sides; the logical size is the mode's over the scale.
        const bool turned = output->transform % 2 == 1;
        // A 3840x2160 mode turned by 90 degrees (transform 1) at scale 2 gives 2160 / 2 = 1080
        // wide and 3840 / 2 = 1920 high. The conversion to double comes before the division, so
        // fractions are kept.
        const double width = double(turned ? output->height : output->width) / output->scale;
        const double height = double(turned ? output->width : output->height) / output->scale;
        // The refresh rate goes from mHz to Hz: 59940 becomes 59.94.
        outputs.push_back(
            {output->name, DesktopRect{double(output->x), double(output->y), width, height}, output->refresh / 1000.0});
    }
    return outputs;
}

}  // namespace

// Touched by the constructor's thread until the worker starts, by the worker while it runs, and by
// the destructor once it has ended; this order stands in for a lock.
struct WaylandOutputWatch::State {
    wl_display* connection = nullptr;
    wl_registry* globals = nullptr;
    Registry registry;
    std::function<void(std::vector<WaylandOutput>)> changed;
    bool watching = false;  // past the first list: changes are told
    int stop = -1;          // eventfd that ends the thread
    WorkerThreads thread;

    void run() { dispatchWaylandEvents(connection, stop); }
};

namespace {
// Builds the whole list anew for each call and does not compare it with the last, so the listener
// may be given an equal list twice.
void notifyWatch(void* watch) {
    auto* state = static_cast<WaylandOutputWatch::State*>(watch);
    if (state->watching && state->changed) state->changed(describe(state->registry));
}
}  // namespace

WaylandOutputWatch::WaylandOutputWatch(const std::string& display,
                                       std::function<void(std::vector<WaylandOutput>)> changed)
    : state_(std::make_unique<State>()) {
    state_->changed = std::move(changed);
    // Set before the round trips, whose events create the outputs that copy it.
    state_->registry.watch = state_.get();
    state_->connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!state_->connection) throw DesktopError::unavailable();
    state_->globals = wl_display_get_registry(state_->connection);
    wl_registry_add_listener(state_->globals, &kRegistryListener, &state_->registry);
    // The first round trip lists the globals, the second brings the outputs' descriptions.
    if (wl_display_roundtrip(state_->connection) < 0 || wl_display_roundtrip(state_->connection) < 0) {
        // A constructor that throws gets no destructor call, so everything opened so far is let go
        // by hand.
        for (auto& output : state_->registry.outputs) releaseOutput(*output);
        if (state_->registry.logical) zxdg_output_manager_v1_destroy(state_->registry.logical);
        wl_registry_destroy(state_->globals);
        wl_display_disconnect(state_->connection);
        throw DesktopError::unavailable();
    }
    initial_ = describe(state_->registry);
    // Set only after the first list is taken, so the round trips above call nobody, and before the
    // thread starts, so the thread sees it.
    state_->watching = true;
    state_->stop = ::eventfd(0, EFD_CLOEXEC);
    state_->thread.start("tovrelin-wl-out", [state = state_.get()](std::stop_token) { state->run(); });
}

WaylandOutputWatch::~WaylandOutputWatch() {
    const std::uint64_t one = 1;
    // An eventfd takes writes of eight bytes, hence the 64-bit value.
    [[maybe_unused]] auto written = ::write(state_->stop, &one, sizeof one);
    // Comes before the descriptor is closed and the proxies are destroyed, since the thread works
    // with them until it ends.
    state_->thread.end();
    ::close(state_->stop);
    for (auto& output : state_->registry.outputs) releaseOutput(*output);
    if (state_->registry.logical) zxdg_output_manager_v1_destroy(state_->registry.logical);
    wl_registry_destroy(state_->globals);
    wl_display_disconnect(state_->connection);
}

std::vector<WaylandOutput> readWaylandOutputs(const std::string& display) {
    wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!connection) throw DesktopError::unavailable();
    // Can live on the stack because events are dispatched only inside the two round trips below.
    // Its watch stays null, so nobody is notified.
    Registry registry;
    wl_registry* globals = wl_display_get_registry(connection);
    wl_registry_add_listener(globals, &kRegistryListener, &registry);
    // The first round trip lists the globals, the second brings the outputs' descriptions.
    const bool answered = wl_display_roundtrip(connection) >= 0 && wl_display_roundtrip(connection) >= 0;
    std::vector<WaylandOutput> outputs;
    if (answered) outputs = describe(registry);
    for (auto& output : registry.outputs) releaseOutput(*output);
    if (registry.logical) zxdg_output_manager_v1_destroy(registry.logical);
    wl_registry_destroy(globals);
    wl_display_disconnect(connection);
    // Thrown only after the teardown, so a failed read leaves no connection open either.
    if (!answered) throw DesktopError::unavailable();
    return outputs;
}

}  // namespace tovrelin::desktop
