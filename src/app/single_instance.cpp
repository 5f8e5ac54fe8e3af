#include "app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <utility>

namespace tovrelin::app {

namespace {

QString environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value ? QString::fromUtf8(value) : QString();
}

// A question to the bus itself; like every question, it must never start a program.
QDBusMessage askBus(const QString& method, const QString& name) {
    auto message =
        QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method);
    message << name;
    message.setAutoStartService(false);
    return message;
}

bool hasOwner(QDBusConnection& bus, const QString& name) {
    const QDBusMessage answer = bus.call(askBus("NameHasOwner", name));
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty() &&
           answer.arguments().front().toBool();
}

// Waits, serving only this wait, until `name` has no owner or the deadline; whether it has none.
bool waitUntilUnowned(QDBusConnection& bus, const QString& name, std::chrono::steady_clock::time_point deadline) {
    QDBusServiceWatcher watcher(name, bus, QDBusServiceWatcher::WatchForUnregistration);
    QEventLoop wait;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &wait, &QEventLoop::quit);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &wait, &QEventLoop::quit);
    // Asked after the watch is in place, so an end in between is not missed.
    while (hasOwner(bus, name)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        limit.start(int(left.count()));
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return true;
}

}  // namespace

LaunchToken LaunchToken::fromEnvironment() {
    return {environmentText("DESKTOP_STARTUP_ID"), environmentText("XDG_ACTIVATION_TOKEN")};
}

QVariantMap LaunchToken::platformData() const {
    QVariantMap data;
    if (!startupId.isEmpty()) data.insert("desktop-startup-id", startupId);
    if (!activationToken.isEmpty()) data.insert("activation-token", activationToken);
    return data;
}

LaunchToken LaunchToken::fromPlatformData(const QVariantMap& data) {
    return {data.value("desktop-startup-id").toString(), data.value("activation-token").toString()};
}

SingleInstance::SingleInstance(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

QDBusMessage SingleInstance::activation(const LaunchToken& launch) {
    auto call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kInterface, "Activate");
    call << launch.platformData();
    call.setAutoStartService(false);  // the copy that runs, never one the bus would start
    return call;
}

SingleInstance::Result SingleInstance::claim(const LaunchToken& launch, const std::function<void()>& waiting) {
    QDBusConnection& bus = bus_;
    if (!bus.isConnected()) return {Claim::noBus, bus.lastError().message().toStdString()};
    const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
    bool waited = false;
    auto beginWaiting = [&] {
        if (!std::exchange(waited, true) && waiting) waiting();
    };
    for (;;) {
        // The object first: a launch that sees the name taken calls it at once.
        bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots);
        const auto reply = bus.interface()->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                                            QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            // A copy still quitting holds the host folder and the settings until its end.
            if (hasOwner(bus, kQuittingName)) {
                beginWaiting();
                waitUntilUnowned(bus, kQuittingName, deadline);
            }
            owner_ = true;
            return {Claim::owner, {}, waited};
        }
        bus.unregisterObject(kObjectPath);
        if (!reply.isValid()) return {Claim::noBus, reply.error().message().toStdString()};

        QDBusMessage answer = bus.call(activation(launch), QDBus::Block, 10000);
        if (answer.type() == QDBusMessage::ErrorMessage &&
            (answer.errorName() == "org.freedesktop.DBus.Error.UnknownMethod" ||
             answer.errorName() == "org.freedesktop.DBus.Error.UnknownInterface")) {
            // A copy from before this interface: its own way of being asked.
            auto reopen = QDBusMessage::createMethodCall(kServiceName, kObjectPath, kServiceName, "Reopen");
            reopen << launch.x11StartupId();
            reopen.setAutoStartService(false);
            answer = bus.call(reopen, QDBus::Block, 10000);
        }
        if (answer.type() != QDBusMessage::ErrorMessage) return {Claim::handedOver, {}, waited};
        // No answer because the copy is quitting (or has just gone): wait for the name, then claim
        // it. Any other failure is the running copy's.
        const bool leaving =
            answer.errorName() == kQuittingError || hasOwner(bus, kQuittingName) || !hasOwner(bus, kServiceName);
        if (!leaving || std::chrono::steady_clock::now() >= deadline) {
            return {Claim::handedOver, answer.errorMessage().toStdString(), waited};
        }
        beginWaiting();
        waitUntilUnowned(bus, kServiceName, deadline);
    }
}

void SingleInstance::release() {
    if (!owner_ || quitting_) return;
    quitting_ = true;
    QDBusConnection& bus = bus_;
    // The quitting name first, so that at no moment a launch finds neither name held; queued, so
    // two copies quitting one after another both hold it.
    bus.interface()->registerService(kQuittingName, QDBusConnectionInterface::QueueService,
                                     QDBusConnectionInterface::DontAllowReplacement);
    bus.unregisterObject(kObjectPath);
    bus.interface()->unregisterService(kServiceName);
}

void SingleInstance::Activate(const QVariantMap& platformData) {
    if (quitting_) {
        // Asked just before the object went: the launch waits for this copy's end instead.
        sendErrorReply(kQuittingError, "Tovrelin is quitting");
        return;
    }
    emit activated(LaunchToken::fromPlatformData(platformData));
}

}  // namespace tovrelin::app
