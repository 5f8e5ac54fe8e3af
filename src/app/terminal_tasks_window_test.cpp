// The terminal sessions model and its window: the web-preview port rules, the command runner's
// outcomes, and real tmux and zsh sessions in a private tmux folder with a fake terminal opener.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <QFontMetrics>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

#include "app/mac_switch.h"
#include "app/terminal_sessions_model.h"
#include "app/terminal_tasks_window.h"
#include "app/testing/fake_services.h"
#include "app/testing/qt_application.h"
#include "base/process.h"
#include "base/worker_threads.h"
#include "base/testing/expect.h"

namespace tovrelin::app {
namespace {

using namespace testing;
using terminal::TerminalSession;
using terminal::TerminalTool;

TEST(WebPreviewPortsTest, ParseAcceptsOnlyShortListsOfUnprivilegedPorts) {
    using Ports = std::vector<std::uint16_t>;
    struct Case {
        const char* text;
        std::optional<Ports> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {" , ,", std::nullopt},
        {"3000,,5173", Ports{3000, 5173}},
        {"8080 3000 8080", Ports{3000, 8080}},
        {"3000, 5173, 8000, 8080", Ports{3000, 5173, 8000, 8080}},
        {"+4000", Ports{4000}},
        {"1023", std::nullopt},
        {"1024", Ports{1024}},
        {"0", std::nullopt},
        {"65535", Ports{65535}},
        {"65536", std::nullopt},
        {"3000;5173", std::nullopt},
        {"3000,\t5173", std::nullopt},
        {"3000\n", std::nullopt},
        {"30a0", std::nullopt},
        {"-3000", std::nullopt},
        {"3000 3000 3000 3000 3000 3000 3000 3000 3000", std::nullopt},  // nine pieces
        {"3001 3002 3003 3004 3005 3006 3007 3008", Ports{3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008}},
    };
    for (const auto& c : cases) EXPECT_EQ(MacWebPreview::parse(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(TerminalCommandRunnerTest, StatusAndOutputDecideTheError) {
    EXPECT_EQ(MacTerminalSessions::run("printf '  hello\\n\\n'"), "hello");
    try {
        MacTerminalSessions::run("echo TOVRELIN_TMUX_MISSING >&2; exit 71");
        ADD_FAILURE() << "no throw";
    } catch (const MacTerminalError& e) {
        EXPECT_EQ(e.errorCase(), MacTerminalErrorCase::tmuxMissing);
    }
    struct Case {
        const char* command;
        int status;
        std::string message;
    };
    const std::string long2500(2500, 'x');
    const Case cases[] = {
        {"echo something else; exit 71", 71, "something else"},  // 71 alone is an ordinary failure
        {"echo TOVRELIN_TOOL_MISSING; exit 3", 3,
         "Install the selected CLI on this computer, sign in, then try again."},
        {"printf '%2500s' '' | tr ' ' x; exit 2", 2, std::string(2000, 'x')},
        {"printf 'bad \\377 byte'; exit 1", 1, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        try {
            MacTerminalSessions::run(c.command);
            ADD_FAILURE() << c.command << " did not throw";
        } catch (const TerminalCommandError& e) {
            EXPECT_EQ(e.code(), c.status) << c.command;
            EXPECT_EQ(std::string(e.what()), c.message) << c.command;
        }
    }
}

// A private HOME, tmux folder and project folder; PATH with or without tmux.
class TmuxTerminalSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-terminal-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        application();
        std::filesystem::create_directories(folder + "/home");
        std::filesystem::create_directories(folder + "/tmux");
        std::filesystem::create_directories(folder + "/project's \"dir\"");
        std::filesystem::create_directories(folder + "/empty-bin");
        defaults = std::make_unique<UserDefaults>(folder + "/defaults.json");
        defaults->set("terminal.project", folder + "/project's \"dir\"");
        ::chmod((folder + "/tmux").c_str(), 0700);
        model = makeModel();
        Services services;
        services.host = std::make_unique<FakeHost>(log);
        services.screen = std::make_unique<FakeScreen>(log);
        delegate = std::make_unique<TovrelinDelegate>(loop, *defaults, std::move(services));
        shell = std::make_unique<ShellModel>(delegate.get(), [](std::function<void()> work) { work(); });
    }
    void TearDown() override {
        view.reset();
        model.reset();
        // End the tmux server this test started, through its private socket folder.
        ProcessOptions kill;
        kill.executable = "/usr/bin/tmux";
        kill.arguments = {"kill-server"};
        kill.environment = {{"TMUX_TMPDIR", folder + "/tmux"}, {"HOME", folder + "/home"}};
        kill.timeout = std::chrono::seconds(5);
        try {
            runProcess(kill);
        } catch (const std::exception&) {
        }
        shell.reset();
        delegate.reset();
        std::filesystem::remove_all(folder);
    }

    std::unique_ptr<MacTerminalSessions> makeModel(bool withTmux = true) {
        MacTerminalSessions::Environment environment;
        environment.defaults = defaults.get();
        environment.home = folder + "/home";
        environment.commandFolder = folder + "/support/Tovrelin/Terminal";
        environment.bundleContents = folder + "/no-bundle/Contents";
        environment.openFile = [this](const std::string& file) {
            opened.push_back(file);
            return opens;
        };
        environment.newIdentifier = [] { return Uuid::random(); };
        auto result = std::make_unique<MacTerminalSessions>(environment);
        result->environmentOverrides = {{"HOME", folder + "/home"},
                                        {"TMUX_TMPDIR", folder + "/tmux"},
                                        {"PATH", withTmux ? std::string("/usr/bin:/bin") : folder + "/empty-bin"}};
        result->environmentOverrides.push_back({"TMUX", ""});
        return result;
    }
    void waitIdle(MacTerminalSessions& m) {
        settle();
        EXPECT_TRUE(tovrelin::testing::eventually(
            [&] {
                settle();
                return !m.busy;
            },
            std::chrono::seconds(30)));
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Log log;
    std::string folder;
    std::unique_ptr<UserDefaults> defaults;
    MainLoop loop;
    std::unique_ptr<TovrelinDelegate> delegate;
    std::unique_ptr<ShellModel> shell;
    std::unique_ptr<MacTerminalSessions> model;
    std::unique_ptr<TerminalSessionsView> view;
    std::vector<std::string> opened;
    bool opens = true;
};

TEST_F(TmuxTerminalSessionsTest, StartListsOpensAndRemoveEmptiesTheList) {
    auto& m = *model;
    EXPECT_EQ(m.directory, folder + "/project's \"dir\"");
    // A session started elsewhere whose name would run a command if it ever reached a shell
    // unquoted: it is not ours, so it is neither listed nor touched.
    const std::string marker = folder + "/ran";
    ProcessOptions foreign;
    foreign.executable = "/usr/bin/tmux";
    foreign.arguments = {"new-session", "-d",   "-s",     "x'; touch " + marker + "; '\n$(touch " + marker + ")",
                         "-c",          folder, "/bin/sh"};
    foreign.environment = {{"TMUX_TMPDIR", folder + "/tmux"}, {"HOME", folder + "/home"}, {"PATH", "/usr/bin:/bin"}};
    foreign.timeout = std::chrono::seconds(5);
    ASSERT_EQ(runProcess(foreign).exitCode, 0);
    m.refresh();
    waitIdle(m);
    EXPECT_TRUE(m.sessions.empty());
    EXPECT_FALSE(m.message) << *m.message;

    m.setTool(TerminalTool::shell);
    m.start();
    m.start();  // ignored while the first runs
    m.refresh();
    waitIdle(m);
    ASSERT_EQ(m.sessions.size(), 1u) << m.message.value_or("");
    const TerminalSession session = m.sessions[0];
    EXPECT_EQ(session.tool, TerminalTool::shell);
    EXPECT_EQ(session.directory, folder + "/project's \"dir\"");

    // The terminal opener got the attach script: "#!/bin/zsh", the command, a newline; mode 0700.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], folder + "/support/Tovrelin/Terminal/" + session.id + ".command");
    EXPECT_EQ(read(opened[0]), "#!/bin/zsh\n" + session.attachCommand() + "\n");
    struct stat info {};
    ASSERT_EQ(::stat(opened[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folder + "/support/Tovrelin/Terminal").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Opening it again replaces the file.
    m.openCommand(session.attachCommand(), session.id);
    EXPECT_EQ(opened.size(), 2u);

    // Removing a session the list does not hold runs nothing; the listed one goes.
    TerminalSession stranger(TerminalTool::codex, "/tmp", Uuid::random());
    m.remove(stranger);
    EXPECT_FALSE(m.busy);
    m.remove(session);
    waitIdle(m);
    EXPECT_TRUE(m.sessions.empty());
    EXPECT_FALSE(m.message) << *m.message;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The model goes with its window while a command still runs: the GUI thread does not wait for the
// command, and its answer reaches nobody.
TEST_F(TmuxTerminalSessionsTest, DestroyingTheModelDoesNotWaitForARunningCommand) {
    // A tmux that waits for the test to open a gate, found first through the user's own folder.
    const std::string bin = folder + "/home/.local/bin";
    const std::string gate = folder + "/gate";
    const std::string done = folder + "/done";
    std::filesystem::create_directories(bin);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    {
        std::ofstream script(bin + "/tmux");
        script << "#!/bin/sh\nread line < '" << gate << "'\ntouch '" << done << "'\n";
    }
    ::chmod((bin + "/tmux").c_str(), 0700);
    std::promise<void> destroyed;
    // Opens the gate once the model is gone, or after a while if its end waits for the command.
    std::thread opener([&, gone = destroyed.get_future()] {
        gone.wait_for(std::chrono::seconds(10));
        // Once the command reads the gate: opening it for writing fails until then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int fd = -1;
        while ((fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd >= 0) ::close(fd);
    });
    model->refresh();
    settle();
    EXPECT_TRUE(model->busy);
    model.reset();
    const bool commandEndedFirst = std::filesystem::exists(done);
    destroyed.set_value();
    opener.join();
    EXPECT_FALSE(commandEndedFirst);
    EXPECT_TRUE(tovrelin::testing::eventually(
        [&] {
            settle();
            return WorkerThreads::handedOver() == 0;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(std::filesystem::exists(done));
}

TEST_F(TmuxTerminalSessionsTest, WithoutTmuxTheWindowOffersTheInstaller) {
    view = std::make_unique<TerminalSessionsView>(*shell, *defaults, makeModel(false), nullptr);
    view->show();  // showing it lists the sessions
    waitIdle(view->model());
    auto& m = view->model();
    EXPECT_TRUE(m.showTmuxSetup);
    EXPECT_FALSE(m.message);
    ASSERT_NE(view->tmuxSheet(), nullptr);

    // "Install in Terminal" writes and opens the installer and waits for the user.
    view->tmuxSheet()->findChild<QPushButton*>("InstallTmuxButton")->click();
    settle();
    EXPECT_EQ(view->tmuxSheet(), nullptr);
    EXPECT_TRUE(m.installationPending);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], folder + "/support/Tovrelin/Terminal/install-tmux.command");
    EXPECT_NE(view->findChild<QWidget*>("InstallationPending"), nullptr);

    // Still missing while the installation is pending: no second offer.
    m.refresh();
    waitIdle(m);
    EXPECT_FALSE(m.showTmuxSetup);
    EXPECT_EQ(view->tmuxSheet(), nullptr);
}

TEST_F(TmuxTerminalSessionsTest, FailuresReachTheAlertAndLeaveTheChoices) {
    view = std::make_unique<TerminalSessionsView>(*shell, *defaults, makeModel(), nullptr);
    view->show();
    auto& m = view->model();
    waitIdle(m);
    // A project folder that breaks the path rule runs nothing and says so.
    m.directory = "relative/dir";
    m.start();
    settle();
    EXPECT_FALSE(m.busy);
    ASSERT_TRUE(m.message);
    ASSERT_NE(view->alert(), nullptr);
    view->alert()->buttons().front()->click();
    settle();
    EXPECT_FALSE(m.message);
    EXPECT_EQ(m.directory, "relative/dir");

    // A terminal that cannot be opened: the session runs, the alert says why.
    m.directory = folder + "/project's \"dir\"";
    m.setTool(TerminalTool::shell);
    opens = false;
    m.start();
    waitIdle(m);
    EXPECT_EQ(m.sessions.size(), 1u);
    ASSERT_TRUE(m.message);
    EXPECT_NE(view->alert(), nullptr);
}

// A short message leaves the alert narrow; it is still wide enough for a title bar that holds the
// whole title beside a window manager's icon and buttons.
TEST_F(TmuxTerminalSessionsTest, AnAlertLeavesItsTitleRoomInTheTitleBar) {
    view = std::make_unique<TerminalSessionsView>(*shell, *defaults, makeModel(), nullptr);
    view->show();
    waitIdle(view->model());
    view->model().setMessage(std::string("No."));
    settle();
    ASSERT_NE(view->alert(), nullptr);
    QFont bold = view->alert()->font();
    bold.setBold(true);
    const int title = QFontMetrics(bold).horizontalAdvance(view->alert()->windowTitle());
    EXPECT_GE(view->alert()->width(), title + 150) << view->alert()->windowTitle().toStdString();
}

TEST_F(TmuxTerminalSessionsTest, WebPreviewFieldWarnsAndStoresWhatWasTyped) {
    view = std::make_unique<TerminalSessionsView>(*shell, *defaults, makeModel(), nullptr);
    view->show();
    waitIdle(view->model());
    auto* section = view->findChild<MacWebPreviewSettings*>("WebPreview");
    ASSERT_NE(section, nullptr);
    auto* field = section->findChild<QLineEdit*>("WebPreviewPorts");
    EXPECT_FALSE(field->isEnabled());  // off: no warning and no editing, whatever the text
    EXPECT_FALSE(section->warningShown());
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(section->findChild<MacSwitch*>("WebPreviewSwitch"), &space);
    settle();
    EXPECT_TRUE(defaults->boolean("webPreviewEnabled"));
    EXPECT_TRUE(field->isEnabled());
    struct Case {
        const char* text;
        bool warns;
    };
    for (const Case& c : {Case{"letters", true}, Case{"0", true}, Case{"65536", true}, Case{"3000, , 5173", false},
                          Case{"3000,\t5173", true}, Case{"", true}, Case{"8080", false}}) {
        field->selectAll();
        field->insert(QString::fromUtf8(c.text));
        emit field->textEdited(field->text());
        settle();
        EXPECT_EQ(section->warningShown(), c.warns) << c.text;
        EXPECT_EQ(defaults->string("webPreviewPorts"), c.text);  // stored as typed, valid or not
    }
    EXPECT_EQ(MacWebPreview::ports(*defaults), std::vector<std::uint16_t>{8080});
}

TEST_F(TmuxTerminalSessionsTest, NotificationSectionFollowsTheDelivererAndTheLanguage) {
    view = std::make_unique<TerminalSessionsView>(*shell, *defaults, makeModel(), nullptr);
    view->show();
    waitIdle(view->model());
    auto texts = [&] {
        std::vector<std::string> out;
        for (auto* label : view->findChild<QWidget*>("TaskNotifications")->findChildren<QLabel*>()) {
            out.push_back(label->text().toStdString());
        }
        return out;
    };
    auto has = [&](const std::string& text) {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    };
    EXPECT_TRUE(has("Enable task notifications on your iPhone or iPad."));
    EXPECT_TRUE(has("0"));

    auto section = initialTaskNotificationSection();
    section.rows[0].text = "Task notification sent to iCloud.";  // set while the UI was English
    section.rows[1].value = "2";
    view->notificationsChanged(section);
    settle();
    EXPECT_TRUE(has("Task notification sent to iCloud."));
    EXPECT_TRUE(has("2"));

    // Another UI language: every text follows, the status too; one the table does not hold stays.
    UserDefaults::standard().set(language::AppLanguage::preferenceKey, std::string("ko"));
    emit shell->changed();
    settle();
    EXPECT_TRUE(has("작업 알림"));
    EXPECT_TRUE(has("알림 등록 기기"));
    EXPECT_TRUE(has("작업 알림을 iCloud에 전달했습니다."));
    section.rows[0].text = "Notifications are on.";
    view->notificationsChanged(section);
    settle();
    EXPECT_TRUE(has("Notifications are on."));
    UserDefaults::standard().remove(language::AppLanguage::preferenceKey);
}

}  // namespace
}  // namespace tovrelin::app
