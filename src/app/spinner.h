#pragma once

#include <QTimer>
#include <QWidget>

namespace tovrelin::app {

// An indeterminate progress indicator: an arc turning while it is shown.
class Spinner : public QWidget {
public:
    explicit Spinner(int side = 16);

protected:
    // It turns only while it can be seen: in a closed panel it would wake the process 12 times a
    // second for nothing.
    void showEvent(QShowEvent*) override { timer_.start(); }
    void hideEvent(QHideEvent*) override { timer_.stop(); }

    void paintEvent(QPaintEvent*) override;

private:
    QTimer timer_;
    int angle_ = 0;
};

}  // namespace tovrelin::app
