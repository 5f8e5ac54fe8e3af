#pragma once
// The pointer image of an X11 display through XFixes. Pixels are premultiplied ARGB32 words,
// stored little-endian (B G R A in memory) as the X server keeps them.

#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop/cursor_source.h"
#include "platform/desktop/desktop_geometry.h"

namespace tovrelin::desktop {

struct PointerReading {
    CursorImage image;
    DesktopPoint position;  // global coordinates of the hot spot
};

// Reads the pointer's image and position. The X server refuses the image (BadAccess) to most
// connections once the pointer shows a cursor whose creator has disconnected (xsetroot sets one
// and exits); a connection in the creator's old client slot still reads it. So a refused read is
// tried again on a few new connections. One thread at a time.
class X11PointerReader {
public:
    static constexpr int kReconnectAttempts = 8;

    // `displayName` empty: $DISPLAY. Throws DesktopError::unavailable without a server or XFixes.
    explicit X11PointerReader(std::string displayName);
    ~X11PointerReader();
    X11PointerReader(const X11PointerReader&) = delete;
    X11PointerReader& operator=(const X11PointerReader&) = delete;

    std::optional<PointerReading> read();
    // read() in two halves: ask() sends the question without waiting, answer() waits for it (and
    // asks again on new connections when refused). Every ask() is followed by one answer().
    void ask();
    std::optional<PointerReading> answer();

private:
    struct State;
    std::unique_ptr<State> state_;
};

class X11CursorSource final : public CursorSource {
public:
    // `displayName` empty: $DISPLAY. Throws DesktopError::unavailable without a server or XFixes.
    explicit X11CursorSource(std::string displayName = {});
    ~X11CursorSource() override;
    std::optional<CursorImage> current() override;

private:
    std::mutex mutex_;
    X11PointerReader reader_;
};

}  // namespace tovrelin::desktop
