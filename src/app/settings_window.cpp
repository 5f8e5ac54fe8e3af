/*
 * Builds the settings window once and then keeps it current by rebuilding parts of it. The
 * constructor lays out the tab bar and a stack of three pages; after that a change of tab or of
 * the model leads to rebuild, which redoes the title, the tab buttons and, when selected, the
 * general page. Controls do not update their neighbours directly: they write the tab or the
 * language preference, or hand work to the delegate through the model, and the page is drawn again
 * from the resulting values. Those values live in the model and the navigation object, apart from
 * the login item's state, which the view caches.
 */
#include "app/settings_window.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolButton>

#include "app/brand.h"
#include "app/mac_switch.h"
#include "base/app_info.h"
#include "base/defaults.h"
#include "language/text_lookup.h"
#include "updates/mac_app_updater.h"

namespace tovrelin::app {

using form::looked;
using language::AppLanguage;

namespace {

// Alpha is written as an integer from 0 to 255 like the other channels: half-transparent black
// becomes rgba(0,0,0,128).
QString cssColour(const QColor& colour) {
    return QString("rgba(%1,%2,%3,%4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(colour.alpha());
}

// The desktop's icon theme draws the tabs where it has the icons; our own images, else Qt's, stand
// in where it does not.
QIcon themedTabIcon(QStyle* style, DirectSettingsTab tab) {
    switch (tab.value()) {
        case DirectSettingsTab::general:
            // The nested calls read from the inside out: the innermost icon is the last resort.
            // C++ evaluates the arguments first, so the fallbacks are built even when the theme
            // has the first name.
            return QIcon::fromTheme(
                "preferences-system",
                QIcon::fromTheme("preferences-other", style->standardIcon(QStyle::SP_FileDialogDetailedView)));
        case DirectSettingsTab::devices:
            return QIcon::fromTheme(
                "phone", QIcon::fromTheme("smartphone", QIcon(BrandIcon::load(":/brand/Phone.svg", 21, 21))));
        case DirectSettingsTab::access:
            return QIcon::fromTheme("network-wireless", QIcon::fromTheme("preferences-system-network",
                                                                         style->standardIcon(QStyle::SP_DriveNetIcon)));
    }
    return {};
}

// Every tab's icon at exactly the same size: a tool button places its title under the icon's
// actual height, so a theme or fallback icon that comes smaller would lift its title.
QIcon tabIcon(QStyle* style, DirectSettingsTab tab, int side, qreal scale) {
    const QIcon icon = themedTabIcon(style, tab);
    // The canvas is sized in device pixels: side 21 at scale 2 gives 42 x 42, and at 1.5 the 31.5
    // is cut to 31. With the ratio set on the next line, the painter works in logical units, so
    // the code below can centre within side.
    QPixmap canvas(int(side * scale), int(side * scale));
    canvas.setDevicePixelRatio(scale);
    canvas.fill(Qt::transparent);
    const QPixmap image = icon.pixmap(QSize(side, side), scale);
    // With no image the canvas stays transparent but keeps its size, so the title still lines up
    // with the others.
    if (!image.isNull()) {
        // Only the image's proportions matter here, so its device-pixel size will do. A 32 x 16
        // image becomes 21 x 10.5 and is drawn 5.25 below the top.
        const QSizeF drawn = QSizeF(image.size()).scaled(QSizeF(side, side), Qt::KeepAspectRatio);
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRectF(QPointF((side - drawn.width()) / 2, (side - drawn.height()) / 2), drawn), image,
                           QRectF(image.rect()));
    }
    return QIcon(canvas);
}

}  // namespace

// The model and the navigation object are kept by reference and must outlive the view. The pages
// are created before anything subscribes or asks the delegate, because those callbacks use them.
DirectFeatureSettingsView::DirectFeatureSettingsView(ShellModel& model, DirectSettingsNavigation& navigation,
                                                     Actions actions)
    : model_(model), navigation_(navigation), actions_(std::move(actions)) {
    setObjectName("SettingsContent");
    setFixedSize(620, 660);
    setFont(AppTypography::body());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Widgets made here without a parent get one when they are added to a layout installed on this
    // view, and are deleted with it.
    auto* bar = new QWidget;
    bar->setObjectName("TabBar");
    bar->setFixedHeight(76);
    bar->setAutoFillBackground(true);
    tabBar_ = new QHBoxLayout(bar);
    tabBar_->setContentsMargins(12, 12, 12, 12);
    tabBar_->setSpacing(0);
    column->addWidget(bar);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: palette(midlight);");
    column->addWidget(line);

    stack_ = new QStackedWidget;
    general_ = new form::Form;
    general_->setObjectName("GeneralTab");
    devices_ = new DirectDeviceSettingsView(model_, actions_.addDevice);
    access_ = new DirectAccessSettingsView(model_, actions_.access);
    // The order of these three calls must match DirectSettingsTab::Value (general 0, devices 1,
    // access 2), since rebuild uses the enum value as the page index.
    stack_->addWidget(general_);
    stack_->addWidget(devices_);
    stack_->addWidget(access_);
    column->addWidget(stack_, 1);

    // Becomes null when the view is destroyed, so a callback that arrives later can tell and do
    // nothing.
    QPointer<DirectFeatureSettingsView> self(this);
    tabChanges_ = navigation_.tab.subscribe([self](const DirectSettingsTab&) {
        if (self) self->rebuild();
    });
    model_.followChanges(this, [this] { rebuild(); });
    // The login item's state comes from the system, asked once per window.
    model_.perform([](TovrelinDelegate& d) -> std::optional<std::string> { return d.loginItemEnabled() ? "1" : ""; },
                   [self](std::optional<std::string> on) {
                       if (!self) return;
                       // The answer travels as a string: "1" means on, while an empty string or no
                       // answer both count as off.
                       self->loginItem_ = on && *on == "1";
                       self->rebuildGeneral();
                   });
    rebuild();
}

void DirectFeatureSettingsView::chooseLanguage(AppLanguage language) {
    // Choosing the language already in use writes nothing and starts no rebuild.
    if (AppLanguage::current() == language) return;
    // Stored before the signal, because the views that answer it look their texts up again.
    UserDefaults::standard().set(AppLanguage::preferenceKey, std::string(language.rawValue()));
    emit model_.changed();
}

void DirectFeatureSettingsView::rebuild() {
    // A window's title, not a menu item's: no ellipsis.
    window()->setWindowTitle(looked("설정"));
    // Child widgets without a locale of their own inherit this one.
    setLocale(QLocale(AppLanguage::current() == AppLanguage::korean ? "ko" : "en"));
    rebuildTabBar();
    stack_->setCurrentIndex(int(navigation_.tab.get().value()));
    // A hidden general page may go stale in the meantime; selecting its tab runs rebuild again and
    // refreshes it.
    if (navigation_.tab.get() == DirectSettingsTab::general) rebuildGeneral();
}

void DirectFeatureSettingsView::rebuildTabBar() {
    // The buttons are made anew each time, so title, colours and checked look are all taken from
    // the current language, palette and tab.
    form::clearLayout(tabBar_);
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    for (auto value : DirectSettingsTab::allCases) {
        const DirectSettingsTab tab(value);
        const bool selected = navigation_.tab.get() == tab;
        auto* button = new QToolButton;
        // Named by the raw value, which no translation changes, for example "Tab-devices". The
        // length is passed because a string_view need not end in a null character.
        button->setObjectName(QString("Tab-") + QString::fromUtf8(tab.rawValue().data(), int(tab.rawValue().size())));
        button->setText(looked(tab.title()));
        button->setIcon(tabIcon(style(), tab, 21, devicePixelRatioF()));
        button->setIconSize(QSize(21, 21));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCheckable(true);
        button->setChecked(selected);
        button->setAutoRaise(true);
        // Together with the equal stretch below, this lets the tabs share the bar: 620 less two
        // margins of 12 leaves 596, about 198 each.
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        QFont font = button->font();
        font.setPixelSize(12);
        button->setFont(font);
        // With its alpha: the secondary colour is a translucent text colour, opaque black without it.
        button->setStyleSheet(
            QString("QToolButton { border: none; border-radius: 8px; padding: 4px; color: %1; background: %2; }")
                .arg(cssColour(selected ? accent : secondary), selected ? "rgba(0,0,0,15)" : "transparent"));
        // Says in words what is otherwise shown by colour.
        button->setAccessibleDescription(selected ? "selected" : "");
        connect(button, &QToolButton::clicked, this, [this, tab] {
            // Setting the tab is enough: the subscription made in the constructor then calls
            // rebuild.
            if (!(navigation_.tab.get() == tab))
                navigation_.tab = tab;
            else
                rebuildTabBar();  // keeps the checked look on the selected tab
        });
        tabBar_->addWidget(button, 1);
    }
}

// Clears the page and fills it again from the current language, loginItem_ and model_.updates. A
// value changed elsewhere shows only after one of these is updated and this runs again.
void DirectFeatureSettingsView::rebuildGeneral() {
    general_->clear();
    QPointer<DirectFeatureSettingsView> self(this);

    auto* languageSection = new form::Section;
    auto* languageRow = new QHBoxLayout;
    languageRow->addWidget(form::text(looked("언어")), 1);
    auto* picker = new QComboBox;
    picker->setObjectName("LanguagePicker");
    // Rows follow allAppLanguages, and the code below relies on English being row 0 and Korean row
    // 1.
    for (auto language : language::allAppLanguages) {
        picker->addItem(QString::fromUtf8(language.name().data(), int(language.name().size())));
    }
    // Without a font with Hangul, Korean's own name would be boxes too: named in English and not
    // offered, with what it needs said below.
    const bool koreanShowable = AppLanguage::koreanShowable();
    if (!koreanShowable) {
        picker->setItemText(1, "Korean");
        // A combo box has no call to disable one row, so this goes through its default item model.
        // With another kind of model the cast gives null and the row stays enabled.
        if (auto* items = qobject_cast<QStandardItemModel*>(picker->model())) items->item(1)->setEnabled(false);
    }
    picker->setCurrentIndex(AppLanguage::current() == AppLanguage::korean ? 1 : 0);
    // activated is sent for a user's choice, not for setCurrentIndex in code, so filling the
    // picker above cannot start another rebuild.
    connect(picker, &QComboBox::activated, this, [self](int index) {
        if (!self) return;
        // Rebuilt on a later turn: the picker sending this signal is among what gets replaced.
        QMetaObject::invokeMethod(
            self,
            [self, index] {
                if (self) self->chooseLanguage(index == 1 ? AppLanguage::korean : AppLanguage::english);
            },
            Qt::QueuedConnection);
    });
    languageRow->addWidget(picker);
    languageSection->addRow(languageRow);
    if (!koreanShowable) {
        auto* fontNote = form::secondaryText(looked("한국어로 보려면 한글 글꼴(fonts-noto-cjk 등)을 설치하세요."));
        fontNote->setObjectName("KoreanFontNote");
        languageSection->addRow(form::withSize(fontNote, 12));
    }
    general_->add(languageSection);

    auto* loginSection = new form::Section;
    auto* loginRow = new QWidget;
    loginRow->setObjectName("LoginItemRow");
    auto* loginLine = new QVBoxLayout(loginRow);
    loginLine->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    const QString loginTitle = looked("로그인 시 Tovrelin 열기");
    top->addWidget(form::text(loginTitle), 1);
    // Shows off until the system's answer has arrived.
    top->addWidget(new MacSwitch(loginTitle, loginItem_.value_or(false), [this, self](bool wanted) {
        model_.perform(
            [wanted](TovrelinDelegate& d) -> std::optional<std::string> { return d.setLoginItem(wanted) ? "1" : ""; },
            [self](std::optional<std::string> on) {
                if (!self) return;
                // The cached state follows what setLoginItem returned, not what was wanted: if on
                // was asked for and false came back, the rebuild puts the switch back to off.
                self->loginItem_ = on && *on == "1";
                self->rebuildGeneral();
            });
    }));
    loginLine->addLayout(top);
    loginLine->addWidget(
        form::withSize(form::secondaryText(looked("컴퓨터를 다시 시작해도 밖에서 다시 연결할 수 있습니다.")), 12));
    loginSection->addRow(loginRow);
    general_->add(loginSection);

    auto* updates = new form::Section(looked("앱 업데이트"));
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(form::text(looked("현재 버전")), 1);
    versionRow->addWidget(form::text(form::Q(updates::versionText(AppInfo::main().values()))));
    updates->addRow(versionRow);
    auto* automaticRow = new QWidget;
    auto* automaticLine = new QHBoxLayout(automaticRow);
    automaticLine->setContentsMargins(0, 0, 0, 0);
    const QString automaticTitle = looked("새 업데이트 자동 확인");
    automaticLine->addWidget(form::text(automaticTitle), 1);
    // No answer is awaited here, unlike the login switch; the next rebuild reads the value from
    // model_.updates.
    automaticLine->addWidget(new MacSwitch(automaticTitle, model_.updates.automaticChecks, [this](bool on) {
        model_.run([on](TovrelinDelegate& d) { d.setAutomaticUpdateChecks(on); });
    }));
    // Disabling the row widget disables its children too, so title and switch go grey together.
    automaticRow->setEnabled(!model_.updates.unavailable);
    updates->addRow(automaticRow);
    auto* check = new QPushButton(looked("업데이트 확인…"));
    // A separate flag from unavailable: the button can be disabled while the automatic switch
    // above stays usable.
    check->setEnabled(model_.updates.canCheck);
    connect(check, &QPushButton::clicked, this,
            [this] { model_.run([](TovrelinDelegate& d) { d.checkForUpdates(); }); });
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(check);
    checkRow->addStretch(1);
    updates->addRow(checkRow);
    updates->addRow(form::withSize(
        form::secondaryText(
            model_.updates.unavailable
                ? looked("자동 업데이트는 사용할 수 없습니다. 새 버전은 시스템의 패키지 관리자로 설치됩니다.")
                : looked(
                      "하루에 한 번 새 버전을 확인합니다. 설치를 선택하면 앱이 재시작되고 원격 연결이 끊깁니다. 다시 연결해주세요.")),
        12));
    general_->add(updates);
    general_->finish();
}

}  // namespace tovrelin::app
