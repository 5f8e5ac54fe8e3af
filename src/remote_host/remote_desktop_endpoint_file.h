#pragma once
// "endpoint.json" beside the screen service: written only outside one-use token mode, for a local
// viewer that reads its port and token. Private from the first byte: the folder is created 0700,
// must belong to us (its mode is set back to 0700 when it existed), and the file is created 0600
// under a temporary name, flushed and renamed into place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_desktop_endpoint.h"

namespace tovrelin::remote_host {

inline constexpr const char* kEndpointFileName = "endpoint.json";

// Throws fs::FsError when the folder cannot be made private or the file cannot be written.
void writeEndpointFile(const std::string& folder, std::string_view json);
// Removing a file that is not there is fine; other failures are ignored too.
void removeEndpointFile(const std::string& folder);

// A device's endpoint text. The grant is recorded only once the text exists: a token whose text
// never reached the device must not open a session. Any failure gives none and grants nothing.
std::optional<std::string> issueEndpointText(
    const remote::RemoteDesktopEndpoint& endpoint,
    const std::function<std::string(const remote::RemoteDesktopEndpoint&)>& encode, const std::function<void()>& grant);

}  // namespace tovrelin::remote_host
