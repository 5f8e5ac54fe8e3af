#pragma once
// A stand-in for a desktop portal backend (what xdg-desktop-portal-wlr is for sway), for machines
// where the real one cannot stream: its screen cast answers the real xdg-desktop-portal's calls and
// offers a PipeWire video source of one solid colour as the recorded monitor. Written from the
// backend interface's documentation,
// https://flatpak.github.io/xdg-desktop-portal/docs/doc-org.freedesktop.impl.portal.ScreenCast.html
// and, when asked for, its remote desktop,
// https://flatpak.github.io/xdg-desktop-portal/docs/doc-org.freedesktop.impl.portal.RemoteDesktop.html
// It records the restore data the portal hands back, so a test sees a kept consent being used,
// and the input calls it receives.

#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/session_bus.h"
#include "platform/desktop/testing/bus_service_thread.h"

namespace tovrelin::desktop::testing {

inline constexpr const char* kDoubleBackendName = "org.freedesktop.impl.portal.desktop.tovrelintest";

// A PipeWire video stream painting every frame in one BGRx colour, driving its own graph, as a
// compositor offers a recorded monitor (an output stream; PipeWire allocates its shared buffers).
class SolidColourNode {
public:
    SolidColourNode(int width, int height, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
        : width_(width), height_(height), colour_{blue, green, red, 0xff} {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("tovrelin-test-source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (pw_thread_loop_start(loop_) < 0) throw std::runtime_error("no PipeWire loop");
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            throw std::runtime_error("PipeWire cannot be reached");
        }
        stream_ =
            pw_stream_new(core_, "tovrelin-test-monitor",
                          pw_properties_new(PW_KEY_MEDIA_CLASS, "Stream/Output/Video", PW_KEY_MEDIA_TYPE, "Video",
                                            PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<SolidColourNode*>(data)->paint(); };
            // Once the format is agreed, the buffers: one plane of whole rows, in memory or a memfd.
            e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                if (id != SPA_PARAM_Format || !param) return;
                auto* self = static_cast<SolidColourNode*>(data);
                const int stride = self->width_ * 4;
                std::uint8_t storage[512];
                spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
                const spa_pod* params[1];
                params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
                    &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                    SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
                    SPA_POD_Int(stride * self->height_), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
                    SPA_PARAM_BUFFERS_dataType,
                    SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
                pw_stream_update_params(self->stream_, params, 1);
            };
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
                auto* self = static_cast<SolidColourNode*>(data);
                if (state == PW_STREAM_STATE_STREAMING) self->streaming_ = true;
                if (state == PW_STREAM_STATE_PAUSED) self->streaming_ = false;
            };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_rectangle size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        spa_fraction rate{30, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
        const int connected = pw_stream_connect(
            stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
        pw_thread_loop_unlock(loop_);
        if (connected < 0) throw std::runtime_error("the test source did not connect");
        // A driver produces when it is told to: a frame every 33 ms while someone reads.
        ticker_ = std::thread([this] {
            while (!stopping_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
                if (!streaming_) continue;
                pw_thread_loop_lock(loop_);
                pw_stream_trigger_process(stream_);
                pw_thread_loop_unlock(loop_);
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (node() == SPA_ID_INVALID && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (node() == SPA_ID_INVALID) throw std::runtime_error("the test source has no node");
    }
    ~SolidColourNode() {
        stopping_ = true;
        if (ticker_.joinable()) ticker_.join();
        pw_thread_loop_stop(loop_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    SolidColourNode(const SolidColourNode&) = delete;
    SolidColourNode& operator=(const SolidColourNode&) = delete;

    std::uint32_t node() {
        pw_thread_loop_lock(loop_);
        const std::uint32_t id = pw_stream_get_node_id(stream_);
        pw_thread_loop_unlock(loop_);
        return id;
    }

private:
    void paint() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (!buffer) return;
        spa_data& plane = buffer->buffer->datas[0];
        if (plane.data) {
            const std::uint32_t stride = static_cast<std::uint32_t>(width_) * 4;
            const std::uint32_t bytes = std::min(plane.maxsize, stride * static_cast<std::uint32_t>(height_));
            auto* out = static_cast<std::uint8_t*>(plane.data);
            for (std::uint32_t at = 0; at + 4 <= bytes; at += 4) std::memcpy(out + at, colour_, 4);
            plane.chunk->offset = 0;
            plane.chunk->stride = static_cast<std::int32_t>(stride);
            plane.chunk->size = bytes;
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    int width_, height_;
    std::uint8_t colour_[4];
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    std::atomic<bool> streaming_{false};
    std::atomic<bool> stopping_{false};
    std::thread ticker_;
};

// The backend's screen cast (and, with `remoteDesktop`, its remote desktop) on the session bus, on
// a thread of its own.
class ScreenCastBackendDouble {
public:
    ScreenCastBackendDouble(std::uint32_t node, int width, int height, bool remoteDesktop = false)
        : node_(node), width_(width), height_(height), remoteDesktop_(remoteDesktop) {
        service_ = std::make_unique<BusServiceThread>(
            [this](GDBusConnection* connection) {
                connection_ = connection;
                return exportAndOwn();
            },
            "the backend double could not take its name");
    }
    ~ScreenCastBackendDouble() {
        service_.reset();
        if (info_) g_dbus_node_info_unref(info_);
    }
    ScreenCastBackendDouble(const ScreenCastBackendDouble&) = delete;
    ScreenCastBackendDouble& operator=(const ScreenCastBackendDouble&) = delete;

    // The restore data the portal passed with the last source selection, as text; none when it
    // passed none.
    std::optional<std::string> lastRestoreData() {
        std::lock_guard lock(mutex_);
        return lastRestoreData_;
    }
    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    // The restore data the portal passed with the last device selection (remote desktop).
    std::optional<std::string> lastDeviceRestoreData() {
        std::lock_guard lock(mutex_);
        return lastDeviceRestoreData_;
    }
    // The remote desktop's Notify* calls so far, each as its name and its own arguments
    // ("NotifyPointerButton 272 1"), the session handle and the options left out.
    std::vector<std::string> input() {
        std::lock_guard lock(mutex_);
        return input_;
    }
    // Waits until at least `count` input calls arrived; all of them.
    std::vector<std::string> waitForInput(std::size_t count,
                                          std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (input_.size() >= count) return input_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return input();
    }
    void clearInput() {
        std::lock_guard lock(mutex_);
        input_.clear();
    }

    // The backend ends every session it made, as a compositor does when the person at it stops the
    // sharing: doc-org.freedesktop.impl.portal.Session.html, the signal Closed (no arguments) on
    // the session's object, which the portal passes on to its client. Whether each was sent.
    bool closeSessions() {
        std::vector<std::string> sessions;
        {
            std::lock_guard lock(mutex_);
            sessions.swap(sessions_);
        }
        bool sent = true;
        for (const auto& path : sessions) {
            sent = g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(),
                                                 "org.freedesktop.impl.portal.Session", "Closed", nullptr, nullptr) &&
                   sent;
        }
        return sent && g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    // CreateSession(o handle, o session_handle, s app_id, a{sv} options): the session's object.
    void noteSession(GVariant* parameters) {
        const gchar* path = nullptr;
        g_variant_get_child(parameters, 1, "&o", &path);
        std::lock_guard lock(mutex_);
        sessions_.emplace_back(path);
    }

    bool exportAndOwn() {
        // The documented methods and properties, as introspection data.
        static const char* xml = R"(<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="o" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxis"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";
        info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        if (!info_) return false;
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation,
               gpointer user) { static_cast<ScreenCastBackendDouble*>(user)->answer(method, parameters, invocation); },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer) -> GVariant* {
                // AvailableSourceTypes: MONITOR; AvailableCursorModes: hidden and embedded.
                if (std::strcmp(property, "AvailableSourceTypes") == 0) return g_variant_new_uint32(1);
                if (std::strcmp(property, "AvailableCursorModes") == 0) return g_variant_new_uint32(3);
                return g_variant_new_uint32(4);
            },
            nullptr,
            {}};
        if (g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info_->interfaces[0],
                                              &vtable, this, nullptr, nullptr) == 0) {
            return false;
        }
        static const GDBusInterfaceVTable remoteVtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer user) {
                static_cast<ScreenCastBackendDouble*>(user)->answerRemote(method, parameters, invocation);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer) -> GVariant* {
                // AvailableDeviceTypes: 1 KEYBOARD | 2 POINTER; version 2 (persist_mode and
                // restore_data in SelectDevices).
                if (std::strcmp(property, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(3);
                return g_variant_new_uint32(2);
            },
            nullptr,
            {}};
        if (remoteDesktop_ &&
            g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop", info_->interfaces[1],
                                              &remoteVtable, this, nullptr, nullptr) == 0) {
            return false;
        }
        return BusServiceThread::ownName(connection_, kDoubleBackendName);
    }

    void answer(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (std::strcmp(method, "SelectSources") == 0) {
            GVariant* options = g_variant_get_child_value(parameters, 3);
            // "restore_data (suv)": what a previous Start returned, handed back by the portal.
            GVariant* restore = g_variant_lookup_value(options, "restore_data", G_VARIANT_TYPE("(suv)"));
            std::lock_guard lock(mutex_);
            lastRestoreData_.reset();
            if (restore) {
                gchar* text = g_variant_print(restore, FALSE);
                lastRestoreData_ = text;
                g_free(text);
                g_variant_unref(restore);
            }
            g_variant_unref(options);
        } else if (std::strcmp(method, "Start") == 0) {
            addStartResults(results);
        } else if (std::strcmp(method, "CreateSession") == 0) {
            noteSession(parameters);
        }
        // "response u": 0, success.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", 0u, &results));
    }

    // doc-org.freedesktop.impl.portal.RemoteDesktop.html.
    void answerRemote(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (std::strncmp(method, "Notify", 6) == 0) {
            // Notify*(o session_handle, a{sv} options, …): no answer but the return.
            std::string call = method;
            for (gsize i = 2; i < g_variant_n_children(parameters); ++i) {
                GVariant* argument = g_variant_get_child_value(parameters, i);
                gchar* text = g_variant_print(argument, FALSE);
                call += " ";
                call += text;
                g_free(text);
                g_variant_unref(argument);
            }
            {
                std::lock_guard lock(mutex_);
                input_.push_back(std::move(call));
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (std::strcmp(method, "SelectDevices") == 0) {
            // SelectDevices(o handle, o session_handle, s app_id, a{sv} options): "types u",
            // "restore_data (suv)", "persist_mode u".
            GVariant* options = g_variant_get_child_value(parameters, 3);
            GVariant* restore = g_variant_lookup_value(options, "restore_data", G_VARIANT_TYPE("(suv)"));
            std::lock_guard lock(mutex_);
            lastDeviceRestoreData_.reset();
            if (restore) {
                gchar* text = g_variant_print(restore, FALSE);
                lastDeviceRestoreData_ = text;
                g_free(text);
                g_variant_unref(restore);
            }
            g_variant_unref(options);
        } else if (std::strcmp(method, "Start") == 0) {
            // Start(o handle, o session_handle, s app_id, s parent_window, a{sv} options): "devices u",
            // "clipboard_enabled b", "streams a(ua{sv})", "persist_mode u", "restore_data (suv)".
            g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(3));
            g_variant_builder_add(&results, "{sv}", "clipboard_enabled", g_variant_new_boolean(FALSE));
            addStartResults(results);
        } else if (std::strcmp(method, "CreateSession") == 0) {
            noteSession(parameters);
        }
        // CreateSession answers "session_id s" at most; an empty result is enough. "response u": 0.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", 0u, &results));
    }

    // A start's streams and kept choice, the same for a screen cast's and a remote desktop's.
    void addStartResults(GVariantBuilder& results) {
        int start = 0;
        {
            std::lock_guard lock(mutex_);
            start = ++starts_;
        }
        // "streams a(ua{sv})" with "position (ii)", "size (ii)" and "source_type u".
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "position", g_variant_new("(ii)", 0, 0));
        g_variant_builder_add(&properties, "{sv}", "size", g_variant_new("(ii)", width_, height_));
        g_variant_builder_add(&properties, "{sv}", "source_type", g_variant_new_uint32(1));
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        g_variant_builder_add(&streams, "(ua{sv})", node_, &properties);
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        // "persist_mode u" and "restore_data (suv)": kept by the portal until revoked.
        g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
        const std::string data = "start " + std::to_string(start);
        g_variant_builder_add(&results, "{sv}", "restore_data",
                              g_variant_new("(suv)", "tovrelin-test", 1u, g_variant_new_string(data.c_str())));
    }

    std::uint32_t node_;
    int width_, height_;
    bool remoteDesktop_;
    GDBusConnection* connection_ = nullptr;  // the service thread's
    GDBusNodeInfo* info_ = nullptr;
    std::mutex mutex_;
    std::optional<std::string> lastRestoreData_;
    std::optional<std::string> lastDeviceRestoreData_;
    std::vector<std::string> input_;
    std::vector<std::string> sessions_;  // the objects of the sessions made and not closed here
    int starts_ = 0;
    std::unique_ptr<BusServiceThread> service_;  // last: its thread ends before the rest goes
};

}  // namespace tovrelin::desktop::testing
