#pragma once
// One application per user session. The first launch owns a well-known name on the session bus
// and serves the desktop's standard application interface (org.freedesktop.Application) on the
// object path that name gives; a later launch calls its Activate with the launcher's activation
// token and leaves: the running copy's windows come forward, or its panel opens. So two copies
// never share the settings file or fight over the host folder.
//
// A copy that quits gives the name up at once and holds a second name until its very end; a
// launch meanwhile waits for that end instead of handing over to a copy that no longer answers.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <string>

namespace tovrelin::app {

// What a launcher hands a launch so that the window it brings forward may take the focus.
struct LaunchToken {
    QString startupId;        // DESKTOP_STARTUP_ID, the X11 startup notification id
    QString activationToken;  // XDG_ACTIVATION_TOKEN, the Wayland activation token

    // Read from the environment; before Qt starts, which takes them away.
    static LaunchToken fromEnvironment();
    // The platform data of org.freedesktop.Application, and back.
    QVariantMap platformData() const;
    static LaunchToken fromPlatformData(const QVariantMap& data);
    // The id that brings an X11 window forward: the startup id, else the activation token (where
    // the desktop gives one, for a program on Xwayland, it is the launch's startup id too).
    QString x11StartupId() const { return startupId.isEmpty() ? activationToken : startupId; }
};

class SingleInstance : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    // The desktop entry's id, and the object path the application interface derives from it.
    static constexpr const char* kServiceName = "dev.tovrelin.Tovrelin";
    static constexpr const char* kObjectPath = "/dev/tovrelin/Tovrelin";
    static constexpr const char* kInterface = "org.freedesktop.Application";
    // Held by a copy from the moment it begins to quit until it has ended.
    static constexpr const char* kQuittingName = "dev.tovrelin.Tovrelin.Quitting";
    // The answer of a copy that has begun to quit.
    static constexpr const char* kQuittingError = "dev.tovrelin.Tovrelin.Error.Quitting";
    // How long a launch waits for a quitting copy to end.
    static constexpr std::chrono::seconds kQuitWait{30};

    enum class Claim {
        owner,       // this process is the one instance
        handedOver,  // another instance runs and was asked to come forward
        noBus,       // no session bus: nothing to coordinate through
    };
    struct Result {
        Claim claim = Claim::noBus;
        std::string detail;   // why the bus could not be used, or the running copy's reply
        bool waited = false;  // a quitting copy was waited for
    };

    // On `bus`, the session bus unless a test gives another connection.
    explicit SingleInstance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // Blocking bus round trips: called once, before the services and the event loop start.
    // `waiting` runs when the launch begins to wait for a copy that is quitting.
    Result claim(const LaunchToken& launch = {}, const std::function<void()>& waiting = {});
    // The call that asks the running copy to come forward: sent without starting anything.
    static QDBusMessage activation(const LaunchToken& launch);
    // At the start of quitting, before anything waits: later launches no longer hand over to this
    // copy but wait for its end.
    void release();

public slots:
    Q_SCRIPTABLE void Activate(const QVariantMap& platformData);

signals:
    void activated(const tovrelin::app::LaunchToken& launch);

private:
    QDBusConnection bus_;
    bool owner_ = false;
    bool quitting_ = false;
};

}  // namespace tovrelin::app
