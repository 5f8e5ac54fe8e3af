/*
 * Builds the section as plain values from the deliverer's two published values, and joins changes
 * of either into one callback. body() reads everything afresh and keeps no copy, so a redraw is
 * another call to it.
 */
#include "task_delivery/mac_cloud_task_settings.h"

#include <memory>

#include "language/text_lookup.h"

namespace tovrelin::task_delivery {

MacCloudTaskSettings::MacCloudTaskSettings(MacCloudTaskNotifications& notifications,
                                           std::function<language::AppLanguage()> language)
    : notifications_(notifications),
      language_(language ? std::move(language) : [] { return language::AppLanguage::current(); }) {}

MacCloudTaskSettingsSection MacCloudTaskSettings::body() const {
    using Style = MacCloudTaskSettingsSection::Style;
    // Read once per drawing, so that header, label and note cannot end up in different languages.
    const language::AppLanguage shownIn = language_();
    MacCloudTaskSettingsSection section;
    section.header = language::L(kHeaderText, shownIn);
    section.rows.push_back({*notifications_.status, std::nullopt, Style::secondary});
    section.rows.push_back(
        {language::L(kRecipientsLabel, shownIn), std::to_string(*notifications_.recipientCount), Style::standard});
    section.rows.push_back({language::L(kPrivacyText, shownIn), std::nullopt, Style::calloutSecondary});
    return section;
}

Subscription MacCloudTaskSettings::onChange(std::function<void()> changed) {
    // Both subscriptions call this one function object, so any state it carries is common to
    // status and count changes.
    auto shared = std::make_shared<std::function<void()>>(std::move(changed));
    auto forward = [shared](const auto&) { (*shared)(); };
    auto status = std::make_shared<Subscription>(notifications_.status.subscribe(forward));
    auto count = std::make_shared<Subscription>(notifications_.recipientCount.subscribe(forward));
    // The closure shares ownership of both inner subscriptions, and one cancel ends both.
    return Subscription([status, count] {
        status->cancel();
        count->cancel();
    });
}

}  // namespace tovrelin::task_delivery
