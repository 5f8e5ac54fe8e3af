#pragma once
// What one private sshd instance is told: its configuration text, the same text as command-line
// options (the server never reads a configuration file), and the authorized-keys text listing the
// paired devices with their options and forced commands. Every path, user name, port and key that
// ends up in these texts is checked here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/screen_route.h"
#include "base/uuid.h"
#include "ssh_access/ssh_errors.h"

namespace tovrelin::ssh_access {

using DirectSSHRoute = ScreenRoute;

std::string_view routeName(DirectSSHRoute route);

class DirectSSHConfiguration {
public:
    enum class LogLevel { error, info };
    static std::optional<LogLevel> logLevelFromRawValue(std::string_view text);
    static std::string_view rawValue(LogLevel level);

    static constexpr std::size_t kMaximumForwardedPorts = 16;

    // Throws DirectSSHError (invalidDirectory, invalidAccount, invalidPorts, in that order).
    // `directory` is an absolute path; the ports are kept sorted.
    DirectSSHConfiguration(std::string directory, std::string username, std::vector<std::uint16_t> forwardedPorts,
                           LogLevel logLevel, DirectSSHRoute route);

    const std::string& directory() const { return directory_; }
    const std::string& username() const { return username_; }
    const std::vector<std::uint16_t>& forwardedPorts() const { return forwardedPorts_; }
    LogLevel logLevel() const { return logLevel_; }
    DirectSSHRoute route() const { return route_; }

    std::string_view approvedKeysName() const;
    std::string_view configurationName() const;

    std::string text() const;
    // "-f" "/dev/null" and one "-o" plus line for every line of text() that is not a comment.
    std::vector<std::string> policyArguments() const;

    bool operator==(const DirectSSHConfiguration&) const = default;

private:
    std::string directory_;
    std::string username_;
    std::vector<std::uint16_t> forwardedPorts_;
    LogLevel logLevel_;
    DirectSSHRoute route_;
};

class DirectSSHDevice {
public:
    static constexpr std::size_t kMaximumDevices = 32;
    static constexpr std::size_t kMaximumPermittedPorts = 16;

    // Throws DirectSSHError::invalidDevices. A present `screenEndpointPath` confines the device to
    // the forced command that shows its screen files.
    DirectSSHDevice(Uuid id, std::string publicKey, std::optional<std::string> screenEndpointPath,
                    std::map<DirectSSHRoute, std::string> screenDescriptorPaths, bool enabled,
                    std::optional<std::vector<std::uint16_t>> permittedPorts);

    const Uuid& id() const { return id_; }
    const std::string& publicKey() const { return publicKey_; }
    const std::optional<std::string>& screenEndpointPath() const { return screenEndpointPath_; }
    const std::map<DirectSSHRoute, std::string>& screenDescriptorPaths() const { return screenDescriptorPaths_; }
    bool enabled() const { return enabled_; }
    const std::optional<std::vector<std::uint16_t>>& permittedPorts() const { return permittedPorts_; }

    // The forced command of a confined device (empty when the device has no endpoint path).
    std::string forcedCommand() const;

    // One line per enabled device, in the given order. Throws DirectSSHError::invalidDevices for
    // more than 32 devices or a repeated id or key (disabled devices count too).
    static std::string authorizedKeys(const std::vector<DirectSSHDevice>& devices);

    bool operator==(const DirectSSHDevice&) const = default;

private:
    std::string line() const;

    Uuid id_;
    std::string publicKey_;
    std::optional<std::string> screenEndpointPath_;
    std::map<DirectSSHRoute, std::string> screenDescriptorPaths_;
    bool enabled_;
    std::optional<std::vector<std::uint16_t>> permittedPorts_;
};

}  // namespace tovrelin::ssh_access
