#pragma once
// User defaults: one JSON object in a file, written atomically. A missing key is "absent", which
// callers can tell from false. Observers hear about every change made through this object.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tovrelin {

class UserDefaults {
public:
    // The application's store: $XDG_CONFIG_HOME/Tovrelin/defaults.json (~/.config/... when unset).
    static UserDefaults& standard();
    static std::string standardPath();

    explicit UserDefaults(std::string path);  // reads the file; a missing or unreadable file is empty

    std::optional<Json> object(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const;  // nullopt when absent or not a bool
    bool boolean(std::string_view key) const { return optionalBool(key).value_or(false); }
    std::optional<std::string> string(std::string_view key) const;  // nullopt when absent or not text
    std::optional<std::int64_t> integer(std::string_view key) const;

    void set(std::string_view key, Json value);  // writes the file, then notifies
    void remove(std::string_view key);

    // Called after every change, with the key that changed, on the thread that made the change.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                cancel();
                observers_ = std::move(other.observers_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Subscription();
        void cancel();

    private:
        friend class UserDefaults;
        std::weak_ptr<struct UserDefaultsObservers> observers_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Subscription observe(std::function<void(const std::string& key)> observer);

    // Re-reads the file (for values another process wrote).
    void reload();
    const std::string& path() const { return path_; }

private:
    void save() const;
    void notify(const std::string& key);
    std::string path_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    std::shared_ptr<struct UserDefaultsObservers> observers_;
};

}  // namespace tovrelin
