/*
 * Turns the application's JSON information into settings for the CloudKit web service, or into
 * nothing when the container or the API token is not set. The three text keys are read and
 * type-checked first, then the presence of container and token is decided, and only after that are
 * the contents and the port checked. So an environment that is a number throws even without a
 * container, while a port of 80 goes unnoticed there.
 */
#include "platform/cloudkit/cloudkit_configuration.h"

#include <cstdint>

namespace tovrelin::cloud {

namespace {

std::optional<std::string> textKey(const Json& info, const char* key) {
    if (!info.is_object()) return std::nullopt;
    auto found = info.find(key);
    if (found == info.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw CloudError(CloudErrorCode::invalidArguments, std::string(key) + " must be text");
    std::string value = *found;
    // Empty text counts as not set, just like an absent or null key.
    if (value.empty()) return std::nullopt;
    return value;
}

// A port an ordinary user's program may listen on.
std::uint16_t signInPortKey(const Json& info) {
    auto found = info.find(kCloudKitSignInPortKey);
    if (found == info.end() || found->is_null()) return 0;
    const bool whole = found->is_number_integer() || found->is_number_unsigned();
    // Compared as 64 bits before narrowing: 65536 cast first would become 0, the value that means
    // no port was named.
    if (!whole || found->get<std::int64_t>() < 1024 || found->get<std::int64_t>() > 65535)
        throw CloudError(
            CloudErrorCode::invalidArguments,
            std::string(kCloudKitSignInPortKey) + " must be a whole number from 1024 to 65535, not " + found->dump());
    return static_cast<std::uint16_t>(found->get<std::int64_t>());
}

}  // namespace

std::optional<CloudKitWebConfiguration> cloudKitConfiguration(const Json& info) {
    auto container = textKey(info, kCloudKitContainerKey);
    auto apiToken = textKey(info, kCloudKitAPITokenKey);
    auto environment = textKey(info, kCloudKitEnvironmentKey);
    if (!container || !apiToken) return std::nullopt;
    CloudKitWebConfiguration configuration;
    configuration.containerID = std::move(*container);
    configuration.apiToken = std::move(*apiToken);
    // Without this key the environment keeps the default of CloudKitWebConfiguration.
    if (environment) {
        if (*environment != "production" && *environment != "development")
            throw CloudError(CloudErrorCode::invalidArguments,
                             std::string(kCloudKitEnvironmentKey) + " must be \"production\" or \"development\"");
        configuration.environment = std::move(*environment);
    }
    if (!configuration.containerID.starts_with("iCloud."))
        throw CloudError(CloudErrorCode::invalidArguments,
                         std::string(kCloudKitContainerKey) + " must be a container identifier starting with iCloud.");
    configuration.signInPort = signInPortKey(info);
    return configuration;
}

}  // namespace tovrelin::cloud
