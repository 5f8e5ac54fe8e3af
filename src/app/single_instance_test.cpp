// Two copies of the application on one session bus (the program's own), each on a connection of
// its own as two processes would be; the running one serves its calls on a thread of its own.

#include <QDBusConnectionInterface>
#include <QThread>

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/single_instance.h"
#include "app/testing/qt_application.h"

namespace tovrelin::app {
namespace {

QDBusConnection connection(const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(tovrelin::testing::privateSessionBus().address()),
                                         name);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        thread_.start();
        running_ = std::make_unique<SingleInstance>(connection("running"));
        running_->moveToThread(&thread_);
    }
    void TearDown() override {
        // Gone from the bus, as at the end of its process.
        for (const char* name : {"running", "launch"}) {
            QDBusConnection bus(name);
            bus.unregisterObject(SingleInstance::kObjectPath);
            for (const char* owned : {SingleInstance::kServiceName, SingleInstance::kQuittingName}) {
                bus.interface()->unregisterService(owned);
            }
        }
        QMetaObject::invokeMethod(
            running_.get(), [this] { running_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
        QDBusConnection::disconnectFromBus("running");
        QDBusConnection::disconnectFromBus("launch");
    }

    QThread thread_;  // where the running copy serves its calls
    std::unique_ptr<SingleInstance> running_;
};

// A second launch hands the launcher's tokens to the running copy through the desktop's application
// interface, and leaves.
TEST_F(SingleInstanceTest, ALaunchHandsItsTokensToTheRunningCopy) {
    ASSERT_EQ(running_->claim().claim, SingleInstance::Claim::owner);
    std::promise<LaunchToken> received;
    QObject::connect(
        running_.get(), &SingleInstance::activated, running_.get(),
        [&received](const LaunchToken& token) { received.set_value(token); }, Qt::DirectConnection);

    SingleInstance launch(connection("launch"));
    const auto result = launch.claim({"launcher-1_TIME42", "token-7"});
    EXPECT_EQ(result.claim, SingleInstance::Claim::handedOver);
    EXPECT_EQ(result.detail, "");
    const LaunchToken token = received.get_future().get();
    EXPECT_EQ(token.startupId.toStdString(), "launcher-1_TIME42");
    EXPECT_EQ(token.activationToken.toStdString(), "token-7");

    // The call asks only the copy that runs: the bus never starts one for it.
    const QDBusMessage call = SingleInstance::activation({"launcher-1_TIME42", {}});
    EXPECT_FALSE(call.autoStartService());
    EXPECT_EQ(call.interface().toStdString(), "org.freedesktop.Application");
    EXPECT_EQ(
        LaunchToken::fromPlatformData(qdbus_cast<QVariantMap>(call.arguments().front())).x11StartupId().toStdString(),
        "launcher-1_TIME42");
}

// A launch while the running copy quits: that copy has given the application's name up, the
// launch takes it and waits until the quitting copy is gone before it goes on as the running copy.
TEST_F(SingleInstanceTest, ALaunchWaitsUntilTheQuittingCopyIsGone) {
    ASSERT_EQ(running_->claim().claim, SingleInstance::Claim::owner);
    running_->release();

    // The quitting copy ends (on its own thread) once the launch has begun to wait for it.
    bool launchHeldTheName = false;
    SingleInstance launch(connection("launch"));
    const auto result = launch.claim({}, [&] {
        QDBusConnection bus("launch");
        launchHeldTheName = bus.interface()->serviceOwner(SingleInstance::kServiceName).value() == bus.baseService();
        QMetaObject::invokeMethod(running_.get(), [] {
            QDBusConnection("running").interface()->unregisterService(SingleInstance::kQuittingName);
        });
    });
    EXPECT_EQ(result.claim, SingleInstance::Claim::owner);
    EXPECT_TRUE(result.waited);
    EXPECT_TRUE(launchHeldTheName);
    EXPECT_FALSE(QDBusConnection("launch").interface()->isServiceRegistered(SingleInstance::kQuittingName).value());
}

}  // namespace
}  // namespace tovrelin::app
