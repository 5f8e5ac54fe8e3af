/*
 * Wraps POSIX file calls so that failures become FsError and descriptors are closed by UniqueFd.
 * Most operations take a folder descriptor plus a name, and the plain path forms pass AT_FDCWD to
 * them. Reading opens first and then checks the open descriptor, so the checks and the data
 * concern the same file. Writing fills a temporary file beside the target, renames it over the
 * target and flushes the folder. File locks last as long as the descriptor that carries them.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tovrelin::fs {

namespace {

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The error number comes in as an argument because building the message could change errno. It is
// also handed to the exception, so callers can tell causes apart.
[[noreturn]] void fail(const std::string& what, std::string_view name, int errorNumber) {
    throw FsError(what + " " + quoted(name) + ": " + std::strerror(errorNumber), errorNumber);
}

[[noreturn]] void refuse(std::string_view name, const std::string& why) {
    throw FsError("Refusing to read " + quoted(name) + ": " + why);
}

// Splits "a/b/c" into the folder part ("a/b") and the last name ("c"); the folder is empty when
// there is no slash.
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    std::string_view folder = path.substr(0, slash);
    // For "/x" the part before the slash is empty, which would otherwise mean the current folder;
    // "/" keeps the path absolute.
    if (folder.empty()) folder = "/";
    return {folder, path.substr(slash + 1)};
}

// Follows a symbolic link in the last component, unlike openDirectoryAt. The rename in
// atomicWriteAt also goes through such links, so the flush must reach the same folder.
UniqueFd openFolderFollowing(int dirFd, std::string_view folder) {
    std::string name = folder.empty() ? std::string(".") : std::string(folder);
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open folder", name, errno);
    return UniqueFd(fd);
}

// Eight random bytes become 16 hex digits, so "a.json" turns into ".a.json.tmp-" plus 16 digits.
// The result is 22 bytes longer than the final name, which counts towards the file system's limit
// on name length.
std::string temporaryName(std::string_view finalName) {
    unsigned char random[8];
    std::size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot pick a temporary name for", finalName, errno);
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string name = ".";
    name.append(finalName);
    name.append(".tmp-");
    for (unsigned char byte : random) {
        name.push_back(digits[byte >> 4]);
        name.push_back(digits[byte & 0xf]);
    }
    return name;
}

// One write call may accept fewer bytes than offered, so the loop resumes at the first unwritten
// byte. An interrupted call is repeated from the same place.
void writeAll(int fd, ByteView data, std::string_view name) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", name, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

// umask may have stripped bits from a new file or folder; give back exactly the asked mode. The
// result is never more open than asked, and until then it was only more closed.
void ensureMode(int fd, mode_t mode, std::string_view name) {
    struct stat st;
    if (::fstat(fd, &st) != 0) fail("Cannot inspect", name, errno);
    // Asking for 0755 under a umask of 0077 creates 0700, and fchmod then restores 0755. When the
    // bits already match, no call is made.
    if ((st.st_mode & 07777) != (mode & 07777) && ::fchmod(fd, mode & 07777) != 0) {
        fail("Cannot set the mode of", name, errno);
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Ownership leaves the other object before the descriptor held here is closed.
    if (this != &other) reset(other.release());
    return *this;
}

// Closes the held descriptor and takes ownership of the new one. Passing the number already held
// would leave this object with a closed descriptor.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Creates the path one component at a time: "/a/b" tries "/a" and then "/a/b". The mode is applied
// to folders made here, while existing ones keep theirs. An empty path is an error, but "/" has no
// component to create and returns at once.
void createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) throw FsError("Cannot create a folder with an empty path", EINVAL);
    std::size_t end = path.find_first_not_of('/');
    while (end != std::string::npos) {
        std::size_t slash = path.find('/', end);
        std::string prefix = path.substr(0, slash);
        // Trailing slashes do not hide the final component: in "a/b//", "a/b" still counts as last
        // and so may not be a link.
        bool last = slash == std::string::npos || path.find_first_not_of('/', slash) == std::string::npos;
        if (::mkdir(prefix.c_str(), mode & 07777) == 0) {
            // The mode is set through a descriptor opened with O_NOFOLLOW, so a link put in place
            // of the new folder makes the open fail instead of redirecting the change.
            int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) fail("Cannot open new folder", prefix, errno);
            UniqueFd folder(fd);
            ensureMode(folder.get(), mode, prefix);
        } else if (errno == EEXIST) {
            struct stat st;
            // Earlier components may be links (a home folder often is); the folder itself may not.
            int rc = last ? ::lstat(prefix.c_str(), &st) : ::stat(prefix.c_str(), &st);
            if (rc != 0) fail("Cannot inspect", prefix, errno);
            if (S_ISLNK(st.st_mode))
                throw FsError("Refusing symbolic link in place of folder " + quoted(prefix), ELOOP);
            if (!S_ISDIR(st.st_mode)) throw FsError("Not a folder: " + quoted(prefix), ENOTDIR);
        } else {
            fail("Cannot create folder", prefix, errno);
        }
        if (slash == std::string::npos) break;
        end = path.find_first_not_of('/', slash);
    }
}

UniqueFd openDirectory(const std::string& path) { return openDirectoryAt(AT_FDCWD, path); }

// O_NOFOLLOW covers just the last component; links earlier in the name are still followed.
UniqueFd openDirectoryAt(int dirFd, std::string_view name) {
    std::string text(name);
    int fd = ::openat(dirFd, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("Cannot open folder", name, errno);
    return UniqueFd(fd);
}

// Returns nullopt when the file does not exist and throws for other failures, so callers can treat
// absence as normal. The requested checks run before any content is read.
std::optional<Bytes> readFileAt(int dirFd, std::string_view name, const ReadChecks& checks) {
    std::string text(name);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it.
    int fd = ::openat(dirFd, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) refuse(name, "it is a symbolic link");
        fail("Cannot open", name, errno);
    }
    UniqueFd file(fd);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) fail("Cannot inspect", name, errno);
    if (!S_ISREG(st.st_mode)) refuse(name, "not a regular file");
    if (checks.checkOwner) {
        // Without an explicit owner, the file must belong to the effective user of this process.
        uid_t expected = checks.owner.value_or(::geteuid());
        if (st.st_uid != expected) {
            refuse(name, "owned by user " + std::to_string(st.st_uid) + ", expected " + std::to_string(expected));
        }
    }
    if (checks.singleLink && st.st_nlink != 1) refuse(name, std::to_string(st.st_nlink) + " hard links");
    if (checks.exactMode && (st.st_mode & 07777) != (*checks.exactMode & 07777)) {
        char modes[32];
        std::snprintf(modes, sizeof modes, "mode %04o, expected %04o", static_cast<unsigned>(st.st_mode & 07777),
                      static_cast<unsigned>(*checks.exactMode & 07777));
        refuse(name, modes);
    }
    // The negative test comes first because the cast would turn a negative size into a huge one. A
    // file of exactly maxSize bytes is accepted.
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > checks.maxSize) {
        refuse(name, "larger than " + std::to_string(checks.maxSize) + " bytes");
    }

    // The size seen above is only a hint: read to the end of file, whatever it turns out to be.
    Bytes data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read", name, errno);
        }
        if (n == 0) break;
        // The limit is tested before appending, so data never exceeds it: with a limit of 10 and 8
        // bytes held, a read of 3 is refused.
        if (data.size() + static_cast<std::size_t>(n) > checks.maxSize) {
            refuse(name, "grew past " + std::to_string(checks.maxSize) + " bytes while being read");
        }
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

std::optional<Bytes> readFile(const std::string& path, const ReadChecks& checks) {
    return readFileAt(AT_FDCWD, path, checks);
}

// Readers of the name see either the old content or the new, never a partly written file, because
// the rename swaps them in one step. The temporary file sits in the target's folder since a rename
// cannot cross file systems. If the name is a symbolic link, the link itself is replaced.
void atomicWriteAt(int dirFd, std::string_view name, ByteView data, mode_t mode) {
    auto [folderPart, lastName] = splitLast(name);
    if (lastName.empty() || lastName == "." || lastName == "..") {
        throw FsError("Cannot write to " + quoted(name) + ": not a file name", EINVAL);
    }
    std::string folderPrefix = folderPart.empty() ? std::string() : std::string(folderPart) + "/";
    // "sub/x" gives the prefix "sub/", but the root already ends in a slash and would become "//".
    if (folderPart == "/") folderPrefix = "/";

    std::string temporary;
    int fd = -1;
    // O_EXCL makes creation fail if the name is taken, and a fresh random name is then tried, up
    // to 16 times. Other errors stop at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folderPrefix + temporaryName(lastName);
        fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
        if (fd < 0 && errno != EEXIST) fail("Cannot create a temporary file for", name, errno);
    }
    if (fd < 0) fail("Cannot create a temporary file for", name, EEXIST);
    UniqueFd file(fd);

    std::string finalName(name);
    try {
        ensureMode(file.get(), mode, name);
        writeAll(file.get(), data, name);
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name pointing at incomplete content.
        if (::fsync(file.get()) != 0) fail("Cannot flush", name, errno);
        // Ownership is released first so that the destructor does not close the same number again,
        // even when close reports an error.
        if (::close(file.release()) != 0) fail("Cannot close", name, errno);
        if (::renameat(dirFd, temporary.c_str(), dirFd, finalName.c_str()) != 0) {
            fail("Cannot replace", name, errno);
        }
    } catch (...) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        throw;
    }
    // The flush makes the rename itself survive a crash. An error from here on is thrown with the
    // new file already in place.
    if (folderPart.empty()) {
        if (dirFd == AT_FDCWD) {
            UniqueFd folder = openFolderFollowing(AT_FDCWD, ".");
            syncDirectory(folder.get());
        } else {
            syncDirectory(dirFd);
        }
    } else {
        UniqueFd folder = openFolderFollowing(dirFd, folderPart);
        syncDirectory(folder.get());
    }
}

void atomicWrite(const std::string& path, ByteView data, mode_t mode) { atomicWriteAt(AT_FDCWD, path, data, mode); }

// A file that is already gone counts as removed. A symbolic link is deleted itself and not its
// target, and a folder is an error.
void removeAt(int dirFd, std::string_view name) {
    std::string text(name);
    if (::unlinkat(dirFd, text.c_str(), 0) != 0 && errno != ENOENT) fail("Cannot remove", name, errno);
}

void syncDirectory(int dirFd) {
    if (::fsync(dirFd) != 0) throw FsError(std::string("Cannot flush a folder: ") + std::strerror(errno), errno);
}

namespace {

// Creates the file if needed but neither truncates nor writes it, since just its descriptor
// matters for locking. O_NONBLOCK keeps the open from hanging on a special file before the type
// check.
UniqueFd openLockFile(int dirFd, std::string_view name) {
    std::string text(name);
    int fd = ::openat(dirFd, text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) fail("Cannot open lock file", name, errno);
    UniqueFd file(fd);
    struct stat st;
    if (::fstat(file.get(), &st) != 0) fail("Cannot inspect lock file", name, errno);
    if (!S_ISREG(st.st_mode)) throw FsError("Lock file " + quoted(name) + " is not a regular file", EINVAL);
    return file;
}

}  // namespace

// Waits until the lock is granted, starting again after a signal. Each call opens the file anew,
// so two conflicting locks exclude each other even within one process, and a thread that already
// holds one would wait for itself.
FileLock FileLock::acquire(int dirFd, std::string_view name, bool exclusive) {
    UniqueFd file = openLockFile(dirFd, name);
    while (::flock(file.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) fail("Cannot lock", name, errno);
    }
    return FileLock(std::move(file));
}

std::optional<FileLock> FileLock::tryAcquire(int dirFd, std::string_view name, bool exclusive) {
    UniqueFd file = openLockFile(dirFd, name);
    while (::flock(file.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        // Another holder is an expected outcome and gives nullopt; real failures still throw.
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) fail("Cannot lock", name, errno);
    }
    return FileLock(std::move(file));
}

std::optional<PathStatus> statAt(int dirFd, std::string_view name) {
    std::string text(name);
    struct stat st;
    // Describes a symbolic link itself, so a dangling link is reported as present.
    if (::fstatat(dirFd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("Cannot inspect", name, errno);
    }
    return PathStatus{st.st_uid, st.st_mode, st.st_nlink, st.st_size};
}

// Ignores trailing slashes: "a/b//" gives "b", "///" gives "/" and an empty path stays empty.
std::string lastPathComponent(std::string_view path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return path.empty() ? std::string() : std::string("/");
    std::string_view trimmed = path.substr(0, end + 1);
    std::size_t slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    if (name.empty()) return std::string(folder);
    std::string result(folder);
    if (result.back() != '/') result.push_back('/');
    // Drops one leading slash, so "/a/" and "/b" give "/a/b"; an absolute name does not replace
    // the folder. With an empty folder, the name was returned unchanged above.
    result.append(name.front() == '/' ? name.substr(1) : name);
    return result;
}

}  // namespace tovrelin::fs
