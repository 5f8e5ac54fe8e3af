/*
 * Builds a fixed-size window that starts the host and then registers a device, redrawing its whole
 * content instead of updating single widgets. rebuild() is the one path for that: model changes,
 * answered requests, a changed access choice and a run-out countdown lead there, and it draws the
 * introduction or, once started, registrationView(). Whatever must outlast a redraw, such as
 * errors, the access choice and the rendered QR image, is kept in members. The countdown label and
 * the action for Return are emptied first and set again by the step being drawn. Callbacks of
 * requests hold a QPointer, since the window may be gone when the answer arrives.
 */
#include "app/onboarding_window.h"
#include "app/error_texts.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/brand.h"
#include "app/mac_button.h"
#include "app/shell_widgets.h"
#include "app/spinner.h"
#include "base/clock.h"

namespace tovrelin::app {

using namespace shell;

// The model is held by reference and must outlive the window. finish is called without a check,
// and an empty std::function throws, so callers must pass a callable one. addingDevice changes
// only the text of the start button.
OnboardingWindow::OnboardingWindow(ShellModel& model, bool addingDevice, std::function<void()> finish)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      model_(model),
      addingDevice_(addingDevice),
      finish_(std::move(finish)) {
    setObjectName("TovrelinOnboarding");
    // Lets the window itself take the keyboard focus, which rebuild() gives back to it so that
    // keyPressEvent() sees Return.
    setFocusPolicy(Qt::StrongFocus);
    setWindowTitle(T("Tovrelin 설정 시작"));
    setFixedSize(500, 650);
    setFont(AppTypography::body());
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(32, 32, 32, 32);
    layout_->setSpacing(24);
    model_.followChanges(this, [this] { rebuild(); });
    countdown_ = new QTimer(this);
    countdown_->setObjectName("CountdownTimer");
    countdown_->setInterval(1000);
    connect(countdown_, &QTimer::timeout, this, [this] {
        // The QPointer also turns null when the label is destroyed, so a late tick does no harm.
        if (!countdownLabel_) return;
        const double left = expiresAt_ - Clock::system().wallSinceReference();
        if (left <= 0) {
            rebuild();  // the text form fails once expired: the expiry notice replaces the code
            return;
        }
        // Truncated to whole seconds: 125.9 left becomes 125 and reads 2:05, the seconds padded to
        // two digits. During the last second it reads 0:00 until a tick finds the time used up.
        const int seconds = int(left);
        countdownLabel_->setText(QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0')));
    });
    // Must come last: rebuild() fills layout_ and ends in followCountdown(), which dereferences
    // countdown_.
    rebuild();
}

// Matches the timer to what is on screen. It runs after each redraw and whenever the window is
// shown or hidden, because either can change the answer.
void OnboardingWindow::followCountdown() {
    if (countdownLabel_ && isVisible()) {
        // Calling start() on a running QTimer begins its interval anew, so frequent redraws would
        // keep putting off the next tick without this check.
        if (!countdown_->isActive()) countdown_->start();
    } else {
        countdown_->stop();
    }
}

void OnboardingWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followCountdown();
}

void OnboardingWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    followCountdown();
}

void OnboardingWindow::closeEvent(QCloseEvent* event) {
    // Closing the window ends the pairing in progress: nobody could approve it any more.
    model_.run([](TovrelinDelegate& d) { d.cancelPairing(); });
    QWidget::closeEvent(event);
}

// Runs the current step's action for Return and for the keypad's Enter. The waiting and invitation
// steps set none, so there the key goes on to QWidget.
void OnboardingWindow::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && defaultAction_) {
        // rebuild() empties defaultAction_, which would destroy the function and its captures
        // while it is still running. The local copy keeps them alive until the call returns.
        auto action = defaultAction_;  // the action may rebuild the window
        action();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void OnboardingWindow::start() {
    // This flag is what stops a second start: the button's enabled state is set only in rebuild(),
    // and Return calls start() without going through the button.
    if (starting_) return;
    starting_ = true;
    QPointer<OnboardingWindow> self(this);
    model_.perform([](TovrelinDelegate& d) { return d.startOnboarding(); },
                   [self](std::optional<std::string> error) {
                       if (!self) return;
                       self->starting_ = false;
                       // Assigned on success too, so a retry that works clears the message of the
                       // failed one. A failure leaves started_ false, and the introduction stays
                       // with the error below it.
                       self->error_ = error;
                       if (!error) self->started_ = true;
                       self->rebuild();
                   });
}

void OnboardingWindow::rebuild() {
    setWindowTitle(T("Tovrelin 설정 시작"));  // follows a language switch like the rest
    clearLayout(layout_);
    // Emptied before the new step is drawn, so a step that sets neither leaves the timer stopped
    // and Return without effect.
    countdownLabel_ = nullptr;
    defaultAction_ = nullptr;
    setFocus();  // the focused widget may just have gone; keys keep reaching the window
    auto* header = brandHeader();
    header->setSpacing(10);
    layout_->addLayout(header);

    if (!started_) {
        layout_->addWidget(sized(label(T("iPhone·iPad에서 이 컴퓨터에 연결하세요.")), 26, QFont::DemiBold));
        layout_->addWidget(secondary(T("등록한 기기에서 화면과 터미널을 사용할 수 있어요.")));
        layout_->addStretch(1);
        auto* button = makeMacButton(addingDevice_ ? T("기기 등록 시작") : T("컴퓨터 연결 허용하고 시작"), true, false,
                                     ButtonRole::none, [this] { start(); });
        button->setObjectName("StartButton");
        button->setEnabled(!starting_);
        // A click leaves the keyboard focus with the window, where Return is handled.
        button->setFocusPolicy(Qt::NoFocus);
        defaultAction_ = [this] { start(); };
        layout_->addWidget(button);
        // Where the application stays reachable: its tray icon, or the panel window that opens
        // once this one closes.
        layout_->addWidget(secondary(model_.inTray
                                         ? T("창을 닫아도 Tovrelin는 시스템 트레이에서 계속 실행됩니다.")
                                         : T("창을 닫아도 Tovrelin는 계속 실행되며, 패널이 창으로 열립니다.")));
    } else {
        // The view takes all the remaining height, which lets the stretches inside it push its
        // buttons to the bottom.
        layout_->addWidget(registrationView(), 1);
    }
    // As root, said on the introduction rather than only after the start has failed; the
    // registration view then shows the host's own reason.
    const std::string rootReason = "DirectSSHError.invalidAccount";
    // An empty error_ compares unequal to the reason, so the notice shows before any attempt. Once
    // the start has failed with this very reason, the next line prints the same text, and this one
    // steps back to avoid showing it twice.
    if (model_.asRoot && !started_ && error_ != rootReason) layout_->addWidget(orange(userErrorText(rootReason)));
    if (error_) layout_->addWidget(orange(userErrorText(*error_)));
    // Has to follow registrationView(), which decides whether there is a countdown label.
    followCountdown();
}

// Draws the step the host's state calls for and returns a widget without a parent, which rebuild()
// puts into its layout. It also sets defaultAction_, countdownLabel_ and expiresAt_, so it relies
// on rebuild() having emptied the first two.
QWidget* OnboardingWindow::registrationView() {
    auto* view = new QWidget;
    auto* stack = new QVBoxLayout(view);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);
    const HostSnapshot& host = model_.host;
    QPointer<OnboardingWindow> self(this);
    // Used as the answer to approving and to renewing the QR. Success arrives as an empty optional
    // and so removes an earlier error.
    auto keepError = [self](std::optional<std::string> error) {
        if (!self) return;
        self->registrationError_ = std::move(error);
        self->rebuild();
    };

    // The access choice follows the request: reset whenever the request id changes.
    const std::optional<Uuid> requestID = host.pending ? std::optional<Uuid>(host.pending->requestID) : std::nullopt;
    const auto* existing = existingDevice(host.state ? &*host.state : nullptr, host.pending ? &*host.pending : nullptr);
    // A redraw for the same request keeps what the user picked. accessSeeded_ covers the first
    // pass: without a request both ids are empty and compare equal, so the ids alone would skip
    // the seeding.
    if (!accessSeeded_ || requestID != accessFor_) {
        access_ = defaultAccess(existing);
        accessFor_ = requestID;
        accessSeeded_ = true;
    }

    auto title = [](const QString& text) { return sized(label(text), 22, QFont::DemiBold); };
    auto fullWidth = [](QWidget* widget) {
        widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        return widget;
    };

    switch (registrationStep(host.lastPairedDeviceID.has_value(), host.pending.has_value(), host.approved)) {
        case RegistrationStep::completed: {
            view->setObjectName("StepCompleted");
            stack->addWidget(title(T("기기 등록 완료")));
            stack->addWidget(secondary(T("iPhone·iPad에서 화면이나 터미널을 여세요.")));
            stack->addStretch(1);
            auto* finish =
                fullWidth(makeMacButton(T("설정 마치기"), true, false, ButtonRole::none, [this] { finish_(); }));
            defaultAction_ = [this] { finish_(); };
            stack->addWidget(finish);
            auto* keep = secondary(T("컴퓨터와 Tovrelin를 켜두세요."));
            keep->setAlignment(Qt::AlignHCenter);
            stack->addWidget(keep);
            break;
        }
        case RegistrationStep::request: {
            view->setObjectName("StepRequest");
            // Relies on registrationStep() returning this step only while a request is pending;
            // otherwise the dereference is undefined.
            const auto& request = *host.pending;
            stack->addWidget(title(T("기기 접근 허용")));
            auto* device = label(Q(request.name));
            QFont bold = device->font();
            bold.setBold(true);
            device->setFont(bold);
            stack->addWidget(device);
            auto* code = sized(label(Q(request.verificationCode())), 36, QFont::DemiBold, true);
            code->setObjectName("VerificationCode");
            stack->addWidget(code);
            stack->addWidget(label(T("두 기기의 코드가 같을 때만 승인하세요.")));
            auto* picker = new QWidget;
            auto* pickerLayout = new QVBoxLayout(picker);
            pickerLayout->setContentsMargins(0, 0, 0, 0);
            pickerLayout->addWidget(label(T("기기 접근 권한")));
            auto* group = new QButtonGroup(picker);
            for (auto option : accessOptions(existing)) {
                auto* radio = new QRadioButton(accessTitle(option));
                // Set before the signal is connected, so drawing the current choice does not
                // trigger the handler below.
                radio->setChecked(option == access_);
                // For a device that already exists the choice is only displayed and cannot be
                // changed here.
                radio->setEnabled(existing == nullptr);
                group->addButton(radio);
                connect(radio, &QRadioButton::toggled, this, [this, option](bool checked) {
                    // Switching options emits toggled twice, once for the button going off and
                    // once for the one going on; only the latter counts.
                    if (!checked || access_ == option) return;
                    access_ = option;
                    // Queued because rebuild() clears away the very radio button that is emitting.
                    // The redraw is needed for the notes below and for the approve action, which
                    // carries its own copy of the access.
                    QMetaObject::invokeMethod(this, &OnboardingWindow::rebuild, Qt::QueuedConnection);
                });
                pickerLayout->addWidget(radio);
            }
            stack->addWidget(picker);
            if (existing) stack->addWidget(secondary(T("기존 기기의 접근 권한을 유지합니다.")));
            if (access_ == pairing::DirectDeviceAccess::full) {
                stack->addWidget(secondary(T("터미널 권한은 이 컴퓨터 계정의 명령 실행과 파일 접근을 허용합니다.")));
            }
            if (const auto note = controlSwitchNote(access_, model_.screen.controlAllowed)) {
                stack->addWidget(secondary(T(std::string(*note).c_str())));
            }
            stack->addStretch(1);
            // Copied so that the approval names the request and access drawn here, even if the
            // model's pending request has changed by the time of the click.
            const Uuid id = request.requestID;
            const auto access = access_;
            auto approveAction = [this, id, access, keepError] {
                model_.perform([id, access](TovrelinDelegate& d) { return d.approve(id, access); }, keepError);
            };
            auto* approve = fullWidth(makeMacButton(T("기기 승인"), true, false, ButtonRole::none, approveAction));
            approve->setObjectName("ApproveButton");
            defaultAction_ = approveAction;
            stack->addWidget(approve);
            // Declining ends the whole flow through finish_() and does not return to the QR.
            auto* decline = plainButton(T("거절"), [this] {
                model_.run([](TovrelinDelegate& d) { d.cancelPairing(); });
                finish_();
            });
            decline->setStyleSheet("QPushButton { border: none; color: #d93025; padding: 4px; }");
            stack->addWidget(fullWidth(decline));
            break;
        }
        case RegistrationStep::waiting: {
            view->setObjectName("StepWaiting");
            stack->addWidget(title(T("컴퓨터에서 승인됨")));
            stack->addWidget(secondary(
                T("iPhone·iPad에서 등록 저장을 확인하고 있습니다. 완료되지 않으면 모바일의 등록 상태를 확인하세요.")));
            stack->addStretch(1);
            auto* finish = plainButton(T("설정 마치기"), [this] { finish_(); });
            finish->setStyleSheet("QPushButton { border: none; padding: 4px; }");
            stack->addWidget(fullWidth(finish));
            break;
        }
        case RegistrationStep::invitation: {
            view->setObjectName("StepInvitation");
            // Chooses both the text encoded in the QR and the wording around it, so the two always
            // agree on whether the camera can scan it.
            const bool linkForm = model_.notice.pairingLinkQR;
            stack->addWidget(title(T("기기 등록 QR")));
            stack->addWidget(secondary(linkForm ? T("같은 네트워크의 iPhone·iPad 카메라나 Tovrelin 앱으로 스캔하세요.")
                                                : T("같은 네트워크의 iPhone·iPad에서 Tovrelin를 열고 스캔하세요.")));
            std::optional<std::string> text;
            if (host.invitation) {
                // A throw from either form leaves text empty, as if there were no invitation, and
                // the branches below choose between the spinner, the expiry notice and nothing.
                try {
                    text = linkForm ? host.invitation->link() : host.invitation->encoded();
                } catch (const std::exception&) {
                }
            }
            if (text) {
                invitationShown_ = true;
                stack->addWidget(qrView(*text));
                auto* expiry = new QHBoxLayout;
                expiry->addStretch(1);
                expiry->addWidget(secondary(T("초대 만료")));
                countdownLabel_ = secondary("");
                countdownLabel_->setObjectName("Countdown");
                // Kept in a member for the timer's ticks, and compared with wallSinceReference(),
                // so it must be in seconds on that same scale.
                expiresAt_ = host.invitation->expiresAt;
                // Filled in at once, as the first tick is a second away. An expiry passed in the
                // meantime is held at 0:00 instead of going negative.
                const int left = std::max(0, int(expiresAt_ - Clock::system().wallSinceReference()));
                countdownLabel_->setText(QString("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QChar('0')));
                expiry->addWidget(countdownLabel_);
                expiry->addStretch(1);
                stack->addLayout(expiry);
                if (linkForm)
                    stack->addWidget(
                        sized(secondary(T("앱에서 인식되지 않으면 iPhone·iPad의 Tovrelin를 업데이트하세요.")), 13));
            } else if (host.starting) {
                stack->addWidget(new Spinner(32), 0, Qt::AlignHCenter);  // the invitation follows the start
            } else if (invitationShown_) {
                stack->addWidget(label(T("QR이 만료됐어요. 새 QR을 만들어 다시 스캔하세요.")));
            }
            stack->addStretch(1);
            auto* renew = plainButton(T("QR 새로 만들기"), [this, keepError] {
                // The answer carries only an error; the new invitation itself is read from
                // model_.host when the window is redrawn.
                model_.perform([](TovrelinDelegate& d) { return d.beginPairing(); }, keepError);
            });
            renew->setObjectName("NewQRButton");
            stack->addWidget(fullWidth(renew));
            stack->addWidget(fullWidth(plainButton(T("나중에"), [this] { finish_(); })));
            break;
        }
    }
    // A start that failed after the button was pressed reports through the host's message.
    const std::optional<std::string> shown = registrationError_ ? registrationError_
                                             : host.invitation  ? std::nullopt
                                                                : host.message;
    // An error from this window's own request comes first. The host's message is shown only while
    // there is no invitation.
    if (shown) stack->addWidget(orange(userErrorText(*shown)));
    return view;
}

// Returns a new widget on each call but keeps the rendered image in members, so redraws with an
// unchanged text do not encode it again.
QWidget* OnboardingWindow::qrView(const std::string& text) {
    if (text != qrText_) {
        // Rendered once per text; a failure keeps the previous code (or the spinner).
        QImage image = pairingQRCode(text);
        // Text and image change together. After a failure qrText_ still differs from the wanted
        // text, so the next redraw tries again.
        if (!image.isNull()) {
            qrImage_ = image;
            qrText_ = text;
        }
    }
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* frame = new QLabel;
    frame->setObjectName("PairingQR");
    frame->setFixedSize(280, 280);
    frame->setAlignment(Qt::AlignCenter);
    frame->setStyleSheet("background: white;");
    if (!qrImage_.isNull()) {
        // Whole pixels per module keep the code sharp.
        const int modulesPixels = qrImage_.width() / 8;
        // An image 328 pixels wide gives 328 / 8 = 41, then 256 / 41 = 6, and is drawn 246 pixels
        // wide inside the 280 frame. The inner max prevents a division by zero, the outer one a
        // scale of zero. FastTransformation does not blend neighbouring pixels, so edges stay
        // hard.
        const int scale = std::max(1, (280 - 24) / std::max(1, modulesPixels));
        frame->setPixmap(QPixmap::fromImage(qrImage_.scaled(modulesPixels * scale, modulesPixels * scale,
                                                            Qt::KeepAspectRatio, Qt::FastTransformation)));
    } else {
        auto* busy = new Spinner(32);
        busy->setParent(frame);
        // The frame has no layout, so the spinner is centred by hand: (280 - 32) / 2 = 124.
        busy->move(124, 124);
    }
    row->addWidget(frame);
    row->addStretch(1);
    return holder;
}

}  // namespace tovrelin::app
