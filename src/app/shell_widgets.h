#pragma once
// The small pieces the tray panel and the first-run window are built from: texts in the UI
// language, labels in the few styles they use, link-like buttons, and the alert width rule every
// window's alerts share.

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <functional>

#include "app/settings_form.h"
#include "pairing/device_access.h"

class QMessageBox;

namespace tovrelin::app {

// The text for the current UI language.
QString T(const char* korean);

// Widens an alert so a window manager's title bar, with its icon and buttons, shows the whole
// title: Qt sizes a message box to its text, leaving the title bar 50 px more than the title.
void keepTitleWhole(QMessageBox* alert);

// The access choice as the pickers name it.
QString accessTitle(pairing::DirectDeviceAccess access);

namespace shell {

using form::clearLayout;
using form::Q;

QLabel* label(const QString& text);
QLabel* secondary(const QString& text);
QLabel* orange(const QString& text);
QLabel* sized(QLabel* target, int pixels, int weight = QFont::Normal, bool monospace = false);
// A borderless button in the link colour.
QPushButton* plainButton(const QString& title, std::function<void()> action);
// The mark beside the name in bold, at the top of the panel and the first-run window.
QHBoxLayout* brandHeader();

}  // namespace shell

}  // namespace tovrelin::app
