#pragma once
// The grouped form the settings and terminal windows are made of: titled sections of rows on a
// rounded background, inside a scroll area, and the few text styles the forms use.

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>

#include <string>

namespace tovrelin::app::form {

QString Q(const std::string& text);
QString looked(const char* korean);  // the text in the current UI language

QLabel* text(const QString& value);
QLabel* secondaryText(const QString& value);
QLabel* orangeText(const QString& value);
QLabel* redText(const QString& value);
QLabel* withSize(QLabel* label, int pixels, int weight = QFont::Normal);

// A section: an optional header over a rounded box; add rows with addRow.
class Section : public QWidget {
public:
    explicit Section(const QString& header = QString());
    void addRow(QWidget* row);
    void addRow(QLayout* row);
    QVBoxLayout* rows() { return rows_; }

private:
    QVBoxLayout* rows_;
    int count_ = 0;
};

// A scrolling column of sections; clear() empties it for a rebuild.
class Form : public QScrollArea {
public:
    Form();
    void add(QWidget* section);
    void clear();
    void finish();  // the stretch under the last section

private:
    QWidget* body_;
    QVBoxLayout* column_;
};

void clearLayout(QLayout* layout);

}  // namespace tovrelin::app::form
