/*
 * Fetches one activation token over a short-lived Wayland connection of its own. The first round
 * trip lets the registry listener bind the activation global, the second lets the compositor
 * answer the committed request. Both listeners write through their data pointers into locals of
 * the function, so they must run before it returns. An empty token is turned into an exception
 * only after the objects are destroyed and the connection is closed.
 */
#include "wayland_client/activation_token.h"

#include <wayland-client.h>

#include <cstring>
#include <stdexcept>

#include "xdg-activation-v1-client-protocol.h"

namespace tovrelin::wayland_client {

std::string requestActivationToken(const std::string& display, const std::string& appId) {
    wl_display* connection = wl_display_connect(display.c_str());
    if (!connection) throw std::runtime_error("cannot connect to the Wayland display " + display);
    xdg_activation_v1* activation = nullptr;
    wl_registry* registry = wl_display_get_registry(connection);
    // libwayland keeps a pointer to the listener table rather than a copy, hence the static
    // storage.
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
            auto** found = static_cast<xdg_activation_v1**>(data);
            if (!*found && std::strcmp(interface, xdg_activation_v1_interface.name) == 0) {
                *found =
                    static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
            }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(registry, &registryListener, &activation);
    wl_display_roundtrip(connection);
    std::string token;
    if (activation) {
        xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
        static const xdg_activation_token_v1_listener tokenListener = {
            [](void* data, xdg_activation_token_v1*, const char* given) { *static_cast<std::string*>(data) = given; }};
        xdg_activation_token_v1_add_listener(request, &tokenListener, &token);
        xdg_activation_token_v1_set_app_id(request, appId.c_str());
        xdg_activation_token_v1_commit(request);
        // Sends the queued requests and handles events until the compositor has processed them;
        // the token's listener runs inside this call.
        wl_display_roundtrip(connection);
        xdg_activation_token_v1_destroy(request);
        xdg_activation_v1_destroy(activation);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(connection);
    if (token.empty()) throw std::runtime_error("the compositor gave no activation token");
    return token;
}

}  // namespace tovrelin::wayland_client
