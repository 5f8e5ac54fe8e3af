// The payloads of a sharing's signals as the compositor's interface files give them, and payloads
// any other way (empty, of another type, a key of another type): these read as nothing, and
// never stop the process.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/mutter_remote_desktop.h"
#include "platform/desktop/session_bus.h"

namespace tovrelin::desktop {
namespace {

// The result is a floating "(a{sv})" tuple. g_variant_new ends the builder, so it needs no
// clearing here, and the "v" in the add call takes over a floating `value`. A null `key` leaves
// the dictionary empty, and `value` is then not looked at.
GVariant* ownerChanged(const char* key, GVariant* value) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    if (key) g_variant_builder_add(&options, "{sv}", key, value);
    return g_variant_new("(a{sv})", &options);
}

TEST(MutterSignals, PayloadsOfTheirTypeAreReadAndAnyOtherIsNothing) {
    using Read = std::function<std::optional<std::uint32_t>(GVariant*)>;
    const Read node = mutterStreamNodeOf;
    const Read serial = mutterSelectionTransferOf;
    // Turns the optional bool into the number type of the other two readers, so one table serves
    // all three: true is 1, false is 0, and an unreadable payload stays nullopt, distinct from
    // false.
    const Read owns = [](GVariant* parameters) -> std::optional<std::uint32_t> {
        const auto ours = mutterSessionOwnsSelection(parameters);
        if (!ours) return std::nullopt;
        return *ours ? 1 : 0;
    };
    struct Case {
        const char* what;
        Read read;
        GVariant* payload;  // floating, taken by the case
        std::optional<std::uint32_t> read_;
    };
    // A dictionary with a missing or mistyped owner still has the signal's own type, so it expects
    // 0; only a payload whose outer type differs expects nullopt.
    const std::vector<Case> cases = {
        {"a stream's node", node, g_variant_new("(u)", 42u), 42u},
        {"a stream's node, empty", node, g_variant_new("()"), std::nullopt},
        {"a stream's node as text", node, g_variant_new("(s)", "42"), std::nullopt},
        {"a stream's node and more", node, g_variant_new("(uu)", 42u, 43u), std::nullopt},
        {"a transfer", serial, g_variant_new("(su)", "text/plain;charset=utf-8", 7u), 7u},
        {"a transfer, empty", serial, g_variant_new("()"), std::nullopt},
        {"a transfer without its type", serial, g_variant_new("(u)", 7u), std::nullopt},
        {"the session owns the clipboard", owns, ownerChanged("session-is-owner", g_variant_new_boolean(TRUE)), 1u},
        {"another owns it", owns, ownerChanged("session-is-owner", g_variant_new_boolean(FALSE)), 0u},
        {"the owner unsaid", owns, ownerChanged(nullptr, nullptr), 0u},
        {"the owner as a number", owns, ownerChanged("session-is-owner", g_variant_new_uint32(1)), 0u},
        {"an owner change, empty", owns, g_variant_new("()"), std::nullopt},
        {"an owner change as text", owns, g_variant_new("(s)", "session-is-owner"), std::nullopt},
    };
    for (const auto& c : cases) {
        // All rows share one EXPECT_EQ, so the trace tells which of them failed.
        SCOPED_TRACE(c.what);
        // Sinking turns the row's floating reference into a full one, held by `payload` for this
        // round.
        Variant payload(g_variant_ref_sink(c.payload));
        EXPECT_EQ(c.read(payload.get()), c.read_);
    }
}

}  // namespace
}  // namespace tovrelin::desktop
