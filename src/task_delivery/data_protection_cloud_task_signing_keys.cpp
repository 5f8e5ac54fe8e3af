/*
 * Keeps signing keys in the Secret Service, looked up by service name, account and access group.
 * Reading and writing both start by building that query, which checks the group and then the
 * account, so a malformed one is refused before the service is called. Whatever standard exception
 * the service raises is rethrown as one error case with the cause's text appended.
 */
#include "task_delivery/data_protection_cloud_task_signing_keys.h"

#include <algorithm>

#include "terminal/task_push_protocol.h"

namespace tovrelin::task_delivery {

using secrets::SecretService;

namespace {
constexpr std::string_view kGroupSuffix = ".dev.tovrelin.mac.notifications";
constexpr const char* kLabel = "Tovrelin notification signing key";
}  // namespace

bool DataProtectionCloudTaskSigningKeys::isValidGroup(std::string_view group) {
    // The length test comes first, so substr(10) cannot throw and the scan below has ten
    // characters to read. The suffix has 31, so a valid group has exactly 41.
    if (group.size() != 10 + kGroupSuffix.size() || group.substr(10) != kGroupSuffix) return false;
    return std::all_of(group.begin(), group.begin() + 10,
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

bool DataProtectionCloudTaskSigningKeys::isValidAccount(std::string_view account) {
    return !account.empty() && account.size() <= 4096;
}

SecretService::Attributes DataProtectionCloudTaskSigningKeys::attributes(std::string_view account) const {
    if (!isValidGroup(group_)) throw terminal::TaskPushError::unavailable("the key storage group is not usable");
    if (!isValidAccount(account)) throw terminal::TaskPushError::unavailable("the key storage account is not usable");
    return {{"service", std::string(service)}, {"account", std::string(account)}, {"accessGroup", group_}};
}

std::optional<Bytes> DataProtectionCloudTaskSigningKeys::read(std::string_view account) const {
    // Built outside the try, so a refused group or account keeps its own message.
    SecretService::Attributes query = attributes(account);
    try {
        return secrets_.read(query);
    } catch (const std::exception& error) {
        throw terminal::TaskPushError::unavailable(std::string("the signing key cannot be read: ") + error.what());
    }
}

void DataProtectionCloudTaskSigningKeys::write(ByteView bytes, std::string_view account) const {
    SecretService::Attributes query = attributes(account);
    try {
        secrets_.write(query, kLabel, bytes);
    } catch (const std::exception& error) {
        throw terminal::TaskPushError::unavailable(std::string("the signing key cannot be stored: ") + error.what());
    }
}

}  // namespace tovrelin::task_delivery
