/*
 * Builds the labels, buttons and header shared by the shell's windows, on top of the styles and
 * text lookup in `form`. Korean source text goes in through T and comes out as the QString the
 * widgets show. The builders return objects without a parent, so the caller has to place them in a
 * layout or give them an owner.
 */
#include "app/shell_widgets.h"

#include <QGridLayout>
#include <QMessageBox>

#include "app/brand.h"
#include "app/settings_form.h"

namespace tovrelin::app {

QString T(const char* korean) { return form::looked(korean); }

// Measures the title as it is now, so the title must be set before this call.
void keepTitleWhole(QMessageBox* alert) {
    // Room for a title bar's icon and three buttons beside the title, in the bold title font most
    // window managers use.
    constexpr int kTitleBarControls = 160;
    QFont font = alert->font();
    font.setBold(true);
    const int wanted = QFontMetrics(font).horizontalAdvance(alert->windowTitle()) + kTitleBarControls;
    if (auto* grid = qobject_cast<QGridLayout*>(alert->layout())) {
        // The width comes from an empty row spanning all columns, because a message box takes its
        // size from its layout and a plain resize would not last. The layout owns the spacer.
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
}

QString accessTitle(pairing::DirectDeviceAccess access) {
    switch (access.value()) {
        case pairing::DirectDeviceAccess::screenView: return T("화면 보기만");
        case pairing::DirectDeviceAccess::screenControl: return T("화면 보기와 조작");
        case pairing::DirectDeviceAccess::full: return T("화면·터미널·파일 접근");
        case pairing::DirectDeviceAccess::paused: return T("일시 중지");
    }
    // A value without a case above gets an empty title, so a new access needs its own line.
    return {};
}

namespace shell {

// The settings forms' styles, so that a text looks the same in every window.
QLabel* label(const QString& text) { return form::text(text); }
QLabel* secondary(const QString& text) { return form::secondaryText(text); }
QLabel* orange(const QString& text) { return form::orangeText(text); }

QLabel* sized(QLabel* target, int pixels, int weight, bool monospace) {
    form::withSize(target, pixels, weight);
    if (monospace) {
        // Read after withSize, so that only the family changes on the font the label has by then.
        QFont font = target->font();
        font.setFamilies({"DejaVu Sans Mono", "monospace"});
        target->setFont(font);
    }
    return target;
}

QPushButton* plainButton(const QString& title, std::function<void()> action) {
    auto* button = new QPushButton(title);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { text-align: left; padding: 2px 0; border: none; color: palette(link); }");
    // The button is also the context object, so the connection ends with it. Whatever `action`
    // captures must live as long as the button, and `action` must not be empty: calling an empty
    // std::function throws.
    QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    return button;
}

QHBoxLayout* brandHeader() {
    auto* header = new QHBoxLayout;
    auto* mark = new QLabel;
    mark->setPixmap(BrandIcon::mark());
    header->addWidget(mark);
    auto* name = label("Tovrelin");
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    // The stretch gives spare width to the name, keeping the mark at its own size.
    header->addWidget(name, 1);
    return header;
}

}  // namespace shell

}  // namespace tovrelin::app
