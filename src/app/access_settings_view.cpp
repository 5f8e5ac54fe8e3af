#include "app/access_settings_view.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QUrl>

#include "app/error_texts.h"
#include "app/mac_switch.h"
#include "app/screen_access_settings_view.h"
#include "app/settings_rules.h"
#include "app/shell_widgets.h"
#include "base/handed_call.h"
#include "language/text_lookup.h"

namespace tovrelin::app {

using form::looked;
using form::Q;

namespace {
const char* const routerNotFound = "공유기 주소를 찾지 못했습니다. 집 네트워크 연결을 확인하세요.";
const char* const browserUnavailable = "웹 브라우저를 열지 못했습니다. 이 주소를 직접 여세요:";
}  // namespace

DirectAccessSettingsView::Actions DirectAccessSettingsView::systemActions() {
    Actions actions;
    actions.routerPage = [] {
        return routerPageURL(systemDefaultRoute(),
                             [](std::string_view name) { return pairing::DirectPairingLAN::findInterface(name); });
    };
    actions.openURL = [](const std::string& url) {
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    return actions;
}

void DirectAccessSettingsView::openInBrowser(const std::string& url) {
    if (actions_.openURL && actions_.openURL(url)) return;
    keep(std::string(language::L(browserUnavailable, language::AppLanguage::current())) + " " + url);
}

DirectAccessSettingsView::DirectAccessSettingsView(ShellModel& model, Actions actions)
    : model_(model), actions_(std::move(actions)) {
    setObjectName("AccessTab");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    form_ = new form::Form;
    column->addWidget(form_);
    model_.followChanges(this, [this] { rebuild(); });
    rebuild();
}

DirectAccessSettingsView::~DirectAccessSettingsView() = default;

void DirectAccessSettingsView::keep(std::optional<std::string> error) {
    error_ = std::move(error);
    rebuild();
}

void DirectAccessSettingsView::rebuild() {
    form_->clear();
    const HostSnapshot& host = model_.host;
    const ScreenSnapshot& screen = model_.screen;

    RemoteDesktopSettingsContent content;
    content.connectionAllowed = host.sharing;
    content.viewAllowed = screen.viewAllowed;
    content.controlAllowed = screen.controlAllowed;
    content.clipboardAllowed = screen.clipboardAllowed;
    content.connected = screen.connected;
    content.message = screen.message;
    content.setView = [this](bool on) { model_.run([on](TovrelinDelegate& d) { d.setScreenAccess(on); }); };
    content.setControl = [this](bool on) { model_.run([on](TovrelinDelegate& d) { d.screen().setControl(on); }); };
    content.setClipboard = [this](bool on) { model_.run([on](TovrelinDelegate& d) { d.screen().setClipboard(on); }); };
    // No desktop here asks for a screen-recording permission; the help page says what is needed.
    content.openHelp = [this] { openInBrowser(kOnlineHelpURL); };
    content.stop = [this] { model_.run([](TovrelinDelegate& d) { d.setScreenAccess(false); }); };
    form_->add(content.build());

    const auto status = presentedState(host.mapping.state, host.punchAvailable);
    auto* external = new form::Section(looked("집 밖 연결"));
    external->setObjectName("ExternalAccess");
    auto* switchRow = new QWidget;
    switchRow->setObjectName("ExternalRow");
    auto* line = new QHBoxLayout(switchRow);
    line->setContentsMargins(0, 0, 0, 0);
    const QString title = looked("집 밖에서 연결 허용");
    line->addWidget(form::text(title), 1);
    line->addWidget(new MacSwitch(title, host.mapping.enabled, [this](bool on) { setEnabledWish(on); }));
    switchRow->setEnabled(host.sharing);
    switchRow->setToolTip(looked(
        "이 컴퓨터에 등록된 모든 기기의 집 밖 접속을 제어합니다. 기기마다 허용할 작업은 기기별 권한에서 정합니다."));
    external->addRow(switchRow);
    if (!host.sharing) {
        auto* hint = form::secondaryText(looked("먼저 Tovrelin 패널에서 컴퓨터 연결을 허용하세요."));
        hint->setObjectName("SharingHint");
        external->addRow(hint);
    }
    switch (status) {
        case DirectExternalPresentationState::off: break;
        case DirectExternalPresentationState::preparing: {
            auto* row = new QHBoxLayout;
            auto* progress = new QProgressBar;
            progress->setRange(0, 0);
            progress->setTextVisible(false);
            progress->setMaximumSize(60, 6);
            row->addWidget(progress);
            row->addWidget(form::text(looked("집 밖 연결 준비 중")), 1);
            auto* cancel = new QPushButton(looked("취소"));
            connect(cancel, &QPushButton::clicked, this, [this] { setEnabledWish(false); });
            row->addWidget(cancel);
            external->addRow(row);
            break;
        }
        case DirectExternalPresentationState::ready: {
            auto* ready = form::secondaryText(looked("집 밖 연결 준비됨"));
            ready->setObjectName("ExternalReady");
            ready->setToolTip(looked("다른 네트워크에서 연결해 확인하세요."));
            external->addRow(ready);
            break;
        }
        case DirectExternalPresentationState::failed: {
            auto* row = new QHBoxLayout;
            auto* texts = new QVBoxLayout;
            texts->setSpacing(6);
            auto* failed = form::text(looked("집 밖 연결 준비 실패"));
            failed->setObjectName("ExternalFailed");
            texts->addWidget(failed);
            texts->addWidget(form::secondaryText(looked("컴퓨터의 네트워크와 공유기의 자동 포트 설정을 확인하세요.")));
            row->addLayout(texts, 1);
            auto* again = new QPushButton(looked("다시 시도"));
            again->setObjectName("RetryButton");
            connect(again, &QPushButton::clicked, this, [this] { retry(); });
            row->addWidget(again);
            external->addRow(row);
            break;
        }
    }
    if (host.mapping.enabled && host.endpointWarning) {
        // The publisher's text is in the language of when it was made: looked up again for now.
        auto* warning = form::orangeText(looked(host.endpointWarning->c_str()));
        warning->setObjectName("EndpointWarning");
        external->addRow(warning);
    }
    if (host.cloudAccount) addCloudAccountRow(*external, *host.cloudAccount);
    auto* guideButton =
        new QPushButton(style()->standardIcon(QStyle::SP_FileDialogInfoView), looked("설정 가이드 열기"));
    guideButton->setObjectName("GuideButton");
    connect(guideButton, &QPushButton::clicked, this, [this] { showGuide(); });
    auto* guideRow = new QHBoxLayout;
    guideRow->addWidget(guideButton);
    guideRow->addStretch(1);
    external->addRow(guideRow);
    form_->add(external);

    if (error_) {
        auto* section = new form::Section;
        auto* error = form::orangeText(userErrorText(*error_));
        error->setObjectName("AccessError");
        section->addRow(error);
        form_->add(section);
    }
    form_->finish();
    if (guide_) guide_->update(guideInputs());
}

// Where the outside address is published: signing in when the account is not available, signing
// out when it is. The sign-in itself happens in the browser; the row follows its state.
void DirectAccessSettingsView::addCloudAccountRow(form::Section& section, const CloudAccountSnapshot& account) {
    struct Row {
        const char* status;
        const char* button;
        const char* name;
        void (TovrelinDelegate::*action)();
    };
    Row shown{};
    switch (account.state) {
        case CloudAccountState::checking: return;
        case CloudAccountState::signedOut:
            shown = {"iCloud에 로그인하지 않았습니다.", "iCloud에 로그인…", "CloudSignIn",
                     &TovrelinDelegate::signInToCloud};
            break;
        case CloudAccountState::signingIn:
            shown = {"브라우저에서 iCloud 로그인을 마치세요.", "취소", "CloudSignInCancel",
                     &TovrelinDelegate::cancelCloudSignIn};
            break;
        case CloudAccountState::signedIn:
            shown = {"iCloud에 로그인됨", "iCloud에서 로그아웃", "CloudSignOut", &TovrelinDelegate::signOutOfCloud};
            break;
    }
    if (!shown.status) return;  // a state this row does not know
    auto* label = form::secondaryText(looked(shown.status));
    label->setObjectName("CloudAccountStatus");
    label->setWordWrap(true);
    auto* button = new QPushButton(looked(shown.button));
    button->setObjectName(shown.name);
    connect(button, &QPushButton::clicked, this,
            [this, action = shown.action] { model_.run([action](TovrelinDelegate& d) { (d.*action)(); }); });
    auto* row = new QHBoxLayout;
    row->addWidget(label, 1);
    row->addWidget(button);
    section.addRow(row);
    if (account.signInFailed) {
        auto* failed = form::orangeText(looked("iCloud에 로그인하지 못했습니다. 다시 시도하세요."));
        failed->setObjectName("CloudSignInFailed");
        section.addRow(failed);
    }
}

void DirectAccessSettingsView::setEnabledWish(bool on) {
    if (on) {
        confirm();
        return;
    }
    QPointer<DirectAccessSettingsView> self(this);
    model_.perform(
        [](TovrelinDelegate& d) -> std::optional<std::string> {
            d.host().setRemoteAccess(false, false);
            return std::nullopt;
        },
        [self](std::optional<std::string> error) {
            if (self) self->keep(std::move(error));
        });
}

void DirectAccessSettingsView::confirm() {
    if (confirmation_) return;
    auto* alert = new QMessageBox(QMessageBox::Question, looked("집 밖에서 연결을 허용할까요?"),
                                  looked("집 밖에서 연결을 허용할까요?"), QMessageBox::NoButton, this);
    alert->setObjectName("ExternalConfirmation");
    alert->setInformativeText(looked(
        "집 밖에서도 이 컴퓨터에 연결할 수 있게 합니다. 대부분 공유기 설정이 필요 없으며, 승인한 기기만 접속할 수 있습니다."));
    auto* allow = alert->addButton(looked("외부 연결 허용"), QMessageBox::AcceptRole);
    auto* cancel = alert->addButton(looked("취소"), QMessageBox::RejectRole);
    alert->setEscapeButton(cancel);
    alert->setDefaultButton(qobject_cast<QPushButton*>(allow));
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<DirectAccessSettingsView> self(this);
    connect(alert, &QMessageBox::finished, this, [self, alert, allow](int) {
        if (self && alert->clickedButton() == allow) self->turnOn();
    });
    confirmation_ = alert;
    keepTitleWhole(alert);  // last: setting a text lays the box out anew
    alert->open();
}

void DirectAccessSettingsView::turnOn() {
    QPointer<DirectAccessSettingsView> self(this);
    model_.perform(
        [](TovrelinDelegate& d) -> std::optional<std::string> {
            d.host().setRemoteAccess(true, false);
            if (d.services().notifications) d.services().notifications->requestAuthorization();
            return std::nullopt;
        },
        [self](std::optional<std::string> error) {
            if (self) self->keep(std::move(error));
        });
}

void DirectAccessSettingsView::retry() {
    QPointer<DirectAccessSettingsView> self(this);
    model_.perform([](TovrelinDelegate& d) { return d.retryRemoteAccess(); },
                   [self](std::optional<std::string> error) {
                       if (self) self->keep(std::move(error));
                   });
}

void DirectAccessSettingsView::openRouterSettings() {
    if (openingRouter_ || !actions_.routerPage) return;
    openingRouter_ = true;
    rebuild();
    QPointer<DirectAccessSettingsView> self(this);
    lookups_.start("router-page", [lookup = actions_.routerPage, self](std::stop_token viewGone) {
        std::optional<std::string> url;
        try {
            url = lookup();
        } catch (const std::exception&) {
        }
        if (viewGone.stop_requested()) return;
        QMetaObject::invokeMethod(
            qApp, HandedCall([self, url] {
                if (!self) return;
                self->openingRouter_ = false;
                if (url) {
                    self->openInBrowser(*url);
                } else {
                    self->error_ = std::string(language::L(routerNotFound, language::AppLanguage::current()));
                }
                self->rebuild();
            }),
            Qt::QueuedConnection);
    });
}

RouterGuideInputs DirectAccessSettingsView::guideInputs() {
    RouterGuideInputs in;
    in.status = presentedState(model_.host.mapping.state, model_.host.punchAvailable);
    in.error = error_;
    in.openingRouter = openingRouter_;
    QPointer<DirectAccessSettingsView> self(this);
    auto closeSheet = [self] {
        if (self && self->guideSheet_) self->guideSheet_->done(0);
    };
    in.openRouterSettings = [self] {
        if (self) self->openRouterSettings();
    };
    in.allowExternal = [self, closeSheet] {
        if (!self) return;
        self->allowAfterGuide_ = true;
        closeSheet();
    };
    in.retry = [self] {
        if (self) self->retry();
    };
    in.useLocal = [self, closeSheet] {
        if (!self) return;
        self->setEnabledWish(false);
        closeSheet();
    };
    in.cancel = in.useLocal;
    in.close = closeSheet;
    in.openHelp = [self] {
        if (self) self->openInBrowser(kOnlineHelpURL);
    };
    return in;
}

void DirectAccessSettingsView::showGuide() {
    if (guideSheet_) return;
    auto* sheet = new QDialog(this);
    sheet->setObjectName("RouterGuideSheet");
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    guideSheet_ = sheet;
    guide_ = new DirectRouterSetupGuide(guideInputs(), sheet);
    layout->addWidget(guide_);
    QPointer<DirectAccessSettingsView> self(this);
    // However the sheet goes away, an allow choice made in it goes on to the confirmation.
    connect(sheet, &QDialog::finished, this, [self](int) {
        if (!self || !self->allowAfterGuide_) return;
        self->allowAfterGuide_ = false;
        QMetaObject::invokeMethod(
            self,
            [self] {
                if (self) self->setEnabledWish(true);
            },
            Qt::QueuedConnection);
    });
    sheet->open();
}

}  // namespace tovrelin::app
