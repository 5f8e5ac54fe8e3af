#include "host_service/router_mapping.h"

namespace tovrelin::host_service {

std::string_view nameOf(RouterMappingState state) {
    switch (state) {
        case RouterMappingState::off: return "off";
        case RouterMappingState::requesting: return "requesting";
        case RouterMappingState::mapped: return "mapped";
        case RouterMappingState::unavailable: return "unavailable";
    }
    return "off";
}

std::string_view nameOf(RouterMappingFailureCase failure) {
    switch (failure) {
        case RouterMappingFailureCase::unsupported: return "unsupported";
        case RouterMappingFailureCase::disabled: return "disabled";
        case RouterMappingFailureCase::noAddress: return "noAddress";
        case RouterMappingFailureCase::nonPublicAddress: return "nonPublicAddress";
        case RouterMappingFailureCase::timeout: return "timeout";
        case RouterMappingFailureCase::system: return "system";
    }
    return "system";
}

RouterMappingRequest::RouterMappingRequest(RouterMappingTransport transport, std::uint16_t internalPort,
                                           std::uint32_t interfaceIndex)
    : transport(transport), internalPort(internalPort), interfaceIndex(interfaceIndex) {
    if (internalPort <= 1023) throw RouterMappingFailure::unsupported();
}

namespace {

class UnsupportedController final : public RouterMappingControlling {
public:
    explicit UnsupportedController(RouterMappingOnChange onChange) : onChange_(std::move(onChange)) {}
    void start() override {
        if (value_.enabled) return;
        value_.enabled = true;
        value_.state = RouterMappingState::unavailable;
        value_.failure = RouterMappingFailureCase::unsupported;
        if (onChange_) onChange_(value_);
    }
    void maintain() override {}
    void stop() override {
        value_ = AutomaticSetupSnapshot::idle();
        if (onChange_) onChange_(value_);
    }
    AutomaticSetupSnapshot snapshot() override { return value_; }

private:
    RouterMappingOnChange onChange_;
    AutomaticSetupSnapshot value_;
};

}  // namespace

RouterMappingControllerFactory unsupportedRouterMapping() {
    return [](const RouterMappingRequest&, std::optional<std::uint16_t>, RouterMappingOnChange onChange) {
        return std::make_unique<UnsupportedController>(std::move(onChange));
    };
}

}  // namespace tovrelin::host_service
