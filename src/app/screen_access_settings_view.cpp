/*
 * Builds the screen-access section from a plain struct of values and callbacks. Shared rules
 * decide which switches can be used and which status line shows; build() turns their answers into
 * rows. The widgets receive copies of the callbacks, so the section does not refer back to the
 * struct, and a change of state needs another build().
 */
#include "app/screen_access_settings_view.h"
#include "app/error_texts.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>

#include "app/mac_switch.h"
#include "app/settings_rules.h"

namespace tovrelin::app {

using form::looked;

namespace {

// Enabling and the tooltip are set on the row widget, so they cover the title and the switch
// together. An empty help text leaves the row without a tooltip, as for the control row.
QWidget* switchRow(const char* name, const QString& title, bool on, bool enabled, const QString& help,
                   std::function<void(bool)> action) {
    auto* row = new QWidget;
    row->setObjectName(name);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(form::text(title), 1);
    line->addWidget(new MacSwitch(title, on, std::move(action)));
    row->setEnabled(enabled);
    if (!help.isEmpty()) row->setToolTip(help);
    return row;
}

QPushButton* borderless(const QString& title, std::function<void()> action) {
    auto* button = new QPushButton(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
        if (action) action();
    });
    return button;
}

}  // namespace

// The section is not placed under a parent here, so the caller has to add it to a layout or own
// it.
form::Section* RemoteDesktopSettingsContent::build() const {
    auto* section = new form::Section(looked("화면 접근"));
    section->setObjectName("ScreenAccess");
    // Depends on the connection, view and control permissions; whether the clipboard is allowed
    // plays no part in which rows are enabled.
    const auto enabled = screenRowsEnabled(connectionAllowed, viewAllowed, controlAllowed);
    section->addRow(switchRow(
        "ViewRow", looked("화면 보기 허용"), viewAllowed, enabled.view,
        looked("iPhone·iPad에서 이 컴퓨터의 화면을 보고 조작합니다. 컴퓨터 연결을 허용하고 기기를 등록하세요."),
        setView));
    section->addRow(
        switchRow("ControlRow", looked("키보드·마우스 조작 허용"), controlAllowed, enabled.control, {}, setControl));
    section->addRow(switchRow(
        "ClipboardRow", looked("텍스트 클립보드 공유 허용"), clipboardAllowed, enabled.clipboard,
        looked(
            "조작을 허용한 기기에서 직접 누를 때만 텍스트를 복사합니다. 클립보드에는 암호 등 민감한 내용이 있을 수 있습니다. 최대 64KB이며 이미지와 파일은 지원하지 않습니다."),
        setClipboard));

    auto* status = new QWidget;
    status->setObjectName("ScreenStatusRow");
    auto* line = new QHBoxLayout(status);
    line->setContentsMargins(0, 0, 0, 0);
    // Each case has to set both pointers, because the code after the switch uses them unchecked. A
    // new status needs a label and a button too.
    QLabel* label = nullptr;
    QPushButton* button = nullptr;
    switch (screenStatusRow(connected, viewAllowed)) {
        case ScreenStatusRow::connected: {
            label = form::text(looked("원격 화면 연결 중"));
            // Works on a copy of the label's palette and changes the text colour alone, so its
            // other colours stay as they were.
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, QColor(0x2E, 0x9E, 0x44));
            label->setPalette(palette);
            button = borderless(looked("화면 공유 중지"), stop);
            button->setStyleSheet("QPushButton { color: #d93025; }");
            button->setToolTip(looked("원격 연결 모두 종료"));
            button->setObjectName("StopSharingButton");
            break;
        }
        case ScreenStatusRow::waiting:
            label = form::secondaryText(looked("내 기기 연결 대기 중"));
            button = borderless(looked("화면 공유 도움말…"), openHelp);
            button->setObjectName("ScreenHelpButton");
            break;
        // Differs from waiting only in the label; the help button keeps the same object name, so a
        // lookup by name works in both states.
        case ScreenStatusRow::off:
            label = form::secondaryText(looked("원격 화면 꺼짐"));
            button = borderless(looked("화면 공유 도움말…"), openHelp);
            button->setObjectName("ScreenHelpButton");
            break;
    }
    label->setObjectName("ScreenStatus");
    line->addWidget(label, 1);
    line->addWidget(button);
    section->addRow(status);
    // The message row exists only while there is a message, and the text goes through
    // userErrorText() before it is shown.
    if (message) {
        auto* text = form::withSize(form::orangeText(userErrorText(*message)), 13);
        text->setObjectName("ScreenMessage");
        section->addRow(text);
    }
    return section;
}

}  // namespace tovrelin::app
