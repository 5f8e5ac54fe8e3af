#pragma once
// One application per user session. The first launch owns a well-known name on the session bus;
// a later launch asks it to reopen (its windows come forward, or its panel opens) and leaves, so two copies never share the
// settings file or fight over the host folder.

#include <QObject>

#include <string>

namespace tovrelin::app {

class SingleInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "dev.tovrelin.Tovrelin")
public:
    static constexpr const char* kServiceName = "dev.tovrelin.Tovrelin";
    static constexpr const char* kObjectPath = "/dev/tovrelin/Tovrelin";

    enum class Claim {
        owner,       // this process is the one instance
        handedOver,  // another instance runs and was asked to reopen
        noBus,       // no session bus: nothing to coordinate through
    };
    struct Result {
        Claim claim = Claim::noBus;
        std::string detail;  // why the bus could not be used, or the running copy's reply
    };

    using QObject::QObject;

    // Blocking bus round trips: called once, before the services and the event loop start.
    // `startupId` is this launch's startup notification id, handed to a running copy.
    Result claim(const QString& startupId = {});

public slots:
    Q_SCRIPTABLE void Reopen(const QString& startupId);

signals:
    void reopenRequested(const QString& startupId);
};

}  // namespace tovrelin::app
