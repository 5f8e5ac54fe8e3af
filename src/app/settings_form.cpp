/*
 * Builds grouped form widgets out of plain Qt labels, frames and layouts. The text helpers return
 * labels without a parent, which get an owner once their row is added to a Section and that
 * Section to a Form. To rebuild, call clear(), add the sections again and end with finish(),
 * because clearing also removes the stretch.
 */
#include "app/settings_form.h"

#include <QHBoxLayout>
#include <QLayoutItem>

#include "language/text_lookup.h"

namespace tovrelin::app::form {

QString Q(const std::string& value) { return QString::fromStdString(value); }

QString looked(const char* korean) {
    return QString::fromStdString(language::L(korean, language::AppLanguage::current()));
}

QLabel* text(const QString& value) {
    auto* label = new QLabel(value);
    label->setWordWrap(true);
    // Markup in a value is shown literally instead of being rendered.
    label->setTextFormat(Qt::PlainText);
    return label;
}

namespace {
QLabel* coloured(const QString& value, const QColor& colour) {
    auto* label = text(value);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    return label;
}
}  // namespace

QLabel* secondaryText(const QString& value) {
    auto* label = text(value);
    QPalette palette = label->palette();
    // The colour is read from the palette now, so the label keeps it if the theme changes later.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    return label;
}

QLabel* orangeText(const QString& value) {
    auto* label = coloured(value, QColor(0xE0, 0x7A, 0x00));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* redText(const QString& value) { return coloured(value, QColor(0xD9, 0x30, 0x25)); }

QLabel* withSize(QLabel* label, int pixels, int weight) {
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(QFont::Weight(weight));
    label->setFont(font);
    return label;
}

Section::Section(const QString& header) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(6);
    if (!header.isEmpty()) {
        auto* title = withSize(secondaryText(header), 12, QFont::DemiBold);
        title->setContentsMargins(8, 0, 0, 0);
        outer->addWidget(title);
    }
    auto* box = new QFrame;
    // The style selects by this name because QLabel and the separator lines are QFrames too; a
    // bare QFrame rule would give each of them a border.
    box->setObjectName("FormBox");
    box->setStyleSheet(
        "QFrame#FormBox { background: palette(base); border: 1px solid palette(midlight); border-radius: 8px; }");
    rows_ = new QVBoxLayout(box);
    rows_->setContentsMargins(14, 10, 14, 10);
    rows_->setSpacing(8);
    outer->addWidget(box);
}

void Section::addRow(QWidget* row) {
    // Lines go only between rows: three rows give two lines. Widgets put straight into rows() are
    // not counted.
    if (count_++ > 0) {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setStyleSheet("color: palette(midlight);");
        rows_->addWidget(line);
    }
    rows_->addWidget(row);
}

void Section::addRow(QLayout* row) {
    auto* holder = new QWidget;
    // The box already has its own margins, so the row's would indent it twice.
    row->setContentsMargins(0, 0, 0, 0);
    holder->setLayout(row);
    addRow(holder);
}

Form::Form() {
    // The body follows the viewport's width, which lets long labels wrap with the horizontal bar
    // off.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_ = new QWidget;
    column_ = new QVBoxLayout(body_);
    column_->setContentsMargins(20, 16, 20, 20);
    column_->setSpacing(18);
    setWidget(body_);
}

void Form::add(QWidget* section) { column_->addWidget(section); }

void Form::clear() { clearLayout(column_); }

void Form::finish() { column_->addStretch(1); }

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Deletion waits for the event loop, so a widget may trigger the rebuild that removes
            // it; hiding covers the time until then.
            widget->deleteLater();
            delete item;
        } else if (QLayout* inner = item->layout()) {
            clearLayout(inner);
            // A nested layout is its own item, so this frees both.
            delete inner;
        } else {
            delete item;
        }
    }
}

}  // namespace tovrelin::app::form
