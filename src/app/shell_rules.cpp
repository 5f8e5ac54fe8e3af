/*
 * Stateless decisions behind the tray panel, its icon, pairing and the first run: the same
 * arguments give the same answer. For a pairing request, the result of existingDevice, null when
 * no paired key matches, is what defaultAccess and accessOptions expect, and the two must agree so
 * that the default is among the options. Where several conditions can hold at once, the order of
 * the tests sets which one wins.
 */
#include "app/shell_rules.h"

#include <algorithm>
#include <cmath>

namespace tovrelin::app {

Point panelOrigin(const Rect& button, const Rect& visible, double width, double height) {
    // The right bound is applied last, so it wins when the panel is wider than the screen: 360
    // wide on 0 to 300 gives min(-60, 732) = -60.
    const double x = std::min(visible.right() - width, std::max(visible.left(), button.midX() - width / 2));
    double y = button.bottom() + kPanelGap;
    if (y + height > visible.bottom()) {
        // No room under the icon: open above it, as a bottom tray needs.
        y = std::max(visible.top(), button.top() - kPanelGap - height);
    }
    return {x, y};
}

std::optional<Rect> resizedPanel(const Rect& frame, double width, double height, bool visible,
                                 const std::optional<Rect>& visibleFrame) {
    // Negated comparisons also reject NaN, which a plain `<= 0` would let through.
    if (!(width > 0) || !(height > 0)) return std::nullopt;
    if (std::abs(frame.width - width) <= 0.5 && std::abs(frame.height - height) <= 0.5) return std::nullopt;
    Rect next{frame.x, frame.y, width, height};
    if (visible && visibleFrame) next.y = std::min(frame.y, visibleFrame->bottom() - height);
    return next;
}

StatusIcon statusIcon(bool sharing, bool screenConnected) {
    if (screenConnected) return StatusIcon::connected;
    return sharing ? StatusIcon::active : StatusIcon::idle;
}

RegistrationStep registrationStep(bool lastPaired, bool pending, bool approved) {
    if (lastPaired) return RegistrationStep::completed;
    // Tested before `approved`, so a pending request shows even when both are set.
    if (pending) return RegistrationStep::request;
    if (approved) return RegistrationStep::waiting;
    return RegistrationStep::invitation;
}

const host_store::DirectRegisteredDevice* existingDevice(const host_store::DirectHostState* state,
                                                         const pairing::DirectPairingRequest* pending) {
    if (!state || !pending) return nullptr;
    // `device` must stay a reference: its address is returned, and a copy would be gone by then.
    for (const auto& device : state->devices) {
        if (device.publicKey == pending->publicKey) return &device;
    }
    return nullptr;
}

pairing::DirectDeviceAccess defaultAccess(const host_store::DirectRegisteredDevice* existing) {
    return existing ? existing->access : pairing::DirectDeviceAccess(pairing::DirectDeviceAccess::screenControl);
}

std::optional<std::string_view> controlSwitchNote(pairing::DirectDeviceAccess access, bool controlAllowed) {
    const bool control =
        access == pairing::DirectDeviceAccess::full || access == pairing::DirectDeviceAccess::screenControl;
    if (!control || controlAllowed) return std::nullopt;
    // The view refers to a string literal, so it stays valid after the return.
    return "키보드·마우스 조작은 설정 ▸ 접근에서 ‘키보드·마우스 조작 허용’도 켜야 합니다. 지금은 꺼져 있습니다.";
}

std::vector<pairing::DirectDeviceAccess> accessOptions(const host_store::DirectRegisteredDevice* existing) {
    std::vector<pairing::DirectDeviceAccess> options{pairing::DirectDeviceAccess::screenView,
                                                     pairing::DirectDeviceAccess::screenControl,
                                                     pairing::DirectDeviceAccess::full};
    // defaultAccess returns `paused` for such a device, so the picker needs an entry to select.
    if (existing && existing->access == pairing::DirectDeviceAccess::paused)
        options.push_back(pairing::DirectDeviceAccess::paused);
    return options;
}

bool shouldShowOnboarding(const std::optional<host_store::DirectHostState>& state, bool onboardingFinished) {
    if (state && !state->devices.empty()) return false;
    return !onboardingFinished;
}

}  // namespace tovrelin::app
