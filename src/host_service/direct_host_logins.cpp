// Logins and store changes: the lists the transports admit and the screen files they name, the
// forwarded ports, the user's policy changes and the outside logins.

#include "host_service/direct_host_logins.h"

#include <algorithm>
#include <mutex>

#include "base/fs.h"
#include "base/json.h"
#include "host_service/host_work.h"
#include "host_store/host_store.h"
#include "pairing/transport/pairing_error.h"
#include "remote/direct_screen_descriptor.h"
#include "remote/remote_desktop_endpoint.h"

namespace tovrelin::host_service {

using pairing::DirectDeviceAccess;
using host_store::DirectHostStore;
using ssh_access::DirectSSHDevice;
using ssh_access::DirectSSHRoute;
using ssh_access::DirectSSHTransport;
using pairing::transport::PairingError;
using DeviceLists = DirectHostTerms::DeviceLists;

// Later entries overwrite earlier ones for the same device, so the history must run from oldest to
// newest, the order in which recordExternalAccess appends.
void DirectHostLogins::adoptHistory(std::vector<ssh_access::DirectSSHAuthentication> history) {
    std::map<Uuid, ssh_access::DirectSSHAuthentication> newest;
    for (const auto& login : history) newest[login.deviceID] = login;
    context_.changes.publish(externalAccessHistory_, std::move(history));
    context_.changes.publish(lastExternalAccess_, std::move(newest));
}

// The port is settled first, so that a refresh in the same pass writes files for the new one. If
// setScreenPort throws, the refresh is skipped.
void DirectHostLogins::maintain() {
    if (context_.hooks.screenPortProvider) setScreenPort(context_.hooks.screenPortProvider());
    if (screenPort_ != DirectHostTerms::kNoScreenPort &&
        context_.clock.uptime() - lastScreenTokenRefresh_ >= DirectHostTerms::kScreenTokenRefreshInterval) {
        refreshScreenTokens();
    }
}

// The screen port comes first and appears once: screen 5900 with previews 3000 and 5900 gives
// 5900, 3000.
std::vector<std::uint16_t> DirectHostLogins::forwardedPorts(std::uint16_t screen) const {
    std::vector<std::uint16_t> ports{screen};
    for (const auto port : webPreviewPorts_) {
        if (port != screen) ports.push_back(port);
    }
    return ports;
}

// Builds the LAN and WAN lists from the store and, as a side effect, queues the screen files that
// their entries name. Without a store both lists are empty and nothing is written. An endpoint
// text that does not decode or validate throws before any file is queued.
DirectHostTerms::DeviceLists DirectHostLogins::devices(bool invalidateAccess) {
    // Old screen access is dropped before the loop asks the provider for endpoints, so the new
    // ones are not invalidated with it.
    if (invalidateAccess && context_.hooks.invalidateScreenAccess) context_.hooks.invalidateScreenAccess();
    DeviceLists lists;
    const auto& store = context_.host.store();
    if (!store) return lists;
    // Written off the loop (each file is flushed), in the order the lists are rebuilt.
    std::vector<ScreenFile> files;
    const std::vector<host_store::DirectRegisteredDevice> registered = store->state().devices;
    for (const auto& device : registered) {
        std::optional<remote::RemoteDesktopEndpoint> endpoint;
        Json object = Json::object();
        // A paused device gets no endpoint; its file then holds only the access text set below.
        if (device.access != DirectDeviceAccess::paused && context_.hooks.screenEndpointProvider) {
            if (const auto text = context_.hooks.screenEndpointProvider(device.id, device.access.control())) {
                auto decoded = remote::RemoteDesktopEndpoint::fromJson(parseJson(*text));
                decoded.validate();
                endpoint = std::move(decoded);
                // The text is parsed again as plain JSON, so the file keeps the provider's members
                // as they came and not just those the endpoint type reads.
                try {
                    Json parsed = parseJson(*text);
                    if (parsed.is_object()) object = std::move(parsed);
                } catch (const std::exception&) {
                    object = Json::object();
                }
            }
        }
        // Set last, so it replaces a member of the same name in the provider's text.
        object["tovrelinAccess"] = std::string(device.access.text());
        // An empty route marks the endpoint file, one per device; the descriptors below carry a
        // route, one for LAN and one for WAN.
        files.push_back(ScreenFile{device.id, std::nullopt, writeJson(object)});
        const std::string endpointPath =
            fs::joinPath(store->directory(), DirectHostStore::screenEndpointName(device.id));
        for (const auto route : {DirectSSHRoute::lan, DirectSSHRoute::wan}) {
            // Full access with remoteShell off gives a shell on the LAN but none on the WAN; any
            // other access gives none on either.
            const bool shell =
                device.access == DirectDeviceAccess::full && (route == DirectSSHRoute::lan || device.remoteShell);
            remote::DirectScreenDescriptor descriptor(device.id, route, std::string(device.access.text()), shell,
                                                      endpoint, device.access.control());
            files.push_back(ScreenFile{device.id, route, descriptor.encodeJson()});
            const std::string path =
                fs::joinPath(store->directory(), DirectHostStore::screenDescriptorName(device.id, route));
            // Without a shell the entry names the endpoint file and allows just the current screen
            // port, leaving out the web preview ports. Since screenPort_ is read here, it must be
            // up to date before the lists are rebuilt.
            DirectSSHDevice entry(
                device.id, device.publicKey, shell ? std::nullopt : std::optional<std::string>(endpointPath),
                {{route, path}}, device.access != DirectDeviceAccess::paused,
                shell ? std::nullopt
                      : std::optional<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{screenPort_}));
            (route == DirectSSHRoute::lan ? lists.lan : lists.wan).push_back(std::move(entry));
        }
    }
    writeScreenFiles(std::move(files));
    return lists;
}

// The files go out as one job in the "host-files" queue, so a later rebuild cannot be overwritten
// by an earlier one. The job shares ownership of the store, but holds the host as a bare pointer
// that may be used only after its life has been locked. The first failed write ends the job and
// leaves the remaining files as they were.
void DirectHostLogins::writeScreenFiles(std::vector<ScreenFile> files) {
    std::weak_ptr<void> weak = context_.host.life();
    context_.work.runInOrder("host-files",
                             [store = context_.host.store(), files = std::move(files), weak,
                              host = &context_.host]() -> std::function<void()> {
                                 try {
                                     for (const ScreenFile& file : files) {
                                         if (file.route) {
                                             store->writeScreenDescriptor(toBytes(file.text), file.deviceID,
                                                                          *file.route);
                                         } else {
                                             store->writeScreenEndpoint(file.text, file.deviceID);
                                         }
                                     }
                                     return nullptr;
                                 } catch (const std::exception& error) {
                                     // Devices would read stale or missing screen files: sharing cannot go on.
                                     return [weak, host, text = describe(error)] {
                                         // A failure that arrives after the host is gone or
                                         // sharing has ended concerns nobody, and is dropped.
                                         if (!weak.lock() || !host->sharing()) return;
                                         host->stop();
                                         // Shown after the stop, so that nothing stop() does to
                                         // the status line can cover it.
                                         host->showMessage(text);
                                     };
                                 }
                             });
}

// Returns one callback to be handed to `count` writers. Its copies share the counter, and the last
// call posts the outcome to the loop: `then` on success, or a stop with the first error. `count`
// must match the number of calls; with fewer, neither `then` nor the error handling runs.
DirectSSHTransport::Done DirectHostLogins::whenWritten(int count, std::function<void()> then) {
    struct Gathered {
        std::mutex mutex;
        int waiting;
        std::exception_ptr error;
    };
    // The transports are remembered weakly, so a pending write does not keep them alive once the
    // host has let them go.
    auto gathered = std::make_shared<Gathered>();
    gathered->waiting = count;
    std::weak_ptr<void> weak = context_.host.life();
    std::weak_ptr<DirectSSHTransport> lan = context_.host.lanTransport();
    std::weak_ptr<DirectSSHTransport> wan = context_.host.wanTransport();
    return [gathered, weak, toLoop = context_.work.toLoop(), host = &context_.host, lan, wan,
            then = std::move(then)](std::exception_ptr error) {
        {
            // The lock lets writers report from different threads. With a count of 2 the first
            // call leaves 1 and returns, the second reaches 0 and goes on; by then no writer is
            // left to change the error, so the loop reads it without the lock.
            std::lock_guard lock(gathered->mutex);
            if (error && !gathered->error) gathered->error = error;
            if (--gathered->waiting > 0) return;
        }
        toLoop([gathered, weak, host, lan, wan, then] {
            if (!weak.lock()) return;
            // Written for transports since given up: whatever came of it is theirs.
            const auto lanTransport = lan.lock();
            const auto wanTransport = wan.lock();
            // Both must still be the host's current transports; otherwise a late failure from an
            // earlier start would stop the sharing that replaced it.
            if (!lanTransport || !wanTransport || host->lanTransport() != lanTransport ||
                host->wanTransport() != wanTransport) {
                return;
            }
            try {
                // Rethrown here so that a failed write and an exception from `then` end in the
                // same handler.
                if (gathered->error) std::rethrow_exception(gathered->error);
                if (then) then();
            } catch (const std::exception& failure) {
                // The files no longer say who may log in: sharing cannot go on.
                host->stop();
                host->fail(failure);
            }
        });
    };
}

// devices(true) runs first, so the screen files are queued before the transports receive lists
// that point to them. If either transport is absent there is nothing to wait for, and `then` runs
// before this returns.
void DirectHostLogins::replaceDevicePolicies(std::function<void()> then) {
    DeviceLists lists = devices(true);
    const auto& lanTransport = context_.host.lanTransport();
    const auto& wanTransport = context_.host.wanTransport();
    if (!lanTransport || !wanTransport) {
        if (then) then();
        return;
    }
    auto written = whenWritten(2, std::move(then));
    lanTransport->replaceDevices(std::move(lists.lan), written);
    wanTransport->replaceDevices(std::move(lists.wan), written);
}

// Does nothing unless both transports exist. A failed write stops sharing through whenWritten,
// even though no follow-up is passed.
void DirectHostLogins::replaceForwardedPorts(const std::vector<std::uint16_t>& ports) {
    const auto& lanTransport = context_.host.lanTransport();
    const auto& wanTransport = context_.host.wanTransport();
    if (!lanTransport || !wanTransport) return;
    auto written = whenWritten(2, {});
    lanTransport->replaceForwardedPorts(ports, written);
    wanTransport->replaceForwardedPorts(ports, written);
}

// No port becomes kNoScreenPort, and an unchanged port returns early, which keeps the call from
// maintain() cheap.
void DirectHostLogins::setScreenPort(std::optional<std::uint16_t> port) {
    const std::uint16_t next = port.value_or(DirectHostTerms::kNoScreenPort);
    if (next == screenPort_) return;
    try {
        // The new port is passed in because screenPort_ still holds the old one. If this throws,
        // the field stays unchanged and a later call tries again; once it is set,
        // replaceDevicePolicies builds its entries from it.
        replaceForwardedPorts(forwardedPorts(next));
        screenPort_ = next;
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        context_.host.stop();
        context_.host.fail(error);
        throw;
    }
}

// Sorting and removing duplicates comes first, so repeats do not count towards the limit and order
// does not count as a change: 8080, 3000, 8080 becomes 3000, 8080. A list that is too long or has
// a port below 1024 throws before any state is touched.
void DirectHostLogins::setWebPreviewPorts(std::vector<std::uint16_t> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.size() > DirectHostTerms::kMaximumWebPreviewPorts ||
        std::any_of(ports.begin(), ports.end(), [](std::uint16_t port) { return port < 1024; })) {
        throw ssh_access::DirectSSHError::invalidPorts();
    }
    if (ports == webPreviewPorts_) return;
    // Stored even when not sharing, and before forwardedPorts, which reads this field.
    webPreviewPorts_ = std::move(ports);
    if (!context_.host.sharing()) return;
    try {
        replaceForwardedPorts(forwardedPorts(screenPort_));
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        context_.host.stop();
        context_.host.fail(error);
        throw;
    }
}

// Common path for changes to a device's rights: end the pairing, change the store, publish its
// state, then rebuild the lists from it. An exception at any step inside the try, a missing store
// included, stops sharing, shows the error and reaches the caller.
void DirectHostLogins::runStoreChange(const std::function<void(DirectHostStore&)>& change, bool emptyTransportsFirst) {
    HostSharing& host = context_.host;
    pairing_.cancelPairing();
    try {
        if (!host.store()) throw PairingError::unavailable();
        const auto& lanTransport = host.lanTransport();
        const auto& wanTransport = host.wanTransport();
        if (emptyTransportsFirst && lanTransport && wanTransport) {
            // No device keeps its old rights while the change is made, and every session ends.
            auto written = whenWritten(2, {});
            lanTransport->replaceDevices({}, written);
            wanTransport->replaceDevices({}, written);
        }
        // Done before the change, so that screen access given under the old rights ends first;
        // replaceDevicePolicies invalidates once more before it asks for new endpoints.
        if (emptyTransportsFirst && context_.hooks.invalidateScreenAccess) context_.hooks.invalidateScreenAccess();
        change(*host.store());
        host.storeChanged();
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        host.stop();
        host.fail(error);
        throw;
    }
}

void DirectHostLogins::revoke(const Uuid& deviceID) {
    runStoreChange([&](DirectHostStore& store) { store.revoke(deviceID); }, false);
}

void DirectHostLogins::setAccess(DirectDeviceAccess access, const Uuid& deviceID) {
    runStoreChange([&](DirectHostStore& store) { store.setAccess(access, deviceID); }, true);
}

void DirectHostLogins::setRemoteShell(bool enabled, const Uuid& deviceID) {
    runStoreChange([&](DirectHostStore& store) { store.setRemoteShell(enabled, deviceID); }, true);
}

// Calls devices() only for the files it queues; the lists are discarded and the transports keep
// theirs. Passing false leaves current screen access valid.
void DirectHostLogins::refreshScreenTokens() {
    if (!context_.host.sharing()) return;
    try {
        devices(false);
    } catch (const std::exception&) {
        context_.host.stop();
        throw;
    }
    // Reached only after a rebuild that did not throw, so a failed or skipped refresh is still due
    // at the next maintain().
    lastScreenTokenRefresh_ = context_.clock.uptime();
}

// Records an outside login in the published values and the store, then may raise a notice. Logins
// that come in over the LAN, or while sharing or outside access is off, are ignored.
void DirectHostLogins::recordExternalAccess(const ssh_access::DirectSSHAuthentication& login) {
    HostSharing& host = context_.host;
    if (!host.sharing() || !outside_.currentAuthorization() || login.route != DirectSSHRoute::wan ||
        !host.hostState()) {
        return;
    }
    // The login is checked against the published state, so one reported after its device was
    // removed or paused leaves no trace.
    const auto* device = host.hostState()->device(login.deviceID);
    if (device == nullptr || device->access == DirectDeviceAccess::paused) return;

    auto newest = lastExternalAccess_.get();
    newest[login.deviceID] = login;
    context_.changes.publish(lastExternalAccess_, std::move(newest));
    auto history = externalAccessHistory_.get();
    history.push_back(login);
    constexpr std::size_t kMaximumHistory = DirectHostTerms::kMaximumHistory;
    // Drops from the front, where the oldest entries are; the one just added stays.
    if (history.size() > kMaximumHistory) history.erase(history.begin(), history.end() - kMaximumHistory);
    context_.changes.publish(externalAccessHistory_, history);
    if (const auto& store = host.store()) {
        try {
            store->saveExternalAccessHistory(history);
        } catch (const std::exception& error) {
            // A failed save is shown but does not stop sharing: the published history keeps the
            // login and the notice below still follows.
            host.fail(error);
        }
    }
    // The policy is asked before the hook is checked, so it sees the login even when no notice can
    // be given.
    if (noticePolicy_.shouldNotify(login.deviceID, login.sourceAddress, context_.clock.uptime()) &&
        context_.hooks.externalAccessNotice) {
        context_.hooks.externalAccessNotice(login);
    }
}

}  // namespace tovrelin::host_service
