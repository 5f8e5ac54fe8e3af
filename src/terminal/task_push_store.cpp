/*
 * Keeps small JSON files in one folder that belongs to the user and is closed to others, and runs
 * the event queues on top of it. Reads, writes, removals and locks take a descriptor from
 * directoryFD, which prepares the folder on first use, and then work relative to that descriptor,
 * so a path swapped meanwhile does not redirect them. A write goes to a temporary file that
 * replaces the target by rename, so a reader sees the old content or the new. Listing and the
 * quick state query go by path and do not prepare the folder.
 */
#include "terminal/task_push_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/paths.h"
#include "base/unicode_controls.h"

namespace tovrelin::terminal {

namespace {

constexpr std::size_t kMaximumNameBytes = 100;
// The event queue and the cloud event queue are each held to this number.
constexpr std::size_t kQueueCap = 512;

// An error number of zero means there is no system error behind the message, and the reason is
// left out. The number arrives as a value, so building the text cannot disturb it.
std::string describe(std::string_view what, std::string_view name, int errorNumber) {
    std::string text(what);
    text.append(" \"").append(name).append("\"");
    if (errorNumber != 0) text.append(": ").append(std::strerror(errorNumber));
    return text;
}

[[noreturn]] void invalid(std::string_view what, std::string_view name, int errorNumber = 0) {
    throw TaskPushError::invalid(describe(what, name, errorNumber));
}

[[noreturn]] void unavailable(std::string_view what, std::string_view name, int errorNumber = 0) {
    throw TaskPushError::unavailable(describe(what, name, errorNumber));
}

// Collapses repeated and trailing slashes. The path walk below removes one component at a time
// and must end at "/", so the root has to be absolute and free of "." and ".." components.
std::string normalisedRoot(const std::string& root) {
    // "/var//x/" becomes "/var/x" and "///" becomes "/". An empty root stays empty, which prepare
    // refuses.
    std::string result;
    for (char c : root) {
        if (c == '/' && !result.empty() && result.back() == '/') continue;
        result.push_back(c);
    }
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

// Looks at whole components: "/a/../b" is caught, while "/a..b" is not.
bool hasDotComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

// "/a/b" gives "/a", and "/a" gives "/". Text without a slash also gives "/", so a walk that
// repeats this call comes to an end.
std::string parentOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return path.substr(0, slash);
}

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// A file replaced by rename normally shows as another inode, a rewrite in place as another size or
// time. Two quick changes can share a time stamp, which is what the settled check is for.
TaskPushFileState stateOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The mask 077 covers all rights of group and others: 0600 passes, 0640 leaves 040 and fails. A
// link count of one means the file has no second name through which it could be changed.
bool isPrivateStatus(const struct stat& st) {
    return st.st_uid == ::geteuid() && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

// Asks the open descriptor and not the path, so the file that is checked is the same one that is
// read or locked afterwards.
struct stat privateFileStatus(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !isPrivateStatus(st) || st.st_size < 0) {
        throw TaskPushError::invalid("Not a private file");
    }
    return st;
}

}  // namespace

bool TaskPushFileState::settled(std::int64_t nowNanoseconds) const {
    // Time stamps advance by the kernel's tick, not by the nanosecond; two seconds is far beyond
    // any tick, and a clock set back counts as not settled.
    constexpr std::int64_t kMargin = 2'000'000'000;
    // The modification time can be set back by a program, whereas the change time moves forward
    // with that very act, so the later of the two is used.
    const std::int64_t latest = std::max(modifiedNanoseconds, changedNanoseconds);
    // With the latest stamp at 10 s, a time of 11.5 s is too early and 12 s is enough. A time of 9
    // s gives a negative difference and fails too.
    return nowNanoseconds - latest >= kMargin;
}

bool TaskPushFileState::settledNow() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return settled(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
}

// Without a root the default folder is used. The size limit is forced into its range, so zero or a
// negative number becomes 1.
TaskPushStore::TaskPushStore(std::optional<std::string> root, std::int64_t maximumFileBytes)
    : root_(root ? std::move(*root) : paths::taskPushDirectory()),
      maximumFileBytes_(std::clamp<std::int64_t>(maximumFileBytes, 1, kMaximumFileBytesLimit)) {}

// Checks the path from the store folder upwards, creates what is missing, and then sets the
// folder's mode to 0700. The checks come before the creation so that nothing is made beneath a
// folder another user controls.
void TaskPushStore::prepare() const {
    std::string root = normalisedRoot(root_);
    if (root.empty() || root.front() != '/' || hasDotComponent(root)) invalid("Not an absolute folder path", root_);
    uid_t user = ::geteuid();

    for (std::string path = root; path != "/"; path = parentOf(path)) {
        struct stat st;
        // The status is that of the entry itself, so a symbolic link in the path counts as not a
        // folder.
        if (::lstat(path.c_str(), &st) != 0) {
            // A missing component is created later on; the walk carries on so that the parents
            // that do exist are still checked.
            if (errno == ENOENT) continue;
            unavailable("Cannot examine", path, errno);
        }
        if (!S_ISDIR(st.st_mode)) invalid("Not a folder", path);
        if (st.st_uid != 0 && st.st_uid != user) invalid("Folder of another user", path);
        // Above the store, only a superuser-owned sticky folder (like /tmp) may let others write:
        // anyone else could swap the path under us.
        bool sharedSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        // The store folder itself is exempt because its mode is reset below. Above it, a
        // superuser's folder with mode 1777 passes and one with 0777 does not.
        if (path != root && (st.st_mode & 022) != 0 && !sharedSticky) invalid("Folder writable by others", path);
    }

    fs::createDirectories(root, 0700);

    struct stat st;
    // The walk may have found no store folder at all, so the one that now exists is examined here.
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user) {
        invalid("Store folder missing or not owned by this user", root);
    }
    // Through a descriptor, so the mode cannot land on something swapped in since the check.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw fs::FsError(describe("Cannot open folder", root, errno), errno);
    fs::UniqueFd folder(fd);
    if (::fchmod(folder.get(), 0700) != 0) throw fs::FsError(describe("Cannot set the mode of", root, errno), errno);
}

// Returns a descriptor the caller owns. After the first success it tries a plain open with a check
// of owner and mode, and falls back to the full preparation if that fails.
fs::UniqueFd TaskPushStore::directoryFD() const {
    std::string root = normalisedRoot(root_);
    // Any failure gives an empty result without an error; the preparation that follows finds the
    // cause and reports it.
    auto openPrivate = [&]() -> std::optional<fs::UniqueFd> {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        fs::UniqueFd folder(fd);
        struct stat st;
        if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
        return folder;
    };
    // The path walk and the mode reset are needed once: repeating them on every read costs a walk
    // of the whole path and rewrites the folder's change time each time. A folder that has since
    // gone or stopped being private takes the full preparation again, with its errors.
    if (prepared_.load()) {
        if (auto folder = openPrivate()) return std::move(*folder);
    }
    prepare();
    // prepare works by path and hands back no descriptor, so the folder is opened here and checked
    // once more through the descriptor that will be used.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) unavailable("Cannot open folder", root, errno);
    fs::UniqueFd folder(fd);
    struct stat st;
    if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        invalid("Store folder is not private", root);
    }
    // Set after all the checks have passed, so a failed attempt leaves the next call on the full
    // route.
    prepared_ = true;
    return folder;
}

fs::PathStatus TaskPushStore::requirePrivateFile(int fd) {
    const struct stat st = privateFileStatus(fd);
    return fs::PathStatus{st.st_uid, st.st_mode, st.st_nlink, st.st_size};
}

// Refusing slashes keeps a name inside the folder. The leading dot is reserved for temporary and
// quarantined files, so a caller cannot reach those through a method that checks names here.
void TaskPushStore::validateName(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.' ||
        name.size() > kMaximumNameBytes || hasControlOrFormatScalar(name)) {
        invalid("Not an acceptable file name", name);
    }
}

// A missing file gives an empty result, but a file that is there and does not parse throws.
std::optional<Json> TaskPushStore::readJsonIfPresent(std::string_view name) const {
    auto content = readBytesIfPresent(name);
    if (!content) return std::nullopt;
    return parseJson(*content);
}

std::optional<std::string> TaskPushStore::readBytesIfPresent(std::string_view name) const {
    TaskPushFileState ignored;
    return readBytesIfPresent(name, ignored);
}

// A quick look that neither opens the file nor checks that it is private. Any failure to get the
// status, not just a missing file, gives an empty result.
std::optional<TaskPushFileState> TaskPushStore::fileState(std::string_view name) const {
    validateName(name);
    const std::string path = normalisedRoot(root_) + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stateOf(st);
}

// An empty result means the file is missing, and the state is then left untouched. Other trouble
// throws.
std::optional<std::string> TaskPushStore::readBytesIfPresent(std::string_view name, TaskPushFileState& state) const {
    validateName(name);
    fs::UniqueFd folder = directoryFD();
    std::string text(name);
    // Non-blocking, so that a named pipe cannot stall the open; the check below refuses it.
    int fd = ::openat(folder.get(), text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        // A symbolic link ends up here, because the open refuses to follow it.
        unavailable("Cannot open", name, errno);
    }
    fs::UniqueFd file(fd);
    // Taken before the read: a change made while it reads leaves a newer state than this one.
    const struct stat st = privateFileStatus(file.get());
    const fs::PathStatus status{st.st_uid, st.st_mode, st.st_nlink, st.st_size};
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (status.size > maximumFileBytes_) invalid("File larger than the store allows", name);
    state = stateOf(st);

    // The size from the status fixes how much is read: bytes appended meanwhile are not picked up,
    // and a file cut short meanwhile runs into the early-end error below.
    std::string content(static_cast<std::size_t>(status.size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            unavailable("Cannot read", name, errno);
        }
        if (n == 0) unavailable("File ended early", name);
        done += static_cast<std::size_t>(n);
    }
    return content;
}

void TaskPushStore::writeEncoded(const std::string& encoded, std::string_view name) const {
    // The same limit applies to reading, so whatever is written can be read back by a store with
    // this limit.
    if (static_cast<std::int64_t>(encoded.size()) > maximumFileBytes_) {
        invalid("Value larger than the store allows", name);
    }
    fs::UniqueFd folder = directoryFD();
    std::string target(name);

    struct stat st;
    // A missing target is the normal first write. A link is examined itself, not what it points
    // to, and is refused like any file that is not private.
    if (::fstatat(folder.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!isPrivateStatus(st)) invalid("Refusing to replace a file that is not private", name);
    } else if (errno != ENOENT) {
        unavailable("Cannot examine", name, errno);
    }

    // In the same folder as the target, so the rename stays within one file system. The ending
    // keeps it out of the listing, which asks for ".json".
    std::string temporary = "." + Uuid::random().string() + ".tmp";
    int fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) unavailable("Cannot create a temporary file for", name, errno);
    fs::UniqueFd file(fd);
    try {
        // A umask can only have taken bits away; give back exactly 0600 before any content.
        if (::fchmod(file.get(), 0600) != 0) unavailable("Cannot set the mode of a temporary file for", name, errno);
        std::size_t done = 0;
        while (done < encoded.size()) {
            ssize_t n = ::write(file.get(), encoded.data() + done, encoded.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A result of zero counts as failure so the loop cannot spin without progress; it sets
            // no error number, hence the zero passed on.
            if (n <= 0) unavailable("Cannot write", name, n < 0 ? errno : 0);
            done += static_cast<std::size_t>(n);
        }
        // The content must reach the disk before the rename does, or a crash could leave the new
        // name on an incomplete file.
        if (::fsync(file.get()) != 0) unavailable("Cannot flush", name, errno);
        if (::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0) {
            unavailable("Cannot replace", name, errno);
        }
    } catch (...) {
        // Whatever failed, the temporary file is closed and deleted, and the first error goes on
        // to the caller.
        file.reset();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        throw;
    }
    file.reset();
    // The rename is an entry in the folder, so the folder needs a flush of its own. If this
    // throws, the new content is already in place.
    if (::fsync(folder.get()) != 0) unavailable("Cannot flush the folder after writing", name, errno);
}

void TaskPushStore::remove(std::string_view name) const {
    validateName(name);
    fs::UniqueFd folder = directoryFD();
    std::string text(name);
    if (::unlinkat(folder.get(), text.c_str(), 0) != 0 && errno != ENOENT) unavailable("Cannot remove", name, errno);
    if (::fsync(folder.get()) != 0) unavailable("Cannot flush the folder after removing", name, errno);
}

// Sorted, as hasRoomFor relies on it. A folder that cannot be opened gives an empty list, which
// suits a store nobody has written to yet.
std::vector<std::string> TaskPushStore::names(std::string_view prefix) const {
    std::vector<std::string> result;
    DIR* listing = ::opendir(normalisedRoot(root_).c_str());
    if (listing == nullptr) return result;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        // The length is tested before the ending is cut out, since a shorter name would make the
        // subtraction wrap around.
        if (name.substr(0, prefix.size()) == prefix && name.size() >= 5 && name.substr(name.size() - 5) == ".json") {
            result.emplace_back(name);
        }
    }
    ::closedir(listing);
    std::sort(result.begin(), result.end());
    return result;
}

// "event-1.json" becomes ".event-1.json.quarantined", which the listing skips because of its
// ending.
std::string TaskPushStore::quarantineName(std::string_view name) { return "." + std::string(name) + ".quarantined"; }

// Moves a file out of the listing and keeps its content. A second file of the same name replaces
// the one set aside earlier.
void TaskPushStore::quarantine(std::string_view name) const {
    validateName(name);
    fs::UniqueFd folder = directoryFD();
    std::string text(name);
    std::string target = quarantineName(name);
    if (::renameat(folder.get(), text.c_str(), folder.get(), target.c_str()) != 0) {
        // An earlier entry of another kind (a folder, a file where a folder goes) cannot be
        // replaced by this one; a name of its own keeps both.
        int error = errno;
        // These four errors mean that the two entries cannot take each other's place. Others, such
        // as a missing source, are reported.
        if (error != EISDIR && error != ENOTDIR && error != ENOTEMPTY && error != EEXIST) {
            unavailable("Cannot move aside", name, error);
        }
        target = "." + text + "." + Uuid::random().string() + ".quarantined";
        if (::renameat(folder.get(), text.c_str(), folder.get(), target.c_str()) != 0) {
            unavailable("Cannot move aside", name, errno);
        }
    }
    if (::fsync(folder.get()) != 0) unavailable("Cannot flush the folder after moving aside", name, errno);
}

// True for an entry that is there but is not a private file, such as a folder, a link or a file
// others may read. A missing entry gives false.
bool TaskPushStore::holdsForeignEntry(std::string_view name) const {
    validateName(name);
    fs::UniqueFd folder = directoryFD();
    std::string text(name);
    struct stat st;
    if (::fstatat(folder.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return !isPrivateStatus(st);
}

// Creates the lock file on first use and waits until no one else holds the lock. The lock lasts as
// long as the returned object, which owns both descriptors.
TaskPushStore::ExclusiveLock TaskPushStore::lockExclusive(std::string_view name) const {
    validateName(name);
    fs::UniqueFd folder = directoryFD();
    std::string text(name);
    int fd = ::openat(folder.get(), text.c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) unavailable("Cannot open lock file", name, errno);
    fs::UniqueFd file(fd);
    // Only the exception matters here: an existing file with wider rights or another owner must
    // not serve as a lock.
    requirePrivateFile(file.get());
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) unavailable("Cannot lock", name, errno);
    }
    return ExclusiveLock(std::move(folder), std::move(file));
}

TaskPushStore::ExclusiveLock::~ExclusiveLock() {
    // The lock belongs to the open file and not to one descriptor, so unlocking explicitly frees
    // it even if a child process still has a copy.
    if (file_) ::flock(file_.get(), LOCK_UN);
}

void TaskPushStore::unlinkQuietly(std::string_view name) const {
    try {
        validateName(name);
        fs::UniqueFd folder = directoryFD();
        std::string text(name);
        if (::unlinkat(folder.get(), text.c_str(), 0) == 0 || errno == ENOENT) ::fsync(folder.get());
    } catch (const std::exception&) {
        // A purge that cannot remove a file leaves it for the next one.
    }
}

void TaskPushStore::enqueue(const TaskPushEvent& event) const { enqueue(event, Clock::system().wallSinceReference()); }

// Checks the event, stores a cloud copy if that is switched on, then stores the plain one. A full
// cloud queue ends the call before the plain file is written.
void TaskPushStore::enqueue(const TaskPushEvent& event, double now) const {
    event.validate(now);

    bool cloudOn = false;
    try {
        // Read anew for each event, so a change of the setting takes effect with the next one. A
        // missing file or a missing key leaves the cloud copy off.
        auto status = readIfPresent<std::map<std::string, bool>>("cloud-status.json");
        if (status) {
            auto enabled = status->find("enabled");
            cloudOn = enabled != status->end() && enabled->second;
        }
    } catch (const std::exception&) {
        cloudOn = false;  // an unreadable status counts as off
    }

    std::string id = event.id.string();
    if (cloudOn) {
        std::string cloudName = "cloud-event-" + id + ".json";
        // Clears queued cloud events that no longer read or validate at this time, which makes
        // room before the count below. The list is a copy, so removing files during the loop does
        // not disturb it.
        for (const std::string& name : names("cloud-event-")) {
            if (name == cloudName) continue;
            bool keep = false;
            try {
                auto queued = readIfPresent<TaskPushEvent>(name);
                // A file that vanished since the listing also ends up as not kept, and removing it
                // again does no harm.
                if (queued) {
                    queued->validate(now);
                    keep = true;
                }
            } catch (const std::exception&) {
                keep = false;
            }
            if (!keep) unlinkQuietly(name);
        }
        // With 511 files the write goes ahead and makes 512; from then on the call throws.
        if (names("cloud-event-").size() >= kQueueCap) throw TaskPushError::unavailable("cloud event queue is full");
        write(event, cloudName);
    }

    // The prefix is compared from the first character, so "cloud-event-" files are not counted
    // here.
    if (names("event-").size() >= kQueueCap) throw TaskPushError::unavailable("event queue is full");
    write(event, "event-" + id + ".json");
}

}  // namespace tovrelin::terminal
