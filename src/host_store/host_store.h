#pragma once
// The single owner of the host folder: the registry "registry.json", the host key pair made by
// ssh-keygen, and the small private files beside them (outside-login history, outside-port
// reservations, endpoint revision, the addresses paired keys logged in from, per-device screen
// files). It holds the folder's owner lock for
// as long as it lives, so a second store, in this process or another, fails to open. Every change
// is validated, written atomically and only then adopted, so `state()` always equals the file.
// It signs the endpoint records and punch offers with the host key, read afresh for each.
// The registry changes on its owner's thread only; the side files (port reservations, endpoint
// revision, login addresses, screen files) may be written from one other thread meanwhile, one
// writer per file.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/fs.h"
#include "pairing/device_access.h"
#include "signed_records/endpoint_update.h"
#include "host_store/host_state.h"
#include "signed_records/punch_records.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_files.h"

namespace tovrelin::pairing {
struct DirectPairingRequest;
}  // namespace tovrelin::pairing

namespace tovrelin::host_store {

struct DirectHostStoreOptions {
    std::string sshKeygen = "/usr/bin/ssh-keygen";
    // ssh-keygen is terminated when it still runs after this long.
    std::chrono::milliseconds keygenWatchdog{8000};
    // Gives the creation date of newly approved devices.
    const Clock* clock = nullptr;  // the system clock when not set
    // Flushes the folder after each file is renamed into place (fsync when not set); tests inject
    // failures here.
    std::function<int(int folderFD)> syncFolder;
    // Moves an unreadable history aside without replacing anything (renameat2 with
    // RENAME_NOREPLACE when not set); tests inject failures here.
    std::function<int(int folderFD, const char* from, const char* to)> renameAside;
};

class DirectHostStore {
public:
    static constexpr std::string_view kRegistryName = "registry.json";
    static constexpr std::string_view kHostKeyName = "host_ed25519";
    static constexpr std::string_view kHostPublicKeyName = "host_ed25519.pub";
    static constexpr std::string_view kHistoryName = "external-access.json";
    // A history that can no longer be read is kept as "external-access-unreadable-<n>.json", n
    // counting up, so that saving a new one loses nothing; the newest few are kept.
    static constexpr std::string_view kUnreadableHistoryPrefix = "external-access-unreadable-";
    static constexpr std::size_t kMaximumUnreadableHistories = 4;
    // The name copies had before they were numbered; such a copy counts as the oldest.
    static constexpr std::string_view kUnreadableHistoryName = "external-access-unreadable.json";
    static constexpr std::string_view kReservationsName = "remote-port-reservations.json";
    static constexpr std::string_view kEndpointRevisionName = "endpoint-revision.json";
    static constexpr std::string_view kLoginAddressesName = "ssh-login-addresses.json";

    static constexpr std::size_t kMaximumRegistryRead = 65536;
    // The registry is also read by the notification side and the bridge tool, which accept the same
    // 64 KiB: a change that would make it larger fails with PairingError::invalid, so no reader is
    // ever handed a registry it refuses.
    static constexpr std::size_t kMaximumRegistryWrite = kMaximumRegistryRead;
    static constexpr std::size_t kMaximumHistoryBytes = 65536;
    static constexpr std::size_t kMaximumHistoryRecords = 256;
    static constexpr std::size_t kMaximumReservationBytes = 8192;
    static constexpr std::size_t kMaximumReservations = 64;
    static constexpr std::size_t kMaximumRevisionBytes = 65536;
    static constexpr std::size_t kMaximumLoginAddresses = 256;
    static constexpr std::size_t kMaximumLoginAddressBytes = 128;
    static constexpr std::size_t kMaximumLoginAddressesFileBytes = 65536;
    static constexpr std::size_t kMaximumKeyBytes = 4096;
    static constexpr std::size_t kMaximumKeygenOutput = 4095;

    // Creates the folder (mode 0700, with missing parents) when nothing is there, takes the owner
    // lock, and opens the registry or makes a new one with a new host key. Throws
    // DirectSSHTransportError (unsafeFiles, unavailable, alreadyRunning), the registry rules'
    // errors, JsonError for an undecodable registry, or the system's error.
    explicit DirectHostStore(const std::string& directory, DirectHostStoreOptions options = {});
    ~DirectHostStore() = default;
    DirectHostStore(const DirectHostStore&) = delete;
    DirectHostStore& operator=(const DirectHostStore&) = delete;

    const std::string& directory() const { return directory_; }
    const DirectHostState& state() const { return state_; }

    // Adds the requested device, or, for a key already paired as the same kind, takes the new name
    // and the rights just chosen. Throws the request's PairingError, PairingError::invalid for a
    // known key of another kind, the registry rules' errors and file errors.
    DirectRegisteredDevice approve(const pairing::DirectPairingRequest& request, pairing::DirectDeviceAccess access);
    // Each throws PairingError::invalid for an id that is not registered.
    void revoke(const Uuid& deviceID);
    void setAccess(pairing::DirectDeviceAccess access, const Uuid& deviceID);
    // Switching on needs full access (else PairingError::invalid).
    void setRemoteShell(bool enabled, const Uuid& deviceID);
    // Writes only when the port differs from the stored one.
    void rememberExternalPort(std::uint16_t port);

    // Outside logins, oldest first. An unreadable file is moved aside before the error is thrown.
    std::vector<ssh_access::DirectSSHAuthentication> externalAccessHistory();
    // Throws PairingError::invalid for more than 256 records or a record that could not be read
    // back; drops the oldest records when the file would outgrow what is read back. While an
    // unreadable history could not be moved aside, the save is refused (unsafeFiles) and logged,
    // so the logins it holds are not overwritten.
    void saveExternalAccessHistory(const std::vector<ssh_access::DirectSSHAuthentication>& history);

    // LAN address -> outside front door port. Throws DirectSSHTransportError::unsafeFiles for an
    // entry that breaks a rule, JsonError for a file of the wrong shape.
    std::map<std::string, std::uint16_t> remoteReservations();
    // An address never moves to another port (unsafeFiles); a 65th address is unavailable.
    void rememberRemoteReservation(std::string_view address, std::uint16_t port);

    // The addresses a paired key logged in from over SSH, each with the time of its latest login
    // there (whole seconds since 1970), as the admission gate keeps them across a restart; the
    // newest 256. An entry that breaks a rule (an address that is empty, longer than 128 bytes or
    // holds other than letters, digits and ".:%-_"; a time that is not a whole number of seconds) is
    // left out. Throws JsonError for a file of the wrong shape, file errors.
    std::map<std::string, std::int64_t> loginAddresses();
    // Replaces them with the newest 256 of `addresses` that keep the rules.
    void saveLoginAddresses(const std::map<std::string, std::int64_t>& addresses);

    // A signed endpoint record with the next revision; `now` in seconds since 2001. Throws
    // DirectMacProfileError::invalid, JsonError for an undecodable revision file, file errors.
    signed_records::DirectEndpointUpdate endpointUpdate(std::optional<std::string> host,
                                                        std::optional<std::uint16_t> port,
                                                        std::optional<std::string> lanHost,
                                                        std::optional<std::uint16_t> lanPort, double now);
    // A signed answer to a checked punch request; writes nothing.
    signed_records::DirectPunchOffer punchOffer(const signed_records::DirectPunchRequest& request, std::string host,
                                                std::uint16_t port, Bytes certificateSHA256, double now);

    // "screen-<device>.json", the device id in lower case.
    void writeScreenEndpoint(std::string_view text, const Uuid& deviceID);
    // "screen-<device>-<route>.json"; returns the absolute path of the file.
    std::string writeScreenDescriptor(ByteView descriptor, const Uuid& deviceID, ssh_access::DirectSSHRoute route);

    static std::string screenEndpointName(const Uuid& deviceID);
    static std::string screenDescriptorName(const Uuid& deviceID, ssh_access::DirectSSHRoute route);

private:
    void open();
    void makeRegistry();
    // Moves a pending key pair that `registeredPublicKey` names into place, for whichever half is missing.
    void placePendingKeyPair(const std::string& registeredPublicKey);
    void save(DirectHostState state);
    std::string run(const std::vector<std::string>& arguments) const;
    std::string publicKey(std::string_view keyName) const;
    crypto::Ed25519PrivateKey signingKey() const;
    // What the side files' writers read of the registry, taken under the lock the registry's own
    // writer holds while it replaces the state.
    std::uint16_t localPort() const;
    Uuid macID() const;
    std::string hostPublicKey() const;
    std::string path(std::string_view name) const;
    // A side file holding one JSON object, none when it is missing; JsonError for another shape.
    std::optional<Json> readObject(std::string_view name, std::size_t maximum, std::string_view what) const;
    bool moveHistoryAside();

    std::string directory_;
    DirectHostStoreOptions options_;
    DirectHostState state_;
    mutable std::mutex stateMutex_;
    std::optional<ssh_access::DirectSSHFiles> files_;
    fs::UniqueFd lock_;
    bool unreadableHistoryInPlace_ = false;  // moving it aside failed; saving would overwrite it
};

}  // namespace tovrelin::host_store
