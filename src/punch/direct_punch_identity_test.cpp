/*
 * Drives the making, loading and remaking of the punch identity in temporary folders and judges it
 * by what is left on disk. Tests that need a real pair run the system's openssl, one of them
 * through a logging shell script, while the failure cases swap in scripts or a random source that
 * breaks. The certificate hash serves as the mark of identity: the same hash means the stored pair
 * was used, a different one means a new pair was made. Each test works in folders of its own, so
 * no state passes between tests.
 */
#include "punch/direct_punch_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/log.h"
#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"

namespace tovrelin::punch {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
// 0100600 becomes 0600. The info starts zeroed, so a missing file yields 0 and fails a comparison
// with 0600.
mode_t modeOf(const stdfs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Looks only at the folder's direct entries, and matches by prefix because the rest of a work
// folder's name varies.
bool hasWorkFolder(const stdfs::path& directory) {
    for (const auto& entry : stdfs::directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with("punch-quic-work-")) return true;
    }
    return false;
}

// The certificate's DER as the real openssl sees it inside the bundle.
Bytes certificateDER(const stdfs::path& directory) {
    TempDir work;
    const auto pem = (work / "cert.pem").string();
    const auto der = (work / "cert.der").string();
    // Takes only the certificate, as -nokeys leaves the private key out. This command writes PEM,
    // so a second one is needed to get DER.
    auto extracted =
        testing::runCommand({"openssl", "pkcs12", "-in", (directory / "punch-quic.p12").string(), "-nokeys", "-passin",
                             "file:" + (directory / "punch-quic.pass").string(), "-out", pem});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.output;
    auto converted = testing::runCommand({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der});
    EXPECT_EQ(converted.exitCode, 0) << converted.output;
    return testing::readFile(der);
}

TEST(DirectPunchIdentityTest, MakesPrivatePairOnceAndHashesTheCertificateDER) {
    TempDir directory;
    const auto identity = DirectPunchIdentity::loadOrCreate(directory.path().string());
    const std::string pass = toString(testing::readFile(directory / "punch-quic.pass"));
    // 48 lower-case hex digits stand for 24 bytes, at two digits a byte.
    EXPECT_EQ(pass.size(), 48u);
    EXPECT_EQ(pass.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(modeOf(directory / "punch-quic.pass"), 0600u);
    EXPECT_EQ(modeOf(directory / "punch-quic.p12"), 0600u);
    EXPECT_FALSE(hasWorkFolder(directory.path()));
    ASSERT_EQ(identity.certificateSHA256().size(), 32u);
    EXPECT_EQ(identity.certificateSHA256(), crypto::sha256(certificateDER(directory.path())));

    // The whole bundle is kept, not just its hash: a bundle exported again around the same
    // certificate would keep the hash but change the bytes.
    const Bytes bundle = testing::readFile(directory / "punch-quic.p12");
    const auto again = DirectPunchIdentity::loadOrCreate(directory.path().string());
    EXPECT_EQ(again.certificateSHA256(), identity.certificateSHA256());
    EXPECT_EQ(testing::readFile(directory / "punch-quic.p12"), bundle) << "an existing pair is never remade";
    EXPECT_EQ(DirectPunchIdentity::load(bundle, pass).certificateSHA256(), identity.certificateSHA256());
}

TEST(DirectPunchIdentityTest, ToleratesHandEditedPassFileAndRemakesAHalfPair) {
    TempDir directory;
    const auto first = DirectPunchIdentity::loadOrCreate(directory.path().string());
    const std::string pass = toString(testing::readFile(directory / "punch-quic.pass"));
    // Removed first, since O_EXCL below refuses a name that already exists.
    stdfs::remove(directory / "punch-quic.pass");
    {
        // Written with the right mode from the start, as a careful hand would.
        const int fd = ::open((directory / "punch-quic.pass").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Two spaces in front and a space and newline behind make 52 characters of the 48. The
        // hash matches below only if that white space is trimmed before the import.
        const std::string edited = "  " + pass + " \n";
        ASSERT_EQ(::write(fd, edited.data(), edited.size()), ssize_t(edited.size()));
        ::close(fd);
    }
    EXPECT_EQ(DirectPunchIdentity::loadOrCreate(directory.path().string()).certificateSHA256(),
              first.certificateSHA256());

    // Only the bundle goes; the pass file stays valid. The remaking must replace that too, which
    // the last check shows by its changed text.
    stdfs::remove(directory / "punch-quic.p12");
    const auto remade = DirectPunchIdentity::loadOrCreate(directory.path().string());
    EXPECT_NE(remade.certificateSHA256(), first.certificateSHA256());
    EXPECT_NE(toString(testing::readFile(directory / "punch-quic.pass")), pass);
}

TEST(DirectPunchIdentityTest, UnusableStoredPairIsLoggedMovedAsideAndMadeAnew) {
    // Each spoil gets a folder with a working pair and breaks one thing in it. An ASSERT inside
    // the lambda leaves only the lambda, so the loop goes on to its checks.
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> spoil;
    };
    const std::vector<Case> cases{
        {"wrong pass phrase",
         [](const stdfs::path& d) {
             stdfs::remove(d / "punch-quic.pass");
             // Mode 0600 lets the file pass the private-file checks, so that the wrong text is
             // what fails.
             const int fd = ::open((d / "punch-quic.pass").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_EQ(::write(fd, "0000", 4), 4);
             ::close(fd);
         }},
        {"damaged bundle",
         [](const stdfs::path& d) {
             Bytes bundle = testing::readFile(d / "punch-quic.p12");
             // Half the bytes cut the PKCS#12 structure short, while the mode and the pass phrase
             // stay right.
             bundle.resize(bundle.size() / 2);
             stdfs::remove(d / "punch-quic.p12");
             const int fd = ::open((d / "punch-quic.p12").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_EQ(::write(fd, bundle.data(), bundle.size()), ssize_t(bundle.size()));
             ::close(fd);
         }},
        {"bundle readable by others", [](const stdfs::path& d) { ::chmod((d / "punch-quic.p12").c_str(), 0644); }},
    };
    // A new folder for each case keeps the .unusable files of one from satisfying the checks of
    // the next.
    for (const auto& c : cases) {
        TempDir directory;
        const auto first = DirectPunchIdentity::loadOrCreate(directory.path().string());
        c.spoil(directory.path());
        LogCapture capture;
        const auto remade = DirectPunchIdentity::loadOrCreate(directory.path().string());
        EXPECT_NE(remade.certificateSHA256(), first.certificateSHA256()) << c.name;
        EXPECT_TRUE(capture.contains("punch identity unusable")) << c.name;
        // Both files must move, though each case spoils only one: a bundle and its pass phrase are
        // of use only together.
        EXPECT_TRUE(stdfs::exists(directory / "punch-quic.p12.unusable")) << c.name;
        EXPECT_TRUE(stdfs::exists(directory / "punch-quic.pass.unusable")) << c.name;
        // Matters most for the last case: the new bundle must not take over the 0644 of the one it
        // replaces.
        EXPECT_EQ(modeOf(directory / "punch-quic.p12"), 0600u) << c.name;
        // One more call must return the remade hash, which shows that the new pair was stored and
        // loads, not just returned.
        EXPECT_EQ(DirectPunchIdentity::loadOrCreate(directory.path().string()).certificateSHA256(),
                  remade.certificateSHA256())
            << c.name;
    }
}

TEST(DirectPunchIdentityTest, LoadRefusesAWrongPassPhraseWithTheImportStatus) {
    TempDir directory;
    DirectPunchIdentity::loadOrCreate(directory.path().string());
    const Bytes bundle = testing::readFile(directory / "punch-quic.p12");
    try {
        DirectPunchIdentity::load(bundle, "not the pass phrase");
        // Reached only when load returns without throwing.
        ADD_FAILURE() << "loaded";
    } catch (const DirectPunchIdentityFailure& failure) {
        EXPECT_EQ(failure.errorCase(), DirectPunchIdentityFailureCase::importFailed);
        EXPECT_NE(failure.status(), 0);
    }
}

TEST(DirectPunchIdentityTest, PassPhraseTravelsOnlyThroughTheEnvironment) {
    TempDir tools;
    TempDir directory;
    const auto log = tools / "calls";
    const auto wrapper = tools / "openssl";
    // The script appends its arguments, the pass phrase variable and PATH to the log on every run,
    // then hands over to the real openssl with the arguments unchanged, so a usable pair still
    // comes out.
    testing::writeFile(wrapper, "#!/bin/sh\nprintf 'args:%s\\n' \"$*\" >> " + log.string() +
                                    "\nprintf 'env:%s\\n' \"$TOVRELIN_P12_PASS\" >> " + log.string() +
                                    "\nprintf 'path:%s\\n' \"$PATH\" >> " + log.string() +
                                    "\nexec /usr/bin/openssl \"$@\"\n");
    ::chmod(wrapper.c_str(), 0700);
    DirectPunchIdentityOptions options;
    options.openssl = wrapper.string();
    DirectPunchIdentity::loadOrCreate(directory.path().string(), options);
    const std::string pass = toString(testing::readFile(directory / "punch-quic.pass"));
    const std::string calls = toString(testing::readFile(log));
    EXPECT_NE(calls.find("args:req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=Tovrelin -keyout "),
              std::string::npos);
    EXPECT_NE(calls.find("env:" + pass + "\n"), std::string::npos) << "the second run gets it in its environment";
    // Visits each logged argument line, cut at its newline, so that every run is checked and not
    // just the first. The env lines hold the pass phrase by design and are left out.
    for (std::size_t at = calls.find("args:"); at != std::string::npos; at = calls.find("args:", at + 1)) {
        const std::string line = calls.substr(at, calls.find('\n', at) - at);
        EXPECT_EQ(line.find(pass), std::string::npos) << line;
    }
    EXPECT_NE(calls.find("path:/usr/bin:/bin\n"), std::string::npos) << "nothing of our own environment is passed on";
}

TEST(DirectPunchIdentityTest, GenerationFailuresLeaveNothingBehind) {
    TempDir tools;
    const auto hanging = tools / "hanging-openssl";
    const auto failing = tools / "failing-openssl";
    // With exec the sleep takes the shell's place, so ending the started process ends the sleep
    // too. Its 30 seconds lie far beyond the 300 ms limit set below.
    testing::writeFile(hanging, "#!/bin/sh\nexec sleep 30\n");
    testing::writeFile(failing, "#!/bin/sh\nexit 3\n");
    ::chmod(hanging.c_str(), 0700);
    ::chmod(failing.c_str(), 0700);

    struct Case {
        const char* name;
        DirectPunchIdentityOptions options;
    };
    DirectPunchIdentityOptions hangs;
    hangs.openssl = hanging.string();
    hangs.runLimit = std::chrono::milliseconds(300);
    DirectPunchIdentityOptions fails;
    fails.openssl = failing.string();
    DirectPunchIdentityOptions noRandom;
    // openssl stays at its default here, so the random source is the only thing that can fail; its
    // CryptoError must come out as a generation failure.
    noRandom.randomBytes = [](std::size_t) -> Bytes { throw crypto::CryptoError("no entropy"); };
    for (const auto& c : std::vector<Case>{{"never ends", hangs}, {"exits non-zero", fails}, {"no random", noRandom}}) {
        TempDir directory;
        testing::expectCase([&] { DirectPunchIdentity::loadOrCreate(directory.path().string(), c.options); },
                            DirectPunchIdentityFailureCase::generation);
        // An empty folder rules out a leftover work folder as well as half a pair, which a later
        // start would find.
        EXPECT_TRUE(stdfs::is_empty(directory.path())) << c.name;
    }
}

}  // namespace
}  // namespace tovrelin::punch
