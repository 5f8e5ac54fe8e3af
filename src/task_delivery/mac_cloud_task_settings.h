#pragma once
// The state the settings section about task notifications shows: the deliverer's status, the
// number of registered devices and a note on what is uploaded. It only shows state and has no
// control. The section is drawn again whenever the deliverer's status or count changes; the Qt
// view renders what body() returns.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/published.h"
#include "language/app_language.h"
#include "task_delivery/mac_cloud_task_notifications.h"

namespace tovrelin::task_delivery {

struct MacCloudTaskSettingsSection {
    enum class Style {
        secondary,         // secondary foreground
        standard,          // the default look
        calloutSecondary,  // callout font, secondary foreground
    };
    struct Row {
        std::string text;                  // the text, or the label of a labelled value
        std::optional<std::string> value;  // the value of a labelled value
        Style style = Style::standard;
        friend bool operator==(const Row&, const Row&) = default;
    };

    std::string header;
    std::vector<Row> rows;
    friend bool operator==(const MacCloudTaskSettingsSection&, const MacCloudTaskSettingsSection&) = default;
};

class MacCloudTaskSettings {
public:
    // Korean source texts, looked up in the UI language of each drawing.
    static constexpr std::string_view kHeaderText = "작업 알림";
    static constexpr std::string_view kRecipientsLabel = "알림 등록 기기";
    static constexpr std::string_view kPrivacyText =
        "같은 iCloud 계정의 기기에서 받습니다. 작업 정보는 암호화되며 화면·터미널 내용은 올리지 않습니다.";

    // No language function: the user's current choice at every drawing. The deliverer outlives
    // the section.
    explicit MacCloudTaskSettings(MacCloudTaskNotifications& notifications,
                                  std::function<language::AppLanguage()> language = {});

    // The section as it is to be drawn now: the header and three rows. The status is shown as the
    // deliverer stored it, in the language of the moment it was set.
    MacCloudTaskSettingsSection body() const;

    // `changed` runs on the deliverer's loop after every change of its status or count, for as
    // long as the subscription lives.
    [[nodiscard]] Subscription onChange(std::function<void()> changed);

private:
    MacCloudTaskNotifications& notifications_;
    std::function<language::AppLanguage()> language_;
};

}  // namespace tovrelin::task_delivery
