/*
 * Declares a factory for styled push buttons, which takes the colour flags and the role
 * separately.
 */
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace tovrelin::app {

enum class ButtonRole { none, cancel, destructive };
QWidget* makeMacButton(const QString& title, bool primary, bool destructive, ButtonRole role,
                       std::function<void()> action, QWidget* parent = nullptr);

}  // namespace tovrelin::app
