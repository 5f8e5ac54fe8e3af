#pragma once
// Registrations a paired device leaves over SSH for the push and direct task channels, and how
// they are stored in the task folder. The bridge tool stores them; only the push sender and the
// direct channel server (which neither program starts) take them as arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/uuid.h"
#include "terminal/task_push_store.h"

namespace tovrelin::terminal {

struct TaskPushRegistration {
    enum class Environment : std::uint8_t { development, production };

    Uuid installationID;
    std::string token;  // lower-case hexadecimal push token, 64 to 512 digits
    Environment environment = Environment::production;
    std::string homeID;  // canonical Base64 of 32 bytes
    std::string topic;

    // The checked constructor: the values as given, or TaskPushError::invalid.
    static TaskPushRegistration checked(const Uuid& installationID, std::string token, Environment environment,
                                        std::string homeID, std::string topic);

    // TaskPushError::invalid for the first broken rule.
    void validate() const;

    static std::optional<Environment> environmentFromText(std::string_view text);
    static std::string_view environmentText(Environment environment);

    Json toJson() const;
    static TaskPushRegistration fromJson(const Json& json);  // types and environment only

    friend bool operator==(const TaskPushRegistration&, const TaskPushRegistration&) = default;
};

struct TaskDirectRegistration {
    Uuid installationID;
    std::string homeID;  // canonical Base64 of 32 bytes
    std::string token;   // canonical Base64 of 32 bytes

    // The checked constructor: the values as given, or TaskPushError::invalid.
    static TaskDirectRegistration checked(const Uuid& installationID, std::string homeID, std::string token);

    // TaskPushError::invalid unless homeID and token are each canonical Base64 of 32 bytes.
    void validate() const;

    // Whether the candidate is this token, text for text, in time that depends only on the length.
    bool matchesToken(std::string_view candidate) const;

    Json toJson() const;
    static TaskDirectRegistration fromJson(const Json& json);

    friend bool operator==(const TaskDirectRegistration&, const TaskDirectRegistration&) = default;
};

// Which managed session of which device's home a push belongs to.
struct TaskPushRoute {
    std::string homeID;     // canonical Base64 of 32 bytes
    std::string sessionID;  // a managed session id

    // The checked constructor; decoding from JSON applies no rule.
    static TaskPushRoute checked(std::string homeID, std::string sessionID);

    Json toJson() const { return Json{{"homeID", homeID}, {"sessionID", sessionID}}; }
    static TaskPushRoute fromJson(const Json& json);

    friend bool operator==(const TaskPushRoute&, const TaskPushRoute&) = default;
};

template <class Registration>
struct TaskRecipientRecord {
    Registration registration;
    std::string address;   // the client address field of SSH_CONNECTION, unchanged
    double updatedAt = 0;  // seconds since 2001-01-01

    Json toJson() const {
        return Json{{"registration", registration.toJson()}, {"address", address}, {"updatedAt", updatedAt}};
    }
    static TaskRecipientRecord fromJson(const Json& json) {
        JsonObjectReader reader(json, "recipient");
        return {Registration::fromJson(reader.value("registration")), reader.string("address"),
                reader.number("updatedAt")};
    }
    friend bool operator==(const TaskRecipientRecord&, const TaskRecipientRecord&) = default;
};

using TaskPushRecipient = TaskRecipientRecord<TaskPushRegistration>;
using TaskDirectRecipient = TaskRecipientRecord<TaskDirectRegistration>;

// Stores "recipient-<id>.json" for a push registration that came over the device tunnel.
void registerPush(const TaskPushStore& store, const TaskPushRegistration& registration, std::string_view sshConnection,
                  double now);
// Stores "direct-<id>.json", then removes the installation's "recipient-" and "binding-" files.
void registerDirect(const TaskPushStore& store, const TaskDirectRegistration& registration,
                    std::string_view sshConnection, double now);

// Whether the text is canonical standard Base64 of exactly 32 bytes.
bool isCanonicalBase64Of32Bytes(std::string_view text);

}  // namespace tovrelin::terminal
