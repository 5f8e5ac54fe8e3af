/*
 * Builds the tray panel's column of controls from the model's snapshots, and builds all of it
 * again whenever the model reports a change. A switch or button does not edit the column: it sends
 * a call to the delegate through the model, or asks the owner through one of the Actions to open a
 * window. Calls that can fail also carry a callback that stores the error here and rebuilds, so
 * the message outlives the widgets that caused it. The containing panel is told of the new size
 * last.
 */
#include "app/panel_content.h"
#include "app/error_texts.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/brand.h"
#include "app/mac_switch.h"
#include "app/menu_panel.h"
#include "app/mobile_app_notice.h"
#include "app/settings_rules.h"
#include "app/shell_widgets.h"
#include "app/spinner.h"

namespace tovrelin::app {

using namespace shell;

namespace {

// Made without a parent; adding it to the column's layout gives it one.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A row of a label, a spacer and a switch.
QHBoxLayout* toggleRow(const QString& text, bool on, std::function<void(bool)> action) {
    // The row has no parent yet, so the caller must add it to a layout.
    auto* row = new QHBoxLayout;
    // Stretch 1 gives the label all the spare width, which keeps the switches aligned at the right
    // edge.
    row->addWidget(label(text), 1);
    row->addWidget(new MacSwitch(text, on, std::move(action)));
    return row;
}

}  // namespace

// The layout must exist before the first rebuild, which clears and fills it.
PanelContent::PanelContent(ShellModel& model, Actions actions) : model_(model), actions_(std::move(actions)) {
    setObjectName("TovrelinPanelContent");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(20, 20, 20, 20);
    layout_->setSpacing(16);
    // With margins of 20 on both sides, 320 of the 360 remain for the rows.
    setFixedWidth(360);
    setFont(AppTypography::body());
    model_.followChanges(this, [this] { rebuild(); });
    // Fills the column at once, without waiting for a first change.
    rebuild();
}

void PanelContent::rebuild() {
    // Without this the rows of the previous build would stay above the new ones.
    clearLayout(layout_);
    // References into the model, good for this build only: the handlers below capture neither of
    // them and go back to the model when clicked.
    const HostSnapshot& host = model_.host;
    const ScreenSnapshot& screen = model_.screen;
    // A result may arrive after the panel is gone; the guarded pointer is null by then and the
    // result is dropped.
    QPointer<PanelContent> self(this);
    auto keepError = [self](std::optional<std::string> error) {
        if (!self) return;
        // An empty optional takes away the message of an earlier failure.
        self->error_ = std::move(error);
        // The error is held here and not in the model, so storing it would not redraw anything by
        // itself.
        self->rebuild();
    };

    // 1. Title row.
    auto* title = brandHeader();
    auto* settings = plainButton(T("설정…"), [this] { actions_.openSettings(DirectSettingsTab::general); });
    settings->setToolTip(T("설정…"));
    title->addWidget(settings);
    layout_->addLayout(title);

    // 2. Connection controls.
    auto* controls = new QVBoxLayout;
    controls->setSpacing(12);
    // On while sharing is still starting too, so the switch does not fall back to off between the
    // request and its completion.
    auto* sharingRow = toggleRow(T("컴퓨터 연결 허용"), host.sharing || host.starting, [this, keepError](bool on) {
        model_.perform([on](TovrelinDelegate& d) { return d.setSharing(on); }, keepError);
    });
    // Index 1 lies between the label at 0 and the switch, which moves to 2.
    if (host.starting) sharingRow->insertWidget(1, new Spinner);
    controls->addLayout(sharingRow);
    // The narrower permissions appear only once sharing runs; while it is merely starting they
    // stay hidden.
    if (host.sharing) {
        // Sent with run and no callback, so this switch never sets the panel's own error.
        auto* screenRow = toggleRow(T("화면 보기 허용"), screen.viewAllowed, [this](bool on) {
            model_.run([on](TovrelinDelegate& d) { d.setScreenAccess(on); });
        });
        screenRow->setContentsMargins(12, 0, 0, 0);
        controls->addLayout(screenRow);
        // A registered device with control gets none while the person's control switch is off.
        std::optional<std::string_view> controlNote;
        if (screen.viewAllowed && host.state) {
            for (const auto& device : host.state->devices) {
                // The first device that yields a note decides it. With three devices of which the
                // second and third yield one, the second's is shown and the third is not asked.
                if (!controlNote) controlNote = controlSwitchNote(device.access, screen.controlAllowed);
            }
        }
        // Either reason opens the box, and with both present the two texts share a single settings
        // button.
        if (screen.message || controlNote) {
            auto* box = new QVBoxLayout;
            box->setSpacing(6);
            box->setContentsMargins(12, 0, 0, 0);
            if (screen.message) box->addWidget(orange(userErrorText(*screen.message)));
            // A string_view need not end in a null character, so it is copied into a string before
            // c_str().
            if (controlNote) box->addWidget(secondary(T(std::string(*controlNote).c_str())));
            box->addWidget(
                plainButton(T("화면 접근 설정…"), [this] { actions_.openSettings(DirectSettingsTab::access); }));
            controls->addLayout(box);
        }
        auto* outside = new QVBoxLayout;
        outside->setSpacing(8);
        outside->setContentsMargins(12, 0, 0, 0);
        const auto& mapping = host.mapping;
        // Turning on only asks for confirmation; the delegate is called from the function handed
        // over with the question. Turning off needs no question and is sent at once.
        outside->addLayout(toggleRow(T("집 밖에서 연결 허용"), mapping.enabled, [this, keepError](bool on) {
            if (on) {
                actions_.confirmExternalAccess([this, keepError] {
                    model_.perform([](TovrelinDelegate& d) { return d.setRemoteAccess(true); }, keepError);
                });
            } else {
                model_.perform([](TovrelinDelegate& d) { return d.setRemoteAccess(false); }, keepError);
            }
        }));
        if (mapping.enabled) {
            // The state the Access tab and the router guide present too, so that they never
            // contradict each other.
            const auto presented = presentedState(mapping.state, host.punchAvailable);
            // Taken from the presented state, while the failure below reads the router's own. The
            // two can therefore disagree: an unavailable mapping presented as ready gives the
            // ready text in orange with a retry button.
            const bool preparing = presented == DirectExternalPresentationState::preparing;
            // A mapping the router refused keeps its orange and its retry even while punching
            // makes outside access ready: the retry asks the router again.
            const bool failed = mapping.state == RouterMappingState::unavailable;
            QString status;
            switch (presented) {
                case DirectExternalPresentationState::off: status = T("꺼짐"); break;
                case DirectExternalPresentationState::preparing: status = T("집 밖 연결 준비 중"); break;
                case DirectExternalPresentationState::ready: status = T("집 밖 연결 준비됨"); break;
                case DirectExternalPresentationState::failed: status = T("집 밖 연결 준비 실패"); break;
            }
            auto* statusRow = new QHBoxLayout;
            statusRow->setSpacing(8);
            if (preparing) statusRow->addWidget(new Spinner);
            statusRow->addWidget(failed ? orange(status) : secondary(status), 1);
            // Preparing is tested first, so a row offers cancel or retry but never both. Cancel
            // makes the same call as turning the switch off.
            if (preparing) {
                statusRow->addWidget(plainButton(T("취소"), [this, keepError] {
                    model_.perform([](TovrelinDelegate& d) { return d.setRemoteAccess(false); }, keepError);
                }));
            } else if (failed) {
                statusRow->addWidget(plainButton(T("다시 시도"), [this, keepError] {
                    model_.perform([](TovrelinDelegate& d) { return d.retryRemoteAccess(); }, keepError);
                }));
            }
            outside->addLayout(statusRow);
            // The publisher's text is in the language of when it was made: looked up again for now.
            if (host.endpointWarning) outside->addWidget(orange(T(host.endpointWarning->c_str())));
            // The warning's likely cause, one click from it: no one is signed in.
            if (host.endpointWarning && host.cloudAccount && host.cloudAccount->state == CloudAccountState::signedOut) {
                auto* signIn = plainButton(T("iCloud에 로그인…"),
                                           [this] { model_.run([](TovrelinDelegate& d) { d.signInToCloud(); }); });
                signIn->setObjectName("CloudSignIn");
                outside->addWidget(signIn);
            }
            outside->addWidget(
                plainButton(T("연결 도움말…"), [this] { actions_.openSettings(DirectSettingsTab::access); }));
        } else {
            outside->addWidget(secondary(T("같은 네트워크에서만 연결할 수 있습니다.")));
        }
        controls->addLayout(outside);
    }
    // Outside the sharing block, so it depends on the connection alone.
    if (screen.connected) {
        auto* connected = new QHBoxLayout;
        auto* icon = new QLabel;
        icon->setPixmap(BrandIcon::load(":/brand/ScreenConnected.svg", 25, 18));
        connected->addWidget(icon);
        connected->addWidget(secondary(T("화면 연결됨")), 1);
        controls->addLayout(connected);
    }
    // At most one notice is shown, chosen in order: rejoining, then blocked, then the held router
    // setting. If rejoining and routerMappingHeld are both set, only the rejoining text appears.
    std::optional<QString> networkNotice;
    if (host.rejoining) {
        networkNotice = T("컴퓨터 네트워크가 바뀌었습니다. 새 네트워크에 연결되면 자동으로 다시 시작합니다.");
    } else if (host.networkChangeBlocked) {
        networkNotice =
            T("컴퓨터 네트워크가 바뀌어 연결을 중단했습니다. 현재 네트워크에서 컴퓨터 연결을 다시 허용하세요.");
    } else if (host.routerMappingHeld) {
        networkNotice = T("처음 쓰는 네트워크라 공유기 설정은 바꾸지 않았습니다. 집 밖 연결은 계속 됩니다.");
    }
    if (networkNotice) controls->addWidget(orange(*networkNotice));
    // Independent of the network notice above, so both can be on screen together.
    if (host.cloudStoreWaiting) {
        auto* waiting = secondary(T("클라우드 기록 파일을 다른 프로그램이 쓰고 있어 기다리는 중입니다."));
        waiting->setObjectName("CloudStoreWaiting");
        waiting->setWordWrap(true);
        controls->addWidget(waiting);
    }
    layout_->addLayout(controls);

    // 3-5. Devices.
    layout_->addWidget(divider());
    // Without a host state the header still appears, with a count of 0 and no device rows.
    const std::size_t count = host.state ? host.state->devices.size() : 0;
    auto* header = new QHBoxLayout;
    header->addWidget(label(T("등록된 기기")));
    header->addWidget(secondary(QString::number(qulonglong(count))));
    header->addStretch(1);
    header->addWidget(plainButton(T("기기 관리…"), [this] { actions_.openSettings(DirectSettingsTab::devices); }));
    layout_->addLayout(header);
    if (host.state) {
        for (const auto& device : host.state->devices) {
            // Exactly "iPad" shows the tablet; every other kind the phone.
            const QString symbol = device.kind == "iPad" ? ":/brand/Tablet.svg" : ":/brand/Phone.svg";
            // The row opens the Devices tab as a whole and captures nothing of its device, so it
            // holds no reference into the snapshot.
            auto* row = plainButton(Q(device.name), [this] { actions_.openSettings(DirectSettingsTab::devices); });
            row->setIcon(QIcon(BrandIcon::load(symbol, 18, 18)));
            row->setIconSize(QSize(18, 18));
            row->setStyleSheet("QPushButton { text-align: left; border: none; padding: 2px 0; }");
            layout_->addWidget(row);
        }
    }

    // 6. The companion-app notice.
    if (model_.notice.version) {
        const auto& notes = MobileAppNotice::notes();
        // A version without an entry in the notes gets no banner.
        if (auto note = notes.find(*model_.notice.version); note != notes.end()) {
            auto* banner = new QFrame;
            // The style sheet below selects by this name, which keeps the background and rounded
            // corners off the widgets inside the banner. Change both together.
            banner->setObjectName("MobileAppNotice");
            banner->setStyleSheet("#MobileAppNotice { background: rgba(0, 122, 255, 20); border-radius: 8px; }");
            auto* stack = new QVBoxLayout(banner);
            stack->setContentsMargins(12, 12, 12, 12);
            stack->setSpacing(8);
            auto* top = new QHBoxLayout;
            auto* bannerTitle = label(T("iPhone·iPad 앱 ") + Q(*model_.notice.version) + T(" 업데이트"));
            sized(bannerTitle, 14, QFont::DemiBold);
            top->addWidget(bannerTitle, 1);
            auto* close = new QPushButton(QString::fromUtf8("✕"));
            close->setFlat(true);
            close->setToolTip(T("닫기"));
            close->setFixedSize(22, 22);
            // Nothing is hidden here: the banner goes when a rebuild finds no version in the
            // notice.
            connect(close, &QPushButton::clicked, this,
                    [this] { model_.run([](TovrelinDelegate& d) { d.dismissNotice(); }); });
            top->addWidget(close);
            stack->addLayout(top);
            stack->addWidget(sized(secondary(T(note->second.c_str())), 13));
            auto* bottom = new QHBoxLayout;
            bottom->setSpacing(4);
            bottom->addWidget(sized(secondary(T("iPhone·iPad의 App Store에서 업데이트하세요.")), 13), 1);
            auto* details =
                plainButton(T("자세히"), [] { QDesktopServices::openUrl(QUrl(MobileAppNotice::storeURL)); });
            bottom->addWidget(details);
            stack->addLayout(bottom);
            layout_->addWidget(banner);
        }
    }

    // 7-9.
    layout_->addWidget(plainButton(T("기기 추가…"), [this] { actions_.addDevice(); }));
    layout_->addWidget(plainButton(T("터미널 작업 열기…"), [this] { actions_.openTasks(); }));
    // The failure of the panel's own last request takes precedence over the host's message, which
    // shows again once a later result clears it.
    const std::optional<std::string> message = error_ ? error_ : host.message;
    if (message) layout_->addWidget(orange(userErrorText(*message)));

    // 10-11. Footer.
    layout_->addWidget(divider());
    auto* footer = new QHBoxLayout;
    footer->addWidget(sized(secondary(T("컴퓨터와 Tovrelin를 켜두세요.")), 12), 1);
    footer->addWidget(plainButton(T("종료"), [this] { actions_.quit(); }));
    layout_->addLayout(footer);

    // Sized after the last row is in, so that the panel is told of the final height.
    adjustSize();
    // During the constructor's rebuild the content is not yet inside a MenuPanel, so the cast
    // gives null and the call is skipped.
    if (auto* panel = qobject_cast<MenuPanel*>(window())) panel->contentResized();
}

}  // namespace tovrelin::app
