#pragma once
// Bringing the application's windows forward for another launch: raised and activated, with the
// launcher's startup notification id handed on, so a window manager that prevents focus stealing
// sees the launch's own time, and the launcher's busy feedback ends.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace tovrelin::app {

// The launch time an id of the form "..._TIME<number>" carries.
std::optional<std::uint32_t> startupIdTime(std::string_view id);

// The startup notification message ending the launch `id`: "remove: ID=<id>", the value quoted
// where it holds a blank, a quote or a backslash.
std::string startupRemoveMessage(std::string_view id);

// Raises and activates `window` (shown, and out of its minimised state). With a startup id, the
// activation carries the launch's time and the launch's feedback is ended.
void bringForward(QWidget& window, const QString& startupId);

}  // namespace tovrelin::app
