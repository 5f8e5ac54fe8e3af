#pragma once
// Test fixtures shared by the notification tests: device keys and their OpenSSH lines, events of
// managed sessions, signed registrations and a host registry file.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/testing/openssl_cli.h"
#include "terminal/cloud_task_registration.h"
#include "terminal/task_push_protocol.h"

namespace tovrelin::terminal::testing {

using tovrelin::testing::TempDir;

inline constexpr double kNow = 800'000'000.0;
inline const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

inline std::string sshKeyLine(const crypto::Ed25519PublicKey& key) {
    Bytes blob = {0, 0, 0, 11};
    append(blob, std::string_view("ssh-ed25519"));
    append(blob, Bytes{0, 0, 0, 32});
    append(blob, key.raw());
    return "ssh-ed25519 " + base64Encode(blob);
}

inline TaskPushEvent makeEvent(double createdAt = kNow, TaskPushKind kind = TaskPushKind::completed,
                               std::optional<std::string> turnID = std::string("turn-1")) {
    return TaskPushEvent(kSession, kind, std::move(turnID), createdAt, Uuid::random());
}

template <class F>
void expectTaskPushError(F&& f, TaskPushErrorCase expected, const std::string& label = {}) {
    try {
        f();
        ADD_FAILURE() << label << ": no error";
    } catch (const TaskPushError& error) {
        EXPECT_EQ(error.errorCase(), expected) << label << ": " << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << label << ": other error: " << error.what();
    }
}

// One paired device as the phone would hold it: its SSH key, its recipient key pair.
struct TestDevice {
    Uuid id = Uuid::random();
    crypto::Ed25519PrivateKey sshKey = crypto::Ed25519PrivateKey::generate();
    crypto::X25519PrivateKey recipientKey = crypto::X25519PrivateKey::generate();
    Uuid recipientID = Uuid::random();
    std::optional<std::string> access;  // as the registry holds it; nullopt leaves the key out

    std::string keyLine() const { return sshKeyLine(sshKey.publicKey()); }

    CloudTaskRegistration registration(const Uuid& macID, CloudTaskRegistration::Action action, double now) const {
        return CloudTaskRegistration(macID, id, recipientID, recipientKey.publicKey().raw(), keyLine(), action, sshKey,
                                     now);
    }
};

// Writes "registry.json" the way the host store does: a private file in a private folder.
inline void writeRegistry(const std::filesystem::path& folder, const Uuid& macID,
                          const std::vector<const TestDevice*>& devices, std::size_t padding = 0) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    Json list = Json::array();
    for (const TestDevice* device : devices) {
        Json entry = {{"id", device->id.string()},
                      {"publicKey", device->keyLine()},
                      {"name", "Phone"},
                      {"kind", "iPhone"},
                      {"createdAt", 700000000.5}};
        if (device->access) entry["access"] = *device->access;
        list.push_back(entry);
    }
    Json registry = {{"version", 2},       {"macID", macID.string()}, {"hostPublicKey", "ssh-ed25519 AAAA"},
                     {"localPort", 50000}, {"devices", list},         {"notes", std::string(padding, 'x')}};
    std::filesystem::path file = folder / "registry.json";
    std::filesystem::remove(file);
    tovrelin::testing::writeFile(file, writeJson(registry));
    ::chmod(file.c_str(), 0600);
}

}  // namespace tovrelin::terminal::testing
