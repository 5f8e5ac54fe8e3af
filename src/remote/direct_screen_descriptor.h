#pragma once
// What a paired device reads over SSH to learn what it may do on one route: access level, shell
// and file transfer, and the screen endpoint when sharing is on. Also the exact command it sends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/screen_route.h"
#include "base/uuid.h"
#include "remote/remote_desktop_endpoint.h"
#include "remote/remote_raw_values.h"

namespace tovrelin::remote {

class DirectScreenDescriptor {
public:
    using Route = ScreenRoute;
    static constexpr std::array<Route, 2> allRoutes = allScreenRoutes;

    enum class Status { on, off, denied };

    struct Screen {
        Status status = Status::off;
        std::optional<std::int64_t> port;  // only when on
        std::optional<std::string> token;  // only when on
        bool control = false;

        bool operator==(const Screen&) const = default;
    };

    static constexpr std::int64_t currentVersion = 2;

    // Builds and validates; RemoteDesktopError::invalid when the result breaks a rule (a paused
    // device with an endpoint, control without the right, a shell without full access, ...).
    DirectScreenDescriptor(const Uuid& deviceID, Route route, std::string access, bool shell,
                           const std::optional<RemoteDesktopEndpoint>& endpoint, bool control);

    std::int64_t version() const { return version_; }
    const Uuid& deviceID() const { return deviceID_; }
    Route route() const { return route_; }
    const std::string& access() const { return access_; }
    bool shell() const { return shell_; }
    bool sftp() const { return sftp_; }
    const Screen& screen() const { return screen_; }

    void validate() const;  // RemoteDesktopError::invalid at the first rule broken
    // The endpoint when sharing is on; RemoteDesktopError::unavailable when off or denied.
    RemoteDesktopEndpoint endpoint() const;

    static std::string readCommand(const Uuid& deviceID, Route route) {
        return screenDescriptorReadCommand(deviceID, route);
    }

    Json toJson() const;
    std::string encodeJson() const;
    // Requires every key but "port" and "token"; checks nothing else: call validate().
    static DirectScreenDescriptor fromJson(const Json& json);

    bool operator==(const DirectScreenDescriptor&) const = default;

private:
    DirectScreenDescriptor() = default;

    std::int64_t version_ = currentVersion;
    Uuid deviceID_;
    Route route_ = Route::lan;
    std::string access_;
    bool shell_ = false;
    bool sftp_ = false;
    Screen screen_;
};

template <>
struct RawValues<DirectScreenDescriptor::Route> {
    static constexpr std::array<std::string_view, 2> names{"lan", "wan"};
};
template <>
struct RawValues<DirectScreenDescriptor::Status> {
    static constexpr std::array<std::string_view, 3> names{"on", "off", "denied"};
};

}  // namespace tovrelin::remote
