#pragma once
// Which record database the application uses, from its bundle information (Info.json):
//   "TovrelinCloudKitContainer"    the container identifier
//   "TovrelinCloudKitEnvironment"  "production" (when absent) or "development"
//   "TovrelinCloudKitAPIToken"     the container's API token for web services
//   "TovrelinCloudKitSignInPort"   the 127.0.0.1 port the sign-in page sends the browser back
//                                  to: the callback address named with the API token; absent,
//                                  any free port (enough for a local service, not for the real one)
// With a container and an API token, the user's private database through CloudKit Web Services;
// without either, the embedded SQLite file.

#include <optional>

#include "base/json.h"
#include "platform/cloudkit/cloudkit_web_database.h"

namespace tovrelin::cloud {

// nullopt when the web service is not configured. Throws CloudError (invalidArguments) for keys
// that are there but unusable, so that a typing mistake is not taken for "not configured".
std::optional<CloudKitWebConfiguration> cloudKitConfiguration(const Json& info);

}  // namespace tovrelin::cloud
