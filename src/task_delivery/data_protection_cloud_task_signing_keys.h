#pragma once
// The notification signing key in the Secret Service: one item per account (the notification
// folder's path), filed under the service name and the access group from the app's bundle
// information. Every refusal is TaskPushError::unavailable; the user is never asked anything.

#include <optional>
#include <string>
#include <string_view>

#include "platform/secrets/secret_service.h"
#include "terminal/cloud_task_signing_key_storage.h"

namespace tovrelin::task_delivery {

class DataProtectionCloudTaskSigningKeys final : public terminal::CloudTaskSigningKeyStorage {
public:
    static constexpr std::string_view service = "dev.tovrelin.mac.notification-signing.v2";

    // Checks nothing here: a group of the wrong form makes every call fail.
    explicit DataProtectionCloudTaskSigningKeys(std::string group) : group_(std::move(group)) {}

    const std::string& group() const { return group_; }

    std::optional<Bytes> read(std::string_view account) const override;
    void write(ByteView bytes, std::string_view account) const override;

    // Ten upper-case letters or digits (the team identifier), then ".dev.tovrelin.mac.notifications".
    static bool isValidGroup(std::string_view group);
    // Not empty, at most 4096 UTF-8 bytes.
    static bool isValidAccount(std::string_view account);

private:
    secrets::SecretService::Attributes attributes(std::string_view account) const;
    std::string group_;
    secrets::SecretService secrets_;
};

}  // namespace tovrelin::task_delivery
