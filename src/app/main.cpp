// The tray application's entry point. Services run on a main loop of their own (a core thread);
// the Qt GUI runs on the process's first thread. SIGINT and SIGTERM quit like the panel's Quit.

#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QSocketNotifier>
#include <QUrl>

#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "app/brand.h"
#include "app/command_line.h"
#include "app/cloud_account.h"
#include "app/cloud_loops.h"
#include "app/direct_host_adapter.h"
#include "app/display_loss.h"
#include "app/hangul_font.h"
#include "app/host_actions.h"
#include "app/mobile_app_notice.h"
#include "app/qt_shell.h"
#include "app/screen_service_adapter.h"
#include "app/single_instance.h"
#include "app/tovrelin_delegate.h"
#include "app/window_activation.h"
#include "base/app_info.h"
#include "base/clock.h"
#include "base/defaults.h"
#include "base/handed_call.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "base/paths.h"
#include "base/process.h"
#include "language/app_language.h"
#include "platform/autostart/autostart.h"
#include "platform/cloud/deferred_cloud_database.h"
#include "platform/cloud/sqlite_cloud_database.h"
#include "platform/cloudkit/background_token_store.h"
#include "platform/cloudkit/cloudkit_configuration.h"
#include "platform/secrets/secret_service_web_auth_tokens.h"
#include "platform/desktop/desktop_backend.h"
#include "platform/desktop/x11_connection.h"
#include "platform/notify/user_notifications.h"
#include "updates/mac_app_updater.h"

using namespace tovrelin;
using namespace tovrelin::app;

namespace {

bool runningFromAppBundle() {
    // .../Tovrelin.app/Contents/MacOS/Tovrelin
    const std::string contents = AppInfo::main().contentsDirectory();
    const std::string parent = contents.substr(0, contents.rfind('/'));
    return parent.size() > 4 && parent.compare(parent.size() - 4, 4, ".app") == 0;
}

// Every window's icon, one image for each size a window manager picks from: the icon theme's
// image of exactly that size (an installed copy, or one a user's theme brings), else the mark built
// in. The theme's icon is not handed on as it is: its sizes are those of the theme's folders, and
// asked for each of them it answers with the nearest image it has, so the window would carry some
// sizes twice and others not at all.
QIcon applicationIcon() {
    const QIcon themed = QIcon::fromTheme("dev.tovrelin.Tovrelin");
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QSize wanted(size, size);
        QPixmap image = themed.isNull() ? QPixmap() : themed.pixmap(wanted);
        if (image.size() != wanted || image.devicePixelRatio() != 1.0) {
            image = BrandIcon::load(":/brand/TovrelinMark.svg", size, size);
        }
        icon.addPixmap(image);
    }
    return icon;
}

Services makeServices(MainLoop& loop) {
    Services services;
    auto host = std::make_unique<DirectHostAdapter>(loop, paths::directDirectory());
    try {
        std::shared_ptr<cloud::CloudDatabase> database;
        // The user's private database in the cloud when Info.json configures it, else the local file.
        if (auto cloudKit = cloud::cloudKitConfiguration(AppInfo::main().values())) {
            // Each answer brings a new token; the Secret Service keeps it without holding up the request.
            auto tokens = std::make_shared<cloud::BackgroundWebAuthTokenStore>(
                std::make_shared<secrets::SecretServiceWebAuthTokens>(cloudKit->containerID));
            auto web = std::make_shared<cloud::CloudKitWebDatabase>(*cloudKit, std::move(tokens));
            services.cloudAccount = std::make_unique<CloudKitAccount>(loop, web, [](const std::string& url) {
                // The desktop's browser is asked from the GUI thread.
                QMetaObject::invokeMethod(
                    qApp, HandedCall([url] { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); }));
            });
            database = std::move(web);
            Logger("dev.tovrelin.app", "lifecycle")
                .notice("cloud records: CloudKit Web Services, container " + cloudKit->containerID + " (" +
                        cloudKit->environment + ")");
        } else {
            // Opened in the background: another process may hold the file's lock (a copy that is
            // quitting), and neither the start nor the loops' whole life should go without it.
            auto store = cloud::openRecordFileInBackground(cloud::SqliteCloudDatabase::defaultPath());
            services.cloudStore = cloudStoreStatus(loop, store);
            database = std::move(store);
            Logger("dev.tovrelin.app", "lifecycle")
                .notice("cloud records: the local file " + cloud::SqliteCloudDatabase::defaultPath());
        }
        services.cancelCloudCalls = [database] { database->cancelCalls(); };
        auto loops = makeCloudLoops(loop, host->service(), database);
        services.endpointUpdates = std::move(loops.endpointUpdates);
        services.punchRequests = std::move(loops.punchRequests);
        services.taskNotifications = std::move(loops.taskNotifications);
    } catch (const std::exception& e) {
        // Without its record store the application still serves the LAN; outside reachability
        // through the cloud records is what is lost, and the log says why.
        Logger("dev.tovrelin.app", "lifecycle").error(std::string("cloud record store unavailable: ") + e.what());
    }
    services.host = std::move(host);
    auto screen = makeScreenService(loop);
    if (screen.standInReason) {
        Logger("dev.tovrelin.app", "lifecycle").notice("screen sharing unavailable: " + *screen.standInReason);
    }
    services.screen = std::move(screen.screen);
    services.screenUnlocked = std::move(screen.screenUnlocked);
    services.updater = std::make_unique<updates::MacAppUpdater>();
    services.notice = std::make_unique<MobileAppNotice>(
        UserDefaults::standard(), Clock::system(), MobileAppNotice::curlFetch(),
        AppInfo::main().string(MobileAppNotice::lookupKey).value_or(""), MobileAppNotice::localeRegion());
    services.notifications = std::make_unique<notify::FreedesktopNotifications>();
    auto loginItem = std::make_unique<autostart::XdgAutostart>(autostart::XdgAutostart::forCurrentUser());
    try {
        // A copy installed over another (the package over a self-built one) takes over the login start.
        if (loginItem->updateItem()) Logger("dev.tovrelin.app", "lifecycle").notice("autostart entry updated");
    } catch (const autostart::AutostartError& e) {
        Logger("dev.tovrelin.app", "lifecycle").error(e.what());
    }
    services.loginItem = std::move(loginItem);
    services.currentLAN = [] { return currentLAN(); };
    services.runningFromAppBundle = runningFromAppBundle();
    services.info = AppInfo::main().values();
    return services;
}

// Qt's platform as the desktop backend's choice has it, before Qt starts. A QT_QPA_PLATFORM of the
// user's (often "wayland" for every program) is overridden there: on Qt's Wayland platform the
// sharing indicator would open wherever the compositor puts it, sink below the window a device
// clicks, and take the device's presses, its stop button included.
void useTheDesktopsQtPlatform(Logger& log) {
    const auto platform =
        desktop::qtPlatformFor(desktop::DesktopSessionEnvironment::current(), desktop::DesktopBackendProbes::session());
    if (!platform) return;
    const char* asked = std::getenv("QT_QPA_PLATFORM");
    if (asked && *asked && *platform != asked) {
        log.notice(std::string("QT_QPA_PLATFORM=") + asked + " is not used: the windows run on " + *platform +
                   " (Xwayland), where the sharing indicator stays above every window");
    }
    ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    const double processStart = Clock::system().uptime();
    // The whole command line before anything starts: help, the version and a refusal need no
    // display, bus or window.
    const CommandLine asked = readCommandLine(std::vector<std::string>(argv + 1, argv + argc), false);
    if (asked.action == CommandLine::Action::help) {
        std::fputs(usageText(terminalLanguage()).c_str(), stdout);
        return 0;
    }
    if (asked.action == CommandLine::Action::version) {
        std::fputs(versionLine(AppInfo::main().values()).c_str(), stdout);
        return 0;
    }
    if (asked.action == CommandLine::Action::refuse) {
        std::fputs((refusalText(asked.refused, terminalLanguage()) + usageText(terminalLanguage())).c_str(), stderr);
        return 2;
    }
    Logger log("dev.tovrelin.app", "lifecycle");
    // No device can connect to root: said before anything starts, and again in the first window.
    if (::geteuid() == 0) {
        log.error("runs as root, whom no device can connect to");
        std::fputs(asRootText(terminalLanguage()).c_str(), stderr);
    }
    // Without a display server Qt would abort, advising a reinstallation.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (withoutDesktopSession(arguments, std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                              std::getenv("WAYLAND_DISPLAY"))) {
        log.error("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set");
        std::fputs(noDesktopSessionText(terminalLanguage()).c_str(), stderr);
        return 1;
    }
    // The SSH doors take connections from strangers; whatever they hold, the rest of the process
    // keeps descriptors to work with.
    if (const auto [before, after] = raiseDescriptorLimit(); after != before) {
        log.notice("descriptor limit raised from " + std::to_string(before) + " to " + std::to_string(after));
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before any thread starts, so only the signal descriptor below sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Read before Qt connects to the display, which takes them away: a launch that hands over
    // passes the launcher's token on, so the running copy's window may take the focus and the
    // launch's busy feedback ends.
    const LaunchToken launch = LaunchToken::fromEnvironment();
    useTheDesktopsQtPlatform(log);
    QApplication application(argc, argv);
    // Qt has taken its own options out; what is left must be ours.
    const CommandLine options = readCommandLine(std::vector<std::string>(argv + 1, argv + argc), true);
    if (options.action == CommandLine::Action::refuse) {
        std::fputs((refusalText(options.refused, terminalLanguage()) + usageText(terminalLanguage())).c_str(), stderr);
        return 2;
    }

    // One copy per session: a second launch hands over to the first before it touches the
    // settings or the host folder.
    SingleInstance instance;
    const SingleInstance::Result claimed = instance.claim(launch, [&log] {
        log.notice("another copy is quitting: waiting for it to end");
        std::fprintf(stderr, "Tovrelin: another copy is quitting; waiting for it to end\n");
    });
    if (claimed.claim == SingleInstance::Claim::handedOver) {
        if (!claimed.detail.empty()) {
            log.error("another copy runs and did not answer: " + claimed.detail);
            std::fprintf(stderr, "Tovrelin: another copy is running but did not answer: %s\n", claimed.detail.c_str());
            return 1;
        }
        log.notice("another copy is running; its windows come forward");
        std::fprintf(stderr, "Tovrelin: already running; its windows come forward\n");
        return 0;
    }
    if (claimed.claim == SingleInstance::Claim::noBus) {
        // The host folder's lock still keeps a second copy from serving.
        log.notice("no session bus, a second launch is not handed over: " + claimed.detail);
    }

    // A settings file that cannot be read must not keep the application from starting; the
    // user hears why their settings are gone.
    if (auto report = setAsideCorruptDefaults(UserDefaults::standardPath())) {
        log.error(*report);
        std::fprintf(stderr, "Tovrelin: %s\n", report->c_str());
    }
    // The package only recommends a font with Hangul: without one the texts stay English.
    language::AppLanguage::setKoreanShowable(hangulFontInstalled());
    if (!language::AppLanguage::koreanShowable()) log.notice("no font with Hangul: the texts are shown in English");

    keepNumbersLocaleIndependent();
    application.setQuitOnLastWindowClosed(false);
    application.setApplicationName("Tovrelin");
    application.setDesktopFileName("dev.tovrelin.Tovrelin");
    application.setWindowIcon(applicationIcon());

    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &application, [signalFd] {
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == sizeof info) {
        }
        QApplication::quit();
    });

    // Losing the X server ends the session: quit in order (sshd children, listeners, files) rather
    // than wherever a connection of ours noticed.
    auto xServerLost = desktop::x11::onServerLost([&application] {
        QMetaObject::invokeMethod(
            &application, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });

    // The services are built here and run on the loop's thread, which starts once they are built:
    // what they subscribe to while being built is in place before anything of theirs runs there.
    MainLoop loop;
    auto delegate = std::make_unique<TovrelinDelegate>(loop, UserDefaults::standard(), makeServices(loop));
    QtShell shell(
        *delegate, [&loop](std::function<void()> work) { loop.post(std::move(work)); }, [] { QApplication::quit(); },
        options.autostart);
    // Before any window shows: on Wayland the first one takes the launch's token.
    WindowActivation::adoptStartupIdAsActivationToken(launch.startupId, launch.activationToken);
    // Shown as a tray item alone, the start has no window whose showing would end the feedback.
    QObject::connect(&shell, &QtShell::trayShown, &shell, [&shell, launch](bool inTray) {
        shell.endStartupFeedback(launch.startupId, launch.activationToken, !inTray);
    });
    QObject::connect(&instance, &SingleInstance::activated, &shell,
                     [&shell](const LaunchToken& token) { shell.reopen(token.x11StartupId()); });
    QObject::connect(&shell, &QtShell::trayShown, &application, [processStart, &log](bool inTray) {
        const double elapsed = Clock::system().uptime() - processStart;
        char line[96];
        std::snprintf(line, sizeof line,
                      inTray ? "tray icon shown after %.3f s" : "no tray host: panel shown in a window after %.3f s",
                      elapsed);
        log.debug(line);
        if (std::getenv("TOVRELIN_REPORT_STARTUP")) std::fprintf(stderr, "Tovrelin: %s\n", line);
    });
    QObject::connect(&shell, &QtShell::trayAwaited, &application, [&log] {
        log.debug("started at login: waiting for a tray");
        if (std::getenv("TOVRELIN_REPORT_STARTUP"))
            std::fprintf(stderr, "Tovrelin: started at login: waiting for a tray\n");
    });
    loop.start("tovrelin-core");
    loop.post([&] {
        try {
            delegate->applicationDidFinishLaunching(shell);
        } catch (const std::exception& e) {
            // Whatever failed, the tray item and what did start keep running.
            log.error(std::string("launch step failed: ") + e.what());
        }
    });
    log.debug("started");

    // Quit: the delegate stops everything in order on the loop, while this thread keeps serving
    // the GUI calls that shutdown makes. Once the X server is gone, only posted calls are served:
    // Qt's event processing would read its broken connection and end the process there.
    std::atomic<bool> stopped{false};
    bool quitPosted = false;
    auto quitInOrder = [&](bool displayGone) {
        // A launch from here on waits for this copy's end rather than asking it to come forward.
        instance.release();
        if (!std::exchange(quitPosted, true)) {
            loop.post([&] {
                try {
                    delegate->applicationWillTerminate();
                } catch (const std::exception& e) {
                    log.error(std::string("quit step failed: ") + e.what());
                }
                stopped = true;
            });
        }
        while (!stopped) {
            if (displayGone)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (displayGone)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        else
            QCoreApplication::processEvents();
        loop.stop();
        delegate.reset();
        ::close(signalFd);
        log.debug("stopped");
    };
    auto quitWithoutDisplay = [&] {
        std::fprintf(stderr, "Tovrelin: the X server went away, quitting in order\n");
        quitInOrder(true);
        std::fprintf(stderr, "Tovrelin: stopped after the X server went away\n");
        std::fflush(nullptr);
        // Qt ends the process as soon as its handler returns, and its objects cannot be torn down
        // without a server: end it here, with the exit code Qt gives a lost display.
        std::_Exit(1);
    };
    onDisplayLoss(quitWithoutDisplay);

    application.exec();
    if (qtDisplayLost()) quitWithoutDisplay();
    quitInOrder(false);
    return 0;
}
