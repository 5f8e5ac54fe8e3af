#pragma once
// The one way into the host's private folder. The folder and every folder above it are proven
// trusted once, when the object is made; from then on every name is resolved relative to the open
// folder descriptor and a symbolic link at the name is never followed. Every refused or failed step
// is DirectSSHTransportError::unsafeFiles; a lock held elsewhere is alreadyRunning.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/fs.h"
#include "ssh_access/ssh_errors.h"

namespace tovrelin::ssh_access {

class DirectSSHFiles {
public:
    // `directory` is the absolute path of a folder that its owner has already created.
    explicit DirectSSHFiles(const std::string& directory);
    ~DirectSSHFiles() = default;
    DirectSSHFiles(const DirectSSHFiles&) = delete;
    DirectSSHFiles& operator=(const DirectSSHFiles&) = delete;

    // Locks ".owner.lock" (created 0600 when missing) exclusively. The folder is owned for as long
    // as the returned descriptor stays open.
    fs::UniqueFd acquireLock();

    // Whether anything at all has that name (a link is not followed).
    bool exists(std::string_view name) const;

    // Returns only when the name is a regular file of the real user, with one link and no
    // permission bit for group or others.
    void requirePrivateFile(std::string_view name) const;

    // The whole content of a private file of at most `maximum` bytes.
    Bytes read(std::string_view name, std::size_t maximum) const;

    // Replaces or creates the file atomically; an existing file must be private.
    void write(std::string_view name, std::string_view text);

    int directoryFD() const { return directoryFD_.get(); }

    // How the folder is flushed after a rename (fsync unless set); tests make it fail.
    void setFolderSync(std::function<int(int folderFD)> sync) { folderSync_ = std::move(sync); }

private:
    fs::UniqueFd directoryFD_;
    std::function<int(int)> folderSync_;
};

}  // namespace tovrelin::ssh_access
