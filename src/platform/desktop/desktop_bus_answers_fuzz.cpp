// Answers of the desktop's D-Bus services, read as the desktop backends read them: the GNOME
// compositor's monitor state (org.gnome.Mutter.DisplayConfig GetCurrentState, of the type its
// interface file gives) and the desktop portal's Start results (the a{sv} of
// org.freedesktop.portal.Request's Response, as doc-org.freedesktop.portal.ScreenCast.html
// describes them). The first byte picks the answer (even: the monitor state, odd: the Start
// results); the rest is its serialized form, taken as untrusted and in normal form, as the bus
// library hands a message's values on.
// Checked: every monitor read has a place and a size that are finite numbers, a size of at least
// one pixel that an int holds, and a refresh rate that is a finite number not below 0; every
// stream's size is either unsaid (0) or positive in both directions.

#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/testing/fuzz_input.h"
#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/portal_screen_cast.h"

using namespace tovrelin::desktop;

namespace {

[[noreturn]] void fail(const char* what) { tovrelin::testing::invariantBroken(what); }

bool sizeOfAnInt(double value) { return std::isfinite(value) && value >= 1 && value <= 2147483647.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool portal = data[0] & 1;
    const GVariantType* type = portal ? G_VARIANT_TYPE_VARDICT : G_VARIANT_TYPE(kMutterCurrentStateType);
    // Copied: GVariant may keep the bytes, and wants them aligned as it serializes them.
    GBytes* bytes = g_bytes_new(data + 1, size - 1);
    GVariant* serialized = g_variant_ref_sink(g_variant_new_from_bytes(type, bytes, FALSE));
    g_bytes_unref(bytes);
    GVariant* answer = g_variant_get_normal_form(serialized);  // a reference of its own
    g_variant_unref(serialized);
    if (portal) {
        const auto results = portalStartOf(answer);
        for (const auto& stream : results.streams) {
            if (stream.width < 0 || stream.height < 0 || (stream.width == 0) != (stream.height == 0)) {
                fail("a stream of no sound size");
            }
        }
    } else {
        for (const auto& monitor : mutterMonitorsOf(answer)) {
            if (!std::isfinite(monitor.bounds.x) || !std::isfinite(monitor.bounds.y)) fail("a monitor in no place");
            if (!sizeOfAnInt(monitor.bounds.width) || !sizeOfAnInt(monitor.bounds.height))
                fail("a monitor of no sound size");
            if (!std::isfinite(monitor.refreshRate) || monitor.refreshRate < 0)
                fail("a refresh rate of no sound value");
        }
    }
    g_variant_unref(answer);
    return 0;
}
