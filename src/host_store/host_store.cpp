#include "host_store/host_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <tuple>

#include "base/log.h"
#include "base/process.h"
#include "base/unicode_controls.h"
#include "pairing/connection_profile.h"
#include "signed_records/endpoint_identity.h"
#include "signed_records/record_json.h"
#include "ssh_access/ssh_errors.h"
#include "pairing/pairing_request.h"
#include "pairing/transport/pairing_error.h"
#include "pairing/transport/pairing_ssh.h"
#include "pairing/transport/pairing_validation.h"
#include "pairing/transport/unicode_text.h"

namespace tovrelin::host_store {

using pairing::transport::PairingError;
namespace PairingSSH = pairing::transport::PairingSSH;
namespace PairingValidation = pairing::transport::PairingValidation;

namespace {

// ssh-keygen writes the new pair under these names; it is moved into place only once it is whole,
// so a failed or killed run never leaves a key pair that the next start would have to refuse.
constexpr std::string_view kPendingKeyName = ".pending-host_ed25519";
constexpr std::string_view kPendingPublicKeyName = ".pending-host_ed25519.pub";

constexpr std::uint16_t kMinimumPort = 1024;
constexpr std::uint16_t kLocalPortBase = 49152;
constexpr std::uint16_t kLocalPortRange = 16384;
constexpr std::size_t kMaximumSourceAddressBytes = 128;

[[noreturn]] void unsafeFiles() { throw ssh_access::DirectSSHTransportError::unsafeFiles(); }

const Logger& logger() {
    static const Logger instance("dev.tovrelin.direct", "host-store");
    return instance;
}

std::string standardized(const std::string& directory) {
    std::string path = std::filesystem::absolute(directory).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A port of the LAN front door: 49152 plus a uniformly drawn number below 16384.
std::uint16_t drawLocalPort() {
    const Bytes random = crypto::randomBytes(2);
    return std::uint16_t(kLocalPortBase + ((std::uint32_t(random[0]) << 8 | random[1]) % kLocalPortRange));
}

std::vector<std::string> whiteSpaceFields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t index = 0;
    while (index < text.size()) {
        while (index < text.size() && std::isspace(static_cast<unsigned char>(text[index]))) ++index;
        const std::size_t start = index;
        while (index < text.size() && !std::isspace(static_cast<unsigned char>(text[index]))) ++index;
        if (index > start) fields.emplace_back(text.substr(start, index - start));
    }
    return fields;
}

// What a reader of the login history accepts of one record.
bool readableLogin(const ssh_access::DirectSSHAuthentication& login) {
    const std::string& address = login.sourceAddress;
    return login.route == ssh_access::DirectSSHRoute::wan && std::isfinite(login.date) && !address.empty() &&
           address.size() <= kMaximumSourceAddressBytes && pairing::transport::isValidUtf8(address) &&
           !hasControlOrFormatScalar(address);
}

}  // namespace

DirectHostStore::DirectHostStore(const std::string& directory, DirectHostStoreOptions options)
    : directory_(standardized(directory)), options_(std::move(options)) {
    if (options_.clock == nullptr) options_.clock = &Clock::system();
    struct stat status {};
    if (::lstat(directory_.c_str(), &status) != 0) {
        if (errno != ENOENT) throw fs::FsError("cannot look at " + directory_, errno);
        fs::createDirectories(directory_, 0700);
    }
    files_.emplace(directory_);
    if (options_.syncFolder) files_->setFolderSync(options_.syncFolder);
    lock_ = files_->acquireLock();
    // From here on a failure destroys the members, which releases the lock.
    open();
}

void DirectHostStore::open() {
    if (files_->exists(kRegistryName)) {
        DirectHostState state = DirectHostState::fromJson(parseJson(files_->read(kRegistryName, kMaximumRegistryRead)));
        state.validate();
        placePendingKeyPair(state.hostPublicKey);
        files_->requirePrivateFile(kHostKeyName);
        state_ = std::move(state);
    } else {
        makeRegistry();
    }

    if (publicKey(kHostKeyName) != state_.hostPublicKey) unsafeFiles();

    if (state_.version == 1) {
        DirectHostState upgraded = state_;
        upgraded.version = DirectHostState::kCurrentVersion;
        do {
            upgraded.localPort = drawLocalPort();
        } while (upgraded.localPort == state_.localPort);
        save(std::move(upgraded));
    }
}

void DirectHostStore::makeRegistry() {
    // A key pair without a registry is never adopted or overwritten.
    if (files_->exists(kHostKeyName) || files_->exists(kHostPublicKeyName)) unsafeFiles();

    const int folder = files_->directoryFD();
    auto discardPending = [folder] {
        fs::removeAt(folder, kPendingKeyName);
        fs::removeAt(folder, kPendingPublicKeyName);
    };
    discardPending();  // left by a run that died before its registry was written
    try {
        run({"-q", "-t", "ed25519", "-N", "", "-f", path(kPendingKeyName)});
        {
            fs::UniqueFd publicFile(::openat(folder, std::string(kPendingPublicKeyName).c_str(),
                                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat status {};
            if (!publicFile || ::fstat(publicFile.get(), &status) != 0 || !S_ISREG(status.st_mode)) unsafeFiles();
            if (::fchmod(publicFile.get(), 0600) != 0) throw fs::FsError("cannot protect the host public key", errno);
        }
        files_->requirePrivateFile(kPendingKeyName);
        files_->requirePrivateFile(kPendingPublicKeyName);
        const std::string line = publicKey(kPendingKeyName);

        DirectHostState state;
        state.version = DirectHostState::kCurrentVersion;
        state.macID = Uuid::random();
        state.hostPublicKey = line;
        state.localPort = drawLocalPort();
        state.validate();

        // The registry goes first, naming the pair while it still has its pending names; then
        // the pair moves into place. A run that dies in between leaves a registry whose pair a
        // later start finishes placing, never a pair without a registry (which would be refused).
        save(std::move(state));
        placePendingKeyPair(line);
    } catch (...) {
        // The names were free when this began, and the lock keeps everyone else out: take back
        // whatever this run placed, so that a later start begins afresh.
        fs::removeAt(folder, kRegistryName);
        fs::removeAt(folder, kHostKeyName);
        fs::removeAt(folder, kHostPublicKeyName);
        discardPending();
        throw;
    }
}

void DirectHostStore::placePendingKeyPair(const std::string& registeredPublicKey) {
    const bool privateMissing = !files_->exists(kHostKeyName);
    const bool publicMissing = !files_->exists(kHostPublicKeyName);
    if (!privateMissing && !publicMissing) return;
    // Only the pair that the registry names is adopted; any other pending key is not ours.
    if (privateMissing) {
        if (!files_->exists(kPendingKeyName)) return;  // the caller's checks refuse the missing key
        files_->requirePrivateFile(kPendingKeyName);
        if (publicKey(kPendingKeyName) != registeredPublicKey) unsafeFiles();
    }
    const int folder = files_->directoryFD();
    for (const auto& [from, to, missing] : {std::tuple{kPendingPublicKeyName, kHostPublicKeyName, publicMissing},
                                            std::tuple{kPendingKeyName, kHostKeyName, privateMissing}}) {
        if (!missing || !files_->exists(from)) continue;
        if (::renameat2(folder, std::string(from).c_str(), folder, std::string(to).c_str(), RENAME_NOREPLACE) != 0) {
            unsafeFiles();
        }
    }
    fs::syncDirectory(folder);
}

void DirectHostStore::save(DirectHostState state) {
    state.validate();
    const std::string text = writeJson(state.toJson());
    if (text.size() > kMaximumRegistryWrite) throw PairingError::invalid();
    files_->write(kRegistryName, text);
    std::lock_guard lock(stateMutex_);
    state_ = std::move(state);
}

std::uint16_t DirectHostStore::localPort() const {
    std::lock_guard lock(stateMutex_);
    return state_.localPort;
}

Uuid DirectHostStore::macID() const {
    std::lock_guard lock(stateMutex_);
    return state_.macID;
}

std::string DirectHostStore::hostPublicKey() const {
    std::lock_guard lock(stateMutex_);
    return state_.hostPublicKey;
}

std::string DirectHostStore::run(const std::vector<std::string>& arguments) const {
    ProcessOptions process;
    process.executable = options_.sshKeygen;
    process.arguments = arguments;
    process.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    process.output = ProcessOptions::Output::Separate;  // standard error is read and dropped
    process.timeout = options_.keygenWatchdog;
    // The owner lock ends with this process: a key helper left running would write into the
    // folder beside the next owner's.
    process.endsWithParent = true;
    const ProcessResult result = runProcess(process);
    if (result.timedOut || !result.exited || result.exitCode != 0 || result.output.size() > kMaximumKeygenOutput) {
        throw ssh_access::DirectSSHTransportError::unavailable();
    }
    return std::string(pairing::transport::trimWhitespaceAndNewlines(pairing::transport::repairUtf8(result.output)));
}

std::string DirectHostStore::publicKey(std::string_view keyName) const {
    const std::vector<std::string> fields = whiteSpaceFields(run({"-y", "-f", path(keyName)}));
    if (fields.size() < 2) unsafeFiles();
    std::string line = fields[0] + " " + fields[1];
    if (!PairingSSH::validDeviceKey(line)) unsafeFiles();
    return line;
}

std::string DirectHostStore::path(std::string_view name) const { return fs::joinPath(directory_, name); }

DirectRegisteredDevice DirectHostStore::approve(const pairing::DirectPairingRequest& request,
                                                pairing::DirectDeviceAccess access) {
    request.validate();
    DirectHostState state = state_;
    for (DirectRegisteredDevice& device : state.devices) {
        if (device.publicKey != request.publicKey) continue;
        if (device.kind != request.kind) throw PairingError::invalid();
        // The same device paired again: it keeps its id and date, and gets the rights the user
        // has just chosen for it.
        device.name = request.name;
        device.access = access;
        DirectRegisteredDevice stored = device;
        save(std::move(state));
        return stored;
    }
    DirectRegisteredDevice device{request.requestID,
                                  request.name,
                                  request.kind,
                                  request.publicKey,
                                  options_.clock->wallSinceReference(),
                                  access,
                                  false};
    state.devices.push_back(device);
    save(std::move(state));
    return device;
}

void DirectHostStore::revoke(const Uuid& deviceID) {
    if (state_.device(deviceID) == nullptr) throw PairingError::invalid();
    DirectHostState state = state_;
    std::erase_if(state.devices, [&](const DirectRegisteredDevice& device) { return device.id == deviceID; });
    save(std::move(state));
}

void DirectHostStore::setAccess(pairing::DirectDeviceAccess access, const Uuid& deviceID) {
    DirectHostState state = state_;
    for (DirectRegisteredDevice& device : state.devices) {
        if (device.id != deviceID) continue;
        device.access = access;
        save(std::move(state));
        return;
    }
    throw PairingError::invalid();
}

void DirectHostStore::setRemoteShell(bool enabled, const Uuid& deviceID) {
    DirectHostState state = state_;
    for (DirectRegisteredDevice& device : state.devices) {
        if (device.id != deviceID) continue;
        if (enabled && device.access != pairing::DirectDeviceAccess::full) throw PairingError::invalid();
        device.remoteShell = enabled;
        save(std::move(state));
        return;
    }
    throw PairingError::invalid();
}

void DirectHostStore::rememberExternalPort(std::uint16_t port) {
    if (state_.externalPort == port) return;
    DirectHostState state = state_;
    state.externalPort = port;
    save(std::move(state));
}

std::vector<ssh_access::DirectSSHAuthentication> DirectHostStore::externalAccessHistory() {
    if (!files_->exists(kHistoryName)) return {};
    // A file that is not ours is refused as it stands; one of ours whose content cannot be read
    // is moved aside, so that the next save does not overwrite the logins it still holds.
    files_->requirePrivateFile(kHistoryName);
    auto moveAside = [this] { unreadableHistoryInPlace_ = !moveHistoryAside(); };
    try {
        const Json list = parseJson(files_->read(kHistoryName, kMaximumHistoryBytes));
        if (!list.is_array()) throw JsonError("the login history is not a list");
        // Decode every record first: a record of the wrong shape is the decoder's error wherever it
        // stands, and only a well-formed list is held to the rules.
        std::vector<ssh_access::DirectSSHAuthentication> history;
        for (const Json& record : list) history.push_back(ssh_access::DirectSSHAuthentication::fromJson(record));
        if (history.size() > kMaximumHistoryRecords) throw PairingError::invalid();
        for (const ssh_access::DirectSSHAuthentication& login : history) {
            if (!readableLogin(login)) throw PairingError::invalid();
        }
        return history;
    } catch (const JsonError&) {
        moveAside();
        throw;
    } catch (const PairingError&) {
        moveAside();
        throw;
    } catch (const ssh_access::DirectSSHTransportError&) {
        moveAside();
        throw;
    }
}

bool DirectHostStore::moveHistoryAside() {
    const int folder = files_->directoryFD();
    // Numbered copies present, and the copy of the unnumbered name (number 0, the oldest).
    std::vector<std::pair<std::uint64_t, std::string>> copies;
    {
        fs::UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* directory = listing ? ::fdopendir(listing.get()) : nullptr;
        if (directory == nullptr) {
            logger().error("cannot list the host folder to keep an unreadable login history: " +
                           std::string(std::strerror(errno)));
            return false;
        }
        listing.release();
        while (const dirent* entry = ::readdir(directory)) {
            const std::string_view name = entry->d_name;
            if (name == kUnreadableHistoryName) {
                copies.emplace_back(0, name);
                continue;
            }
            if (!name.starts_with(kUnreadableHistoryPrefix) || !name.ends_with(".json")) continue;
            const std::string_view digits =
                name.substr(kUnreadableHistoryPrefix.size(), name.size() - kUnreadableHistoryPrefix.size() - 5);
            std::uint64_t number = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            if (error == std::errc{} && end == digits.data() + digits.size() && number > 0)
                copies.emplace_back(number, name);
        }
        ::closedir(directory);
    }
    std::sort(copies.begin(), copies.end());
    const std::uint64_t next = copies.empty() ? 1 : copies.back().first + 1;
    const std::string target = std::string(kUnreadableHistoryPrefix) + std::to_string(next) + ".json";
    const std::string source(kHistoryName);
    const int moved = options_.renameAside
                          ? options_.renameAside(folder, source.c_str(), target.c_str())
                          : ::renameat2(folder, source.c_str(), folder, target.c_str(), RENAME_NOREPLACE);
    if (moved != 0) {
        logger().error("cannot move the unreadable login history aside to " + target + ": " + std::strerror(errno) +
                       "; it is kept in place and not overwritten");
        return false;
    }
    copies.emplace_back(next, target);
    // Only the newest few copies are kept.
    for (std::size_t index = 0; index + kMaximumUnreadableHistories < copies.size(); ++index) {
        fs::removeAt(folder, copies[index].second);
    }
    fs::syncDirectory(folder);
    return true;
}

void DirectHostStore::saveExternalAccessHistory(const std::vector<ssh_access::DirectSSHAuthentication>& history) {
    if (history.size() > kMaximumHistoryRecords) throw PairingError::invalid();
    // The history on disk could not be read nor moved aside: try once more, and refuse to write
    // over it while it stays.
    if (unreadableHistoryInPlace_) {
        if (files_->exists(kHistoryName) && !moveHistoryAside()) {
            logger().error("login history not saved: the unreadable one is still in its place");
            throw ssh_access::DirectSSHTransportError::unsafeFiles();
        }
        unreadableHistoryInPlace_ = false;
    }
    // Never write what the reader would refuse: one bad record would cost the whole history.
    for (const ssh_access::DirectSSHAuthentication& login : history) {
        if (!readableLogin(login)) throw PairingError::invalid();
    }
    // Keep the newest records that fit: "[", the records with a comma between each, "]".
    std::vector<std::string> records;
    for (const ssh_access::DirectSSHAuthentication& login : history) records.push_back(writeJson(login.toJson()));
    std::size_t first = 0;
    std::size_t size = 2;
    for (const std::string& record : records) size += record.size() + 1;
    if (!records.empty()) --size;
    while (size > kMaximumHistoryBytes) size -= records[first++].size() + 1;
    std::string text = "[";
    for (std::size_t index = first; index < records.size(); ++index) {
        if (index > first) text.push_back(',');
        text += records[index];
    }
    text.push_back(']');
    files_->write(kHistoryName, text);
}

std::optional<Json> DirectHostStore::readObject(std::string_view name, std::size_t maximum,
                                                std::string_view what) const {
    if (!files_->exists(name)) return std::nullopt;
    Json map = parseJson(files_->read(name, maximum));
    if (!map.is_object()) throw JsonError("the " + std::string(what) + " are not an object");
    return map;
}

std::map<std::string, std::uint16_t> DirectHostStore::remoteReservations() {
    std::map<std::string, std::uint16_t> reservations;
    const auto map = readObject(kReservationsName, kMaximumReservationBytes, "port reservations");
    if (!map) return reservations;
    for (const auto& [address, port] : map->items()) {
        reservations[address] = std::uint16_t(jsonInteger(port, 0, 65535, "reserved port"));
    }
    if (reservations.size() > kMaximumReservations) unsafeFiles();
    const std::uint16_t local = localPort();
    for (const auto& [address, port] : reservations) {
        if (!PairingValidation::privateIPv4(address) || port < kMinimumPort || port == local) unsafeFiles();
    }
    return reservations;
}

void DirectHostStore::rememberRemoteReservation(std::string_view address, std::uint16_t port) {
    std::map<std::string, std::uint16_t> reservations = remoteReservations();
    if (!PairingValidation::privateIPv4(address) || port < kMinimumPort || port == localPort()) unsafeFiles();
    const std::string key(address);
    if (const auto existing = reservations.find(key); existing != reservations.end() && existing->second != port) {
        unsafeFiles();
    }
    reservations[key] = port;
    if (reservations.size() > kMaximumReservations) throw ssh_access::DirectSSHTransportError::unavailable();
    Json map = Json::object();
    for (const auto& [entry, reserved] : reservations) map[entry] = reserved;
    files_->write(kReservationsName, writeJson(map));
}

namespace {

bool keepsLoginAddressRules(std::string_view address) {
    if (address.empty() || address.size() > DirectHostStore::kMaximumLoginAddressBytes) return false;
    return std::all_of(address.begin(), address.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view(".:%-_").find(c) != std::string_view::npos;
    });
}

// The newest `count`, the address deciding between equal times.
std::map<std::string, std::int64_t> newest(std::map<std::string, std::int64_t> addresses, std::size_t count) {
    while (addresses.size() > count) {
        addresses.erase(std::min_element(addresses.begin(), addresses.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    return addresses;
}

}  // namespace

std::map<std::string, std::int64_t> DirectHostStore::loginAddresses() {
    std::map<std::string, std::int64_t> addresses;
    const auto map = readObject(kLoginAddressesName, kMaximumLoginAddressesFileBytes, "login addresses");
    if (!map) return addresses;
    for (const auto& [address, seconds] : map->items()) {
        if (!keepsLoginAddressRules(address) || !seconds.is_number_integer()) continue;
        addresses[address] = seconds.get<std::int64_t>();
    }
    return newest(std::move(addresses), kMaximumLoginAddresses);
}

namespace {

// Only this store writes the file, and what it holds is only kept across a restart: whatever else
// has its name (a folder, a link, a file others may read or this user cannot) is taken away, never
// followed, so that the list is written anew. A folder with something in it is moved aside instead,
// kept for whoever put it there. True when something was taken away.
bool clearUnusable(ssh_access::DirectSSHFiles& files, const std::string& name) {
    const int folder = files.directoryFD();
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        unsafeFiles();
    }
    try {
        files.requirePrivateFile(name);
        return false;
    } catch (const ssh_access::DirectSSHTransportError&) {
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) != 0) unsafeFiles();
        logger().error("removed an unusable " + name + " to write it anew");
        return true;
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) {
        logger().error("removed a folder named " + name + " to write the file anew");
        return true;
    }
    const std::string aside = name + ".unusable-" + Uuid::random().string();
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) unsafeFiles();
    logger().error("moved a folder named " + name + " aside to " + aside + " to write the file anew");
    return true;
}

}  // namespace

void DirectHostStore::saveLoginAddresses(const std::map<std::string, std::int64_t>& addresses) {
    clearUnusable(*files_, std::string(kLoginAddressesName));
    std::map<std::string, std::int64_t> kept;
    for (const auto& [address, seconds] : addresses) {
        if (keepsLoginAddressRules(address)) kept[address] = seconds;
    }
    Json map = Json::object();
    for (const auto& [address, seconds] : newest(std::move(kept), kMaximumLoginAddresses)) map[address] = seconds;
    files_->write(kLoginAddressesName, writeJson(map));
}

crypto::Ed25519PrivateKey DirectHostStore::signingKey() const {
    return signed_records::DirectEndpointIdentity::key(files_->read(kHostKeyName, kMaximumKeyBytes), hostPublicKey());
}

signed_records::DirectEndpointUpdate DirectHostStore::endpointUpdate(std::optional<std::string> host,
                                                                     std::optional<std::uint16_t> port,
                                                                     std::optional<std::string> lanHost,
                                                                     std::optional<std::uint16_t> lanPort, double now) {
    std::uint64_t last = 0;
    if (files_->exists(kEndpointRevisionName)) {
        last = signed_records::record_json::unsigned64(
            parseJson(files_->read(kEndpointRevisionName, kMaximumRevisionBytes)), "endpoint revision");
        if (last == std::numeric_limits<std::uint64_t>::max()) throw pairing::DirectMacProfileError::invalid();
    }
    // The record checks itself against the line of the key that signed it, which the key reader
    // has already matched with the registry's host key.
    signed_records::DirectEndpointUpdate record = signed_records::DirectEndpointUpdate::make(
        macID(), last + 1, std::move(host), port, std::move(lanHost), lanPort, signingKey(), now);
    files_->write(kEndpointRevisionName, std::to_string(record.revision));
    return record;
}

signed_records::DirectPunchOffer DirectHostStore::punchOffer(const signed_records::DirectPunchRequest& request,
                                                             std::string host, std::uint16_t port,
                                                             Bytes certificateSHA256, double now) {
    const crypto::Ed25519PrivateKey key = signingKey();
    const double seconds = std::floor(signed_records::record_json::since1970(now));
    const std::uint64_t revision = seconds < 1 ? 1 : std::uint64_t(seconds);
    return signed_records::DirectPunchOffer::make(state_.macID, request.deviceID, request.requestID, revision,
                                                  std::move(host), port, std::move(certificateSHA256), key, now);
}

std::string DirectHostStore::screenEndpointName(const Uuid& deviceID) {
    return "screen-" + deviceID.lowerString() + ".json";
}

std::string DirectHostStore::screenDescriptorName(const Uuid& deviceID, ssh_access::DirectSSHRoute route) {
    return "screen-" + deviceID.lowerString() + "-" + std::string(ssh_access::routeName(route)) + ".json";
}

void DirectHostStore::writeScreenEndpoint(std::string_view text, const Uuid& deviceID) {
    files_->write(screenEndpointName(deviceID), text);
}

std::string DirectHostStore::writeScreenDescriptor(ByteView descriptor, const Uuid& deviceID,
                                                   ssh_access::DirectSSHRoute route) {
    const std::string name = screenDescriptorName(deviceID, route);
    files_->write(name, pairing::transport::repairUtf8(descriptor));
    return path(name);
}

}  // namespace tovrelin::host_store
