#pragma once
// The software-update wrapper. Packages on Linux are updated by the package manager, so there is
// no self-installing updater behind it here: the bundle's update configuration is still checked
// and the settings section shows the version and why automatic updates are unavailable. A
// controller can be supplied (tests, a future updater); without one the wrapper stays unavailable.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/published.h"

namespace tovrelin::updates {

// The two bundle keys that configure updates, and the file name the feed is published under.
inline constexpr const char* kFeedURLKey = "TovrelinUpdateFeedURL";
inline constexpr const char* kPublicKeyKey = "TovrelinUpdatePublicKey";
inline constexpr const char* kFeedFileName = "tovrelin-updates.xml";

struct MacUpdateConfiguration {
    std::string feedURL;
    std::string publicKey;  // Base64 of a 32-byte Ed25519 key, as stored

    // Nothing unless the feed is a plain https address (host, no user, port, query or fragment)
    // ending in the feed file, and the key is canonical Base64 of exactly 32 bytes.
    static std::optional<MacUpdateConfiguration> fromInfo(const Json& info);
};

// What a started updater offers; every property reports its current value at once and each
// change afterwards, on the owner's loop.
class UpdaterController {
public:
    virtual ~UpdaterController() = default;
    virtual void startUpdater() = 0;  // throws Error when the updater cannot start
    virtual void setAutomaticChecks(bool on) = 0;
    virtual void checkForUpdates() = 0;
    struct Observers {
        std::function<void(bool)> canCheck;
        std::function<void(bool)> automaticChecks;
        std::function<void(std::optional<double>)> lastCheck;  // seconds since 1970
    };
    virtual void observe(Observers observers) = 0;
};

class MacAppUpdater {
public:
    using ControllerFactory = std::function<std::unique_ptr<UpdaterController>(const MacUpdateConfiguration&)>;

    // No factory: no updater exists on this platform, so a start always stays unavailable.
    explicit MacAppUpdater(ControllerFactory factory = nullptr);
    ~MacAppUpdater();

    Published<bool> canCheckForUpdates{false};
    Published<bool> automaticChecks{false};
    Published<std::optional<double>> lastCheck;
    Published<bool> unavailable{true};

    // Silent on every refusal: not run from an application tree, bad configuration, or no updater.
    void start(bool runningFromAppBundle, const Json& info);
    void setAutomaticChecks(bool on);
    // Only while a check can start; `bringToFront` runs first.
    void checkForUpdates(const std::function<void()>& bringToFront = nullptr);

private:
    ControllerFactory factory_;
    std::unique_ptr<UpdaterController> controller_;
    std::shared_ptr<bool> alive_;
};

// "1.4 (57)"; a missing or non-text value shows as "—".
std::string versionText(const Json& info);

}  // namespace tovrelin::updates
