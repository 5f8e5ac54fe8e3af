/*
 * Draws the terminal tasks window from the state of MacTerminalSessions. User actions call the
 * model, its changed signal runs rebuild, and rebuild clears the form, fills it again from the
 * model and ends in syncSheets, which opens or closes dialogs to match. Widgets therefore keep no
 * state of their own: scroll position is carried over by hand, and the web-preview section reads
 * and writes UserDefaults directly. The tmux sheet and the message alert follow model flags, while
 * the removal question is opened straight from a row's button. Korean literals double as the keys
 * by which texts are looked up.
 */
#include "app/terminal_tasks_window.h"

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>

#include "app/brand.h"
#include "app/mac_button.h"
#include "app/mac_switch.h"
#include "app/shell_widgets.h"
#include "base/paths.h"
#include "language/text_lookup.h"

namespace tovrelin::app {

using form::looked;
using form::Q;
using terminal::TerminalSession;
using terminal::TerminalTool;

namespace {

// The length is passed with the pointer, so the title needs no terminating null; its bytes are
// read as UTF-8.
QString toolTitle(TerminalTool tool) { return QString::fromUtf8(tool.title().data(), int(tool.title().size())); }

// Shorthand for buttons without a dialog role. The tmux sheet calls makeMacButton itself where it
// needs ButtonRole::cancel.
QWidget* button(const QString& title, bool primary, bool destructive, std::function<void()> action) {
    return makeMacButton(title, primary, destructive, ButtonRole::none, std::move(action));
}

// An unset or empty USER falls back to the last part of the home path: for "/home/ana" the last
// slash is at 5, so substr(6) gives "ana". Without a slash, npos + 1 wraps to 0 and the whole path
// is returned.
std::string loginName() {
    if (const char* user = std::getenv("USER"); user && *user) return user;
    return paths::homeDirectory().substr(paths::homeDirectory().rfind('/') + 1);
}

}  // namespace

// The row order is a contract with rebuild, which translates a three-row section by position:
// status, recipient count, privacy text. Adding or moving a row here means changing that code too.
task_delivery::MacCloudTaskSettingsSection initialTaskNotificationSection() {
    using task_delivery::MacCloudTaskSettings;
    using Style = task_delivery::MacCloudTaskSettingsSection::Style;
    // Read once, so the header and the rows share one language.
    const auto language = language::AppLanguage::current();
    task_delivery::MacCloudTaskSettingsSection section;
    section.header = language::L(MacCloudTaskSettings::kHeaderText, language);
    section.rows.push_back(
        {language::L("iPhone·iPad에서 작업 알림을 켜세요.", language), std::nullopt, Style::secondary});
    section.rows.push_back({language::L(MacCloudTaskSettings::kRecipientsLabel, language), "0", Style::standard});
    section.rows.push_back(
        {language::L(MacCloudTaskSettings::kPrivacyText, language), std::nullopt, Style::calloutSecondary});
    return section;
}

// --- TerminalToolPicker -------------------------------------------------------------------------

TerminalToolPicker::TerminalToolPicker(TerminalTool selection, std::function<void(TerminalTool)> choose)
    : choose_(std::move(choose)) {
    setObjectName("ToolPicker");
    QFont font = this->font();
    font.setPixelSize(14);
    font.setWeight(QFont::Medium);
    setFont(font);
    setMinimumHeight(30);
    // Ignored makes the layout alone decide the width; otherwise a long tool title would set a
    // minimum for the whole row.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    for (auto tool : TerminalTool::allCases()) addItem(toolTitle(tool));
    // activated is emitted for a choice by the user and not for setCurrentIndex, so update can
    // change the selection without calling choose_ back.
    connect(this, &QComboBox::activated, this, [this](int index) {
        const auto& all = TerminalTool::allCases();
        // An index maps to a tool only because the items were added in the order of allCases; the
        // bounds check also drops -1, Qt's index for no item.
        if (index >= 0 && index < int(all.size()) && choose_) choose_(all[std::size_t(index)]);
    });
    update(selection);
}

// Hides QWidget::update, so repainting this widget from outside needs the qualified name. The
// search starts from index 0, which is what remains when no tool matches.
void TerminalToolPicker::update(TerminalTool selection) {
    int index = 0;
    const auto& all = TerminalTool::allCases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == selection) index = int(i);
    }
    setCurrentIndex(index);
    setAccessibleName(looked("실행할 도구"));
}

// --- MacWebPreviewSettings ----------------------------------------------------------------------

MacWebPreviewSettings::MacWebPreviewSettings(UserDefaults& defaults)
    : form::Section(looked("웹 미리보기")), defaults_(defaults) {
    setObjectName("WebPreview");
    auto* toggleRow = new QWidget;
    auto* toggleLine = new QHBoxLayout(toggleRow);
    toggleLine->setContentsMargins(0, 0, 0, 0);
    const QString toggleTitle = looked("폰에서 컴퓨터의 로컬 웹 서버 열기");
    toggleLine->addWidget(form::text(toggleTitle), 1);
    const bool enabled = defaults_.boolean("webPreviewEnabled");
    // The switch starts from the stored value. Its callback stores first and refreshes second,
    // because refresh reads the settings and not the switch.
    auto* toggle = new MacSwitch(toggleTitle, enabled, [this](bool on) {
        defaults_.set("webPreviewEnabled", on);
        refresh();
    });
    toggle->setObjectName("WebPreviewSwitch");
    toggleLine->addWidget(toggle);
    addRow(toggleRow);

    // The label and the edit field share this container, so refresh can enable or disable both
    // with one call.
    field_ = new QWidget;
    auto* fieldLine = new QHBoxLayout(field_);
    fieldLine->setContentsMargins(0, 0, 0, 0);
    fieldLine->addWidget(form::text(looked("허용 포트")));
    // The default list stands in only when nothing is stored; a stored empty string stays empty in
    // the field, and counts as invalid once the switch is on.
    auto* edit = new QLineEdit(Q(defaults_.string("webPreviewPorts").value_or(MacWebPreview::defaultPorts)));
    edit->setObjectName("WebPreviewPorts");
    // Stored at every edit, valid or not; what the host uses is decided when settings change.
    connect(edit, &QLineEdit::textEdited, this, [this](const QString& text) {
        // textEdited comes from typing and not from setText, so filling the field in code stores
        // nothing.
        defaults_.set("webPreviewPorts", text.toStdString());
        refresh();
    });
    fieldLine->addWidget(edit, 1);
    addRow(field_);
    auto* warning = form::redText(looked("포트는 1024~65535 사이 숫자를 쉼표로 구분해 최대 8개까지 입력하세요."));
    warning->setObjectName("WebPreviewWarning");
    warning_ = warning;
    rows()->addWidget(warning_);
    addRow(form::withSize(
        form::secondaryText(looked(
            "켜면 터미널 권한이 있는 등록 기기가 이 포트의 localhost 서버를 열 수 있습니다. 화면만 허용된 기기는 열 수 없습니다.")),
        13));
    // Must come after field_ and warning_ are assigned, since refresh dereferences both and
    // neither has an initial value.
    refresh();
}

// Asks for the widget's own hidden flag. isVisible would also be false whenever a parent is not on
// screen, so the answer would depend on the window being shown.
bool MacWebPreviewSettings::warningShown() const { return !warning_->isHidden(); }

// Brings the section in line with the settings. It leaves the text of the port field alone, so the
// cursor stays put while the user types.
void MacWebPreviewSettings::refresh() {
    const bool enabled = defaults_.boolean("webPreviewEnabled");
    const std::string text = defaults_.string("webPreviewPorts").value_or(MacWebPreview::defaultPorts);
    field_->setEnabled(enabled);
    // Warns only when the switch is on and the list fails to parse: "3000, , 5173" passes because
    // empty pieces are skipped, "65536" warns, and with the switch off neither does.
    warning_->setHidden(!(enabled && !MacWebPreview::parse(text)));
    if (auto* toggle = findChild<MacSwitch*>("WebPreviewSwitch"); toggle && toggle->isOn() != enabled) {
        // The switch shows the stored value: replace it to show the new one.
        auto* parent = toggle->parentWidget();
        // The cast relies on the constructor having put the switch into a QHBoxLayout; changing
        // that row's layout type means changing this line.
        auto* line = static_cast<QHBoxLayout*>(parent->layout());
        const QString title = toggle->accessibleName();
        auto* next = new MacSwitch(title, enabled, [this](bool on) {
            defaults_.set("webPreviewEnabled", on);
            refresh();
        });
        next->setObjectName("WebPreviewSwitch");
        // replaceWidget hands back the layout item of the old switch, which the caller must
        // delete; the old widget itself is not deleted by this.
        delete line->replaceWidget(toggle, next);
        // The old switch stays a child until its deferred deletion. Without its name, findChild
        // returns the new one in the meantime.
        toggle->setObjectName(QString());
        toggle->hide();
        // Deferred because refresh can be running inside this very switch's callback, where an
        // immediate delete would destroy the object still executing.
        toggle->deleteLater();
    }
}

// --- TerminalSessionsView -------------------------------------------------------------------------

TerminalSessionsView::TerminalSessionsView(ShellModel& shell, UserDefaults& defaults,
                                           std::unique_ptr<MacTerminalSessions> model,
                                           std::function<task_delivery::MacCloudTaskSettingsSection()> notifications)
    : shell_(shell), defaults_(defaults), model_(std::move(model)), notificationsSource_(std::move(notifications)) {
    setObjectName("TerminalTasks");
    setFont(AppTypography::body());
    // A null model is replaced already here, so the connections below and every later use can
    // dereference model_.
    if (!model_) model_ = std::make_unique<MacTerminalSessions>(MacTerminalSessions::systemEnvironment());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = new form::Form;
    column->addWidget(form_);
    connect(model_.get(), &MacTerminalSessions::changed, this, &TerminalSessionsView::rebuild);
    // A change of the UI language reaches every view through the shell's model; nothing else of
    // the shell's state is shown here, and a rebuild would take the focus from the port field.
    shownLanguage_ = language::AppLanguage::current();
    connect(&shell_, &ShellModel::changed, this, [this] {
        if (language::AppLanguage::current() == shownLanguage_) return;
        shownLanguage_ = language::AppLanguage::current();
        rebuild();
    });
    // Back from the terminal where tmux was being installed: look again.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The check keeps an ordinary switch back to the application from running a tmux command
        // each time.
        if (state == Qt::ApplicationActive && model_->installationPending) model_->refresh();
    });
    rebuild();
}

TerminalSessionsView::~TerminalSessionsView() = default;

// Lists the sessions at each show, so tasks begun or ended while the window was hidden are picked
// up. The result arrives later through changed and rebuild; a missing tmux shows up the same way,
// as the installer sheet.
void TerminalSessionsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->refresh();
}

// Once a section has been delivered here it takes precedence over notificationsSource_, which in
// turn precedes the initial section. It is kept, so later rebuilds draw it again.
void TerminalSessionsView::notificationsChanged(task_delivery::MacCloudTaskSettingsSection section) {
    notifications_ = std::move(section);
    rebuild();
}

// Redraws everything, whatever changed. Pointers to widgets inside the form must not be kept
// across a call, and input focus in the form is lost.
void TerminalSessionsView::rebuild() {
    auto& m = *model_;
    window()->setWindowTitle(looked("터미널"));
    setLocale(QLocale(language::AppLanguage::current() == language::AppLanguage::korean ? "ko" : "en"));
    // Read before clear empties the form, and put back after finish, so a redraw does not throw
    // the reader back to the top.
    const int scrolled = form_->verticalScrollBar() ? form_->verticalScrollBar()->value() : 0;
    form_->clear();

    // 1. What this window is for, and a pending tmux installation.
    auto* intro = new form::Section(looked("폰에서 이어 쓰는 터미널"));
    intro->addRow(form::secondaryText(looked(
        "여기서 시작한 작업은 폰·iPad의 Tovrelin 터미널에서 이어 쓸 수 있습니다. 연결이 끊겨도 작업은 이 컴퓨터에 남습니다.")));
    if (m.installationPending) {
        auto* pending = new QWidget;
        pending->setObjectName("InstallationPending");
        auto* lines = new QVBoxLayout(pending);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(8);
        lines->addWidget(
            form::text(looked("터미널에서 설치를 마친 뒤 설치 확인을 누르세요. 실패하면 다시 설치할 수 있습니다.")));
        auto* buttons = new QHBoxLayout;
        buttons->addWidget(button(looked("설치 확인"), false, false, [this] { model_->refresh(); }));
        // Only raises the flag; the resulting changed signal leads to syncSheets, which opens the
        // sheet.
        buttons->addWidget(button(looked("다시 설치…"), false, false, [this] { model_->setShowTmuxSetup(true); }));
        buttons->addStretch(1);
        lines->addLayout(buttons);
        pending->setEnabled(!m.busy);
        intro->addRow(pending);
    }
    form_->add(intro);

    // 2. A new task.
    auto* start = new form::Section(looked("새 작업"));
    start->setObjectName("NewTask");
    auto* startBody = new QWidget;
    auto* startColumn = new QVBoxLayout(startBody);
    startColumn->setContentsMargins(0, 0, 0, 0);
    startColumn->setSpacing(12);
    auto* toolRow = new QHBoxLayout;
    toolRow->setSpacing(8);
    toolRow->addWidget(form::text(looked("실행할 도구")));
    toolRow->addWidget(new TerminalToolPicker(m.tool, [this](TerminalTool tool) { model_->setTool(tool); }), 1);
    startColumn->addLayout(toolRow);
    auto* directoryRow = new QHBoxLayout;
    auto* directory = new QLabel;
    directory->setObjectName("ProjectDirectory");
    // Folder names may contain characters such as "<b>"; plain text shows them literally instead
    // of taking them as markup.
    directory->setTextFormat(Qt::PlainText);
    directory->setTextInteractionFlags(Qt::TextSelectableByMouse);
    directory->setToolTip(Q(m.directory));
    // Together with the Ignored policy this lets the label shrink below its text, so a long path
    // cannot widen the window.
    directory->setMinimumWidth(10);
    directory->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Two lines at most, cut in the middle; the tooltip has it whole.
    directory->setText(directory->fontMetrics().elidedText(Q(m.directory), Qt::ElideMiddle, 2 * 300));
    directory->setWordWrap(true);
    directoryRow->addWidget(directory, 1);
    directoryRow->addWidget(button(looked("프로젝트 선택…"), false, false, [this] { model_->chooseDirectory(); }));
    startColumn->addLayout(directoryRow);
    auto* startRow = new QHBoxLayout;
    auto* startButton = button(looked("작업 시작"), true, false, [this] { model_->start(); });
    startButton->setObjectName("StartTaskButton");
    startRow->addWidget(startButton);
    startRow->addStretch(1);
    startColumn->addLayout(startRow);
    // Tool, folder and start button are locked together, so the choices cannot change under a
    // command that is still running.
    startBody->setEnabled(!m.busy);
    start->addRow(startBody);
    form_->add(start);

    // 3. The running tasks.
    auto* running = new form::Section;
    running->setObjectName("RunningTasks");
    auto* header = new QHBoxLayout;
    header->addWidget(form::withSize(form::text(looked("진행 중인 작업")), 14, QFont::DemiBold));
    header->addStretch(1);
    if (m.busy) {
        auto* progress = new QProgressBar;
        progress->setObjectName("BusyIndicator");
        // Equal minimum and maximum turn the bar into a moving indicator without a percentage; the
        // commands report no progress.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedSize(40, 6);
        header->addWidget(progress);
    }
    auto* refresh = button(looked("새로고침"), false, false, [this] { model_->refresh(); });
    refresh->setObjectName("RefreshButton");
    refresh->setEnabled(!m.busy);
    header->addWidget(refresh);
    running->addRow(header);
    if (m.sessions.empty()) {
        auto* empty = form::secondaryText(looked("진행 중인 작업이 없습니다. 프로젝트를 선택하고 작업을 시작하세요."));
        empty->setObjectName("NoTasks");
        running->addRow(empty);
    }
    for (const auto& session : m.sessions) {
        auto* row = new QWidget;
        row->setObjectName(Q("Session-" + session.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(5);
        auto* name = form::withSize(form::text(Q(session.title())), 14, QFont::DemiBold);
        name->setObjectName("SessionTitle");
        texts->addWidget(name);
        auto* detail = form::withSize(form::secondaryText(toolTitle(session.tool) + " · " + Q(session.directory)), 12);
        detail->setObjectName("SessionDetail");
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        // The session is captured by value: the loop's reference points into the model's vector,
        // whose contents can change before the click comes.
        line->addWidget(button(looked("터미널 열기"), false, false, [this, session] {
            try {
                // The id also names the script, giving "<id>.command", so opening the same task
                // again reuses that file name.
                model_->openCommand(session.attachCommand(), session.id);
            } catch (const std::exception& e) {
                // The exception is turned into a message here because it must not escape through
                // Qt's event handling; the alert then shows it.
                model_->setMessage(std::string(e.what()));
            }
        }));
        line->addWidget(button(looked("작업 종료…"), false, true, [this, session] { confirmRemoval(session); }));
        row->setEnabled(!m.busy);
        running->addRow(row);
    }
    form_->add(running);

    // 4. Task notifications and web preview.
    auto notifications = notifications_         ? *notifications_
                         : notificationsSource_ ? notificationsSource_()
                                                : initialTaskNotificationSection();
    // Every text follows the UI language of this drawing. The status was set in the language of its
    // moment; looking it up turns a table text either way (and leaves any other as it is).
    if (notifications.rows.size() == 3) {
        using task_delivery::MacCloudTaskSettings;
        // Three rows are taken to be status, recipients and privacy text. The two fixed texts are
        // set afresh, the status is looked up, and the values, such as the count "2", stay as
        // delivered. A section of another size is drawn untranslated.
        const auto language = language::AppLanguage::current();
        notifications.header = language::L(MacCloudTaskSettings::kHeaderText, language);
        notifications.rows[0].text = language::L(notifications.rows[0].text, language);
        notifications.rows[1].text = language::L(MacCloudTaskSettings::kRecipientsLabel, language);
        notifications.rows[2].text = language::L(MacCloudTaskSettings::kPrivacyText, language);
    }
    auto* notes = new form::Section(Q(notifications.header));
    notes->setObjectName("TaskNotifications");
    using Style = task_delivery::MacCloudTaskSettingsSection::Style;
    for (const auto& entry : notifications.rows) {
        // A value decides the layout before the style is looked at, so a row with one is drawn as
        // text and value whatever its style says.
        if (entry.value) {
            auto* row = new QHBoxLayout;
            row->addWidget(form::text(Q(entry.text)), 1);
            row->addWidget(form::text(Q(*entry.value)));
            notes->addRow(row);
        } else if (entry.style == Style::calloutSecondary) {
            notes->addRow(form::withSize(form::secondaryText(Q(entry.text)), 13));
        } else if (entry.style == Style::secondary) {
            notes->addRow(form::secondaryText(Q(entry.text)));
        } else {
            notes->addRow(form::text(Q(entry.text)));
        }
    }
    form_->add(notes);
    // A new section is made at each rebuild. Typed ports survive because every edit has already
    // been stored.
    form_->add(new MacWebPreviewSettings(defaults_));

    // 5. What the phone needs.
    auto* phone = new form::Section(looked("폰 연결 준비"));
    auto* userRow = new QHBoxLayout;
    userRow->addWidget(form::text(looked("컴퓨터 사용자 이름")), 1);
    auto* user = form::text(Q(loginName()));
    user->setTextInteractionFlags(Qt::TextSelectableByMouse);
    userRow->addWidget(user);
    phone->addRow(userRow);
    phone->addRow(form::text(looked("메인 화면에서 컴퓨터 연결을 허용하고 QR로 기기를 등록하세요.")));
    phone->addRow(form::withSize(
        form::secondaryText(looked(
            "컴퓨터에는 tmux와 사용할 CLI의 설치·로그인이 필요합니다. 일반 터미널에서 이미 실행한 작업은 이 목록에 "
            "자동으로 나타나지 않습니다. 컴퓨터가 잠자거나 재시동하면 연결을 사용할 수 없습니다.")),
        13));
    form_->add(phone);
    form_->finish();
    // setValue limits the number to the bar's range, so an old position beyond the end of a
    // shorter form is cut back.
    if (form_->verticalScrollBar()) form_->verticalScrollBar()->setValue(scrolled);
    syncSheets();
}

// Compares the model's flags with the open dialogs and acts only on a difference, so it can run
// after every rebuild. The QPointers make this work: they turn null by themselves once a closed
// dialog is deleted.
void TerminalSessionsView::syncSheets() {
    auto& m = *model_;
    // The tmux sheet follows showTmuxSetup both ways.
    if (m.showTmuxSetup && !tmuxSheet_) {
        auto* sheet = new QDialog(this);
        sheet->setObjectName("TmuxSheet");
        sheet->setWindowModality(Qt::WindowModal);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->setFixedWidth(440);
        sheet->setFont(AppTypography::body());
        auto* column = new QVBoxLayout(sheet);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(16);
        column->addWidget(form::withSize(form::text(looked("tmux를 설치할까요?")), 20, QFont::Bold));
        column->addWidget(form::text(
            looked("컴퓨터와 폰에서 같은 작업을 이어 쓰려면 tmux가 필요합니다. 터미널을 열어 시스템의 패키지 "
                   "관리자(apt-get, dnf, zypper 또는 pacman)로 tmux를 설치합니다. 관리자 암호를 요청할 수 있습니다.")));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        // Cancel does not close the sheet itself. It lowers the flag, changed leads to rebuild,
        // and syncSheets then ends the sheet with done(0).
        buttons->addWidget(makeMacButton(looked("취소"), false, false, ButtonRole::cancel,
                                         [this] { model_->setShowTmuxSetup(false); }));
        auto* install =
            makeMacButton(looked("터미널에서 설치"), true, false, ButtonRole::none, [this] { model_->installTmux(); });
        install->setObjectName("InstallTmuxButton");
        buttons->addWidget(install);
        column->addLayout(buttons);
        connect(sheet, &QDialog::finished, this, [this](int) {
            // Covers closing by Escape or the title bar, where the flag is still up and would
            // reopen the sheet at the next rebuild. When the model lowered it first, the check
            // avoids a needless second change.
            if (model_->showTmuxSetup) model_->setShowTmuxSetup(false);
        });
        tmuxSheet_ = sheet;
        // open returns at once, unlike exec, so the rebuild that led here finishes while the sheet
        // is up.
        sheet->open();
    } else if (!m.showTmuxSetup && tmuxSheet_) {
        tmuxSheet_->done(0);
    }
    // The message alert, presented while the model holds a message.
    if (m.message && !alert_) {
        auto* alert = new QMessageBox(QMessageBox::Information, looked("확인이 필요해요"), looked("확인이 필요해요"),
                                      QMessageBox::NoButton, this);
        alert->setObjectName("MessageAlert");
        alert->setInformativeText(Q(*m.message));
        alert->addButton(looked("확인"), QMessageBox::AcceptRole);
        alert->setWindowModality(Qt::WindowModal);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        // Clearing the message is what ends the alert for the model; left in place, it would bring
        // up a new alert at the next rebuild.
        connect(alert, &QMessageBox::finished, this, [this](int) { model_->setMessage(std::nullopt); });
        alert_ = alert;
        keepTitleWhole(alert);  // last: setting a text lays the box out anew
        alert->open();
    }
}

void TerminalSessionsView::confirmRemoval(const TerminalSession& session) {
    // One question at a time: a further request is dropped while a dialog exists, even for another
    // session.
    if (removal_) return;
    auto* dialog = new QMessageBox(QMessageBox::Warning, looked("작업을 제거할까요?"), looked("작업을 제거할까요?"),
                                   QMessageBox::NoButton, this);
    dialog->setObjectName("RemovalConfirmation");
    dialog->setInformativeText(
        toolTitle(session.tool) + " · " + Q(session.directory) + "\n\n" +
        looked(
            "이 작업의 실행 중인 프로세스를 종료하고 목록에서 제거합니다. 연결된 컴퓨터·폰의 터미널도 닫힙니다. 프로젝트 파일은 삭제하지 않습니다."));
    auto* remove = dialog->addButton(looked("작업 종료 및 제거"), QMessageBox::DestructiveRole);
    auto* cancel = dialog->addButton(looked("취소"), QMessageBox::RejectRole);
    dialog->setEscapeButton(cancel);
    // Cancel answers both Escape and Enter, so ending a task takes a deliberate click on the other
    // button or moving the focus to it.
    dialog->setDefaultButton(qobject_cast<QPushButton*>(cancel));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QMessageBox::finished, this, [this, dialog, remove, session](int) {
        // The clicked button is compared because the number passed to finished has no fixed
        // meaning for buttons added with their own text.
        if (dialog->clickedButton() != remove) return;
        // Queued so that the removal, and the rebuild it causes, start after the dialog has
        // finished closing. With this as the context, the call is dropped if the view is destroyed
        // first. The captured copy keeps the session valid until then.
        QMetaObject::invokeMethod(
            this, [this, session] { model_->remove(session); }, Qt::QueuedConnection);
    });
    removal_ = dialog;
    dialog->open();
}

}  // namespace tovrelin::app
