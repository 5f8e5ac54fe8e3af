#pragma once
// This computer's side of task notifications on disk: the notification identity (an Ed25519 key
// whose public half every device pins), the notification channel id, and the registrations that
// devices sent. The tray app and any number of bridge processes share the folder; they meet only
// in files, serialised by the lock files "identity.lock", "channel.lock" and "registration.lock".

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "terminal/cloud_task_registration.h"
#include "terminal/cloud_task_signing_key_storage.h"
#include "terminal/task_push_store.h"

namespace tovrelin::terminal {

class CloudTaskMacStore {
public:
    static constexpr std::int64_t kMaximumFileBytes = 16384;
    // The host registry is written by the host store, whose own limit is 64 KiB; 32 devices with
    // long names legitimately exceed the notification folder's 16 KiB.
    static constexpr std::int64_t kMaximumRegistryBytes = 65536;
    static constexpr std::size_t kMaximumRegistrations = 64;

    // No folders: the notification folder and the host folder under the home folder. No key
    // storage: the private key lives in "identity.json". Touches no file.
    explicit CloudTaskMacStore(std::optional<std::string> root = std::nullopt,
                               std::optional<std::string> registryRoot = std::nullopt,
                               std::shared_ptr<const CloudTaskSigningKeyStorage> signingKeyStorage = nullptr);

    const TaskPushStore& files() const { return files_; }
    const TaskPushStore& registry() const { return registry_; }
    // The key storage account: the notification folder's path without repeated or trailing slashes.
    std::string account() const;

    void prepareIdentity() const;
    Bytes senderPublicKey() const;
    crypto::Ed25519PrivateKey senderKey() const;
    Uuid channelID() const;

    CloudTaskAcknowledgement registerDevice(const CloudTaskRegistration& registration, double now) const;
    bool isAuthorized(const CloudTaskRegistration& registration, double now) const;
    std::vector<CloudTaskRegistration> recipients() const;
    std::vector<CloudTaskRegistration> recipients(double now) const;

    static std::string registrationName(const Uuid& deviceID);  // "recipient-<UPPER-CASE ID>.json"

private:
    struct Parsed;

    TaskPushStore files_;
    TaskPushStore registry_;
    std::shared_ptr<const CloudTaskSigningKeyStorage> signingKeyStorage_;
    // The last read of the registry and of each registration file: every check looks at the
    // file's state, and reads and parses it again only when that state or its bytes changed.
    std::shared_ptr<Parsed> parsed_;
};

}  // namespace tovrelin::terminal
