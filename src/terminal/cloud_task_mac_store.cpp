#include "terminal/cloud_task_mac_store.h"

#include <time.h>

#include <algorithm>

#include "base/clock.h"
#include "base/paths.h"

namespace tovrelin::terminal {

namespace {

constexpr std::string_view kIdentityLock = "identity.lock";
constexpr std::string_view kChannelLock = "channel.lock";
constexpr std::string_view kRegistrationLock = "registration.lock";
constexpr std::string_view kIdentityPublic = "identity-public.json";
constexpr std::string_view kIdentityPrivate = "identity.json";
constexpr std::string_view kChannel = "channel.json";
constexpr std::string_view kRegistry = "registry.json";
constexpr std::string_view kRegistrationPrefix = "recipient-";

// The part of the host registry this store needs: the computer's id and each paired device's
// id, key line and rights. Every other member is ignored.
struct RegistryView {
    struct Device {
        Uuid id;
        std::string publicKey;
        std::optional<std::string> access;
    };
    Uuid macID;
    std::vector<Device> devices;

    static RegistryView fromJson(const Json& json) {
        JsonObjectReader reader(json, "registry");
        RegistryView view;
        view.macID = reader.uuid("macID");
        for (const Json& item : reader.array("devices")) {
            JsonObjectReader device(item, "registry.devices[]");
            view.devices.push_back({device.uuid("id"), device.string("publicKey"), device.optionalString("access")});
        }
        return view;
    }
    // The first entry of the device with full rights (no rights recorded counts as full).
    const Device* approved(const Uuid& deviceID) const {
        for (const Device& device : devices) {
            if (device.id == deviceID && (!device.access || *device.access == "full")) return &device;
        }
        return nullptr;
    }
    bool lists(const Uuid& deviceID) const {
        return std::any_of(devices.begin(), devices.end(), [&](const Device& device) { return device.id == deviceID; });
    }
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace

struct CloudTaskMacStore::Parsed {
    template <class T>
    struct Entry {
        std::string bytes;
        std::shared_ptr<const T> value;
        // The state of the file those bytes were read from, once it is settled.
        std::optional<TaskPushFileState> state;
    };
    std::mutex mutex;
    Entry<RegistryView> registry;
    std::map<std::string, Entry<CloudTaskRegistration>, std::less<>> registrations;

    // The file is read again, with every check of a read, only when its state differs from the
    // one last read: one system call per check instead of a dozen while nothing changes. A parse
    // is a pure function of the bytes, so an equal read reuses the last one too. Under the lock
    // throughout: the checks of one store come from one pass at a time.
    template <class T>
    static std::shared_ptr<const T> read(Entry<T>& entry, const TaskPushStore& store, const std::string& name) {
        const std::optional<TaskPushFileState> current = store.fileState(name);
        if (current && entry.value && entry.state == current) return entry.value;
        TaskPushFileState state;
        auto bytes = store.readBytesIfPresent(name, state);
        if (!bytes) return nullptr;
        if (!entry.value || entry.bytes != *bytes) {
            entry = {*bytes, std::make_shared<const T>(T::fromJson(parseJson(*bytes))), std::nullopt};
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const bool settled = state.settled(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
        entry.state = settled ? std::optional<TaskPushFileState>(state) : std::nullopt;
        return entry.value;
    }

    std::shared_ptr<const RegistryView> readRegistry(const TaskPushStore& store) {
        std::lock_guard lock(mutex);
        return read(registry, store, std::string(kRegistry));
    }

    std::shared_ptr<const CloudTaskRegistration> readRegistration(const TaskPushStore& store, const std::string& name) {
        std::lock_guard lock(mutex);
        // At most 64 registration files exist at once; the entries of removed ones go now and then.
        if (registrations.size() > 2 * kMaximumRegistrations) {
            registrations.clear();
            verdicts.clear();
        }
        return read(registrations[name], store, name);
    }

    // A registration that passed its check against one parse of the registry stays valid for as
    // long as both parses are the ones in use and the date does not go back: the only part of the
    // check that depends on the date refuses registrations dated ahead of it.
    struct Verdict {
        std::shared_ptr<const RegistryView> registry;
        std::shared_ptr<const CloudTaskRegistration> registration;
        double checkedAt = 0;
    };
    std::map<std::string, Verdict, std::less<>> verdicts;

    bool passed(const std::string& name, const std::shared_ptr<const RegistryView>& registry,
                const std::shared_ptr<const CloudTaskRegistration>& registration, double now) {
        std::lock_guard lock(mutex);
        auto found = verdicts.find(name);
        return found != verdicts.end() && found->second.registry == registry &&
               found->second.registration == registration && now >= found->second.checkedAt;
    }
    void remember(const std::string& name, std::shared_ptr<const RegistryView> registry,
                  std::shared_ptr<const CloudTaskRegistration> registration, double now) {
        std::lock_guard lock(mutex);
        verdicts[name] = {std::move(registry), std::move(registration), now};
    }
};

CloudTaskMacStore::CloudTaskMacStore(std::optional<std::string> root, std::optional<std::string> registryRoot,
                                     std::shared_ptr<const CloudTaskSigningKeyStorage> signingKeyStorage)
    : files_(root ? std::move(root) : std::optional<std::string>(paths::cloudTaskNotificationsDirectory()),
             kMaximumFileBytes),
      registry_(registryRoot ? std::move(registryRoot) : std::optional<std::string>(paths::directDirectory()),
                kMaximumRegistryBytes),
      signingKeyStorage_(std::move(signingKeyStorage)),
      parsed_(std::make_shared<Parsed>()) {}

std::string CloudTaskMacStore::account() const {
    // The key is found by this text, so every spelling of the same folder must give the same one:
    // no repeated or trailing slashes.
    std::string path;
    for (char c : files_.root()) {
        if (c == '/' && !path.empty() && path.back() == '/') continue;
        path.push_back(c);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string CloudTaskMacStore::registrationName(const Uuid& deviceID) {
    return std::string(kRegistrationPrefix) + deviceID.string() + ".json";
}

void CloudTaskMacStore::prepareIdentity() const {
    files_.withExclusiveLock(kIdentityLock, [&] {
        std::optional<crypto::Ed25519PrivateKey> key;
        if (signingKeyStorage_) {
            if (auto stored = signingKeyStorage_->read(account())) {
                key = crypto::Ed25519PrivateKey::fromRaw(*stored);
            } else {
                // A public identity was handed out and its private half is gone: devices pin the
                // old key, so a new one would only make every notification fail their check.
                if (contains(files_.names(kIdentityPublic), kIdentityPublic)) {
                    throw TaskPushError::unavailable("the notification signing key is missing");
                }
                auto legacy = files_.readIfPresent<Bytes>(kIdentityPrivate);
                key = legacy ? crypto::Ed25519PrivateKey::fromRaw(*legacy) : crypto::Ed25519PrivateKey::generate();
                signingKeyStorage_->write(key->raw(), account());
            }
            auto readBack = signingKeyStorage_->read(account());
            if (!readBack || *readBack != key->raw()) {
                throw TaskPushError::unavailable("the key storage did not keep the signing key");
            }
        } else {
            // Without a key storage only a key file left by an earlier build is used; a new
            // private key is never written to a file in the clear.
            auto legacy = files_.readIfPresent<Bytes>(kIdentityPrivate);
            if (!legacy) throw TaskPushError::unavailable("no key storage for a new notification signing key");
            key = crypto::Ed25519PrivateKey::fromRaw(*legacy);
        }

        Bytes publicKey = key->publicKey().raw();
        files_.write(publicKey, kIdentityPublic);
        if (senderPublicKey() != publicKey) throw TaskPushError::unavailable("the public identity did not read back");
        if (signingKeyStorage_) files_.remove(kIdentityPrivate);
    });
}

Bytes CloudTaskMacStore::senderPublicKey() const {
    auto bytes = files_.readIfPresent<Bytes>(kIdentityPublic);
    if (!bytes) throw TaskPushError::unavailable("the notification identity has not been prepared");
    (void)crypto::Ed25519PublicKey::fromRaw(*bytes);
    return std::move(*bytes);
}

crypto::Ed25519PrivateKey CloudTaskMacStore::senderKey() const {
    std::optional<Bytes> raw =
        signingKeyStorage_ ? signingKeyStorage_->read(account()) : files_.readIfPresent<Bytes>(kIdentityPrivate);
    if (!raw) throw TaskPushError::unavailable("the notification signing key is missing");
    return crypto::Ed25519PrivateKey::fromRaw(*raw);
}

Uuid CloudTaskMacStore::channelID() const {
    return files_.withExclusiveLock(kChannelLock, [&] {
        if (auto stored = files_.readIfPresent<Uuid>(kChannel)) return *stored;
        Uuid channel = Uuid::random();
        files_.write(channel, kChannel);
        return channel;
    });
}

CloudTaskAcknowledgement CloudTaskMacStore::registerDevice(const CloudTaskRegistration& registration,
                                                           double now) const {
    return files_.withExclusiveLock(kRegistrationLock, [&] {
        auto registry = registry_.readIfPresent<RegistryView>(kRegistry);
        if (!registry) throw TaskPushError::unavailable("no device is paired");
        const RegistryView::Device* device = registry->approved(registration.deviceID);
        if (!device) throw TaskPushError::invalid("the device is not paired with full rights");
        registration.validate(registry->macID, device->id, device->publicKey, now, true);

        // The identity first: before the app has prepared it, a registration makes no channel file.
        Bytes senderKey = senderPublicKey();
        CloudTaskAcknowledgement acknowledgement(registry->macID, registration.recipientID, std::move(senderKey),
                                                 channelID());
        if (registration.action == CloudTaskRegistration::Action::prepare) return acknowledgement;

        std::string target = registrationName(device->id);
        std::optional<CloudTaskRegistration> stored;
        try {
            stored = files_.readIfPresent<CloudTaskRegistration>(target);
        } catch (const JsonError&) {
            // A file that no longer decodes is no registration; replacing it is the only way the
            // device could ever register again.
            stored.reset();
        }
        if (stored) {
            if (*stored == registration) return acknowledgement;
            if (!(registration.createdAt > stored->createdAt)) {
                throw TaskPushError::invalid("a newer registration of the device is stored");
            }
            if (registration.action == CloudTaskRegistration::Action::disable &&
                registration.recipientID != stored->recipientID) {
                throw TaskPushError::invalid("disable names another recipient");
            }
        }

        for (const std::string& name : files_.names(kRegistrationPrefix)) {
            std::string_view middle(name);
            middle = middle.substr(kRegistrationPrefix.size(), middle.size() - kRegistrationPrefix.size() - 5);
            auto id = Uuid::parse(middle);
            if (id && !registry->lists(*id)) files_.remove(name);
        }

        std::vector<std::string> remaining = files_.names(kRegistrationPrefix);
        if (remaining.size() >= kMaximumRegistrations && !contains(remaining, target)) {
            throw TaskPushError::unavailable("too many registered devices");
        }
        files_.write(registration, target);
        return acknowledgement;
    });
}

bool CloudTaskMacStore::isAuthorized(const CloudTaskRegistration& registration, double now) const {
    try {
        if (registration.action != CloudTaskRegistration::Action::enable) return false;
        auto registry = parsed_->readRegistry(registry_);
        if (!registry) return false;
        const RegistryView::Device* device = registry->approved(registration.deviceID);
        if (!device) return false;
        const std::string name = registrationName(device->id);
        auto stored = parsed_->readRegistration(files_, name);
        if (!stored || !(*stored == registration)) return false;
        if (parsed_->passed(name, registry, stored, now)) return true;
        registration.validate(registry->macID, device->id, device->publicKey, now, false);
        parsed_->remember(name, std::move(registry), std::move(stored), now);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<CloudTaskRegistration> CloudTaskMacStore::recipients() const {
    return recipients(Clock::system().wallSinceReference());
}

std::vector<CloudTaskRegistration> CloudTaskMacStore::recipients(double now) const {
    std::vector<CloudTaskRegistration> result;
    for (const std::string& name : files_.names(kRegistrationPrefix)) {
        std::optional<CloudTaskRegistration> registration;
        try {
            registration = files_.readIfPresent<CloudTaskRegistration>(name);
        } catch (const std::exception&) {
            continue;
        }
        if (registration && isAuthorized(*registration, now)) result.push_back(std::move(*registration));
    }
    return result;
}

}  // namespace tovrelin::terminal
