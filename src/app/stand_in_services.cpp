#include "app/stand_in_services.h"

#include "language/text_lookup.h"

namespace tovrelin::app {

Subscription StandInScreenService::observe(std::function<void()> changed) {
    return state_.subscribe([changed = std::move(changed)](const ScreenSnapshot&) { changed(); });
}

void StandInScreenService::enable() {
    std::string message = language::L("원격 화면 서비스를 시작하지 못했습니다.", language::AppLanguage::current());
    if (reason_) message += " (" + *reason_ + ")";
    state_ = ScreenSnapshot{false, false, std::move(message)};
}

void StandInScreenService::stop() { state_ = ScreenSnapshot{false, false, std::nullopt}; }

}  // namespace tovrelin::app
