#pragma once
// Where this computer's notification signing key lives: one item per account (the notification
// folder's path). The application's implementation keeps it in the Secret Service; tests use
// the in-memory one below.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tovrelin::terminal {

class CloudTaskSigningKeyStorage {
public:
    virtual ~CloudTaskSigningKeyStorage() = default;
    // The stored bytes, or nullopt when the account has no item. Throws when the storage cannot be used.
    virtual std::optional<Bytes> read(std::string_view account) const = 0;
    // Replaces the account's item. Throws when the storage cannot be used.
    virtual void write(ByteView bytes, std::string_view account) const = 0;
};

class InMemoryCloudTaskSigningKeys final : public CloudTaskSigningKeyStorage {
public:
    std::optional<Bytes> read(std::string_view account) const override {
        std::lock_guard lock(mutex_);
        auto found = items_.find(std::string(account));
        if (found == items_.end()) return std::nullopt;
        return found->second;
    }
    void write(ByteView bytes, std::string_view account) const override {
        std::lock_guard lock(mutex_);
        items_[std::string(account)] = Bytes(bytes.begin(), bytes.end());
    }
    void erase(std::string_view account) {
        std::lock_guard lock(mutex_);
        items_.erase(std::string(account));
    }

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, Bytes, std::less<>> items_;
};

}  // namespace tovrelin::terminal
