#include "app/single_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace tovrelin::app {

SingleInstance::Result SingleInstance::claim(const QString& startupId) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return {Claim::noBus, bus.lastError().message().toStdString()};
    // The object first: a launch that sees the name taken calls it at once.
    bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots);
    const auto reply = bus.interface()->registerService(kServiceName, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return {Claim::owner, {}};
    bus.unregisterObject(kObjectPath);
    if (!reply.isValid()) return {Claim::noBus, reply.error().message().toStdString()};
    auto call = QDBusMessage::createMethodCall(kServiceName, kObjectPath, "dev.tovrelin.Tovrelin", "Reopen");
    call << startupId;
    const QDBusMessage answer = bus.call(call, QDBus::Block, 10000);
    if (answer.type() == QDBusMessage::ErrorMessage) return {Claim::handedOver, answer.errorMessage().toStdString()};
    return {Claim::handedOver, {}};
}

void SingleInstance::Reopen(const QString& startupId) { emit reopenRequested(startupId); }

}  // namespace tovrelin::app
