/*
 * Reads one PipeWire video node on a thread loop of its own and passes pictures, pointer changes
 * and the end of the stream to the caller's callbacks. The constructor makes loop, context, core
 * and stream in that order and offers the formats it can take. Once a format is agreed, the
 * parameter callback gives it to the reader and asks for buffers and metadata to match; after that
 * each process call drains the queue and hands on the newest buffer. Teardown undoes the chain in
 * reverse, and the thread loop's lock keeps the callbacks out while either end changes it.
 */
#include "platform/desktop/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <mutex>

#include "platform/desktop/desktop_error.h"
#include "platform/desktop/pipewire_buffer.h"

namespace tovrelin::desktop {

namespace {

// Runs for each stream made, but `pw_init` runs once per process; a second thread arriving
// meanwhile waits until it is done.
void initialisePipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Lives on the heap because the stream's listener keeps its address as callback data. It has no
// destructor that releases the PipeWire objects, so `teardown` has to run before it goes.
struct PipeWireVideoStream::State {
    Callbacks callbacks;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    PipeWireBufferReader reader;  // stream thread only
    // Set at the first error or disconnection, so an error followed by the unconnected state is
    // reported once.
    bool ended = false;

    static pw_stream_events events() {
        pw_stream_events events{};
        events.version = PW_VERSION_STREAM_EVENTS;
        events.state_changed = &onStateChanged;
        events.param_changed = &onParamChanged;
        events.process = &onProcess;
        return events;
    }

    // Ends what was made; with the loop stopped no callback runs afterwards.
    void teardown() {
        // Each pointer is tested and then cleared, so this also serves a constructor that got only
        // part of the way, and a second call does nothing.
        if (loop) {
            pw_thread_loop_lock(loop);
            if (stream) {
                // The listener goes first: disconnecting changes the stream's state, which would
                // otherwise reach `onStateChanged` and report an end that the owner itself asked
                // for.
                spa_hook_remove(&streamListener);
                pw_stream_disconnect(stream);
                pw_stream_destroy(stream);
                stream = nullptr;
            }
            if (core) pw_core_disconnect(core);
            core = nullptr;
            pw_thread_loop_unlock(loop);
            // Stopping waits for the loop's thread to finish, and that thread may need the lock,
            // so the lock is given back first.
            pw_thread_loop_stop(loop);
        }
        // The context runs on the loop, so it is destroyed before the loop is.
        if (context) pw_context_destroy(context);
        context = nullptr;
        if (loop) pw_thread_loop_destroy(loop);
        loop = nullptr;
    }

    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        auto* self = static_cast<State*>(data);
        if ((state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) && !self->ended) {
            self->ended = true;
            if (self->callbacks.ended) self->callbacks.ended();
        }
    }

    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<State*>(data);
        // A null param means the format was cleared; the reader then keeps the last one it was
        // given.
        if (!param || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        self->reader.setFormat(info);
        // Shared memory only: a buffer the compositor fills and we read in place.
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        // The params point into `storage`, which therefore has to stay in scope until
        // `pw_stream_update_params` has returned.
        const spa_pod* params[3];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Bytes for a cursor of edge x edge pixels: both headers and 4 bytes a pixel, so an edge
        // of 64 needs 16384 bytes besides the headers. The range below prefers 64 and lets the
        // producer settle on anything from 1 up to the reader's limit.
        const auto cursorSize = [](int edge) {
            return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + edge * edge * 4);
        };
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(cursorSize(64), cursorSize(1), cursorSize(PipeWireBufferReader::kCursorEdge))));
        pw_stream_update_params(self->stream, params, 3);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<State*>(data);
        pw_buffer* newest = nullptr;
        // Only the newest picture counts; older ones go back with only their pointer read.
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (newest) {
                self->reader.pass(*newest->buffer);
                pw_stream_queue_buffer(self->stream, newest);
            }
            newest = next;
        }
        if (!newest) return;
        // The buffer goes back only after this returns, since the callback reads the picture in
        // place and the producer may overwrite it once it is queued.
        self->take(*newest->buffer);
        pw_stream_queue_buffer(self->stream, newest);
    }

    void take(const spa_buffer& buffer) {
        // One buffer can yield a frame, a cursor, both or neither. The callbacks run right here on
        // the stream's thread, so a slow one delays the next buffer.
        auto reading = reader.take(buffer);
        if (reading.frame && callbacks.frame) callbacks.frame(*reading.frame);
        if (reading.cursor && callbacks.cursor) callbacks.cursor(std::move(*reading.cursor));
    }
};

PipeWireVideoStream::PipeWireVideoStream(std::uint32_t nodeID, int remote, Callbacks callbacks)
    : state_(std::make_unique<State>()) {
    initialisePipeWire();
    auto& s = *state_;
    s.callbacks = std::move(callbacks);
    s.loop = pw_thread_loop_new("tovrelin-pw", nullptr);
    if (!s.loop) {
        // The descriptor is ours from the start, so it is closed on each failure before the
        // connect call below; from that call on PipeWire owns it and closes it, even when
        // connecting fails.
        if (remote >= 0) ::close(remote);
        throw DesktopError::unavailable();
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context || pw_thread_loop_start(s.loop) < 0) {
        if (remote >= 0) ::close(remote);
        // Taken apart by hand, since the loop's thread is not running and there is no stream or
        // core yet.
        if (s.context) pw_context_destroy(s.context);
        pw_thread_loop_destroy(s.loop);
        s.context = nullptr;
        s.loop = nullptr;
        throw DesktopError::unavailable();
    }
    // The loop is already running. Holding its lock until the stream is connected keeps callbacks
    // on that thread from seeing a half-made state.
    pw_thread_loop_lock(s.loop);
    s.core =
        remote >= 0 ? pw_context_connect_fd(s.context, remote, nullptr, 0) : pw_context_connect(s.context, nullptr, 0);
    if (s.core) {
        s.stream = pw_stream_new(s.core, "tovrelin-screen",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    int connected = -1;
    if (s.stream) {
        // Static because the stream keeps a pointer to the table rather than a copy.
        static const pw_stream_events events = State::events();
        pw_stream_add_listener(s.stream, &s.streamListener, &events, &s);
        std::uint8_t storage[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        spa_rectangle size{1280, 800}, smallest{1, 1}, largest{16384, 16384};
        spa_fraction rate{0, 1}, slowest{0, 1}, fastest{1000, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                   SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
        connected = pw_stream_connect(
            s.stream, PW_DIRECTION_INPUT, nodeID,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(s.loop);
    // Covers a missing core or stream as well, as `connected` is still -1 then. The destructor
    // does not run when the constructor throws, so the teardown is called here.
    if (connected < 0) {
        s.teardown();
        throw DesktopError::unavailable();
    }
}

PipeWireVideoStream::~PipeWireVideoStream() {
    if (state_) state_->teardown();
}

}  // namespace tovrelin::desktop
