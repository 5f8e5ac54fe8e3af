#pragma once
// The iCloud container and record type shared by every iCloud record of the system, and the
// subscription prefixes the device side uses. Constants only: the bridge tool carries them but
// never talks to iCloud.

#include <string_view>

namespace tovrelin::terminal {

struct CloudTaskConfiguration {
    CloudTaskConfiguration() = delete;

    // "iCloud.dev.tovrelin.notifications.team" and the developer team identifier in lower case.
    static constexpr std::string_view containerID = "iCloud.dev.tovrelin.notifications.team7k2m9q4x8d";
    static constexpr std::string_view recordType = "TovrelinCloudTask";
    static constexpr std::string_view subscriptionPrefix = "Tovrelin.CloudTask.";
    static constexpr std::string_view sharedSubscriptionPrefix = "Tovrelin.CloudTask.v2.";

    // The two fields of every record of that type.
    static constexpr std::string_view recipientIDField = "recipientID";
    static constexpr std::string_view envelopeField = "envelope";
};

static_assert(CloudTaskConfiguration::containerID.size() == 48);

}  // namespace tovrelin::terminal
