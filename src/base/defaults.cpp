/*
 * Keeps settings as one JSON object, in memory and in a file. Construction and reload fill values_
 * from disk, the typed getters go through object, and set and remove change values_, rewrite the
 * file and then tell the observers. mutex_ guards values_ and the file write, while the observer
 * list has a mutex of its own; notify runs the callbacks with neither held.
 */
#include "base/defaults.h"

#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"

namespace tovrelin {

// The store owns this and subscriptions hold weak pointers to it, so a subscription may outlive
// the store. Ids start at 1 and rise, so the map yields callbacks in registration order.
struct UserDefaultsObservers {
    std::mutex mutex;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void(const std::string&)>> callbacks;
};

UserDefaults::Subscription::~Subscription() { cancel(); }

void UserDefaults::Subscription::cancel() {
    if (auto observers = observers_.lock()) {
        std::lock_guard lock(observers->mutex);
        observers->callbacks.erase(id_);
    }
    observers_.reset();
}

std::string UserDefaults::standardPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is ignored: /srv/cfg gives /srv/cfg/Tovrelin/defaults.json, while
    // cfg falls back to the home folder.
    std::string base = (config && *config == '/') ? std::string(config) : paths::homeDirectory() + "/.config";
    return base + "/Tovrelin/defaults.json";
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(standardPath());
    return defaults;
}

UserDefaults::UserDefaults(std::string path)
    : path_(std::move(path)), observers_(std::make_shared<UserDefaultsObservers>()) {
    reload();
}

void UserDefaults::reload() {
    Json loaded = Json::object();
    try {
        fs::ReadChecks checks;
        checks.maxSize = 8 << 20;
        if (auto bytes = fs::readFile(path_, checks)) {
            Json parsed = parseJson(*bytes);
            if (parsed.is_object()) loaded = std::move(parsed);
        }
    } catch (const Error&) {
        // An unreadable file reads as empty; the next change rewrites it whole.
    }
    // Reading and parsing happen before the lock is taken, so other threads wait just for the
    // swap. Observers are not told.
    std::lock_guard lock(mutex_);
    values_ = std::move(loaded);
}

std::optional<Json> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::contains(std::string_view key) const { return object(key).has_value(); }

std::optional<bool> UserDefaults::optionalBool(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto value = object(key);
    // A stored 3.0 is a floating-point number, so it gives nullopt and not 3.
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<std::int64_t>();
}

void UserDefaults::set(std::string_view key, Json value) {
    {
        std::lock_guard lock(mutex_);
        values_[std::string(key)] = std::move(value);
        // Saving under the lock keeps file writes in the order of the changes. The lock must be
        // gone before notify, because a callback may use this object again.
        save();
    }
    notify(std::string(key));
}

void UserDefaults::remove(std::string_view key) {
    {
        std::lock_guard lock(mutex_);
        if (values_.erase(std::string(key)) == 0) return;
        save();
    }
    notify(std::string(key));
}

// The caller must hold mutex_; save reads values_ without locking.
void UserDefaults::save() const {
    auto slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) fs::createDirectories(path_.substr(0, slash), 0700);
    fs::atomicWrite(path_, writeJsonBytes(values_, JsonWriteOptions{.sortedKeys = true, .escapeSlashes = false}), 0600);
}

void UserDefaults::notify(const std::string& key) {
    std::vector<std::function<void(const std::string&)>> callbacks;
    {
        std::lock_guard lock(observers_->mutex);
        // Working from copies lets a callback subscribe or cancel without deadlocking on this
        // mutex.
        for (auto& [id, callback] : observers_->callbacks) callbacks.push_back(callback);
    }
    for (auto& callback : callbacks) callback(key);
}

UserDefaults::Subscription UserDefaults::observe(std::function<void(const std::string& key)> observer) {
    Subscription subscription;
    std::lock_guard lock(observers_->mutex);
    subscription.id_ = ++observers_->nextId;
    observers_->callbacks.emplace(subscription.id_, std::move(observer));
    subscription.observers_ = observers_;
    return subscription;
}

}  // namespace tovrelin
