/*
 * Draws the router setup guide as a single column of widgets, picked by the status in the inputs.
 * The constructor and update() both end in rebuild(), which empties the column and fills it again
 * from inputs_, so no pointer to a child widget is kept between calls. Clicks leave through the
 * callbacks in the inputs; a click changes nothing on the sheet by itself, and the next screen
 * appears when the owner calls update() with a new status.
 */
#include "app/router_guide.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>

#include "app/brand.h"
#include "app/settings_form.h"

namespace tovrelin::app {

using form::looked;

namespace {

QLabel* title(const QString& value) { return form::withSize(form::text(value), 20, QFont::DemiBold); }

// The action may be empty: the button still shows, and a click then does nothing. The connection
// uses the button itself as its context object, so it ends when the button is destroyed.
QPushButton* button(const QString& value, bool prominent, std::function<void()> action) {
    auto* result = new QPushButton(value);
    result->setMinimumHeight(30);
    if (prominent) {
        result->setStyleSheet(
            "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
            " border-radius: 6px; padding: 6px 14px; }"
            "QPushButton:disabled { background: palette(midlight); }");
        // Qt honours a default button inside a QDialog, so Return presses this one only when the
        // guide is hosted in a dialog.
        result->setDefault(true);
    }
    // The lambda owns its copy of the action, so replacing inputs_ later does not change what an
    // existing button calls.
    QObject::connect(result, &QPushButton::clicked, result, [action = std::move(action)] {
        if (action) action();
    });
    return result;
}

// A button at its own width, at the leading edge.
QHBoxLayout* leading(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addWidget(widget);
    row->addStretch(1);
    return row;
}

}  // namespace

DirectRouterSetupGuide::DirectRouterSetupGuide(RouterGuideInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName("RouterGuide");
    setFont(AppTypography::body());
    // With margins of 28 on both sides, the content gets 460 - 2 * 28 = 404 pixels.
    setFixedWidth(460);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(28, 28, 28, 28);
    layout_->setSpacing(20);
    rebuild();
}

// Replaces the inputs whole and merges nothing: a callback or error missing from the new value is
// gone from the next screen. The name hides QWidget::update(), so a plain repaint request on this
// type has to be written with the QWidget:: qualifier.
void DirectRouterSetupGuide::update(RouterGuideInputs inputs) {
    inputs_ = std::move(inputs);
    rebuild();
}

void DirectRouterSetupGuide::rebuild() {
    // The old screen has to go first, because everything below appends to the same layout.
    form::clearLayout(layout_);
    const auto& in = inputs_;
    switch (in.status) {
        case DirectExternalPresentationState::off:
            // A dynamic property that names the current screen, readable through
            // property("screen") without access to the private inputs. Each case sets its own
            // value, since the widget outlives the screens.
            setProperty("screen", "off");
            layout_->addWidget(title(looked("집 밖 연결")));
            layout_->addWidget(form::secondaryText(looked("먼저 자동 설정을 시도하세요.")));
            layout_->addLayout(leading(button(looked("집 밖 연결 허용"), true, in.allowExternal)));
            layout_->addLayout(leading(button(looked("나중에"), false, in.close)));
            break;
        case DirectExternalPresentationState::preparing: {
            setProperty("screen", "preparing");
            layout_->addWidget(title(looked("집 밖 연결 준비 중")));
            auto* progress = new QProgressBar;
            // Minimum and maximum both 0 make Qt draw a busy indicator with no percentage, as no
            // progress figure comes with the inputs.
            progress->setRange(0, 0);
            progress->setTextVisible(false);
            progress->setMaximumHeight(6);
            layout_->addWidget(progress);
            layout_->addWidget(form::text(looked("공유기에 외부 연결용 포트를 요청하고 있습니다.")));
            layout_->addLayout(leading(button(looked("취소"), false, in.cancel)));
            break;
        }
        case DirectExternalPresentationState::ready: {
            setProperty("screen", "ready");
            auto* row = new QHBoxLayout;
            auto* mark = new QLabel;
            mark->setPixmap(style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(22, 22));
            row->addWidget(mark);
            row->addWidget(title(looked("집 밖 연결 준비됨")), 1);
            layout_->addLayout(row);
            layout_->addWidget(form::secondaryText(
                looked("iPhone·iPad를 다른 네트워크에 연결해 컴퓨터 화면이나 터미널을 열어 확인하세요.")));
            layout_->addLayout(leading(button(looked("완료"), true, in.close)));
            break;
        }
        case DirectExternalPresentationState::failed: {
            setProperty("screen", "failed");
            layout_->addWidget(title(looked("집 밖 연결 준비 실패")));
            auto* steps = new QVBoxLayout;
            steps->setSpacing(16);
            // Adds one numbered row to steps. The content layout must not have a parent yet,
            // because addLayout() takes it over. A badge of 24 by 24 with a radius of 12 comes out
            // as a circle.
            auto step = [&](int number, QLayout* content) {
                auto* row = new QHBoxLayout;
                row->setSpacing(12);
                auto* badge = form::withSize(form::secondaryText(QString::number(number)), 13, QFont::DemiBold);
                badge->setFixedSize(24, 24);
                badge->setAlignment(Qt::AlignCenter);
                badge->setStyleSheet("background: palette(midlight); border-radius: 12px;");
                row->addWidget(badge, 0, Qt::AlignTop);
                row->addLayout(content, 1);
                steps->addLayout(row);
            };
            auto* open = button(looked("공유기 관리 화면 열기"), false, in.openRouterSettings);
            open->setObjectName("OpenRouterButton");
            // The enabled state is fixed when the screen is built, so the button comes back only
            // with an update() whose openingRouter is false.
            open->setEnabled(!in.openingRouter);
            step(1, leading(open));
            auto* lines = new QVBoxLayout;
            lines->setSpacing(4);
            lines->addWidget(form::text(looked("고급·네트워크 → UPnP 설정 확인")));
            lines->addWidget(
                form::secondaryText(looked("꺼져 있다면 켜고 저장하세요. 메뉴 이름은 공유기마다 다릅니다.")));
            step(2, lines);
            step(3, leading(button(looked("다시 시도"), true, in.retry)));
            layout_->addLayout(steps);
            layout_->addWidget(form::withSize(
                form::secondaryText(
                    looked("UPnP를 켜면 같은 네트워크의 다른 앱·기기도 외부 접속 규칙을 요청할 수 있습니다.")),
                13));
            // On this screen the error sits above the last button instead of at the foot of the
            // sheet.
            if (in.error) {
                auto* error = form::orangeText(form::Q(*in.error));
                error->setObjectName("GuideError");
                layout_->addWidget(error);
            }
            layout_->addLayout(leading(button(looked("같은 네트워크에서 계속"), false, in.useLocal)));
            break;
        }
    }
    // The label text is placed inside markup, so it is escaped to keep characters such as < or &
    // literal.
    auto* help = new QLabel(QString("<a href=\"%1\">%2</a>").arg(kOnlineHelpURL, looked("웹 도움말").toHtmlEscaped()));
    help->setObjectName("HelpLink");
    // QLabel leaves external links unopened by default and emits linkActivated instead, which the
    // connection below relies on.
    help->setTextFormat(Qt::RichText);
    // Opened by the owner, which says so when no browser opens instead of failing silently.
    connect(help, &QLabel::linkActivated, this, [open = in.openHelp](const QString&) {
        if (open) open();
    });
    form::withSize(help, 13);
    layout_->addWidget(help);
    // The failed screen has already placed its error, so leaving it out here keeps the text and
    // the GuideError name from appearing twice.
    if (in.error && in.status != DirectExternalPresentationState::failed) {
        auto* error = form::orangeText(form::Q(*in.error));
        error->setObjectName("GuideError");
        layout_->addWidget(error);
    }
    // The width is fixed, so this settles the height: going from the long failed screen to a short
    // one would otherwise leave empty space.
    adjustSize();
}

}  // namespace tovrelin::app
