#pragma once
// Helpers for private folders and files: descriptor-relative access (openat/renameat), files
// created with their final mode, atomic replacement, checks before reading, flock locks.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovrelin::fs {

class FsError : public Error {
public:
    FsError(const std::string& message, int errorNumber = 0) : Error(message), errorNumber_(errorNumber) {}
    int errorNumber() const noexcept { return errorNumber_; }

private:
    int errorNumber_;
};

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Creates missing folders along the path (each new one with `mode`, never chmod-ed later).
void createDirectories(const std::string& path, mode_t mode = 0700);

// Opens a folder without following a final symbolic link. Throws FsError.
UniqueFd openDirectory(const std::string& path);
UniqueFd openDirectoryAt(int dirFd, std::string_view name);

struct ReadChecks {
    std::size_t maxSize = 1 << 20;
    std::optional<uid_t> owner;  // default: the current effective user
    bool checkOwner = true;
    bool singleLink = false;          // refuse files with more than one hard link
    std::optional<mode_t> exactMode;  // permission bits (07777) must equal this
};

// Reads a regular file (never a link, FIFO or device) after the checks, looping until end of file.
// nullopt when the file does not exist; throws FsError when a check fails or it grows past the limit.
std::optional<Bytes> readFileAt(int dirFd, std::string_view name, const ReadChecks& checks = {});
std::optional<Bytes> readFile(const std::string& path, const ReadChecks& checks = {});

// Writes under a temporary name created with `mode`, flushes, renames over `name`, flushes the
// folder. A failure removes the temporary file and leaves any old file in place.
void atomicWriteAt(int dirFd, std::string_view name, ByteView data, mode_t mode = 0600);
void atomicWrite(const std::string& path, ByteView data, mode_t mode = 0600);

void removeAt(int dirFd, std::string_view name);  // missing is fine
void syncDirectory(int dirFd);

// Advisory lock (flock) on a lock file in a folder, created 0600 if missing. Released on destruction.
class FileLock {
public:
    FileLock() = default;
    // Blocks until the lock is had; throws FsError.
    static FileLock acquire(int dirFd, std::string_view name, bool exclusive = true);
    // nullopt when someone else holds it.
    static std::optional<FileLock> tryAcquire(int dirFd, std::string_view name, bool exclusive = true);
    bool held() const { return static_cast<bool>(fd_); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Folder/file status checks used by private stores.
struct PathStatus {
    uid_t owner;
    mode_t mode;  // full st_mode
    nlink_t links;
    off_t size;
};
std::optional<PathStatus> statAt(int dirFd, std::string_view name);  // lstat semantics; nullopt if missing

std::string lastPathComponent(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace tovrelin::fs
