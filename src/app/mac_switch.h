#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace tovrelin::app {

// An on/off switch controlled by its caller: flipping it only asks; it shows `isOn` until the
// caller's state changes.
class MacSwitch : public QWidget {
    Q_OBJECT
public:
    MacSwitch(const QString& title, bool isOn, std::function<void(bool)> action, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {40, 22}; }
    bool isOn() const { return on_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    bool on_;
    std::function<void(bool)> action_;
};

}  // namespace tovrelin::app
