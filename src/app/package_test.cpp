// The Debian package as the distribution's tools and an administrator see it: lintian finds no
// error or warning in it, its control fields read well in a package manager, its size is what it unpacks to,
// it carries its documents and manual pages, and its maintainer scripts leave a system-wide SSH
// server that came in with it only as its dependency off, while one the administrator already had
// or asked for stays as it was. Building it installs no SSH server.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "app/testing/debian_package_testing.h"
#include "base/testing/openssl_cli.h"  // runCommand

namespace tovrelin::app {
namespace {

using tovrelin::testing::runCommand;

const std::string kScripts = TOVRELIN_SOURCE_DIR "/debian/tovrelin.";

bool onPath(const std::string& program) { return runCommand({"sh", "-c", "command -v " + program}).exitCode == 0; }

std::string text(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class TemporaryFolder {
public:
    TemporaryFolder() {
        char pattern[] = "/tmp/tovrelin-package-XXXXXX";
        if (::mkdtemp(pattern)) path = pattern;
    }
    ~TemporaryFolder() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    std::string path;
};

// A stand-in for a program: a shell script `body` named `name` in the folder `bin`.
void stub(const std::string& bin, const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// The maintainer scripts run as dpkg runs them, under a root of their own (DPKG_ROOT), with
// dpkg-query, apt-mark and Debian's service helpers replaced by stand-ins that answer with the
// given openssh-server state and write down what they are asked.
class PackageScriptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path.empty());
        bin = folder.path + "/bin";
        root = folder.path + "/root";
        calls = folder.path + "/calls";
        tools = folder.path + "/tools";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(tools);
        // The few programs the scripts and the stand-ins run, and nothing else: apt's programs are
        // only there as the stand-ins below.
        for (const char* program : {"sh", "cat", "mkdir", "rm", "rmdir", "dirname"}) {
            const auto found = runCommand({"sh", "-c", std::string("command -v ") + program});
            std::string path = found.output.substr(0, found.output.find('\n'));
            ASSERT_FALSE(path.empty()) << program;
            std::filesystem::create_symlink(path, tools + "/" + program);
        }
        // dpkg-query -W -f '${db:Status-Status}' prints the state, or fails for an unknown package.
        stub(bin, "dpkg-query",
             "state=$(cat \"" + folder.path +
                 "/ssh-state\" 2>/dev/null)\n"
                 "[ -n \"$state\" ] || exit 1\n"
                 "printf %s \"$state\"\n");
        // apt-mark showmanual NAME prints the name when the administrator asked for the package,
        // in the system apt's "-o Dir=" names (the running one's when none).
        stub(bin, "apt-mark",
             "dir=/\n"
             "while [ \"$1\" = -o ]; do case \"$2\" in Dir=*) dir=${2#Dir=} ;; esac; shift 2; done\n"
             "[ \"$1\" = showmanual ] && [ -e \"$dir/var/lib/apt/ssh-manual\" ] && echo \"$2\"\n"
             "exit 0\n");
        for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke"}) {
            stub(bin, helper, std::string("echo \"") + helper + " $*\" >> \"" + calls + "\"\n");
        }
    }

    // What the script printed.
    std::string run(const std::string& script, const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{
            "env", "-i", "PATH=" + bin + ":" + tools, "DPKG_ROOT=" + root, "sh", kScripts + script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = runCommand(argv);
        EXPECT_EQ(result.exitCode, 0) << script << ": " << result.output;
        return result.output;
    }

    std::string asked() { return text(calls); }
    bool noteLeft() { return std::filesystem::exists(root + "/var/lib/tovrelin"); }

    TemporaryFolder folder;
    std::string bin, root, calls, tools;
};

TEST_F(PackageScriptsTest, TheSSHServerIsSwitchedOffOnlyWhenItCameWithThePackage) {
    struct Case {
        const char* what;
        const char* sshState;  // openssh-server's state when this package is unpacked; "" unknown
        std::vector<std::vector<std::string>> steps;
        bool switchedOff;
        bool askedForByName = false;  // apt marks openssh-server as manually installed
        bool withoutApt = false;      // no apt-mark: installed with dpkg alone or another front end
    };
    const Case cases[] = {
        {"installed together, never there before", "", {{"preinst", "install"}, {"postinst", "configure", ""}}, true},
        {"installed together, unpacked first",
         "unpacked",
         {{"preinst", "install"}, {"postinst", "configure", ""}},
         true},
        {"left over from a removal", "config-files", {{"preinst", "install"}, {"postinst", "configure", ""}}, true},
        {"installed together, asked for by name",
         "",
         {{"preinst", "install"}, {"postinst", "configure", ""}},
         false,
         true},
        {"already there: the administrator's choice",
         "installed",
         {{"preinst", "install"}, {"postinst", "configure", ""}},
         false},
        {"an upgrade of this package",
         "unpacked",
         {{"preinst", "upgrade", "1.0.0"}, {"postinst", "configure", "1.0.0"}},
         false},
        {"an installation that stopped before set-up",
         "",
         {{"preinst", "install"}, {"postrm", "abort-install"}},
         false},
        {"installed together without apt: whether it was asked for cannot be told",
         "",
         {{"preinst", "install"}, {"postinst", "configure", ""}},
         false,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(calls);
        std::filesystem::remove_all(root + "/var");
        std::ofstream(folder.path + "/ssh-state") << c.sshState;
        // The administrator's choice is in the apt state of the system being set up, not the
        // running one's.
        if (c.askedForByName) {
            std::filesystem::create_directories(root + "/var/lib/apt");
            std::ofstream(root + "/var/lib/apt/ssh-manual") << "";
        }
        if (c.withoutApt) std::filesystem::remove(bin + "/apt-mark");
        std::string printed;
        for (const auto& step : c.steps) printed += run(step[0], {step.begin() + 1, step.end()});
        if (c.withoutApt) {
            // Left on, and the administrator told how to switch it off.
            EXPECT_NE(printed.find("systemctl disable --now ssh"), std::string::npos) << printed;
        }
        if (c.switchedOff) {
            EXPECT_NE(asked().find("deb-systemd-helper disable ssh.service"), std::string::npos) << asked();
            // The running system's service is not the one being set up: it is not stopped.
            EXPECT_EQ(asked().find("deb-systemd-invoke"), std::string::npos) << asked();
        } else {
            EXPECT_EQ(asked(), "");
        }
        EXPECT_FALSE(noteLeft());
        // A later configure (a reconfiguration, the next upgrade) never switches it off again.
        std::filesystem::remove(calls);
        run("postinst", {"configure", "1.0.0"});
        EXPECT_EQ(asked(), "");
    }
}

// The licence debian/copyright gives the whole tree is in the tree itself, whole.
TEST(SourceTreeTest, CarriesTheLicenceItsCopyrightNames) {
    const std::string copyright = text(TOVRELIN_SOURCE_DIR "/debian/copyright");
    EXPECT_NE(copyright.find("Files: *\nCopyright: "), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("License: GPL-3.0+\n"), std::string::npos) << copyright;
    const std::string licence = text(TOVRELIN_SOURCE_DIR "/COPYING");
    EXPECT_EQ(licence.find(
                  "                    GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007\n"),
              0u);
    EXPECT_NE(licence.find("END OF TERMS AND CONDITIONS"), std::string::npos);
    EXPECT_NE(licence.find("How to Apply These Terms to Your New Programs"), std::string::npos);
}

// The AppStream file's metadata carries a licence of its own: debian/copyright gives it for that
// file, with the licence's text or where Debian keeps it.
TEST(SourceTreeTest, CopyrightGivesTheAppStreamMetadataItsOwnLicence) {
    const std::string metainfo = text(TOVRELIN_SOURCE_DIR "/data/dev.tovrelin.Tovrelin.metainfo.xml.in");
    const auto open = metainfo.find("<metadata_license>");
    ASSERT_NE(open, std::string::npos);
    const auto start = open + std::string_view("<metadata_license>").size();
    const std::string licence = metainfo.substr(start, metainfo.find("</metadata_license>") - start);
    ASSERT_FALSE(licence.empty());
    const std::string copyright = text(TOVRELIN_SOURCE_DIR "/debian/copyright");
    std::map<std::string, std::string> licenceOfFiles;
    bool licenceTextGiven = false;
    for (std::size_t from = 0; from < copyright.size();) {
        auto to = copyright.find("\n\n", from);
        if (to == std::string::npos) to = copyright.size();
        const std::string paragraph = "\n" + copyright.substr(from, to - from) + "\n";
        from = to + 2;
        const auto field = [&](const std::string& name) {
            const auto at = paragraph.find("\n" + name + ": ");
            if (at == std::string::npos) return std::string();
            const auto value = at + name.size() + 3;
            return paragraph.substr(value, paragraph.find('\n', value) - value);
        };
        if (!field("Files").empty()) {
            std::stringstream names(field("Files"));
            for (std::string name; names >> name;) licenceOfFiles[name] = field("License");
        } else if (field("License") == licence && paragraph.find("\n ") != std::string::npos) {
            licenceTextGiven = true;
        }
    }
    EXPECT_EQ(licenceOfFiles["data/dev.tovrelin.Tovrelin.metainfo.xml.in"], licence) << copyright;
    EXPECT_TRUE(licenceTextGiven) << "no paragraph for " << licence << " in\n" << copyright;
}

// The names a dependency field of debian/control lists (the first of alternatives, without
// versions; substitution variables left out), from the first paragraph that has the field.
std::vector<std::string> controlNames(const std::string& fieldName) {
    std::stringstream lines(text(TOVRELIN_SOURCE_DIR "/debian/control"));
    std::string value;
    bool in = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#", 0) == 0) continue;
        if (in && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            value += line;
        } else if (in) {
            break;
        } else if (line.rfind(fieldName + ":", 0) == 0) {
            value = line.substr(fieldName.size() + 1);
            in = true;
        }
    }
    std::vector<std::string> names;
    std::stringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
        item = item.substr(0, item.find_first_of("|(["));
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty() && item[0] != '$') names.push_back(item);
    }
    return names;
}

// scripts/install-deps as the build commands run it, with apt-get written down instead of run,
// on a machine that has none of the packages yet.
TEST(PackageDependenciesTest, BuildingInstallsNoSSHServerAndRunningDoes) {
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string bin = folder.path + "/bin", calls = folder.path + "/calls";
    std::filesystem::create_directories(bin);
    stub(bin, "apt-get", "echo \"$*\" >> \"" + calls + "\"\n");
    stub(bin, "sudo", "exec \"$@\"\n");
    for (const char* absent : {"dpkg-query", "dpkg-checkbuilddeps"}) stub(bin, absent, "exit 1\n");

    // Every package apt-get was asked for; a build-dep of the source tree stands for its
    // Build-Depends.
    const auto installed = [&](const std::string& command) {
        std::filesystem::remove(calls);
        const auto ran = runCommand(
            {"env", "-i", "PATH=" + bin + ":/usr/bin:/bin", TOVRELIN_SOURCE_DIR "/scripts/install-deps", command});
        EXPECT_EQ(ran.exitCode, 0) << command << ": " << ran.output;
        std::set<std::string> packages;
        std::stringstream asked(text(calls));
        for (std::string call; std::getline(asked, call);) {
            std::stringstream words(call);
            std::vector<std::string> argv;
            for (std::string word; words >> word;) argv.push_back(word);
            // apt's configuration options ("-o Name=value", the lock's wait) come before the command.
            while (argv.size() >= 2 && argv[0] == "-o") argv.erase(argv.begin(), argv.begin() + 2);
            if (argv.empty() || (argv[0] != "install" && argv[0] != "build-dep")) continue;
            for (const auto& word : argv) {
                if (word[0] == '-' || word == argv[0]) continue;
                if (argv[0] == "build-dep") {
                    EXPECT_EQ(std::filesystem::canonical(word), std::filesystem::canonical(TOVRELIN_SOURCE_DIR))
                        << call;
                    for (const auto& name : controlNames("Build-Depends")) packages.insert(name);
                } else {
                    packages.insert(word);
                }
            }
        }
        return packages;
    };
    const auto building = installed("build");
    EXPECT_TRUE(building.count("cmake")) << "nothing to build with";
    EXPECT_FALSE(building.count("openssh-server"));
    // Running and testing need the server and the programs the application starts.
    for (const char* command : {"run", "test"}) {
        const auto running = installed(command);
        for (const char* needed : {"openssh-server", "tmux", "zsh", "fonts-noto-cjk", "qt6-wayland", "cmake"}) {
            EXPECT_TRUE(running.count(needed)) << command << " misses " << needed;
        }
    }
}

// The package made from this tree's debian/ and the tests' build, once for the suite, checked by
// lintian and read as a package manager shows it.
class DebianPackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* program : {"dh", "dpkg-deb", "lintian", "readelf"}) {
            if (!onPath(program)) {
                missing = std::string(program) + " is not installed";
                return;
            }
        }
        folder = new TemporaryFolder;
        const auto built = testing::buildDebianPackage(folder->path);
        packOutput = built.output;
        deb = built.deb;
        root = folder->path + "/unpacked";
        if (!deb.empty()) runCommand({"dpkg-deb", "-x", deb, root});
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(missing.empty()) << missing << " (scripts/deps)";
        ASSERT_FALSE(deb.empty()) << packOutput;
    }

    static std::string field(const std::string& name) { return runCommand({"dpkg-deb", "-f", deb, name}).output; }

    static inline std::string missing, packOutput, deb, root;
    static inline TemporaryFolder* folder = nullptr;
};

TEST_F(DebianPackageTest, LintianFindsNoErrorAndTheControlFieldsReadWell) {
    const auto checked = runCommand({"lintian", "--tag-display-limit", "0", "--fail-on", "error,warning", deb});
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    std::stringstream lines(checked.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    }

    // Every line of the long description fits a terminal; the SSH server it brings is named with
    // the command that turns it off.
    const std::string description = field("Description");
    std::stringstream described(description);
    for (std::string line; std::getline(described, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(description.find("systemctl disable --now ssh"), std::string::npos) << description;
    // What the application loads at run time, which no linked library names: Qt's Wayland platform
    // plugin, the only one Qt can start with on a Wayland session without an X display.
    const std::string depends = field("Depends");
    EXPECT_NE(depends.find("qt6-wayland"), std::string::npos) << depends;
    // A font with Hangul is large and only the Korean texts need it, which are off unless chosen
    // (and English without one): recommended, with Debian's other Korean fonts as alternatives.
    EXPECT_EQ(depends.find("fonts-"), std::string::npos) << depends;
    const std::string recommends = field("Recommends");
    EXPECT_NE(recommends.find("fonts-noto-cjk | fonts-nanum | "), std::string::npos) << recommends;
    // What opens a browser for the help links and the cloud sign-in.
    for (const char* wanted : {"xdg-utils", "xdg-desktop-portal"}) {
        EXPECT_NE(recommends.find(wanted), std::string::npos) << recommends;
    }
}

TEST_F(DebianPackageTest, TheDescriptionReadsAsWritten) {
    // The long description's sentences keep their punctuation, semicolons included.
    const std::string description = field("Description");
    for (const char* sentence : {"listens on port 22 for every account; Tovrelin does not use it.",
                                 "one that was there before, or that was asked for by name, stays as it was."}) {
        std::string flowing = description;
        for (std::size_t at; (at = flowing.find("\n ")) != std::string::npos;) flowing.replace(at, 2, " ");
        EXPECT_NE(flowing.find(sentence), std::string::npos) << sentence << " missing from:\n" << description;
    }
}

TEST_F(DebianPackageTest, InstalledSizeIsWhatItUnpacksTo) {
    // Counted as dpkg counts it: each file in whole KiB, one for every folder and link; a link is
    // never followed into what it points at.
    std::uintmax_t kib = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            kib += (entry.file_size() + 1023) / 1024;
        } else {
            kib += 1;
        }
    }
    const std::uintmax_t declared = std::stoull(field("Installed-Size"));
    EXPECT_GE(declared, kib - kib / 20) << "unpacked: " << kib << " KiB";
    EXPECT_LE(declared, kib + kib / 20) << "unpacked: " << kib << " KiB";
}

TEST_F(DebianPackageTest, ItCarriesItsDocumentsAndTheBridgeToolUsesTheSystemsLibraries) {
    const std::string share = root + "/usr/share";
    for (const char* document : {"/doc/tovrelin/copyright", "/doc/tovrelin/changelog.gz", "/man/man1/Tovrelin.1.gz",
                                 "/man/man1/TovrelinTaskBridge.1.gz"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(share + document)) << document;
    }
    // The changelog is the source's own, entries and dates as written there; the package and the
    // application carry its latest version.
    const auto changelog = runCommand({"gzip", "-dc", share + "/doc/tovrelin/changelog.gz"});
    EXPECT_EQ(changelog.output, text(TOVRELIN_SOURCE_DIR "/debian/changelog"));
    std::string version = field("Version");
    version = version.substr(0, version.find('\n'));
    EXPECT_EQ(changelog.output.rfind("tovrelin (" + version + ")", 0), 0u) << changelog.output;
    const std::string info = text(root + "/usr/lib/tovrelin/Tovrelin.app/Contents/Info.json");
    EXPECT_NE(info.find("\"CFBundleShortVersionString\": \"" + version + "\""), std::string::npos) << info;
    // The manual pages format without complaint.
    if (onPath("man")) {
        for (const char* page : {"Tovrelin", "TovrelinTaskBridge"}) {
            const auto shown =
                runCommand({"env", "MANWIDTH=80", "man", "--warnings", "-l", share + "/man/man1/" + page + ".1.gz"});
            EXPECT_EQ(shown.exitCode, 0) << shown.output;
            EXPECT_NE(shown.output.find("NAME"), std::string::npos) << shown.output;
            EXPECT_EQ(shown.output.find("warning"), std::string::npos) << shown.output;
        }
    }
    // The bridge tool loads the distribution's libcrypto, so its security updates reach it.
    const auto dynamic = runCommand(
        {"readelf", "-d", root + "/usr/lib/tovrelin/Tovrelin.app/Contents/Resources/Tools/TovrelinTaskBridge"});
    EXPECT_NE(dynamic.output.find("libcrypto.so"), std::string::npos) << dynamic.output;
}

TEST_F(DebianPackageTest, TheDesktopEntryAndTheAppStreamFileSpeakKorean) {
    const std::string entry = text(root + "/usr/share/applications/dev.tovrelin.Tovrelin.desktop");
    for (const char* key : {"\nName[ko]=", "\nGenericName[ko]=", "\nComment[ko]="}) {
        EXPECT_NE(entry.find(key), std::string::npos) << key << " missing from:\n" << entry;
    }
    const std::string metainfo = text(root + "/usr/share/metainfo/dev.tovrelin.Tovrelin.metainfo.xml");
    for (const char* element : {"<name xml:lang=\"ko\">", "<summary xml:lang=\"ko\">", "<p xml:lang=\"ko\">"}) {
        EXPECT_NE(metainfo.find(element), std::string::npos) << element << " missing from:\n" << metainfo;
    }
}

}  // namespace
}  // namespace tovrelin::app
