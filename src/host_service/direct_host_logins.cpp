// Logins and store changes: the lists the transports admit and the screen files they name, the
// forwarded ports, the user's policy changes and the outside logins.

#include "host_service/direct_host_logins.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json.h"
#include "host_service/direct_host_service_impl.h"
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
using Alive = DirectHostService::Impl::Alive;
using DeviceLists = DirectHostService::DeviceLists;

void DirectHostLogins::adoptHistory(std::vector<ssh_access::DirectSSHAuthentication> history) {
    std::map<Uuid, ssh_access::DirectSSHAuthentication> newest;
    for (const auto& login : history) newest[login.deviceID] = login;
    host_.publish(externalAccessHistory_, std::move(history));
    host_.publish(lastExternalAccess_, std::move(newest));
}

void DirectHostLogins::maintain() {
    if (host_.owner.screenPortProvider) setScreenPort(host_.owner.screenPortProvider());
    if (screenPort_ != DirectHostService::kNoScreenPort &&
        host_.clock_.uptime() - lastScreenTokenRefresh_ >= DirectHostService::kScreenTokenRefreshInterval) {
        refreshScreenTokens();
    }
}

std::vector<std::uint16_t> DirectHostLogins::forwardedPorts(std::uint16_t screen) const {
    std::vector<std::uint16_t> ports{screen};
    for (const auto port : webPreviewPorts_) {
        if (port != screen) ports.push_back(port);
    }
    return ports;
}

DirectHostService::DeviceLists DirectHostLogins::devices(bool invalidateAccess) {
    if (invalidateAccess && host_.owner.invalidateScreenAccess) host_.owner.invalidateScreenAccess();
    DeviceLists lists;
    if (!host_.store_) return lists;
    // Written off the loop (each file is flushed), in the order the lists are rebuilt.
    std::vector<ScreenFile> files;
    const std::vector<host_store::DirectRegisteredDevice> registered = host_.store_->state().devices;
    for (const auto& device : registered) {
        std::optional<remote::RemoteDesktopEndpoint> endpoint;
        Json object = Json::object();
        if (device.access != DirectDeviceAccess::paused && host_.owner.screenEndpointProvider) {
            if (const auto text = host_.owner.screenEndpointProvider(device.id, device.access.control())) {
                auto decoded = remote::RemoteDesktopEndpoint::fromJson(parseJson(*text));
                decoded.validate();
                endpoint = std::move(decoded);
                try {
                    Json parsed = parseJson(*text);
                    if (parsed.is_object()) object = std::move(parsed);
                } catch (const std::exception&) {
                    object = Json::object();
                }
            }
        }
        object["tovrelinAccess"] = std::string(device.access.text());
        files.push_back(ScreenFile{device.id, std::nullopt, writeJson(object)});
        const std::string endpointPath =
            fs::joinPath(host_.store_->directory(), DirectHostStore::screenEndpointName(device.id));
        for (const auto route : {DirectSSHRoute::lan, DirectSSHRoute::wan}) {
            const bool shell =
                device.access == DirectDeviceAccess::full && (route == DirectSSHRoute::lan || device.remoteShell);
            remote::DirectScreenDescriptor descriptor(device.id, route, std::string(device.access.text()), shell,
                                                      endpoint, device.access.control());
            files.push_back(ScreenFile{device.id, route, descriptor.encodeJson()});
            const std::string path =
                fs::joinPath(host_.store_->directory(), DirectHostStore::screenDescriptorName(device.id, route));
            DirectSSHDevice entry(device.id, device.publicKey,
                                  shell ? std::nullopt : std::optional<std::string>(endpointPath), {{route, path}},
                                  device.access != DirectDeviceAccess::paused,
                                  shell ? std::nullopt : std::optional<std::vector<std::uint16_t>>(std::vector<std::uint16_t>{screenPort_}));
            (route == DirectSSHRoute::lan ? lists.lan : lists.wan).push_back(std::move(entry));
        }
    }
    writeScreenFiles(std::move(files));
    return lists;
}

void DirectHostLogins::writeScreenFiles(std::vector<ScreenFile> files) {
    std::weak_ptr<Alive> weak = host_.alive_;
    host_.work_->runInOrder("host-files", [store = host_.store_, files = std::move(files), weak,
                                           self = &host_]() -> std::function<void()> {
        try {
            for (const ScreenFile& file : files) {
                if (file.route) {
                    store->writeScreenDescriptor(toBytes(file.text), file.deviceID, *file.route);
                } else {
                    store->writeScreenEndpoint(file.text, file.deviceID);
                }
            }
            return nullptr;
        } catch (const std::exception& error) {
            // Devices would read stale or missing screen files: sharing cannot go on.
            return [weak, self, text = describe(error)] {
                if (!weak.lock() || !self->sharing_.get()) return;
                self->stop();
                self->publish(self->message_, std::optional<std::string>(text));
            };
        }
    });
}

DirectSSHTransport::Done DirectHostLogins::whenWritten(int count, std::function<void()> then) {
    struct Gathered {
        std::mutex mutex;
        int waiting;
        std::exception_ptr error;
    };
    auto gathered = std::make_shared<Gathered>();
    gathered->waiting = count;
    std::weak_ptr<Alive> weak = host_.alive_;
    std::weak_ptr<DirectSSHTransport> lan = host_.transport_;
    std::weak_ptr<DirectSSHTransport> wan = host_.remoteTransport_;
    return [gathered, weak, toLoop = host_.work_->toLoop(), self = &host_, lan, wan,
            then = std::move(then)](std::exception_ptr error) {
        {
            std::lock_guard lock(gathered->mutex);
            if (error && !gathered->error) gathered->error = error;
            if (--gathered->waiting > 0) return;
        }
        toLoop([gathered, weak, self, lan, wan, then] {
            if (!weak.lock()) return;
            // Written for transports since given up: whatever came of it is theirs.
            const auto lanTransport = lan.lock();
            const auto wanTransport = wan.lock();
            if (!lanTransport || !wanTransport || self->transport_ != lanTransport ||
                self->remoteTransport_ != wanTransport) {
                return;
            }
            try {
                if (gathered->error) std::rethrow_exception(gathered->error);
                if (then) then();
            } catch (const std::exception& failure) {
                // The files no longer say who may log in: sharing cannot go on.
                self->stop();
                self->fail(failure);
            }
        });
    };
}

void DirectHostLogins::replaceDevicePolicies(std::function<void()> then) {
    DeviceLists lists = devices(true);
    if (!host_.transport_ || !host_.remoteTransport_) {
        if (then) then();
        return;
    }
    auto written = whenWritten(2, std::move(then));
    host_.transport_->replaceDevices(std::move(lists.lan), written);
    host_.remoteTransport_->replaceDevices(std::move(lists.wan), written);
}

void DirectHostLogins::replaceForwardedPorts(const std::vector<std::uint16_t>& ports) {
    if (!host_.transport_ || !host_.remoteTransport_) return;
    auto written = whenWritten(2, {});
    host_.transport_->replaceForwardedPorts(ports, written);
    host_.remoteTransport_->replaceForwardedPorts(ports, written);
}

void DirectHostLogins::setScreenPort(std::optional<std::uint16_t> port) {
    const std::uint16_t next = port.value_or(DirectHostService::kNoScreenPort);
    if (next == screenPort_) return;
    try {
        replaceForwardedPorts(forwardedPorts(next));
        screenPort_ = next;
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        host_.stop();
        host_.fail(error);
        throw;
    }
}

void DirectHostLogins::setWebPreviewPorts(std::vector<std::uint16_t> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.size() > DirectHostService::kMaximumWebPreviewPorts ||
        std::any_of(ports.begin(), ports.end(), [](std::uint16_t port) { return port < 1024; })) {
        throw ssh_access::DirectSSHError::invalidPorts();
    }
    if (ports == webPreviewPorts_) return;
    webPreviewPorts_ = std::move(ports);
    if (!host_.sharing_.get()) return;
    try {
        replaceForwardedPorts(forwardedPorts(screenPort_));
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        host_.stop();
        host_.fail(error);
        throw;
    }
}

void DirectHostLogins::runStoreChange(const std::function<void()>& change, bool emptyTransportsFirst) {
    host_.pairing_.cancelPairing();
    try {
        if (!host_.store_) throw PairingError::unavailable();
        if (emptyTransportsFirst && host_.transport_ && host_.remoteTransport_) {
            // No device keeps its old rights while the change is made, and every session ends.
            auto written = whenWritten(2, {});
            host_.transport_->replaceDevices({}, written);
            host_.remoteTransport_->replaceDevices({}, written);
        }
        if (emptyTransportsFirst && host_.owner.invalidateScreenAccess) host_.owner.invalidateScreenAccess();
        change();
        host_.publish(host_.state_, std::optional<host_store::DirectHostState>(host_.store_->state()));
        replaceDevicePolicies();
    } catch (const std::exception& error) {
        host_.stop();
        host_.fail(error);
        throw;
    }
}

void DirectHostLogins::revoke(const Uuid& deviceID) {
    runStoreChange([&] { host_.store_->revoke(deviceID); }, false);
}

void DirectHostLogins::setAccess(DirectDeviceAccess access, const Uuid& deviceID) {
    runStoreChange([&] { host_.store_->setAccess(access, deviceID); }, true);
}

void DirectHostLogins::setRemoteShell(bool enabled, const Uuid& deviceID) {
    runStoreChange([&] { host_.store_->setRemoteShell(enabled, deviceID); }, true);
}

void DirectHostLogins::refreshScreenTokens() {
    if (!host_.sharing_.get()) return;
    try {
        devices(false);
    } catch (const std::exception&) {
        host_.stop();
        throw;
    }
    lastScreenTokenRefresh_ = host_.clock_.uptime();
}

void DirectHostLogins::recordExternalAccess(const ssh_access::DirectSSHAuthentication& login) {
    if (!host_.sharing_.get() || !host_.outside_.remoteAuthorization() || login.route != DirectSSHRoute::wan ||
        !host_.state_.get()) {
        return;
    }
    const auto* device = host_.state_.get()->device(login.deviceID);
    if (device == nullptr || device->access == DirectDeviceAccess::paused) return;

    auto newest = lastExternalAccess_.get();
    newest[login.deviceID] = login;
    host_.publish(lastExternalAccess_, std::move(newest));
    auto history = externalAccessHistory_.get();
    history.push_back(login);
    constexpr std::size_t kMaximumHistory = DirectHostService::kMaximumHistory;
    if (history.size() > kMaximumHistory) history.erase(history.begin(), history.end() - kMaximumHistory);
    host_.publish(externalAccessHistory_, history);
    if (host_.store_) {
        try {
            host_.store_->saveExternalAccessHistory(history);
        } catch (const std::exception& error) {
            host_.fail(error);
        }
    }
    if (noticePolicy_.shouldNotify(login.deviceID, login.sourceAddress, host_.clock_.uptime()) &&
        host_.owner.externalAccessNotice) {
        host_.owner.externalAccessNotice(login);
    }
}


}  // namespace tovrelin::host_service
