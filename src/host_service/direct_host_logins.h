#pragma once
// Logins and store changes: the device lists the two transports admit, the screen files they
// name, the forwarded ports, the policy changes the user makes to the host store, and the outside
// logins shown.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/published.h"
#include "base/uuid.h"
#include "host_service/direct_host_concerns.h"
#include "host_service/direct_host_shared.h"
#include "pairing/device_access.h"
#include "ssh_access/ssh_authentication.h"
#include "ssh_access/ssh_configuration.h"
#include "ssh_access/ssh_transport.h"

namespace tovrelin::host_service {

// The main loop's; its screen files are written on the host's ordered file worker. A change to
// the store ends the pairing under way, and only logins of the current outside period are kept.
class DirectHostLogins {
public:
    DirectHostLogins(HostContext context, PairingControl& pairing, const OutsidePeriod& outside)
        : context_(context), pairing_(pairing), outside_(outside) {}
    DirectHostLogins(const DirectHostLogins&) = delete;
    DirectHostLogins& operator=(const DirectHostLogins&) = delete;

    Published<std::map<Uuid, ssh_access::DirectSSHAuthentication>>& lastExternalAccess() { return lastExternalAccess_; }
    Published<std::vector<ssh_access::DirectSSHAuthentication>>& externalAccessHistory() {
        return externalAccessHistory_;
    }
    // Shows the history read from the store, with each device's newest login.
    void adoptHistory(std::vector<ssh_access::DirectSSHAuthentication> history);

    std::uint16_t screenPort() const { return screenPort_; }
    // The screen port a start begins with (none when absent).
    void adoptScreenPort(std::optional<std::uint16_t> port) {
        screenPort_ = port.value_or(DirectHostTerms::kNoScreenPort);
    }
    const std::vector<std::uint16_t>& webPreviewPorts() const { return webPreviewPorts_; }

    void setScreenPort(std::optional<std::uint16_t> port);
    void setWebPreviewPorts(std::vector<std::uint16_t> ports);
    void revoke(const Uuid& deviceID);
    void setAccess(pairing::DirectDeviceAccess access, const Uuid& deviceID);
    void setRemoteShell(bool enabled, const Uuid& deviceID);
    void refreshScreenTokens();
    std::vector<std::uint16_t> forwardedPorts(std::uint16_t screen) const;
    DirectHostTerms::DeviceLists devices(bool invalidateAccess);
    void recordExternalAccess(const ssh_access::DirectSSHAuthentication& login);
    // The watchdog's part: follows the screen port and refreshes the screen tokens when due.
    void maintain();

    // As DevicePolicies says.
    void replaceDevicePolicies(std::function<void()> then = {});

private:
    // A completion for `count` file writes of the current transports: posts `then`, or stops sharing
    // on a failure, unless the transports have been replaced meanwhile.
    ssh_access::DirectSSHTransport::Done whenWritten(int count, std::function<void()> then);
    void replaceForwardedPorts(const std::vector<std::uint16_t>& ports);
    // A screen endpoint file (no route) or a screen descriptor of a device.
    struct ScreenFile {
        Uuid deviceID;
        std::optional<ssh_access::DirectSSHRoute> route;
        std::string text;
    };
    // Writes them off the loop after every write asked for before; a failure stops sharing.
    void writeScreenFiles(std::vector<ScreenFile> files);
    // Makes `change` to the store and has the lists follow; the pairing under way ends first.
    void runStoreChange(const std::function<void(host_store::DirectHostStore&)>& change, bool emptyTransportsFirst);

    HostContext context_;
    PairingControl& pairing_;
    const OutsidePeriod& outside_;
    Published<std::map<Uuid, ssh_access::DirectSSHAuthentication>> lastExternalAccess_;
    Published<std::vector<ssh_access::DirectSSHAuthentication>> externalAccessHistory_;
    ssh_access::DirectExternalAccessNoticePolicy noticePolicy_;
    std::uint16_t screenPort_ = DirectHostTerms::kNoScreenPort;
    std::vector<std::uint16_t> webPreviewPorts_;
    double lastScreenTokenRefresh_ = -std::numeric_limits<double>::infinity();
};

}  // namespace tovrelin::host_service
