/*
 * Keeps the endpoint file in a private folder and issues endpoint texts to devices. Writing and
 * removing open the folder first and then name the file relative to that descriptor, so the folder
 * that was inspected is the one written to, even if its path changes in between. Removing neither
 * creates nor inspects the folder, and issuing a text touches no file.
 */
#include "remote_host/remote_desktop_endpoint_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace tovrelin::remote_host {

namespace {

fs::UniqueFd openPrivateFolder(const std::string& folder) {
    fs::createDirectories(folder, 0700);
    auto fd = fs::openDirectory(folder);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw fs::FsError("Cannot inspect " + folder, errno);
    if (!S_ISDIR(status.st_mode)) throw fs::FsError(folder + " is not a folder", ENOTDIR);
    if (status.st_uid != ::geteuid()) throw fs::FsError(folder + " belongs to another user", EPERM);
    // All twelve mode bits are compared, so a setuid, setgid or sticky bit also leads to a reset,
    // not just access for group or others.
    if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        throw fs::FsError("Cannot make " + folder + " private", errno);
    }
    return fd;
}

}  // namespace

void writeEndpointFile(const std::string& folder, std::string_view json) {
    auto fd = openPrivateFolder(folder);
    fs::atomicWriteAt(fd.get(), kEndpointFileName, toBytes(json), 0600);
}

void removeEndpointFile(const std::string& folder) {
    try {
        auto fd = fs::openDirectory(folder);
        fs::removeAt(fd.get(), kEndpointFileName);
    } catch (const fs::FsError&) {
        // Usually: no folder yet. Nothing is served from a file that cannot be reached.
    }
}

std::optional<std::string> issueEndpointText(
    const remote::RemoteDesktopEndpoint& endpoint,
    const std::function<std::string(const remote::RemoteDesktopEndpoint&)>& encode,
    const std::function<void()>& grant) {
    std::string text;
    try {
        text = encode(endpoint);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    grant();
    return text;
}

}  // namespace tovrelin::remote_host
