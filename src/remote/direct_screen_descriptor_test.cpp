/*
 * Exercises the descriptor along its two ways in, the validating constructor and fromJson, and its
 * ways out, endpoint() and the JSON text. Tables drive the rule checks: one lists constructor
 * arguments with the expected state, the other changes a single value in a valid JSON document.
 * The tests keep two kinds of failure apart: JsonError when the document cannot be decoded, and
 * RemoteDesktopError when a decoded or constructed descriptor breaks a rule or has no endpoint to
 * give.
 */
#include "remote/direct_screen_descriptor.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {
namespace {

using Route = DirectScreenDescriptor::Route;
using Status = DirectScreenDescriptor::Status;

// Parsed from lower case; the JSON form below has it in upper case, the read command in lower
// case.
const Uuid kDevice = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
// 32 bytes before encoding; a token of 31 bytes is refused below.
const std::string kToken = base64Encode(Bytes(32, 0x5a));

RemoteDesktopEndpoint endpoint() { return RemoteDesktopEndpoint(52011, kToken); }

// Gives the case of a RemoteDesktopError, or nullopt when the call returns normally. Another
// exception passes through and fails the test, so a JsonError is never taken for a broken rule.
std::optional<RemoteDesktopErrorCase> failure(auto&& call) {
    try {
        call();
    } catch (const RemoteDesktopError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

TEST(DirectScreenDescriptorTest, Building) {
    struct Case {
        const char* name;
        const char* access;
        bool shell;
        bool withEndpoint;
        bool control;
        bool builds;
        Status status;
        bool screenControl;
    };
    // The `{}` status is never compared, because rows that do not build skip those checks. Two
    // rows ask for control without an endpoint: they still build, and expect control to be false.
    const Case cases[] = {
        {"paused without endpoint", "paused", false, false, true, true, Status::denied, false},
        {"paused with endpoint", "paused", false, true, false, false, {}, false},
        {"full, off, control asked", "full", true, false, true, true, Status::off, false},
        {"full, on, control", "full", true, true, true, true, Status::on, true},
        {"screenView with control", "screenView", false, true, true, false, {}, false},
        {"screenView without control", "screenView", false, true, false, true, Status::on, false},
        {"screenControl with control", "screenControl", false, true, true, true, Status::on, true},
        {"screenControl with shell", "screenControl", true, true, false, false, {}, false},
        {"paused with shell", "paused", true, false, false, false, {}, false},
        {"unknown access", "admin", false, false, false, false, {}, false},
        {"unknown access with endpoint", "root", false, true, false, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RemoteDesktopEndpoint> given;
        if (c.withEndpoint) given = endpoint();
        if (!c.builds) {
            EXPECT_EQ(
                failure([&] { DirectScreenDescriptor(kDevice, Route::lan, c.access, c.shell, given, c.control); }),
                RemoteDesktopErrorCase::invalid);
            continue;
        }
        DirectScreenDescriptor descriptor(kDevice, Route::wan, c.access, c.shell, given, c.control);
        EXPECT_EQ(descriptor.version(), 2);
        EXPECT_EQ(descriptor.sftp(), c.shell);
        EXPECT_EQ(descriptor.screen().status, c.status);
        EXPECT_EQ(descriptor.screen().control, c.screenControl);
        // Port and token must be present exactly when the status is on, so denied and off are both
        // checked for leftovers.
        EXPECT_EQ(descriptor.screen().port.has_value(), c.status == Status::on);
        EXPECT_EQ(descriptor.screen().token.has_value(), c.status == Status::on);
        EXPECT_NO_THROW(descriptor.validate());
    }
}

TEST(DirectScreenDescriptorTest, ValidationOfDecodedDescriptors) {
    // This document keeps all the rules, so a row fails only through the value it changes. Setting
    // sftp to false, for example, leaves shell true and breaks the rule that the two are equal.
    const std::string good =
        R"({"version":2,"deviceID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","route":"lan","access":"full","shell":true,"sftp":true,)"
        R"("screen":{"status":"on","port":52011,"token":")" +
        kToken + R"(","control":true}})";
    struct Case {
        const char* name;
        const char* pointer;  // JSON pointer of the value to change
        Json value;
        bool valid;
    };
    // The ports lie just outside the accepted 1024 to 65535. A null token decodes as an absent
    // one, and validate() then refuses it because a status of on needs a token.
    const Case cases[] = {
        {"as written", "/version", 2, true},
        {"version 1", "/version", 1, false},
        {"shell without sftp", "/sftp", false, false},
        {"sftp without shell", "/shell", false, false},
        {"port 1023", "/screen/port", 1023, false},
        {"port 65536", "/screen/port", 65536, false},
        {"token of 31 bytes", "/screen/token", base64Encode(Bytes(31, 1)), false},
        {"token missing", "/screen/token", nullptr, false},
        {"off with a port", "/screen/status", "off", false},
        {"denied for full access", "/screen/status", "denied", false},
        {"view access with control", "/access", "screenView", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = parseJson(good);
        json[Json::json_pointer(c.pointer)] = c.value;
        // Stands outside failure() because decoding has to succeed for the broken rows too; only
        // validate() may object.
        DirectScreenDescriptor descriptor = DirectScreenDescriptor::fromJson(json);
        EXPECT_EQ(failure([&] { descriptor.validate(); }),
                  c.valid ? std::nullopt : std::optional(RemoteDesktopErrorCase::invalid));
    }

    // These two become enums, so an unknown name already fails in fromJson. Access stays a string:
    // an unknown level would decode and be refused only by validate().
    for (const char* pointer : {"/route", "/screen/status"}) {
        SCOPED_TRACE(pointer);
        Json json = parseJson(good);
        json[Json::json_pointer(pointer)] = "other";
        EXPECT_THROW(DirectScreenDescriptor::fromJson(json), JsonError);
    }
    // Null is an error for these required keys, unlike the optional token above.
    for (const char* pointer : {"/access", "/screen/control", "/shell", "/deviceID"}) {
        SCOPED_TRACE(pointer);
        Json json = parseJson(good);
        json[Json::json_pointer(pointer)] = nullptr;
        EXPECT_THROW(DirectScreenDescriptor::fromJson(json), JsonError);
    }
}

TEST(DirectScreenDescriptorTest, Endpoint) {
    DirectScreenDescriptor on(kDevice, Route::lan, "screenControl", false, endpoint(), true);
    RemoteDesktopEndpoint taken = on.endpoint();
    EXPECT_EQ(taken.version(), 1);
    EXPECT_EQ(taken.port(), 52011);
    EXPECT_EQ(taken.token(), kToken);

    // Control is asked for without an endpoint and dropped, so this builds, and it is endpoint()
    // that throws.
    DirectScreenDescriptor off(kDevice, Route::lan, "full", true, std::nullopt, true);
    EXPECT_EQ(failure([&] { off.endpoint(); }), RemoteDesktopErrorCase::unavailable);
    DirectScreenDescriptor denied(kDevice, Route::lan, "paused", false, std::nullopt, false);
    EXPECT_EQ(failure([&] { denied.endpoint(); }), RemoteDesktopErrorCase::unavailable);

    // With shell false, sftp true breaks a rule while the screen stays on with a good port and
    // token. Getting invalid instead of an endpoint shows that endpoint() validates first.
    Json broken = on.toJson();
    broken["sftp"] = true;
    EXPECT_EQ(failure([&] { DirectScreenDescriptor::fromJson(broken).endpoint(); }), RemoteDesktopErrorCase::invalid);
}

TEST(DirectScreenDescriptorTest, JsonFormAndReadCommand) {
    DirectScreenDescriptor on(kDevice, Route::wan, "full", true, endpoint(), true);
    // The text is compared exactly: keys come out in alphabetical order, not in the order toJson
    // sets them, and the 32 token bytes become 44 base64 characters.
    EXPECT_EQ(
        on.encodeJson(),
        R"({"access":"full","deviceID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","route":"wan",)"
        R"("screen":{"control":true,"port":52011,"status":"on","token":"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo="},)"
        R"("sftp":true,"shell":true,"version":2})");
    EXPECT_EQ(DirectScreenDescriptor::fromJson(parseJson(on.encodeJson())), on);

    DirectScreenDescriptor off(kDevice, Route::lan, "screenView", false, std::nullopt, false);
    EXPECT_EQ(writeJson(off.toJson()["screen"]), R"({"control":false,"status":"off"})");
    EXPECT_EQ(DirectScreenDescriptor::fromJson(off.toJson()), off);
    EXPECT_NE(DirectScreenDescriptor::fromJson(off.toJson()), on);

    // The double quotes let the shell expand $HOME while keeping the space in "Application
    // Support" inside one argument.
    EXPECT_EQ(
        DirectScreenDescriptor::readCommand(kDevice, Route::lan),
        R"(cat "$HOME/Library/Application Support/Tovrelin/Direct/screen-3f2504e0-4f89-41d3-9a0c-0305e82c3301-lan.json")");
    EXPECT_EQ(
        DirectScreenDescriptor::readCommand(kDevice, Route::wan),
        R"(cat "$HOME/Library/Application Support/Tovrelin/Direct/screen-3f2504e0-4f89-41d3-9a0c-0305e82c3301-wan.json")");
    // Array equality covers the order as well: lan, then wan.
    EXPECT_EQ(DirectScreenDescriptor::allRoutes, (std::array<Route, 2>{Route::lan, Route::wan}));
}

}  // namespace
}  // namespace tovrelin::remote
