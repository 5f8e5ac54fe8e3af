/*
 * Decides from the bundle's settings whether an updater may run, then mirrors a running controller
 * into published properties. `start()` passes the settings through
 * `MacUpdateConfiguration::fromInfo`, hands an accepted configuration to the factory, and keeps
 * the controller only after `startUpdater()` has returned. From then on, values flow from the
 * controller through its observers into the properties, and user actions travel the other way.
 * Until a start succeeds, those actions do nothing.
 */
#include "updates/mac_app_updater.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/base64.h"

namespace tovrelin::updates {

namespace {

// scheme://host/path with nothing else: no user, port, query or fragment.
bool plainHttpsAddress(const std::string& text) {
    constexpr std::string_view scheme = "https://";
    if (text.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string rest = text.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    const std::string host = rest.substr(0, slash);
    const std::string path = rest.substr(slash);
    const auto hostCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    };
    if (!std::all_of(host.begin(), host.end(), hostCharacter)) return false;  // refuses "user@" and ":port"
    const auto pathCharacter = [](char c) {
        // Bytes from 0x80 up fail whether char is signed (negative, so not above 0x20) or unsigned
        // (not below 0x7F).
        return c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '"' && c != '<' && c != '>' && c != '\\' &&
               c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
    };
    if (!std::all_of(path.begin(), path.end(), pathCharacter)) return false;
    // The leading slash makes the whole last path segment match, so
    // "/mac/old-tovrelin-updates.xml" is refused.
    const std::string suffix = std::string("/") + kFeedFileName;
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::optional<MacUpdateConfiguration> MacUpdateConfiguration::fromInfo(const Json& info) {
    if (!info.is_object()) return std::nullopt;
    auto feed = info.find(kFeedURLKey);
    auto key = info.find(kPublicKeyKey);
    if (feed == info.end() || !feed->is_string() || key == info.end() || !key->is_string()) return std::nullopt;
    const auto feedText = feed->get<std::string>();
    if (!plainHttpsAddress(feedText)) return std::nullopt;
    const auto keyText = key->get<std::string>();
    const auto decoded = base64Decode(keyText);  // strict: padding, no blanks or line breaks
    if (!decoded || decoded->size() != 32) return std::nullopt;
    return MacUpdateConfiguration{feedText, keyText};
}

MacAppUpdater::MacAppUpdater(ControllerFactory factory)
    : factory_(std::move(factory)), alive_(std::make_shared<bool>(true)) {}

MacAppUpdater::~MacAppUpdater() = default;

void MacAppUpdater::start(bool runningFromAppBundle, const Json& info) {
    if (controller_) return;
    if (!runningFromAppBundle) return;
    const auto configuration = MacUpdateConfiguration::fromInfo(info);
    if (!configuration || !factory_) return;
    // Held in a local until it has started: if startUpdater() throws, this controller is destroyed
    // and controller_ stays null, which lets a later start() pass the first check.
    auto controller = factory_(*configuration);
    if (!controller) return;
    try {
        controller->startUpdater();
    } catch (const std::exception&) {
        return;  // stays unavailable; the next launch tries again
    }
    controller_ = std::move(controller);
    unavailable = false;
    // The observers capture `this`, so they test this weak pointer before touching a property.
    // alive_ is declared last and therefore destroyed first, so a callback made while controller_
    // is being destroyed already finds it expired.
    std::weak_ptr<bool> alive = alive_;
    controller_->observe({
        [this, alive](bool value) {
            if (alive.lock()) canCheckForUpdates = value;
        },
        [this, alive](bool value) {
            if (alive.lock()) automaticChecks = value;
        },
        [this, alive](std::optional<double> value) {
            if (alive.lock()) lastCheck = value;
        },
    });
}

void MacAppUpdater::setAutomaticChecks(bool on) {
    // The property is not set here; it changes when the controller reports the new value through
    // its observer.
    if (controller_) controller_->setAutomaticChecks(on);
}

void MacAppUpdater::checkForUpdates(const std::function<void()>& bringToFront) {
    if (!canCheckForUpdates.get() || !controller_) return;
    if (bringToFront) bringToFront();
    controller_->checkForUpdates();
}

std::string versionText(const Json& info) {
    auto text = [&](const char* key) -> std::string {
        if (info.is_object()) {
            auto it = info.find(key);
            if (it != info.end() && it->is_string()) return it->get<std::string>();
        }
        return "—";
    };
    return text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")";
}

}  // namespace tovrelin::updates
