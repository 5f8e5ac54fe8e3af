#pragma once
// The GUI side's copy of what the delegate publishes, delivered through queued calls, and the
// door through which views post their actions to the main loop; views render the model only.

#include <QObject>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/settings_types.h"
#include "app/shell_rules.h"
#include "app/tovrelin_delegate.h"

namespace tovrelin::app {

class ShellModel : public QObject {
    Q_OBJECT
public:
    using Action = std::function<std::optional<std::string>(TovrelinDelegate&)>;
    using Poster = std::function<void(std::function<void()>)>;  // runs work on the main loop

    ShellModel(TovrelinDelegate* delegate, Poster post, QObject* parent = nullptr);

    HostSnapshot host;
    ScreenSnapshot screen;
    ShellUi::NoticeState notice;
    ShellUi::UpdateState updates;
    // Whether the tray shows the icon; without one the panel opens as a window.
    bool inTray = true;
    // Whether the application runs as root, whom no device can connect to: the first-run window
    // says so before anything is started.
    bool asRoot = false;

    // Runs `action` on the loop; `done` gets its error text back on the GUI thread.
    void perform(Action action, std::function<void(std::optional<std::string>)> done = nullptr);
    void run(std::function<void(TovrelinDelegate&)> action);

    void setHost(HostSnapshot snapshot);
    void setScreen(ScreenSnapshot snapshot);
    void setNotice(ShellUi::NoticeState notice);
    void setUpdates(ShellUi::UpdateState updates);
    void setInTray(bool inTray);

    // Calls `redraw` after each change while `view` lives. While a picker inside `view` is open,
    // the redraw waits until it closes: rebuilding would close it under the user's pointer.
    void followChanges(QWidget* view, std::function<void()> redraw);

signals:
    void changed();

private:
    TovrelinDelegate* delegate_;
    Poster post_;
};

}  // namespace tovrelin::app
