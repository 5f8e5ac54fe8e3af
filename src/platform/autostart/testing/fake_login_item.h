#pragma once
// Test support: a login item that records what it was asked in the caller's log and can refuse.

#include <string>
#include <vector>

#include "platform/autostart/autostart.h"

namespace tovrelin::autostart::testing {

class FakeLoginItem : public LoginItemService {
public:
    explicit FakeLoginItem(std::vector<std::string>& log) : log_(log) {}
    bool enabled() const override { return on; }
    void registerItem() override {
        log_.push_back("login.register");
        if (!refuses) on = true;
    }
    void unregisterItem() override {
        log_.push_back("login.unregister");
        on = false;
    }
    bool on = false;
    bool refuses = false;

private:
    std::vector<std::string>& log_;
};

}  // namespace tovrelin::autostart::testing
