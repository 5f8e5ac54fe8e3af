/*
 * Reads, replaces and locks files in one private folder. The constructor checks the folder and its
 * parents once and keeps a descriptor; later calls look names up relative to that descriptor, so
 * moving the path does not redirect them. Existing files must pass the same ownership and mode
 * test before they are read or replaced. Failures are thrown as unsafeFiles, except a lock that is
 * already held.
 */
#include "ssh_access/ssh_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/uuid.h"

namespace tovrelin::ssh_access {

namespace {

[[noreturn]] void unsafe() { throw DirectSSHTransportError::unsafeFiles(); }

// Stops at one character, so "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// For example "/srv//a/" gives "/srv", and "/srv" gives "/". The root is its own parent, so the
// loop below has to stop there itself.
std::string parentOf(const std::string& path) {
    std::string trimmed = withoutTrailingSlashes(path);
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return withoutTrailingSlashes(trimmed.substr(0, slash));
}

bool ownerTrusted(uid_t owner) { return owner == 0 || owner == ::getuid(); }

// Every folder above the private one must be owned by root or the user, and writable by nobody
// else unless it is a root-owned sticky folder such as /tmp.
void requireTrustedParents(const std::string& directory) {
    std::string current = parentOf(directory);
    for (;;) {
        struct stat linkStatus {};
        // lstat checks who owns the entry itself, which may be a link; the stat that follows
        // checks the folder it leads to.
        if (::lstat(current.c_str(), &linkStatus) != 0 || !ownerTrusted(linkStatus.st_uid)) unsafe();
        struct stat status {};
        if (::stat(current.c_str(), &status) != 0 || !ownerTrusted(status.st_uid) || !S_ISDIR(status.st_mode)) {
            unsafe();
        }
        // A root-owned /tmp with mode 1777 passes because the sticky bit stops users from renaming
        // each other's entries. Mode 0775 without that bit is refused, even for root.
        if ((status.st_mode & 022) != 0 && !(status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0)) unsafe();
        if (current == "/") return;
        current = parentOf(current);
    }
}

// A link count of one rules out a second name for the same file elsewhere. Mode 0600 passes, 0640
// does not.
bool isPrivate(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && status.st_nlink == 1 &&
           (status.st_mode & 077) == 0;
}

std::string nameString(std::string_view name) { return std::string(name); }

}  // namespace

DirectSSHFiles::DirectSSHFiles(const std::string& directory) {
    if (directory.empty() || directory.front() != '/') unsafe();
    // A trailing slash could make open follow a final symbolic link despite O_NOFOLLOW.
    const std::string path = withoutTrailingSlashes(directory);
    requireTrustedParents(path);
    fs::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder) unsafe();
    struct stat status {};
    // Checks the opened folder itself, so a path swapped after the open makes no difference.
    if (::fstat(folder.get(), &status) != 0 || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) unsafe();
    directoryFD_ = std::move(folder);
}

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it. The
// file itself is left in place.
fs::UniqueFd DirectSSHFiles::acquireLock() {
    static constexpr const char* kLockName = ".owner.lock";
    fs::UniqueFd lock(
        ::openat(directoryFD_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!lock) unsafe();
    // This opens and closes the file a second time, which does not affect the lock: flock belongs
    // to the open file description, not to the process.
    requirePrivateFile(kLockName);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw DirectSSHTransportError::alreadyRunning();
        unsafe();
    }
    return lock;
}

// Links are not followed, so a dangling symbolic link counts as existing.
bool DirectSSHFiles::exists(std::string_view name) const {
    struct stat status {};
    if (::fstatat(directoryFD_.get(), nameString(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    unsafe();
}

void DirectSSHFiles::requirePrivateFile(std::string_view name) const {
    // O_NONBLOCK keeps the open from hanging on a named pipe, which the regular-file test then
    // refuses.
    fs::UniqueFd file(
        ::openat(directoryFD_.get(), nameString(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) unsafe();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !isPrivate(status)) unsafe();
}

Bytes DirectSSHFiles::read(std::string_view name, std::size_t maximum) const {
    requirePrivateFile(name);
    fs::UniqueFd file(
        ::openat(directoryFD_.get(), nameString(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) unsafe();
    struct stat status {};
    // The test is repeated on the descriptor that is read, since the name may have come to mean
    // another file since the first check.
    if (::fstat(file.get(), &status) != 0 || !isPrivate(status) || status.st_size < 0 ||
        static_cast<unsigned long long>(status.st_size) > maximum) {
        unsafe();
    }
    // Read until the end of the file: a single read may legitimately return less than is there.
    // One byte beyond the limit is asked for so a file that grew meanwhile is noticed.
    Bytes content(static_cast<std::size_t>(status.st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        if (total == content.size()) {
            if (total > maximum) unsafe();
            // With a maximum of 100 and a file of 10 bytes, the buffer grows from 11 to 23 and
            // never beyond 101.
            content.resize(std::min(maximum + 1, content.size() * 2 + 1));
        }
        ssize_t got = ::read(file.get(), content.data() + total, content.size() - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            unsafe();
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
        if (total > maximum) unsafe();
    }
    content.resize(total);
    return content;
}

void DirectSSHFiles::write(std::string_view name, std::string_view text) {
    const std::string target = nameString(name);
    struct stat status {};
    // An existing target must already be private, otherwise it is not replaced.
    if (::fstatat(directoryFD_.get(), target.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        requirePrivateFile(name);
    } else if (errno != ENOENT) {
        unsafe();
    }

    // The temporary file is in the same folder, so the rename swaps the content in one step and
    // readers see either the old or the new text.
    const std::string pending = ".pending-" + Uuid::random().string();
    fs::UniqueFd file(
        ::openat(directoryFD_.get(), pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) unsafe();

    bool failed = false;
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t count = ::write(file.get(), text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        // A count of zero is treated as a failure, as retrying could loop forever.
        if (count <= 0) {
            failed = true;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    if (!failed) {
        // The order matters: content reaches the disk before the rename, and the folder is synced
        // after it so that the new name survives a crash. If that last sync fails, the call throws
        // although the new text is already in place.
        failed = ::fsync(file.get()) != 0 ||
                 ::renameat(directoryFD_.get(), pending.c_str(), directoryFD_.get(), target.c_str()) != 0 ||
                 (folderSync_ ? folderSync_(directoryFD_.get()) : ::fsync(directoryFD_.get())) != 0;
    }
    file.reset();
    // After a successful rename nothing is left under the temporary name.
    ::unlinkat(directoryFD_.get(), pending.c_str(), 0);
    if (failed) unsafe();
}

}  // namespace tovrelin::ssh_access
