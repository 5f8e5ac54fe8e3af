#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/testing/openssl_cli.h"  // runCommand
#include "base/testing/scoped_env.h"

namespace tovrelin::autostart {
namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        path.emplace("PATH", folder + "/bin");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void writeEntry(const std::string& text) {
        std::filesystem::create_directories(folder + "/autostart");
        std::ofstream(folder + "/autostart/" + XdgAutostart::kEntryName) << text;
    }

    // A program file under the test folder.
    std::string program(const std::string& relative, bool executable = true) {
        const std::filesystem::path file = folder + "/" + relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n";
        std::filesystem::permissions(file, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
        return file;
    }

    std::string entryText(const XdgAutostart& item) {
        std::ifstream in(item.entryPath());
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    std::string folder;
    std::optional<testing::ScopedEnv> path;
};

TEST_F(AutostartTest, RegisterWritesAValidStartableEntryAndUnregisterRemovesIt) {
    // Characters the entry format reserves, in a path a user could well have.
    const std::string tree = program("My Apps/a\"b`c$d\\e%f/Tovrelin.app/Contents/MacOS/Tovrelin");
    XdgAutostart item(tree, folder);
    EXPECT_FALSE(item.enabled());
    item.registerItem();
    EXPECT_TRUE(item.enabled());
    const std::string text = entryText(item);
    EXPECT_NE(text.find("\nIcon=dev.tovrelin.Tovrelin\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nComment=Reach this computer from your own phones and tablets\n"), std::string::npos) << text;
    const auto exec = text.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << text;
    const std::string value = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
    EXPECT_EQ(desktopExecProgram(value), tree) << value;
    EXPECT_TRUE(value.ends_with("\" --autostart")) << value;  // a login start, told apart from a launch
    // Once the program is removed (the package purged) the session skips the entry instead of
    // failing to start it at every login.
    const auto tryExec = text.find("\nTryExec=");
    ASSERT_NE(tryExec, std::string::npos) << text;
    std::string named = text.substr(tryExec + 9, text.find('\n', tryExec + 1) - tryExec - 9);
    for (std::size_t at = 0; (at = named.find("\\\\", at)) != std::string::npos; ++at) named.erase(at, 1);
    EXPECT_EQ(named, tree) << text;

    // The desktop's own validator reads the file the way sessions do.
    if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
        auto checked = testing::runCommand({"/usr/bin/desktop-file-validate", item.entryPath()});
        EXPECT_EQ(checked.exitCode, 0) << checked.output << text;
    }

    item.unregisterItem();
    EXPECT_FALSE(item.enabled());
    item.unregisterItem();  // removing what is not there is no failure
}

TEST_F(AutostartTest, AnEntryWhoseProgramIsGoneReadsOff) {
    const std::string tree = program("build/Tovrelin.app/Contents/MacOS/Tovrelin");
    XdgAutostart item(tree, folder);
    item.registerItem();
    ASSERT_TRUE(item.enabled());
    // A rebuilt or moved tree: the entry is still there, but the session would start nothing.
    std::filesystem::rename(folder + "/build", folder + "/moved");
    EXPECT_FALSE(item.enabled());
    EXPECT_TRUE(std::filesystem::exists(item.entryPath()));
    // Registering again points at the program where it is now.
    XdgAutostart(folder + "/moved/Tovrelin.app/Contents/MacOS/Tovrelin", folder).registerItem();
    EXPECT_TRUE(item.enabled());
}

TEST_F(AutostartTest, EntriesMadeElsewhereCountByTheirSwitchesAndTheirProgram) {
    program("bin/tovrelin");
    program("bin/plain-file", false);
    const std::string spaced = program("with space/Tovrelin");
    struct Case {
        const char* what;
        std::string entry;
        bool enabled;
    };
    const Case cases[] = {
        {"plain entry", "[Desktop Entry]\nType=Application\nExec=tovrelin\n", true},
        {"program with arguments", "[Desktop Entry]\nExec=tovrelin --hidden %U\n", true},
        {"quoted path", "[Desktop Entry]\nExec=\"" + spaced + "\" --flag\n", true},
        {"hidden", "[Desktop Entry]\nExec=tovrelin\nHidden=true\n", false},
        {"disabled for GNOME", "[Desktop Entry]\nExec=tovrelin\nX-GNOME-Autostart-enabled=false\n", false},
        {"hidden only in another group", "[Desktop Entry]\nExec=tovrelin\n[Desktop Action x]\nHidden=true\n", true},
        {"no entry group", "Exec=tovrelin\n", false},
        {"no Exec", "[Desktop Entry]\nType=Application\n", false},
        {"Exec only in another group", "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=tovrelin\n", false},
        {"name not on PATH", "[Desktop Entry]\nExec=tovrelin-elsewhere\n", false},
        {"path that is gone", "[Desktop Entry]\nExec=" + folder + "/gone/Tovrelin\n", false},
        {"file that cannot run", "[Desktop Entry]\nExec=" + folder + "/bin/plain-file\n", false},
        {"folder", "[Desktop Entry]\nExec=" + folder + "/bin\n", false},
        {"unclosed quote", "[Desktop Entry]\nExec=\"" + spaced + "\n", false},
    };
    XdgAutostart item("/usr/bin/tovrelin", folder);
    for (const auto& c : cases) {
        writeEntry(c.entry);
        EXPECT_EQ(item.enabled(), c.enabled) << c.what;
    }
}

TEST_F(AutostartTest, AnInstalledTreeStartsThroughItsLauncher) {
    const std::string installed = program("usr/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin");
    std::filesystem::create_directories(folder + "/usr/bin");
    std::filesystem::create_symlink("../lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin",
                                    folder + "/usr/bin/Tovrelin");
    EXPECT_EQ(launcherFor(installed), folder + "/usr/bin/Tovrelin");

    // A launcher that leads to another program is not this tree's.
    const std::string other = program("opt/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin");
    std::filesystem::create_directories(folder + "/opt/bin");
    std::filesystem::create_symlink(installed, folder + "/opt/bin/Tovrelin");
    EXPECT_EQ(launcherFor(other), other);

    // No launcher, or a build tree: the program itself.
    const std::string unlinked = program("home/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin");
    EXPECT_EQ(launcherFor(unlinked), unlinked);
    const std::string built = program("build/release/Tovrelin.app/Contents/MacOS/Tovrelin");
    EXPECT_EQ(launcherFor(built), built);
}

TEST(AutostartExecTest, QuotesWhatTheEntryFormatReservesAndReadsItBack) {
    EXPECT_EQ(desktopExecQuoted("/a b/c"), "\"/a b/c\"");
    // Quoting escapes take a backslash each, and the file's string escaping doubles every one.
    EXPECT_EQ(desktopExecQuoted("/a\"$`\\%/c"), "\"/a\\\\\"\\\\$\\\\`\\\\\\\\%%/c\"");
    for (const std::string path : {"/a b/c", "/a\"$`\\%/c", "/x%%y", "/plain"}) {
        EXPECT_EQ(desktopExecProgram(desktopExecQuoted(path) + " --arg"), path) << path;
    }
    EXPECT_EQ(desktopExecProgram("/usr/bin/tovrelin\\s--x"), "/usr/bin/tovrelin");  // \s is a space
    EXPECT_EQ(desktopExecProgram("   "), "");
}

// The package installed over a self-built copy, or a tree moved: the entry that is on names
// another copy of the program and is written again for this one. An entry the user switched off,
// one that starts something else (a wrapper of their own), or one already starting this program
// (also through its launcher) stays byte for byte.
TEST_F(AutostartTest, AnEntryThatStartsAnotherCopyIsPointedAtThisOne) {
    const std::string installed = program("usr/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin");
    std::filesystem::create_directories(folder + "/usr/bin");
    std::filesystem::create_symlink("../lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin",
                                    folder + "/usr/bin/Tovrelin");
    const std::string launcher = folder + "/usr/bin/Tovrelin";
    const std::string selfBuilt = program("src/build/release/Tovrelin.app/Contents/MacOS/Tovrelin");
    program("bin/my-wrapper");
    struct Case {
        const char* what;
        std::string entry;
        bool rewritten;
    };
    const Case cases[] = {
        {"a self-built copy", "[Desktop Entry]\nType=Application\nExec=\"" + selfBuilt + "\" --autostart\n", true},
        {"a copy that is gone", "[Desktop Entry]\nExec=" + folder + "/moved/Tovrelin.app/Contents/MacOS/Tovrelin\n",
         true},
        {"this program", "[Desktop Entry]\nExec=\"" + launcher + "\" --autostart\n", false},
        {"this program, not through its launcher", "[Desktop Entry]\nExec=\"" + installed + "\" --autostart\n", false},
        {"switched off", "[Desktop Entry]\nExec=\"" + selfBuilt + "\"\nHidden=true\n", false},
        {"switched off for GNOME", "[Desktop Entry]\nExec=\"" + selfBuilt + "\"\nX-GNOME-Autostart-enabled=false\n",
         false},
        {"the user's wrapper", "[Desktop Entry]\nExec=" + folder + "/bin/my-wrapper " + launcher + "\n", false},
        {"no entry group", "Exec=\"" + selfBuilt + "\"\n", false},
    };
    XdgAutostart item(launcher, folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeEntry(c.entry);
        EXPECT_EQ(item.updateItem(), c.rewritten);
        const std::string text = entryText(item);
        if (c.rewritten) {
            EXPECT_NE(text.find("\nExec=\"" + launcher + "\" --autostart\n"), std::string::npos) << text;
            EXPECT_TRUE(item.enabled());
        } else {
            EXPECT_EQ(text, c.entry);
        }
    }
    std::filesystem::remove(item.entryPath());
    EXPECT_FALSE(item.updateItem());
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
}

// The package installed, a copy run from a build tree: the entry it finds or writes starts the
// installed program, so that deleting the tree later leaves the login start working. Without
// an installed program the build tree's copy starts itself.
TEST_F(AutostartTest, ABuildTreesCopyPointsTheEntryAtTheInstalledProgram) {
    const std::string selfBuilt = program("src/build/release/Tovrelin.app/Contents/MacOS/Tovrelin");
    const std::string launcher = folder + "/usr/bin/Tovrelin";
    XdgAutostart before(selfBuilt, folder, {launcher});
    before.registerItem();
    EXPECT_NE(entryText(before).find("\nExec=\"" + selfBuilt + "\" --autostart\n"), std::string::npos)
        << "nothing installed yet: " << entryText(before);

    program("usr/lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin");
    std::filesystem::create_directories(folder + "/usr/bin");
    std::filesystem::create_symlink("../lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin", launcher);
    // A launcher left where the tree it led to is gone installs nothing.
    std::filesystem::create_directories(folder + "/usr/local/bin");
    std::filesystem::create_symlink("../lib/tovrelin/Tovrelin.app/Contents/MacOS/Tovrelin",
                                    folder + "/usr/local/bin/Tovrelin");
    const std::string installedEntry = "[Desktop Entry]\nType=Application\nExec=\"" + launcher + "\" --autostart\n";
    struct Case {
        const char* what;
        std::string entry;  // empty: none
        bool allowed;       // "Allow" in the build tree's copy, else only its start
    };
    const Case cases[] = {
        {"its start finds the entry the installed program wrote", installedEntry, false},
        {"its start finds an entry of a copy that is gone",
         "[Desktop Entry]\nExec=" + folder + "/gone/Tovrelin.app/Contents/MacOS/Tovrelin\n", false},
        {"its start finds an entry of itself", "[Desktop Entry]\nExec=\"" + selfBuilt + "\" --autostart\n", false},
        {"it is allowed with no entry", "", true},
        {"it is allowed over the installed program's entry", installedEntry, true},
    };
    XdgAutostart item(selfBuilt, folder, {folder + "/usr/local/bin/Tovrelin", launcher});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(item.entryPath());
        if (!c.entry.empty()) writeEntry(c.entry);
        if (c.allowed) {
            item.registerItem();
        } else {
            item.updateItem();
        }
        const std::string text = entryText(item);
        EXPECT_NE(text.find("\nExec=\"" + launcher + "\" --autostart\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(selfBuilt), std::string::npos) << text;
        EXPECT_TRUE(item.enabled());
    }
    std::filesystem::remove_all(folder + "/src");
    EXPECT_TRUE(item.enabled()) << "the build tree deleted";
}

// A rewrite, by a start or by "Allow", keeps what the user added to the entry: their own keys,
// translations, comments and other groups; only the keys the program writes take its values.
TEST_F(AutostartTest, ARewriteKeepsTheUsersOwnLines) {
    const std::string tree = program("build/Tovrelin.app/Contents/MacOS/Tovrelin");
    const std::string users =
        "# mine\n"
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tovrelin\n"
        "Name[ko]=토브렐린\n"
        "Exec=" +
        folder +
        "/gone/Tovrelin.app/Contents/MacOS/Tovrelin --autostart\n"
        "X-GNOME-Autostart-Delay=10\n"
        "# slow disk\n"
        "X-GNOME-Autostart-enabled=true\n"
        "OnlyShowIn=GNOME;\n"
        "Actions=extra;\n"
        "\n"
        "[Desktop Action extra]\n"
        "Name=Extra\n"
        "Exec=/bin/true\n";
    const std::pair<const char*, void (*)(XdgAutostart&)> ways[] = {
        {"a start", [](XdgAutostart& item) { EXPECT_TRUE(item.updateItem()); }},
        {"an allow", [](XdgAutostart& item) { item.registerItem(); }},
        {"an allow over the entry switched off", [](XdgAutostart& item) { item.registerItem(); }},
    };
    XdgAutostart item(tree, folder);
    for (const auto& [way, rewrite] : ways) {
        SCOPED_TRACE(way);
        std::string entry = users;
        if (std::string_view(way).ends_with("switched off")) entry.insert(entry.find("OnlyShowIn"), "Hidden=true\n");
        writeEntry(entry);
        rewrite(item);
        const std::string text = entryText(item);
        for (const char* kept :
             {"# mine\n[Desktop Entry]\n", "\nName[ko]=토브렐린\n", "\nX-GNOME-Autostart-Delay=10\n", "\n# slow disk\n",
              "\nOnlyShowIn=GNOME;\nActions=extra;\n", "\n[Desktop Action extra]\nName=Extra\nExec=/bin/true\n"}) {
            EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
        }
        EXPECT_NE(text.find("\nExec=\"" + tree + "\" --autostart\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("/gone/"), std::string::npos) << text;
        EXPECT_EQ(text.find("Hidden"), std::string::npos) << text;
        for (const char* once : {"\nType=", "\nName=", "\nExec=\"", "\nX-GNOME-Autostart-enabled="}) {
            const std::string group = text.substr(0, text.find("\n[Desktop Action"));
            EXPECT_EQ(group.find(once), group.rfind(once)) << once << " twice in\n" << text;
        }
        EXPECT_TRUE(item.enabled());
        if (std::filesystem::exists("/usr/bin/desktop-file-validate")) {
            auto checked = testing::runCommand({"/usr/bin/desktop-file-validate", item.entryPath()});
            EXPECT_EQ(checked.exitCode, 0) << checked.output << text;
        }
    }
}

}  // namespace
}  // namespace tovrelin::autostart
