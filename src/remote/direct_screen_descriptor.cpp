/*
 * Builds, checks and converts the record of what a device may do on one route. The public
 * constructor derives the screen state from the access level and the endpoint, then validates,
 * while fromJson stores the fields as they come and leaves the rules to validate(). endpoint()
 * validates again, so a decoded descriptor that breaks a rule yields no port or token.
 */
#include "remote/direct_screen_descriptor.h"

#include "remote/remote_desktop_error.h"

namespace tovrelin::remote {

namespace {

bool knownAccess(std::string_view access) {
    return access == "full" || access == "screenControl" || access == "screenView" || access == "paused";
}

void require(bool condition) {
    if (!condition) throw RemoteDesktopError::invalid();
}

}  // namespace

// sftp follows shell. `control` is used only with an endpoint; asked for without one, it is
// dropped rather than refused.
DirectScreenDescriptor::DirectScreenDescriptor(const Uuid& deviceID, Route route, std::string access, bool shell,
                                               const std::optional<RemoteDesktopEndpoint>& endpoint, bool control)
    : deviceID_(deviceID), route_(route), access_(std::move(access)), shell_(shell), sftp_(shell) {
    if (endpoint) {
        // A paused device keeps the endpoint here too, so validation refuses the combination.
        screen_.status = access_ == "paused" ? Status::denied : Status::on;
        screen_.port = endpoint->port();
        screen_.token = endpoint->token();
        screen_.control = control;
    } else {
        screen_.status = access_ == "paused" ? Status::denied : Status::off;
    }
    validate();
}

void DirectScreenDescriptor::validate() const {
    require(version_ == currentVersion);
    require(knownAccess(access_));
    // Holds in both directions: paused access must be denied, and no other access may be.
    require((access_ == "paused") == (screen_.status == Status::denied));
    require(shell_ == sftp_);
    require(!shell_ || access_ == "full");
    require(!screen_.control || access_ == "full" || access_ == "screenControl");
    if (screen_.status == Status::on) {
        // Presence is tested before each dereference, since reading an empty optional is
        // undefined. The 64-bit port lets 65536 arrive unwrapped and be refused here.
        require(screen_.port && *screen_.port >= 1024 && *screen_.port <= 65535);
        require(screen_.token && isValidScreenToken(*screen_.token));
    } else {
        // Refuses a paused device that was given an endpoint: its status is denied, yet port and
        // token are set.
        require(!screen_.port && !screen_.token && !screen_.control);
    }
}

RemoteDesktopEndpoint DirectScreenDescriptor::endpoint() const {
    // Must come first: once it passes, a status of on guarantees that both optionals read below
    // are set.
    validate();
    if (screen_.status != Status::on) throw RemoteDesktopError::unavailable();
    return RemoteDesktopEndpoint(*screen_.port, *screen_.token);
}

Json DirectScreenDescriptor::toJson() const {
    Json screen = Json::object();
    screen["status"] = rawValue(screen_.status);
    // An unset port or token is left out, not written as null.
    if (screen_.port) screen["port"] = *screen_.port;
    if (screen_.token) screen["token"] = *screen_.token;
    screen["control"] = screen_.control;

    Json json = Json::object();
    json["version"] = version_;
    json["deviceID"] = deviceID_.string();
    json["route"] = rawValue(route_);
    json["access"] = access_;
    json["shell"] = shell_;
    json["sftp"] = sftp_;
    json["screen"] = std::move(screen);
    return json;
}

std::string DirectScreenDescriptor::encodeJson() const { return writeJson(toJson()); }

DirectScreenDescriptor DirectScreenDescriptor::fromJson(const Json& json) {
    JsonObjectReader reader(json, "descriptor");
    DirectScreenDescriptor descriptor;
    // Kept as sent, not assumed current, so that validate() can refuse it: version 1 decodes here
    // and fails there.
    descriptor.version_ = reader.integer("version");
    descriptor.deviceID_ = reader.uuid("deviceID");
    descriptor.route_ = jsonRawValue<Route>(reader.value("route"), "descriptor.route");
    descriptor.access_ = reader.string("access");
    descriptor.shell_ = reader.boolean("shell");
    descriptor.sftp_ = reader.boolean("sftp");
    JsonObjectReader screen = reader.object("screen");
    descriptor.screen_.status = jsonRawValue<Status>(screen.value("status"), "descriptor.screen.status");
    descriptor.screen_.port = screen.optionalInteger("port");
    descriptor.screen_.token = screen.optionalString("token");
    descriptor.screen_.control = screen.boolean("control");
    return descriptor;
}

}  // namespace tovrelin::remote
