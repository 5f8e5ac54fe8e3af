/*
 * Shows the registered devices, one section each, with their access, remote shell permission, last
 * outside connection and a button to revoke them. The whole form is built anew from the model on
 * each change the model announces and after each operation, so its widgets hold no state worth
 * keeping. A control hands its change to the model's perform together with a callback; the
 * callback stores the error, if any, and rebuilds. What must outlive a rebuild, such as the error
 * and the open confirmation, is kept in members of the view.
 */
#include "app/device_settings_view.h"
#include "app/error_texts.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

#include "app/mac_switch.h"
#include "app/settings_rules.h"
#include "app/shell_widgets.h"

namespace tovrelin::app {

using form::looked;
using form::Q;

namespace {

// Seconds since 2001-01-01 00:00:00 UTC.
constexpr qint64 kReferenceEpoch = 978307200;

// Each line is looked up on its own before joining, because the lookup is made per sentence, not
// for the joined text.
QString joinedLooked(const std::vector<std::string>& lines) {
    QStringList out;
    for (const auto& line : lines) out << looked(line.c_str());
    return out.join('\n');
}

}  // namespace

// The second sentence is added only while connections from outside are off, when the permission
// can be granted but has no effect yet.
QString remoteShellHelp(bool externalEnabled) {
    QString help = looked("집 안에서는 기본 권한에 포함됩니다. 이 설정은 집 밖의 직접 터미널·파일 연결만 허용합니다.");
    if (!externalEnabled)
        help += "\n" + looked("현재 집 밖 연결이 꺼져 있습니다. 이 권한은 집 밖 연결을 켜면 적용됩니다.");
    return help;
}

// The add button gets no text here; rebuild sets it, so the label is looked up again along with
// the rest. The form has to exist before the first rebuild, which fills it.
DirectDeviceSettingsView::DirectDeviceSettingsView(ShellModel& model, std::function<void()> addDevice)
    : model_(model), addDevice_(std::move(addDevice)) {
    setObjectName("DevicesTab");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 16, 20, 0);
    bar->addStretch(1);
    auto* add = new QPushButton;
    add->setObjectName("AddDeviceButton");
    connect(add, &QPushButton::clicked, this, [this] {
        if (addDevice_) addDevice_();
    });
    bar->addWidget(add);
    column->addLayout(bar);
    form_ = new form::Form;
    column->addWidget(form_, 1);
    model_.followChanges(this, [this] { rebuild(); });
    rebuild();
}

// Takes the outcome of an operation: nullopt clears an earlier error. Rebuilds that the model
// triggers leave the error alone, so it stays visible until the next outcome arrives.
void DirectDeviceSettingsView::keep(std::optional<std::string> error) {
    error_ = std::move(error);
    rebuild();
}

// Local lists and widgets last only until the next rebuild, so the handlers connected below
// capture ids and items by value rather than refer to them.
void DirectDeviceSettingsView::rebuild() {
    if (auto* add = findChild<QPushButton*>("AddDeviceButton")) add->setText(looked("기기 추가…"));
    form_->clear();
    const auto items = deviceItems(model_.host);
    const bool externalEnabled = model_.host.mapping.enabled;
    // The result may arrive after the view has been destroyed; the guarded pointer is then null
    // and the callback does nothing.
    QPointer<DirectDeviceSettingsView> self(this);
    auto done = [self](std::optional<std::string> error) {
        if (self) self->keep(std::move(error));
    };
    if (items.empty()) {
        auto* section = new form::Section;
        section->addRow(form::secondaryText(looked("등록된 기기가 없습니다")));
        form_->add(section);
    }
    for (const auto& item : items) {
        auto* section = new form::Section(Q(item.name));
        section->setObjectName("Device-" + Q(item.id.string()));

        auto* pickerRow = new QHBoxLayout;
        pickerRow->addWidget(form::text(looked("기기 접근 권한")), 1);
        auto* picker = new QComboBox;
        picker->setObjectName("AccessPicker");
        // The order here is the order in the picker: the handler below uses the picked index
        // directly on this array, so index 2 means full. Items have to be added in this same
        // order.
        const pairing::DirectDeviceAccess choices[] = {
            pairing::DirectDeviceAccess::screenView, pairing::DirectDeviceAccess::screenControl,
            pairing::DirectDeviceAccess::full, pairing::DirectDeviceAccess::paused};
        for (auto choice : choices) {
            picker->addItem(accessTitle(choice));
            if (choice == item.access) picker->setCurrentIndex(picker->count() - 1);
        }
        picker->setToolTip(joinedLooked(accessHelpLines(item.access)));
        const Uuid id = item.id;
        // The activated signal comes only from the user's choice, not from setCurrentIndex above,
        // so filling the picker does not send an access change back to the host. The array is
        // copied into the handler, which runs long after this function has returned.
        connect(picker, &QComboBox::activated, this, [this, id, choices, done](int index) {
            const auto access = choices[index];
            model_.perform(
                [access, id](TovrelinDelegate& d) -> std::optional<std::string> {
                    d.host().setAccess(access, id);
                    return std::nullopt;
                },
                done);
        });
        pickerRow->addWidget(picker);
        section->addRow(pickerRow);
        if (const auto note = controlSwitchNote(item.access, model_.screen.controlAllowed)) {
            section->addRow(form::secondaryText(looked(std::string(*note).c_str())));
        }

        // The switch is offered only with full access; after a change to another level, the next
        // rebuild leaves the row out.
        if (item.access == pairing::DirectDeviceAccess::full) {
            auto* row = new QWidget;
            row->setObjectName("RemoteShellRow");
            row->setMinimumHeight(36);
            row->setToolTip(remoteShellHelp(externalEnabled));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            const QString title = looked("집 밖 터미널·파일 허용");
            line->addWidget(form::text(title), 1);
            // The switch follows the same path as the picker: perform runs the change, then done
            // stores the outcome and rebuilds.
            line->addWidget(new MacSwitch(title, item.remoteShell, [this, id, done](bool on) {
                model_.perform(
                    [on, id](TovrelinDelegate& d) -> std::optional<std::string> {
                        d.host().setRemoteShell(on, id);
                        return std::nullopt;
                    },
                    done);
            }));
            section->addRow(row);
        }

        // The stored count starts in 2001, Qt's in 1970, hence the shift: 86400 becomes 978393600,
        // which is 2001-01-02 00:00 UTC, shown in local time. The address is nested in here, so it
        // appears only together with a date.
        if (item.lastExternalDate) {
            auto* row = new QHBoxLayout;
            row->addWidget(form::text(looked("마지막 외부 접속")), 1);
            // The system's locale, whatever the UI language.
            const QDateTime when = QDateTime::fromSecsSinceEpoch(qint64(*item.lastExternalDate) + kReferenceEpoch);
            const QLocale system = QLocale::system();
            auto* date = form::text(system.toString(when.date(), QLocale::ShortFormat) + " " +
                                    system.toString(when.time(), QLocale::ShortFormat));
            date->setObjectName("LastExternalDate");
            date->setWordWrap(false);
            row->addWidget(date);
            section->addRow(row);
            if (item.lastExternalAddress) {
                auto* address = form::withSize(form::secondaryText(Q(*item.lastExternalAddress)), 12);
                address->setObjectName("LastExternalAddress");
                address->setTextInteractionFlags(Qt::TextSelectableByMouse);
                section->rows()->addWidget(address);
            }
        }

        auto* revoke = new QPushButton(looked("기기 권한 해제…"));
        revoke->setObjectName("RevokeButton");
        revoke->setStyleSheet("QPushButton { color: #d93025; }");
        // The item is copied because the list it comes from is gone when the button is pressed.
        connect(revoke, &QPushButton::clicked, this, [this, item] { confirmRevoke(item); });
        auto* revokeRow = new QHBoxLayout;
        revokeRow->addWidget(revoke);
        revokeRow->addStretch(1);
        section->addRow(revokeRow);
        form_->add(section);
    }
    // The error belongs to the last operation, not to one device, so it gets a section of its own
    // below all of them.
    if (error_) {
        auto* section = new form::Section;
        auto* error = form::orangeText(userErrorText(*error_));
        error->setObjectName("DevicesError");
        section->addRow(error);
        form_->add(section);
    }
    form_->finish();
}

// Asks before revoking and allows one question at a time: while confirmation_ is set, further
// presses are ignored.
void DirectDeviceSettingsView::confirmRevoke(const DirectDeviceSettingsItem& item) {
    if (confirmation_) return;
    auto* alert = new QMessageBox(QMessageBox::Warning, looked("이 기기의 권한을 해제할까요?"),
                                  looked("이 기기의 권한을 해제할까요?"), QMessageBox::NoButton, this);
    alert->setObjectName("RevokeConfirmation");
    alert->setInformativeText(looked("기기의 등록 키를 삭제하고 열린 연결도 종료합니다."));
    auto* revoke = alert->addButton(looked("기기 권한 해제"), QMessageBox::DestructiveRole);
    auto* cancel = alert->addButton(looked("취소"), QMessageBox::RejectRole);
    // Escape and Return both lead to cancel, so a key pressed by habit does not revoke the device.
    alert->setEscapeButton(cancel);
    alert->setDefaultButton(qobject_cast<QPushButton*>(cancel));
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // The confirmed revoke uses the id taken when the button was pressed, whatever the list is now.
    const Uuid id = item.id;
    QPointer<DirectDeviceSettingsView> self(this);
    // The result code is ignored, as the box uses buttons of its own; only a click on the revoke
    // button goes on, and any other way of closing changes nothing. The view is checked here and
    // again when the outcome arrives, since it may go in between.
    connect(alert, &QMessageBox::finished, this, [self, alert, revoke, id](int) {
        if (!self || alert->clickedButton() != revoke) return;
        self->model_.perform(
            [id](TovrelinDelegate& d) -> std::optional<std::string> {
                d.host().revoke(id);
                return std::nullopt;
            },
            [self](std::optional<std::string> error) {
                if (self) self->keep(std::move(error));
            });
    });
    confirmation_ = alert;
    keepTitleWhole(alert);  // last: setting a text lays the box out anew
    // Returns at once instead of waiting for the answer, which comes through the finished signal,
    // so the model can change and the form can be rebuilt while the question is open.
    alert->open();
}

}  // namespace tovrelin::app
