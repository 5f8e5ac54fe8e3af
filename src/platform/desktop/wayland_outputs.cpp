#include "platform/desktop/wayland_outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/desktop/desktop_error.h"

namespace tovrelin::desktop {

namespace {

struct Output {
    wl_output* proxy = nullptr;
    std::string name;
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;  // the current mode, in device pixels
    std::int32_t refresh = 0;            // mHz
    std::int32_t scale = 1;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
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
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        auto* output = static_cast<Output*>(data);
        output->width = width;
        output->height = height;
        output->refresh = refresh;
    },
    [](void*, wl_output*) {},
    [](void* data, wl_output*, std::int32_t factor) { static_cast<Output*>(data)->scale = std::max(1, factor); },
    [](void* data, wl_output*, const char* name) { static_cast<Output*>(data)->name = name ? name : ""; },
    [](void*, wl_output*, const char*) {},
};

struct Registry {
    std::vector<std::unique_ptr<Output>> outputs;
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, std::uint32_t id, const char* interface, std::uint32_t version) {
        if (std::strcmp(interface, wl_output_interface.name) != 0) return;
        auto output = std::make_unique<Output>();
        output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, std::min(version, 4u)));
        wl_output_add_listener(output->proxy, &kOutputListener, output.get());
        static_cast<Registry*>(data)->outputs.push_back(std::move(output));
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

std::vector<WaylandOutput> readWaylandOutputs(const std::string& display) {
    wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!connection) throw DesktopError::unavailable();
    Registry registry;
    wl_registry* globals = wl_display_get_registry(connection);
    wl_registry_add_listener(globals, &kRegistryListener, &registry);
    // The first round trip lists the globals, the second brings the outputs' descriptions.
    const bool answered = wl_display_roundtrip(connection) >= 0 && wl_display_roundtrip(connection) >= 0;
    std::vector<WaylandOutput> outputs;
    for (auto& output : registry.outputs) {
        if (answered && output->width > 0 && output->height > 0) {
            // A quarter turn swaps the sides; the logical size is the mode's over the scale.
            const bool turned = output->transform % 2 == 1;
            const double width = double(turned ? output->height : output->width) / output->scale;
            const double height = double(turned ? output->width : output->height) / output->scale;
            outputs.push_back({output->name, DesktopRect{double(output->x), double(output->y), width, height},
                               output->refresh / 1000.0});
        }
        if (wl_output_get_version(output->proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
            wl_output_release(output->proxy);
        } else {
            wl_output_destroy(output->proxy);
        }
    }
    wl_registry_destroy(globals);
    wl_display_disconnect(connection);
    if (!answered) throw DesktopError::unavailable();
    return outputs;
}

}  // namespace tovrelin::desktop
