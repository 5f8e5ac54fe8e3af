// The compositor's monitor state as its DisplayConfig interface answers GetCurrentState, read into
// monitors: what a sound answer places where, and what numbers no monitor can have leave out.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "platform/desktop/mutter_remote_desktop.h"

namespace tovrelin::desktop {
namespace {

// The defaults describe a sound monitor, so each test case changes only the field it is about.
struct OneMonitor {
    int width = 1920, height = 1080;
    double refresh = 60;
    bool current = true;
    double scale = 1;
    std::uint32_t layoutMode = 1;  // 1 logical pixels, 2 physical
};

// org.gnome.Mutter.DisplayConfig.xml, GetCurrentState: (serial, monitors a((ssss) modes
// a(siiddada{sv}) properties a{sv}), logical monitors a(iiduba(ssss)a{sv}), properties a{sv}),
// a mode's "is-current" and the global "layout-mode" among the properties.
GVariant* stateOf(const OneMonitor& m) {
    // A builder handed by pointer to g_variant_builder_add or g_variant_new is ended and consumed
    // by that call. Each must therefore be filled before it is passed on, from the innermost
    // outwards, and needs no freeing of its own.
    GVariantBuilder modes;
    g_variant_builder_init(&modes, G_VARIANT_TYPE("a(siiddada{sv})"));
    GVariantBuilder modeProperties;
    g_variant_builder_init(&modeProperties, G_VARIANT_TYPE_VARDICT);
    // Without a current mode the key is absent, not false, so the reader's lookup finds nothing.
    if (m.current) g_variant_builder_add(&modeProperties, "{sv}", "is-current", g_variant_new_boolean(TRUE));
    GVariantBuilder scales;
    g_variant_builder_init(&scales, G_VARIANT_TYPE("ad"));
    g_variant_builder_add(&scales, "d", 1.0);
    g_variant_builder_add(&modes, "(siiddada{sv})", "mode", m.width, m.height, m.refresh, 1.0, &scales,
                          &modeProperties);
    GVariantBuilder monitors;
    g_variant_builder_init(&monitors, G_VARIANT_TYPE("a((ssss)a(siiddada{sv})a{sv})"));
    GVariantBuilder monitorProperties;
    g_variant_builder_init(&monitorProperties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&monitors, "((ssss)a(siiddada{sv})a{sv})", "Meta-0", "vendor", "product", "serial", &modes,
                          &monitorProperties);
    GVariantBuilder members;
    g_variant_builder_init(&members, G_VARIANT_TYPE("a(ssss)"));
    // This connector must equal the one in the monitor list above: the reader joins the two lists
    // by it.
    g_variant_builder_add(&members, "(ssss)", "Meta-0", "vendor", "product", "serial");
    GVariantBuilder logical;
    g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssss)a{sv})"));
    GVariantBuilder logicalProperties;
    g_variant_builder_init(&logicalProperties, G_VARIANT_TYPE_VARDICT);
    // x and y differ, so that a swap of the two would show in the expected bounds.
    g_variant_builder_add(&logical, "(iiduba(ssss)a{sv})", 100, 200, m.scale, 0u, TRUE, &members, &logicalProperties);
    GVariantBuilder global;
    g_variant_builder_init(&global, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&global, "{sv}", "layout-mode", g_variant_new_uint32(m.layoutMode));
    // g_variant_new gives a floating reference; sinking it makes it a full one, which the caller
    // has to unref.
    return g_variant_ref_sink(g_variant_new(kMutterCurrentStateType, 1u, &monitors, &logical, &global));
}

TEST(CompositorMonitorState, PlacesSoundMonitorsAndLeavesOutSizesNoMonitorHas) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        OneMonitor monitor;
        std::optional<DesktopRect> bounds;  // none: left out
        double refresh = 60;
    };
    // At scale 2, 1920x1080 becomes 960x540 in logical pixels and stays 1920x1080 in physical
    // ones. Divided by 1e-300 the width is about 1.92e303, far more than an int holds, so no
    // monitor is expected.
    const Case cases[] = {
        {"logical pixels at scale 2", {.scale = 2}, DesktopRect{100, 200, 960, 540}},
        {"physical pixels", {.scale = 2, .layoutMode = 2}, DesktopRect{100, 200, 1920, 1080}},
        {"a scale that is no number", {.scale = nan}, DesktopRect{100, 200, 1920, 1080}},
        {"a refresh rate that is no number", {.refresh = nan}, DesktopRect{100, 200, 1920, 1080}, 0},
        {"a scale near 0", {.scale = 1e-300}, std::nullopt},
        {"a current mode of no height", {.height = 0}, std::nullopt},
        {"no current mode", {.current = false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GVariant* state = stateOf(c.monitor);
        const auto monitors = mutterMonitorsOf(state);
        // mutterMonitorsOf only borrows the state, so the reference that stateOf gave is dropped
        // here.
        g_variant_unref(state);
        if (!c.bounds) {
            EXPECT_TRUE(monitors.empty());
            continue;
        }
        // An assertion rather than an expectation, because the lines below index the first
        // element. A failure ends the whole test, with the later cases not run.
        ASSERT_EQ(monitors.size(), 1u);
        EXPECT_EQ(monitors[0].connector, "Meta-0");
        EXPECT_EQ(monitors[0].bounds, *c.bounds);
        EXPECT_EQ(monitors[0].refreshRate, c.refresh);
        EXPECT_TRUE(monitors[0].primary);
    }
}

}  // namespace
}  // namespace tovrelin::desktop
