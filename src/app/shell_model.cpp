/*
 * Holds the state that views draw and carries their actions to the delegate. An action goes out
 * through the poster, and its outcome returns as a queued call to the GUI thread. State comes in
 * through the setters, which emit `changed` only when a value differs; followChanges turns that
 * signal into a redraw, at once or after an open popup closes.
 */
#include "app/shell_model.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <utility>

#include "base/handed_call.h"

namespace tovrelin::app {

ShellModel::ShellModel(TovrelinDelegate* delegate, Poster post, QObject* parent)
    : QObject(parent), delegate_(delegate), post_(std::move(post)) {}

void ShellModel::perform(Action action, std::function<void(std::optional<std::string>)> done) {
    QPointer<ShellModel> self(this);
    post_([this, self, action = std::move(action), done = std::move(done)] {
        std::optional<std::string> result;
        try {
            // A returned error and a thrown std::exception reach `done` in the same form; nullopt
            // means success.
            result = action(*delegate_);
        } catch (const std::exception& e) {
            result = std::string(e.what());
        }
        // `self` is tested inside the queued call, on the GUI thread, so a reply arriving after
        // the model is destroyed is dropped.
        QMetaObject::invokeMethod(qApp, HandedCall([self, done, result] {
                                      if (self && done) done(result);
                                  }),
                                  Qt::QueuedConnection);
    });
}

void ShellModel::run(std::function<void(TovrelinDelegate&)> action) {
    // No `done` is passed, so the text of an exception caught in perform goes nowhere.
    perform([action = std::move(action)](TovrelinDelegate& delegate) -> std::optional<std::string> {
        action(delegate);
        return std::nullopt;
    });
}

namespace {

bool isInside(const QWidget* view, const QWidget* popup) {
    // The walk starts at the popup's parent, so a popup that is itself `view` doesn't count as
    // inside; a null popup gives false.
    for (const QWidget* widget = popup ? popup->parentWidget() : nullptr; widget; widget = widget->parentWidget()) {
        if (widget == view) return true;
    }
    return false;
}

// Runs a held-back redraw once the popup that held it closes (or goes away).
class RedrawAfterPopup : public QObject {
public:
    RedrawAfterPopup(QWidget* popup, QWidget* view, std::function<void()> redraw)
        : QObject(view), popup_(popup), redraw_(std::move(redraw)) {
        popup->installEventFilter(this);
        connect(popup, &QObject::destroyed, this, [this] { fire(); });
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == popup_ && event->type() == QEvent::Hide) fire();
        return false;
    }

private:
    void fire() {
        // An emptied `redraw_` marks the work as done: a popup that hides and is then destroyed
        // triggers one redraw, not two.
        if (!redraw_) return;
        if (popup_) popup_->removeEventFilter(this);
        // After the popup's own handling, which may be the user's choice, has run.
        QTimer::singleShot(0, parent(), std::exchange(redraw_, nullptr));
        deleteLater();
    }
    QPointer<QWidget> popup_;
    std::function<void()> redraw_;
};

}  // namespace

void ShellModel::followChanges(QWidget* view, std::function<void()> redraw) {
    // Shared by every call of the lambda; the QPointer clears itself once the waiter is deleted,
    // so three changes during one open picker give a single redraw.
    auto waiting = std::make_shared<QPointer<RedrawAfterPopup>>();
    connect(this, &ShellModel::changed, view, [view, redraw, waiting] {
        if (*waiting) return;  // already due when the picker closes
        QWidget* popup = QApplication::activePopupWidget();
        if (isInside(view, popup)) {
            *waiting = new RedrawAfterPopup(popup, view, redraw);
            return;
        }
        redraw();
    });
}

// Every window redraws on `changed`, closing whatever picker is open: an equal value is no change.
void ShellModel::setHost(HostSnapshot snapshot) {
    if (host == snapshot) return;
    // Stored before the signal, because a redraw may run inside the emit and read the model.
    host = std::move(snapshot);
    emit changed();
}

void ShellModel::setScreen(ScreenSnapshot snapshot) {
    if (screen == snapshot) return;
    screen = std::move(snapshot);
    emit changed();
}

void ShellModel::setNotice(ShellUi::NoticeState value) {
    if (notice == value) return;
    notice = std::move(value);
    emit changed();
}

void ShellModel::setUpdates(ShellUi::UpdateState value) {
    if (updates == value) return;
    updates = std::move(value);
    emit changed();
}

void ShellModel::setInTray(bool value) {
    // The field starts as true, so a first setInTray(true) emits nothing.
    if (inTray == value) return;
    inTray = value;
    emit changed();
}

}  // namespace tovrelin::app
