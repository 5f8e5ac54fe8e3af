#pragma once
// Which record database the application uses, from its bundle information (Info.json):
//   "TovrelinCloudKitContainer"    the container identifier
//   "TovrelinCloudKitEnvironment"  "production" (when absent) or "development"
//   "TovrelinCloudKitAPIToken"     the container's API token for web services
// With a container and an API token, the user's private database through CloudKit Web Services;
// without either, the embedded SQLite file.

#include <optional>

#include "base/json.h"
#include "platform/cloudkit/cloudkit_web_database.h"

namespace tovrelin::cloud {

inline constexpr const char* kCloudKitContainerKey = "TovrelinCloudKitContainer";
inline constexpr const char* kCloudKitEnvironmentKey = "TovrelinCloudKitEnvironment";
inline constexpr const char* kCloudKitAPITokenKey = "TovrelinCloudKitAPIToken";

// nullopt when the web service is not configured. Throws CloudError (invalidArguments) for keys
// that are there but unusable, so that a typing mistake is not taken for "not configured".
std::optional<CloudKitWebConfiguration> cloudKitConfiguration(const Json& info);

}  // namespace tovrelin::cloud
