/*
 * Pins the exact configuration text, option list and authorized-keys lines, and the input that is
 * refused. Most tests build a DirectSSHConfiguration or DirectSSHDevice from literals and compare
 * strings, so a change in wording, order or quoting shows up at once. Refusals go through
 * expectCase, which is given the error case that must come out. The last test hands the options to
 * the installed sshd and searches the settings it prints; it needs a dedicated system user and the
 * right to change file owners.
 */
#include "base/testing/expect.h"
#include "ssh_access/ssh_configuration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "pairing/transport/pairing_ssh.h"
#include "ssh_access/testing/ssh_test_host.h"

namespace tovrelin::ssh_access {
namespace {

using ::testing::ElementsAre;

// Builds a repeatable ssh-ed25519 public key line from 32 bytes that start at the seed and step by
// 7, wrapping at 256: seed 1 gives 1, 8, 15 and ends at 218. The first byte is the seed itself, so
// different seeds give different keys and equal seeds give the same key, which the duplicate
// checks below rely on.
std::string deviceKey(std::uint8_t seed) {
    Bytes raw(32);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(seed + i * 7);
    return pairing::transport::PairingSSH::publicKey(raw);
}

// The parse result is dereferenced without a check, so pass well-formed literals here.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

using tovrelin::testing::expectCase;

// The space in the path matters: the expected text has to carry both file paths in double quotes,
// or sshd would split them into two arguments.
constexpr const char* kDirectory = "/Users/ada/Library/Application Support/Tovrelin/Direct";

// Compares the complete text, so adding, dropping or moving a directive means changing this
// expectation as well. The option count further down changes with it.
TEST(DirectSSHConfigurationTest, TextIsExact) {
    DirectSSHConfiguration configuration(kDirectory, "ada", {8080, 5900}, DirectSSHConfiguration::LogLevel::info,
                                         DirectSSHRoute::wan);
    EXPECT_THAT(configuration.forwardedPorts(), ElementsAre(5900, 8080));
    // The wan route adds a suffix to both file names. The lan names, tested below, have none, so
    // the two routes can share a directory without overwriting each other's files.
    EXPECT_EQ(configuration.approvedKeysName(), "approved_keys_wan");
    EXPECT_EQ(configuration.configurationName(), "sshd_config_wan");
    const std::string expected =
        "# Tovrelin direct experiment; sshd -i receives an owned internal TCP socket.\n"
        "# No Include: do not inherit system or user SSH authentication settings.\n"
        "ListenAddress 127.0.0.1\n"
        "HostKey \"/Users/ada/Library/Application Support/Tovrelin/Direct/host_ed25519\"\n"
        "HostKeyAlgorithms ssh-ed25519\n"
        "AuthorizedKeysFile \"/Users/ada/Library/Application Support/Tovrelin/Direct/approved_keys_wan\"\n"
        "AuthorizedKeysCommand none\n"
        "AuthorizedPrincipalsFile none\n"
        "TrustedUserCAKeys none\n"
        "AllowUsers ada\n"
        "AuthenticationMethods publickey\n"
        "PubkeyAuthentication yes\n"
        "PubkeyAcceptedAlgorithms ssh-ed25519\n"
        "PasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\n"
        "HostbasedAuthentication no\n"
        "GSSAPIAuthentication no\n"
        "PermitEmptyPasswords no\n"
        "PermitRootLogin no\n"
        "UsePAM no\n"
        "StrictModes yes\n"
        "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256\n"
        "Ciphers aes128-gcm@openssh.com,aes256-gcm@openssh.com\n"
        "AllowTcpForwarding local\n"
        "PermitOpen 127.0.0.1:5900 127.0.0.1:8080 [::1]:5900 [::1]:8080\n"
        "PermitListen none\n"
        "AllowStreamLocalForwarding no\n"
        "GatewayPorts no\n"
        "PermitTunnel no\n"
        "AllowAgentForwarding no\n"
        "X11Forwarding no\n"
        "PermitUserEnvironment no\n"
        "PermitUserRC no\n"
        "PermitTTY yes\n"
        "Subsystem sftp internal-sftp\n"
        "MaxAuthTries 3\n"
        "LoginGraceTime 8\n"
        "MaxSessions 4\n"
        "MaxStartups 4:30:8\n"
        "ClientAliveInterval 30\n"
        "ClientAliveCountMax 2\n"
        "TCPKeepAlive no\n"
        "UseDNS no\n"
        "Compression no\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "PidFile none\n"
        "LogLevel INFO\n";
    EXPECT_EQ(configuration.text(), expected);

    const auto arguments = configuration.policyArguments();
    // The text has 46 lines that are not comments. Each becomes an "-o" and a value, and "-f"
    // "/dev/null" comes first: 2 + 46 * 2 = 94.
    ASSERT_EQ(arguments.size(), 94u);
    // Without "-f" sshd would load its default system configuration file; the empty /dev/null
    // leaves the options to decide.
    EXPECT_EQ(arguments[0], "-f");
    EXPECT_EQ(arguments[1], "/dev/null");
    EXPECT_EQ(arguments[2], "-o");
    // The two leading comment lines of the text are skipped, so the first value is the
    // ListenAddress line.
    EXPECT_EQ(arguments[3], "ListenAddress 127.0.0.1");
    EXPECT_EQ(arguments[93], "LogLevel INFO");
    // From index 2 on, even positions hold "-o" and odd ones hold the value. A value stays one
    // argument even when it contains spaces, because no shell splits it.
    for (std::size_t i = 2; i < arguments.size(); i += 2) EXPECT_EQ(arguments[i], "-o");
}

TEST(DirectSSHConfigurationTest, LanNamesLogLevelAndQuotedPaths) {
    // Without the C++ escapes the path reads /srv/a\b"c/Direct/, with one backslash, one double
    // quote and a trailing slash.
    DirectSSHConfiguration configuration("/srv/a\\b\"c/Direct/", "ada", {22}, DirectSSHConfiguration::LogLevel::error,
                                         DirectSSHRoute::lan);
    // The stored directory loses its trailing slash but keeps the backslash and quote unescaped;
    // escaping happens when the text is made.
    EXPECT_EQ(configuration.directory(), "/srv/a\\b\"c/Direct");
    EXPECT_EQ(configuration.approvedKeysName(), "approved_keys");
    EXPECT_EQ(configuration.configurationName(), "sshd_config");
    const std::string text = configuration.text();
    // Inside the quoted value a backslash is doubled and a double quote gets a backslash in front,
    // so the file contains /srv/a\\b\"c/Direct.
    EXPECT_THAT(text, ::testing::HasSubstr("\nHostKey \"/srv/a\\\\b\\\"c/Direct/host_ed25519\"\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\nAuthorizedKeysFile \"/srv/a\\\\b\\\"c/Direct/approved_keys\"\n"));
    // A single port still gives two PermitOpen entries, one per loopback address. Matching the end
    // of the text also proves that the log level is the last line.
    EXPECT_THAT(text, ::testing::EndsWith("\nPermitOpen 127.0.0.1:22 [::1]:22\nPermitListen none\n"
                                          "AllowStreamLocalForwarding no\nGatewayPorts no\nPermitTunnel no\n"
                                          "AllowAgentForwarding no\nX11Forwarding no\nPermitUserEnvironment no\n"
                                          "PermitUserRC no\nPermitTTY yes\nSubsystem sftp internal-sftp\n"
                                          "MaxAuthTries 3\nLoginGraceTime 8\nMaxSessions 4\nMaxStartups 4:30:8\n"
                                          "ClientAliveInterval 30\nClientAliveCountMax 2\nTCPKeepAlive no\n"
                                          "UseDNS no\nCompression no\nPrintMotd no\nPrintLastLog no\n"
                                          "PidFile none\nLogLevel ERROR\n"));
    // The match is case-sensitive and limited to the two levels of the enumeration: "info" is
    // refused, and so is "DEBUG", although sshd itself knows that level.
    EXPECT_EQ(DirectSSHConfiguration::logLevelFromRawValue("INFO"), DirectSSHConfiguration::LogLevel::info);
    EXPECT_EQ(DirectSSHConfiguration::logLevelFromRawValue("ERROR"), DirectSSHConfiguration::LogLevel::error);
    EXPECT_EQ(DirectSSHConfiguration::logLevelFromRawValue("info"), std::nullopt);
    EXPECT_EQ(DirectSSHConfiguration::logLevelFromRawValue("DEBUG"), std::nullopt);
}

// Checks each refusal and also which error wins when several inputs are bad, since callers see a
// single error case.
TEST(DirectSSHConfigurationTest, RefusesBadInputInCheckOrder) {
    const std::vector<std::uint16_t> ports = {5900};
    std::vector<std::uint16_t> seventeen;
    // Ports 1 to 17 are one more than kMaximumForwardedPorts; dropping the last gives the largest
    // accepted list. All are distinct and nonzero, so the count is the sole reason for the
    // refusal.
    for (std::uint16_t port = 1; port <= 17; ++port) seventeen.push_back(port);
    std::vector<std::uint16_t> sixteen(seventeen.begin(), seventeen.end() - 1);
    struct Case {
        const char* name;
        std::string directory;
        std::string username;
        std::vector<std::uint16_t> ports;
        // An empty value means that the constructor must accept the input.
        std::optional<DirectSSHErrorCase> expected;
    };
    // The rows marked "wins over" carry later faults on purpose: "/" with user root and no ports
    // must report the directory, and /srv with root and no ports must report the account. A
    // percent sign is refused because sshd expands percent tokens in AuthorizedKeysFile. The
    // longest accepted user name is 60 letters plus the four characters "._-9", 64 bytes in all,
    // which also shows that these characters are allowed.
    const std::vector<Case> cases = {
        {"relative directory", "Direct", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"root directory", "/", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"empty directory", "", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"percent in directory", "/srv/100%/Direct", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"line feed in directory", "/srv/a\nb", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"format character in directory", "/srv/a\u200Eb", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"invalid UTF-8 in directory", "/srv/a\xff", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"dot-dot component", "/srv/x/../Direct", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"dot component", "/srv/./Direct", "ada", ports, DirectSSHErrorCase::invalidDirectory},
        {"bad directory wins over bad account", "/", "root", {}, DirectSSHErrorCase::invalidDirectory},
        {"space and non-ASCII accepted", "/Users/ada/Library/Application Support/Tövrelin", "ada", ports, std::nullopt},
        {"root user", "/srv", "root", ports, DirectSSHErrorCase::invalidAccount},
        {"empty user", "/srv", "", ports, DirectSSHErrorCase::invalidAccount},
        {"leading hyphen", "/srv", "-ada", ports, DirectSSHErrorCase::invalidAccount},
        {"space in user", "/srv", "ada b", ports, DirectSSHErrorCase::invalidAccount},
        {"65-byte user", "/srv", std::string(65, 'a'), ports, DirectSSHErrorCase::invalidAccount},
        {"64-byte user", "/srv", std::string(60, 'a') + "._-9", ports, std::nullopt},
        {"bad account wins over bad ports", "/srv", "root", {}, DirectSSHErrorCase::invalidAccount},
        {"no ports", "/srv", "ada", {}, DirectSSHErrorCase::invalidPorts},
        {"port zero", "/srv", "ada", {0}, DirectSSHErrorCase::invalidPorts},
        {"repeated port", "/srv", "ada", {5900, 5900}, DirectSSHErrorCase::invalidPorts},
        {"seventeen ports", "/srv", "ada", seventeen, DirectSSHErrorCase::invalidPorts},
        {"sixteen ports", "/srv", "ada", sixteen, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The object is built inside the lambda, so the exception arises where expectCase or
        // EXPECT_NO_THROW can catch it.
        auto make = [&] {
            DirectSSHConfiguration(testCase.directory, testCase.username, testCase.ports,
                                   DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::lan);
        };
        if (testCase.expected) {
            expectCase<DirectSSHErrorCase>(make, *testCase.expected);
        } else {
            EXPECT_NO_THROW(make());
        }
    }
}

// Covers the line format for full access, port limits and the forced command, including both
// layers of quoting.
TEST(DirectSSHDeviceTest, AuthorizedKeysLinesAreExact) {
    // The id is given in upper case, while the key comment and the screen file names in the
    // expected lines use lower case.
    const Uuid id = uuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    const std::string key = deviceKey(1);
    struct Case {
        const char* name;
        DirectSSHDevice device;
        std::string expected;
    };
    // These file names are deliberately shorter than the ones built from the id. In the expected
    // command the pattern compared with SSH_ORIGINAL_COMMAND uses the full id, while the file
    // passed to cat is the path given here, so a mix-up of the two would be noticed.
    const std::string screen = "/Users/ada/Library/Application Support/Tovrelin/Direct/screen-0f1e.json";
    const std::string lan = "/Users/ada/Library/Application Support/Tovrelin/Direct/screen-0f1e-lan.json";
    const std::string wan = "/Users/ada/Library/Application Support/Tovrelin/Direct/screen-0f1e-wan.json";
    // Every expected line ends the same way: a space, the key, a comment holding the lower-case
    // id, and a line feed.
    const std::string comment = " " + key + " Tovrelin-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9\n";
    // Permitted ports keep their order and their repeats, unlike the forwarded ports of the
    // configuration, which are sorted and must be distinct. With descriptors the forced command
    // becomes a shell case in which lan comes before wan, although the map is written the other
    // way round, and any other request falls through to the endpoint file. A single quote in a
    // path closes the shell string, adds the quote in double quotes and opens the string again;
    // those double quotes are escaped for the authorized-keys option.
    const std::vector<Case> cases = {
        {"full access", DirectSSHDevice(id, key, std::nullopt, {}, true, std::nullopt),
         "no-agent-forwarding,no-X11-forwarding,no-user-rc" + comment},
        {"permitted ports in given order",
         DirectSSHDevice(id, key, std::nullopt, {}, true, std::vector<std::uint16_t>{8080, 5900, 8080}),
         "no-agent-forwarding,no-X11-forwarding,no-user-rc,permitopen=\"127.0.0.1:8080\",permitopen=\"127.0.0.1:5900\","
         "permitopen=\"127.0.0.1:8080\"" +
             comment},
        {"confined without descriptors", DirectSSHDevice(id, key, screen, {}, true, std::nullopt),
         "no-agent-forwarding,no-X11-forwarding,no-user-rc,no-pty,command=\"exec /bin/cat '" + screen + "'\"" +
             comment},
        {"confined with both descriptors",
         DirectSSHDevice(id, key, screen, {{DirectSSHRoute::wan, wan}, {DirectSSHRoute::lan, lan}}, true,
                         std::vector<std::uint16_t>{5900}),
         "no-agent-forwarding,no-X11-forwarding,no-user-rc,permitopen=\"127.0.0.1:5900\",no-pty,command=\"case "
         "\\\"$SSH_ORIGINAL_COMMAND\\\" in "
         "'cat \\\"$HOME/Library/Application "
         "Support/Tovrelin/Direct/screen-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-lan.json\\\"') "
         "exec /bin/cat '" +
             lan +
             "';; "
             "'cat \\\"$HOME/Library/Application "
             "Support/Tovrelin/Direct/screen-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9-wan.json\\\"') "
             "exec /bin/cat '" +
             wan + "';; *) exec /bin/cat '" + screen + "';; esac\"" + comment},
        {"single quote in a path", DirectSSHDevice(id, key, "/srv/ada's/screen.json", {}, true, std::nullopt),
         "no-agent-forwarding,no-X11-forwarding,no-user-rc,no-pty,command=\"exec /bin/cat "
         "'/srv/ada'\\\"'\\\"'s/screen.json'\"" +
             comment},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The function that makes one line is private, so a list with one device is used to see
        // it.
        EXPECT_EQ(DirectSSHDevice::authorizedKeys({testCase.device}), testCase.expected);
    }
}

// Every fault in a device gives the same error case, so each row contains just one fault;
// otherwise a row could pass for the wrong reason.
TEST(DirectSSHDeviceTest, RefusesBadDevices) {
    const Uuid id = Uuid::random();
    const std::string key = deviceKey(2);
    struct Case {
        const char* name;
        // Stored as a function so that the constructor runs inside expectCase and not while the
        // table is being filled.
        std::function<void()> make;
    };
    using Paths = std::map<DirectSSHRoute, std::string>;
    using Ports = std::vector<std::uint16_t>;
    std::vector<Case> cases = {
        {"key with comment", [&] { DirectSSHDevice(id, key + " phone", std::nullopt, {}, true, std::nullopt); }},
        {"key of another type", [&] { DirectSSHDevice(id, "ssh-rsa AAAA", std::nullopt, {}, true, std::nullopt); }},
        {"relative endpoint", [&] { DirectSSHDevice(id, key, "screen.json", {}, true, std::nullopt); }},
        {"empty endpoint", [&] { DirectSSHDevice(id, key, "", {}, true, std::nullopt); }},
        {"control character in endpoint", [&] { DirectSSHDevice(id, key, "/a\tb", {}, true, std::nullopt); }},
        {"line feed in descriptor",
         [&] {
             // A line feed would end the authorized-keys line early and let the rest of the path
             // start a new entry.
             DirectSSHDevice(id, key, "/a", Paths{{DirectSSHRoute::lan, "/b\n"}}, true, std::nullopt);
         }},
        {"line separator in descriptor",
         [&] {
             // U+2028 is not an ASCII control character, so a check of byte values below 32 would
             // miss it.
             DirectSSHDevice(id, key, "/a", Paths{{DirectSSHRoute::lan, "/b\u2028c"}}, true, std::nullopt);
         }},
        {"relative descriptor",
         [&] {
             // Descriptor paths are checked even when the device has no endpoint path and
             // therefore no forced command.
             DirectSSHDevice(id, key, std::nullopt, Paths{{DirectSSHRoute::wan, "b"}}, true, std::nullopt);
         }},
        // sshd would read \\ inside command="..." as two backslashes, naming another file.
        {"backslash in endpoint", [&] { DirectSSHDevice(id, key, "/a\\b", {}, true, std::nullopt); }},
        {"double quote in descriptor",
         [&] {
             // The configuration accepts and escapes a double quote in its directory; device paths
             // refuse it.
             DirectSSHDevice(id, key, "/a", Paths{{DirectSSHRoute::lan, "/b\"c"}}, true, std::nullopt);
         }},
        {"no permitted ports", [&] { DirectSSHDevice(id, key, std::nullopt, {}, true, Ports{}); }},
        {"permitted port zero",
         [&] {
             // One zero among valid ports is enough to refuse the whole device.
             DirectSSHDevice(id, key, std::nullopt, {}, true, Ports{5900, 0});
         }},
        {"seventeen permitted ports", [&] { DirectSSHDevice(id, key, std::nullopt, {}, true, Ports(17, 5900)); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        expectCase<DirectSSHErrorCase>(testCase.make, DirectSSHErrorCase::invalidDevices);
    }
    // Sixteen copies of one port are accepted, so the limit counts entries and not distinct ports.
    // This also shows that the row with seventeen fails on the count and not on the repeats.
    EXPECT_NO_THROW(DirectSSHDevice(id, key, std::nullopt, {}, true, Ports(16, 5900)));
}

TEST(DirectSSHDeviceTest, AuthorizedKeysCountsDisabledDevices) {
    // Ids are random, so two devices made here clash only when they share a key seed.
    auto device = [](int index, bool enabled) {
        return DirectSSHDevice(Uuid::random(), deviceKey(static_cast<std::uint8_t>(index)), std::nullopt, {}, enabled,
                               std::nullopt);
    };
    std::vector<DirectSSHDevice> devices;
    // Exactly the maximum of 32 devices, with seeds 0 to 31. Even indexes are enabled, which
    // leaves 16 lines in the text.
    for (int i = 0; i < 32; ++i) devices.push_back(device(i, i % 2 == 0));
    const std::string text = DirectSSHDevice::authorizedKeys(devices);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    // Device 0 is enabled, so its line must come first if the given order is kept.
    EXPECT_THAT(text,
                ::testing::StartsWith("no-agent-forwarding,no-X11-forwarding,no-user-rc " + devices[0].publicKey()));

    auto tooMany = devices;
    // The 33rd device is disabled and its seed 40 is not in use, so the total count alone causes
    // the refusal.
    tooMany.push_back(device(40, false));
    expectCase<DirectSSHErrorCase>([&] { DirectSSHDevice::authorizedKeys(tooMany); },
                                   DirectSSHErrorCase::invalidDevices);

    // Same key under two ids, with the second device disabled: a disabled record still reserves
    // its key.
    auto sharedKey = std::vector<DirectSSHDevice>{
        device(1, true), DirectSSHDevice(Uuid::random(), deviceKey(1), std::nullopt, {}, false, std::nullopt)};
    expectCase<DirectSSHErrorCase>([&] { DirectSSHDevice::authorizedKeys(sharedKey); },
                                   DirectSSHErrorCase::invalidDevices);

    // Same id with two different keys, this time with the disabled device first, so the check
    // cannot depend on which of the two is enabled.
    const auto first = device(3, false);
    auto sharedId = std::vector<DirectSSHDevice>{
        first, DirectSSHDevice(first.id(), deviceKey(4), std::nullopt, {}, true, std::nullopt)};
    expectCase<DirectSSHErrorCase>([&] { DirectSSHDevice::authorizedKeys(sharedId); },
                                   DirectSSHErrorCase::invalidDevices);

    // A disabled device on its own is not an error. It gives the same empty text as an empty list,
    // which lets nobody log in.
    EXPECT_EQ(DirectSSHDevice::authorizedKeys({device(5, false)}), "");
    EXPECT_EQ(DirectSSHDevice::authorizedKeys({}), "");
}

// The real sshd reads the options back to the same paths and ports, quotes and backslashes included.
TEST(SshdConfigurationTest, ServerReadsTheOptionsBack) {
    const auto user = testing::testUser();
    // A missing user fails the test instead of skipping it.
    ASSERT_TRUE(user) << "scripts/test-setup.d/20-sshd-user.sh creates this user";
    // A writable array is needed because mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/sshd-options-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    // The folder name holds a space, a backslash and double quotes, the characters that the
    // quoting in the text must carry through sshd's own parser.
    const std::filesystem::path directory = root / "Application Support\\ \"x\"";
    // mkdtemp creates the root with mode 0700, so the chmod that follows is what lets the test
    // user pass through it.
    std::filesystem::create_directories(directory);
    ::chmod(root.c_str(), 0755);
    testing::makeKey(directory / "host_ed25519");
    // Giving files to another user normally requires root. The server below runs as the test user
    // and could not read a private host key owned by someone else.
    ASSERT_EQ(::chown(directory.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chown((directory / "host_ed25519").c_str(), user->uid, user->gid), 0);

    DirectSSHConfiguration configuration(directory.string(), user->name, {8080, 5900},
                                         DirectSSHConfiguration::LogLevel::info, DirectSSHRoute::lan);
    ProcessOptions sshd;
    sshd.executable = "/usr/sbin/sshd";
    // With -T sshd checks its configuration, prints the effective settings and exits without
    // serving a connection.
    sshd.arguments = {"-T"};
    for (const auto& argument : configuration.policyArguments()) sshd.arguments.push_back(argument);
    sshd.credentials = ProcessCredentials{user->uid, user->gid};
    // Error messages are kept apart so they cannot mix with the settings searched below; they are
    // shown if sshd fails.
    sshd.output = ProcessOptions::Output::Separate;
    const auto result = runProcess(sshd);
    // The folder is removed before the status is asserted, because a failing ASSERT leaves the
    // test at once.
    std::filesystem::remove_all(root);
    ASSERT_EQ(result.status(), 0) << toString(result.errorOutput);
    const std::string effective = toString(result.output);
    // sshd prints keywords in lower case and the path without quotes or escapes, so the raw path
    // must match. The line feeds on both sides make it a whole-line match.
    EXPECT_THAT(effective, ::testing::HasSubstr("\nhostkey " + (directory / "host_ed25519").string() + "\n"));
    EXPECT_THAT(effective,
                ::testing::HasSubstr("\nauthorizedkeysfile " + (directory / "approved_keys").string() + "\n"));
    EXPECT_THAT(effective, ::testing::HasSubstr("\npermitopen 127.0.0.1:5900 127.0.0.1:8080 [::1]:5900 [::1]:8080\n"));
    // The name is written out here, so it must agree with the user that the setup script creates.
    EXPECT_THAT(effective, ::testing::HasSubstr("\nallowusers tovrelin-test\n"));
    EXPECT_THAT(effective, ::testing::HasSubstr("\nauthenticationmethods publickey\n"));
    EXPECT_THAT(effective, ::testing::HasSubstr("\nlogingracetime 8\n"));
}

}  // namespace
}  // namespace tovrelin::ssh_access
