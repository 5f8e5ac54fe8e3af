#pragma once
// Small private JSON files in one folder, shared by the bridge tool and the tray app: every file
// lives directly in the folder, is replaced atomically with owner-only permissions, and is read
// only after its owner, type, link count and size were checked through a descriptor of the
// folder. Named lock files give mutual exclusion between processes.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/uuid.h"
#include "terminal/task_push_protocol.h"

namespace tovrelin::terminal {

// How a value is kept in a store file. Records provide `Json toJson() const` and
// `static T fromJson(const Json&)`; the plain values below are kept as JSON strings or objects.
template <class T>
struct TaskPushCoding {
    static Json encode(const T& value) { return value.toJson(); }
    static T decode(const Json& json) { return T::fromJson(json); }
};

template <>
struct TaskPushCoding<Json> {
    static Json encode(const Json& value) { return value; }
    static Json decode(const Json& json) { return json; }
};

template <>
struct TaskPushCoding<std::map<std::string, bool>> {
    static Json encode(const std::map<std::string, bool>& value) { return Json(value); }
    static std::map<std::string, bool> decode(const Json& json) {
        if (!json.is_object()) throw JsonError("expected an object of booleans");
        std::map<std::string, bool> result;
        for (const auto& [key, item] : json.items()) result[key] = jsonBool(item, key);
        return result;
    }
};

template <>
struct TaskPushCoding<Uuid> {
    static Json encode(const Uuid& value) { return value.string(); }
    static Uuid decode(const Json& json) { return jsonUuid(json, "identifier"); }
};

template <>
struct TaskPushCoding<Bytes> {
    static Json encode(const Bytes& value) { return base64Encode(value); }
    static Bytes decode(const Json& json) { return jsonBase64(json, "bytes"); }
};

// What tells one state of a file from another without reading it: files are replaced by a rename,
// so a change gives another inode, and an edit in place another modification or change time.
struct TaskPushFileState {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    // Whether a file seen in this state at `nowNanoseconds` (wall time since 1970) can be known
    // again by it: a state younger than the file system's coarse time stamps could recur after
    // another change of the same size within the same tick.
    bool settled(std::int64_t nowNanoseconds) const;
    friend bool operator==(const TaskPushFileState&, const TaskPushFileState&) = default;
};

class TaskPushStore {
public:
    static constexpr std::int64_t kMaximumFileBytesLimit = 1'048'576;

    // No root: ~/Library/Application Support/Tovrelin/TaskPush. The limit is clamped into
    // 1 ... 1 MiB. Touches no file.
    explicit TaskPushStore(std::optional<std::string> root = std::nullopt, std::int64_t maximumFileBytes = 16384);
    TaskPushStore(const TaskPushStore& other) : root_(other.root_), maximumFileBytes_(other.maximumFileBytes_) {}
    TaskPushStore& operator=(const TaskPushStore& other) {
        root_ = other.root_;
        maximumFileBytes_ = other.maximumFileBytes_;
        prepared_ = false;
        return *this;
    }

    const std::string& root() const { return root_; }
    std::int64_t maximumFileBytes() const { return maximumFileBytes_; }

    // Checks every existing folder on the path, creates the folder (0700) and forces it to 0700.
    void prepare() const;

    template <class T>
    std::optional<T> readIfPresent(std::string_view name) const {
        auto json = readJsonIfPresent(name);
        if (!json) return std::nullopt;
        return TaskPushCoding<T>::decode(*json);
    }
    template <class T>
    T read(std::string_view name) const {
        auto value = readIfPresent<T>(name);
        if (!value) throw TaskPushError::unavailable("missing file " + std::string(name));
        return std::move(*value);
    }
    template <class T>
    void write(const T& value, std::string_view name) const {
        validateName(name);
        writeEncoded(::tovrelin::writeJson(TaskPushCoding<T>::encode(value)), name);
    }

    std::optional<Json> readJsonIfPresent(std::string_view name) const;
    // The file's bytes, with the same checks as every read, for callers that parse them only when
    // they changed.
    std::optional<std::string> readBytesIfPresent(std::string_view name) const;
    // The same, also giving the state of the file that was read.
    std::optional<std::string> readBytesIfPresent(std::string_view name, TaskPushFileState& state) const;
    // The state of the entry of that name as its path shows it now, in one system call and
    // without opening it; none when there is no such entry or it cannot be examined. Says nothing
    // about whether a read would pass its checks: only a state seen by a read tells that.
    std::optional<TaskPushFileState> fileState(std::string_view name) const;
    void remove(std::string_view name) const;
    // Sorted names of the folder's entries that begin with the prefix and end in ".json"; empty
    // when the folder cannot be listed. Creates nothing.
    std::vector<std::string> names(std::string_view prefix) const;

    // Moves the entry of that name, whatever it is, out of the way to "." + name + ".quarantined":
    // a hidden name that no listing returns and no write can make, so one damaged file stops
    // blocking the files after it while staying at hand for a look. Replaces an earlier
    // quarantined entry of the same name and kind (one of another kind gets a name with a random
    // part). TaskPushError::unavailable when it cannot be moved.
    void quarantine(std::string_view name) const;
    static std::string quarantineName(std::string_view name);
    // True when an entry of that name exists and is not a private file of this user (a link, a
    // folder, a pipe, another user's or a shared file): reading it fails every time, not by chance.
    bool holdsForeignEntry(std::string_view name) const;

    template <class Body>
    auto withExclusiveLock(std::string_view name, Body&& body) const -> decltype(body()) {
        ExclusiveLock lock = lockExclusive(name);
        return body();
    }

    // Queues a task event: "cloud-event-<id>.json" while notifications are on (as
    // "cloud-status.json" says), "event-<id>.json" always; at most 512 of each.
    void enqueue(const TaskPushEvent& event) const;
    void enqueue(const TaskPushEvent& event, double now) const;

    // Not empty, no "/", no leading ".", at most 100 UTF-8 bytes, no control or format character.
    static void validateName(std::string_view name);

private:
    class ExclusiveLock {
    public:
        ExclusiveLock(fs::UniqueFd folder, fs::UniqueFd file) : folder_(std::move(folder)), file_(std::move(file)) {}
        ExclusiveLock(ExclusiveLock&&) = default;
        ~ExclusiveLock();

    private:
        fs::UniqueFd folder_;
        fs::UniqueFd file_;
    };

    fs::UniqueFd directoryFD() const;
    static fs::PathStatus requirePrivateFile(int fd);
    void writeEncoded(const std::string& encoded, std::string_view name) const;
    ExclusiveLock lockExclusive(std::string_view name) const;
    void unlinkQuietly(std::string_view name) const;

    std::string root_;
    std::int64_t maximumFileBytes_;
    // Set once prepare() passed; later uses then only confirm the folder through its descriptor.
    mutable std::atomic<bool> prepared_{false};
};

}  // namespace tovrelin::terminal
