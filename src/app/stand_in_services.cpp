#include "app/stand_in_services.h"

#include "language/text_lookup.h"

namespace tovrelin::app {

Subscription StandInScreenService::observe(std::function<void()> changed) {
    return state_.subscribe([changed = std::move(changed)](const ScreenSnapshot&) { changed(); });
}

void StandInScreenService::enable() {
    state_ = ScreenSnapshot{false, false, language::L("원격 화면 서비스를 시작하지 못했습니다.", language::AppLanguage::current())};
}

void StandInScreenService::stop() { state_ = ScreenSnapshot{false, false, std::nullopt}; }

}  // namespace tovrelin::app
