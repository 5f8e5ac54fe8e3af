/*
 * Turns validated settings into the text that a locked-down sshd reads: a server configuration for
 * one route and the authorized_keys lines for paired devices. Constructors do the checking and
 * throw DirectSSHError, so the methods that build text insert the stored values without checking
 * them again. Each value passes through the escaping of every parser that will read it: sshd's
 * configuration parser for the directory, the shell and then the authorized_keys option parser for
 * device paths. The port limits in the two outputs work together, since sshd opens a forward only
 * if both the configuration and the key's own options allow it.
 */
#include "ssh_access/ssh_configuration.h"

#include <algorithm>
#include <set>

#include "base/unicode_controls.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::ssh_access {

namespace {

// Valid UTF-8 without control or format characters (general categories Cc and Cf), the set the
// system treats as control characters. Optionally also without the characters that cannot be
// carried inside an authorized_keys command="…" option: sshd removes the backslash only in front
// of a double quote, so a backslash or double quote in a path would name another file.
bool cleanText(std::string_view text, bool forCommandOption) {
    // The line and paragraph separators belong to categories Zl and Zp, not Cc or Cf, so they pass
    // this test and the option case has to search for them itself.
    if (hasControlOrFormatScalar(text)) return false;
    // Valid UTF-8 by now, so the line and paragraph separators (U+2028, U+2029) are these bytes.
    return !forCommandOption ||
           (text.find_first_of("\"\\") == std::string_view::npos &&
            text.find("\xE2\x80\xA8") == std::string_view::npos && text.find("\xE2\x80\xA9") == std::string_view::npos);
}

// A path inside the configuration: sshd splits option arguments at white space and removes one
// level of backslash escaping, inside double quotes too.
std::string quotedConfigurationPath(std::string_view path) {
    // Backslashes are doubled before quotes are escaped. In the other order, the backslash added
    // in front of a quote would itself be doubled and the quote would end the argument. The path
    // /a\b"c becomes "/a\\b\"c".
    std::string doubled;
    for (char c : path) {
        if (c == '\\') doubled += '\\';
        doubled += c;
    }
    std::string quoted = "\"";
    for (char c : doubled) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The inside of an authorized_keys command="…" option: only \" is un-escaped there.
std::string commandOptionText(std::string_view command) {
    // Backslashes pass through unchanged, so the command must not hold one directly before a
    // double quote; for the device paths, cleanText with forCommandOption set guarantees that. The
    // text case "$X" becomes case \"$X\".
    std::string escaped;
    for (char c : command) {
        if (c == '"') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Single-quoted shell word.
std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, a double-quoted
            // apostrophe is added and the word is reopened: it's becomes 'it'"'"'s'. The shell
            // joins the pieces into one word. The double quotes added here are what
            // commandOptionText later has to escape.
            quoted += "'\"'\"'";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Rejects paths with a "." or ".." component. Names that merely contain dots, such as "..a", and
// empty components pass.
bool standardizedPath(std::string_view path) {
    std::size_t start = 0;
    // The bound is inclusive so that the piece after the last slash is examined too; for a path
    // ending in a slash, start equals size and substr yields an empty component. In "/tmp/.." the
    // components are "", "tmp" and "..", and the last one fails.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// The name is written unquoted after AllowUsers, where sshd reads blanks as separators, * and ? as
// wildcards, ! as negation and @ as the start of a host part. The ASCII whitelist keeps all of
// these out, so the entry matches exactly one account.
bool validUsername(std::string_view name) {
    if (name.empty() || name == "root" || name.size() > 64 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

}  // namespace

std::string_view routeName(DirectSSHRoute route) { return route == DirectSSHRoute::lan ? "lan" : "wan"; }

// Accepts exactly the spellings that rawValue produces; matching is case-sensitive, so "info"
// gives nullopt.
std::optional<DirectSSHConfiguration::LogLevel> DirectSSHConfiguration::logLevelFromRawValue(std::string_view text) {
    if (text == "ERROR") return LogLevel::error;
    if (text == "INFO") return LogLevel::info;
    return std::nullopt;
}

std::string_view DirectSSHConfiguration::rawValue(LogLevel level) {
    return level == LogLevel::error ? "ERROR" : "INFO";
}

DirectSSHConfiguration::DirectSSHConfiguration(std::string directory, std::string username,
                                               std::vector<std::uint16_t> forwardedPorts, LogLevel logLevel,
                                               DirectSSHRoute route)
    : logLevel_(logLevel), route_(route) {
    // A folder path is named without its trailing slash, as a file URL's path is.
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // A percent sign is refused because sshd expands % tokens in AuthorizedKeysFile, which would
    // then name another path. Quotes and backslashes are allowed here, since
    // quotedConfigurationPath escapes them. Control characters are not: a newline would start a
    // new directive in text().
    if (directory.empty() || directory.front() != '/' || directory == "/" || directory.find('%') != std::string::npos ||
        !cleanText(directory, false) || !standardizedPath(directory)) {
        throw DirectSSHError::invalidDirectory();
    }
    if (!validUsername(username)) throw DirectSSHError::invalidAccount();
    if (forwardedPorts.empty() || forwardedPorts.size() > kMaximumForwardedPorts) throw DirectSSHError::invalidPorts();
    // Sorting puts a zero port first and equal ports side by side, so the two checks below cover
    // the whole list: 8080, 22, 22 becomes 22, 22, 8080 and is rejected. It also makes the
    // generated text independent of the caller's order.
    std::sort(forwardedPorts.begin(), forwardedPorts.end());
    if (forwardedPorts.front() == 0 ||
        std::adjacent_find(forwardedPorts.begin(), forwardedPorts.end()) != forwardedPorts.end()) {
        throw DirectSSHError::invalidPorts();
    }
    directory_ = std::move(directory);
    username_ = std::move(username);
    forwardedPorts_ = std::move(forwardedPorts);
}

// Each route has its own key list, so approving a key for one does not admit it on the other. The
// host key in text() is shared by both.
std::string_view DirectSSHConfiguration::approvedKeysName() const {
    return route_ == DirectSSHRoute::lan ? "approved_keys" : "approved_keys_wan";
}

std::string_view DirectSSHConfiguration::configurationName() const {
    return route_ == DirectSSHRoute::lan ? "sshd_config" : "sshd_config_wan";
}

// Writes one directive per line, each ended by a newline, which policyArguments relies on to split
// the text again.
std::string DirectSSHConfiguration::text() const {
    std::string permitOpen;
    for (std::uint16_t port : forwardedPorts_) permitOpen += " 127.0.0.1:" + std::to_string(port);
    for (std::uint16_t port : forwardedPorts_) permitOpen += " [::1]:" + std::to_string(port);

    const std::vector<std::string> lines = {
        "# Tovrelin direct experiment; sshd -i receives an owned internal TCP socket.",
        "# No Include: do not inherit system or user SSH authentication settings.",
        "ListenAddress 127.0.0.1",
        "HostKey " + quotedConfigurationPath(directory_ + "/host_ed25519"),
        "HostKeyAlgorithms ssh-ed25519",
        "AuthorizedKeysFile " + quotedConfigurationPath(directory_ + "/" + std::string(approvedKeysName())),
        "AuthorizedKeysCommand none",
        "AuthorizedPrincipalsFile none",
        "TrustedUserCAKeys none",
        "AllowUsers " + username_,
        "AuthenticationMethods publickey",
        "PubkeyAuthentication yes",
        "PubkeyAcceptedAlgorithms ssh-ed25519",
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "HostbasedAuthentication no",
        "GSSAPIAuthentication no",
        "PermitEmptyPasswords no",
        "PermitRootLogin no",
        "UsePAM no",
        "StrictModes yes",
        "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256",
        "Ciphers aes128-gcm@openssh.com,aes256-gcm@openssh.com",
        "AllowTcpForwarding local",
        "PermitOpen" + permitOpen,
        "PermitListen none",
        "AllowStreamLocalForwarding no",
        "GatewayPorts no",
        "PermitTunnel no",
        "AllowAgentForwarding no",
        "X11Forwarding no",
        "PermitUserEnvironment no",
        "PermitUserRC no",
        "PermitTTY yes",
        "Subsystem sftp internal-sftp",
        "MaxAuthTries 3",
        "LoginGraceTime 8",
        "MaxSessions 4",
        "MaxStartups 4:30:8",
        "ClientAliveInterval 30",
        "ClientAliveCountMax 2",
        "TCPKeepAlive no",
        "UseDNS no",
        "Compression no",
        "PrintMotd no",
        "PrintLastLog no",
        "PidFile none",
        "LogLevel " + std::string(rawValue(logLevel_)),
    };
    std::string result;
    for (const auto& line : lines) {
        result += line;
        result += '\n';
    }
    return result;
}

// Expresses the same policy as text() in command-line form. Reading /dev/null as the configuration
// file keeps the system's sshd_config out, and each directive follows as its own -o argument. The
// quotes around paths stay, because sshd parses the value as it would a configuration line.
std::vector<std::string> DirectSSHConfiguration::policyArguments() const {
    std::vector<std::string> arguments = {"-f", "/dev/null"};
    const std::string configuration = text();
    std::size_t start = 0;
    while (start < configuration.size()) {
        std::size_t end = configuration.find('\n', start);
        if (end == std::string::npos) end = configuration.size();
        std::string_view line(configuration.data() + start, end - start);
        start = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        // Comments mean something only in a file; as an -o value they would carry no directive.
        if (line.empty() || line.front() == '#') continue;
        arguments.emplace_back("-o");
        arguments.emplace_back(line);
    }
    return arguments;
}

DirectSSHDevice::DirectSSHDevice(Uuid id, std::string publicKey, std::optional<std::string> screenEndpointPath,
                                 std::map<DirectSSHRoute, std::string> screenDescriptorPaths, bool enabled,
                                 std::optional<std::vector<std::uint16_t>> permittedPorts)
    : id_(id),
      publicKey_(std::move(publicKey)),
      screenEndpointPath_(std::move(screenEndpointPath)),
      screenDescriptorPaths_(std::move(screenDescriptorPaths)),
      enabled_(enabled),
      permittedPorts_(std::move(permittedPorts)) {
    // Checks the member, not the parameter, which has already been moved from.
    if (!pairing::transport::PairingSSH::validDeviceKey(publicKey_)) throw DirectSSHError::invalidDevices();
    // Stricter than the check on the configuration directory, because these paths end up inside a
    // command="…" option, where a backslash or double quote cannot be carried.
    auto validPath = [](const std::string& path) {
        return !path.empty() && path.front() == '/' && cleanText(path, true);
    };
    if (screenEndpointPath_ && !validPath(*screenEndpointPath_)) throw DirectSSHError::invalidDevices();
    for (const auto& [route, path] : screenDescriptorPaths_) {
        if (!validPath(path)) throw DirectSSHError::invalidDevices();
    }
    if (permittedPorts_) {
        // An empty list is refused because line() would then write no permitopen option at all,
        // which is also how it expresses "no limit for this key". Absent ports mean exactly that,
        // leaving only the configuration's PermitOpen.
        if (permittedPorts_->empty() || permittedPorts_->size() > kMaximumPermittedPorts ||
            std::find(permittedPorts_->begin(), permittedPorts_->end(), 0) != permittedPorts_->end()) {
            throw DirectSSHError::invalidDevices();
        }
    }
}

// Returns the shell command that sshd runs in place of whatever the client asked for, or an empty
// string without an endpoint path; descriptor paths alone have no effect. With descriptors the
// result looks like: case "$SSH_ORIGINAL_COMMAND" in 'request') exec /bin/cat '/d/lan';; *) exec
// /bin/cat '/d/endpoint';; esac.
std::string DirectSSHDevice::forcedCommand() const {
    if (!screenEndpointPath_) return {};
    const std::string fallback = "exec /bin/cat " + shellQuoted(*screenEndpointPath_);
    std::vector<std::string> clauses;
    for (DirectSSHRoute route : allScreenRoutes) {
        auto found = screenDescriptorPaths_.find(route);
        if (found == screenDescriptorPaths_.end()) continue;
        // The request is quoted as a case pattern so that it matches literally, without wildcards.
        // The client's text is only compared and never executed.
        clauses.push_back(shellQuoted(screenDescriptorReadCommand(id_, route)) + ") exec /bin/cat " +
                          shellQuoted(found->second) + ";;");
    }
    if (clauses.empty()) return fallback;
    std::string command = "case \"$SSH_ORIGINAL_COMMAND\" in ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        if (i > 0) command += ' ';
        command += clauses[i];
    }
    // The catch-all also serves a client that sent no command, as the unset variable expands to an
    // empty string.
    command += " *) " + fallback + ";; esac";
    return command;
}

// Options are joined by commas with no blank outside quotes, because the first unquoted blank ends
// the option list and starts the key.
std::string DirectSSHDevice::line() const {
    std::string options = "no-agent-forwarding,no-X11-forwarding,no-user-rc";
    if (permittedPorts_) {
        for (std::uint16_t port : *permittedPorts_) options += ",permitopen=\"127.0.0.1:" + std::to_string(port) + "\"";
    }
    // A device with an endpoint path gets only the forced command and no terminal; without one,
    // the configuration's PermitTTY applies.
    if (screenEndpointPath_) options += ",no-pty,command=\"" + commandOptionText(forcedCommand()) + "\"";
    return options + " " + publicKey_ + " Tovrelin-" + id_.lowerString() + "\n";
}

std::string DirectSSHDevice::authorizedKeys(const std::vector<DirectSSHDevice>& devices) {
    if (devices.size() > kMaximumDevices) throw DirectSSHError::invalidDevices();
    std::set<Uuid> ids;
    std::set<std::string> keys;
    // Disabled devices are checked for duplicates as well and count towards the maximum, so
    // enabling one later cannot introduce a clash. Any failure throws before text is built, and if
    // no device is enabled the result is empty.
    for (const auto& device : devices) {
        if (!ids.insert(device.id_).second || !keys.insert(device.publicKey_).second) {
            throw DirectSSHError::invalidDevices();
        }
    }
    std::string text;
    for (const auto& device : devices) {
        if (device.enabled_) text += device.line();
    }
    return text;
}

}  // namespace tovrelin::ssh_access
