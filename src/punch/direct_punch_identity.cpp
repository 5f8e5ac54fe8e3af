/*
 * Keeps a TLS identity in a directory as a PKCS#12 bundle and a file with its pass phrase, and has
 * openssl make a new pair when one is missing or will not load. loadOrCreate opens the directory
 * once and does its checks, reads, renames and final writes through that descriptor, while openssl
 * works on paths in a temporary directory beneath it. A new pair is read back through loadStored,
 * so it meets the same file checks as an old one. Failures to load an existing pair are logged and
 * lead to a new one; failures while making or rereading a new pair reach the caller.
 */
#include "punch/direct_punch_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/uuid.h"

namespace tovrelin::punch {

namespace {

const Logger& punchLog() {
    static const Logger logger("dev.tovrelin.direct", "punch");
    return logger;
}

// The mode must match the 0600 that create writes with, or a new pair would fail its own reload.
fs::ReadChecks privateFile(std::size_t maxSize) {
    fs::ReadChecks checks;
    checks.maxSize = maxSize;
    checks.singleLink = true;
    checks.exactMode = 0600;
    return checks;
}

// Removes whitespace at both ends only, so "ab12\n" gives "ab12" (first 0, last 3, length 4); text
// of nothing but whitespace gives an empty string.
std::string trimmed(std::string text) {
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

void run(const DirectPunchIdentityOptions& options, std::vector<std::string> arguments, Environment extra) {
    ProcessOptions process;
    process.executable = options.openssl;
    process.arguments = std::move(arguments);
    process.environment = {{"PATH", "/usr/bin:/bin"}};
    for (auto& entry : extra) {
        // A PATH among the extra entries is dropped, so the fixed one above stays the only one.
        if (entry.first != "PATH") process.environment.push_back(std::move(entry));
    }
    process.output = ProcessOptions::Output::Discard;
    process.timeout = options.runLimit;
    const ProcessResult result = runProcess(process);
    if (!result.exited || result.exitCode != 0 || result.timedOut) {
        // The message names just the subcommand, such as "req", so the list must not be empty. It
        // reads process.arguments because the parameter has been moved from.
        throw DirectPunchIdentityFailure::generation("openssl " + process.arguments.front() + " failed");
    }
}

// Makes both files; the pass phrase only ever travels through openssl's environment.
void create(const std::string& directory, int directoryFd, const DirectPunchIdentityOptions& options) {
    const std::string workName = std::string(DirectPunchIdentity::workPrefix) + Uuid::random().string();
    // The -nodes option below leaves key.pem unencrypted, so the directory is open to its owner
    // alone.
    if (::mkdirat(directoryFd, workName.c_str(), 0700) != 0) {
        // Saved at once, since building the message may change errno.
        const int error = errno;
        throw fs::FsError("cannot make " + workName + ": " + std::strerror(error), error);
    }
    const std::filesystem::path work = std::filesystem::path(directory) / workName;
    // Removes the plain key on every way out of create, exceptions included. The error_code
    // overload keeps a failed removal from throwing during unwinding. If the process dies first,
    // the directory stays until removeStaleWork.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{work};

    Bytes random;
    try {
        random = options.randomBytes ? options.randomBytes(24) : crypto::randomBytes(24);
    } catch (const std::exception&) {
        throw DirectPunchIdentityFailure::generation("secure random source failed");
    }
    // A source supplied through the options may return any length, so the size is checked here.
    if (random.size() != 24) throw DirectPunchIdentityFailure::generation("secure random source failed");
    // 24 bytes become 48 hex digits, with no whitespace for trimmed to strip and no zero byte to
    // cut the environment value short.
    const std::string passphrase = hexEncode(random);

    const std::string key = (work / "key.pem").string();
    const std::string certificate = (work / "cert.pem").string();
    const std::string bundle = (work / "identity.p12").string();
    run(options,
        {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj", "/CN=Tovrelin", "-keyout", key,
         "-out", certificate},
        {});
    run(options,
        {"pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", bundle, "-passout", "env:TOVRELIN_P12_PASS"},
        {{"TOVRELIN_P12_PASS", passphrase}});

    fs::ReadChecks checks;
    checks.maxSize = 1 << 20;
    const auto made = fs::readFile(bundle, checks);
    if (!made) throw fs::FsError("openssl wrote no bundle", ENOENT);
    DirectPunchIdentity::load(*made, passphrase);  // proves that the bundle imports

    // Nothing is stored until the bundle has imported. If the second write fails, the next
    // loadOrCreate finds either no bundle or an older one that this pass phrase does not open, and
    // makes a new pair in both cases.
    fs::atomicWriteAt(directoryFd, DirectPunchIdentity::passName, toBytes(passphrase), 0600);
    fs::atomicWriteAt(directoryFd, DirectPunchIdentity::bundleName, *made, 0600);
}

DirectPunchIdentity loadStored(int directoryFd) {
    const auto pass = fs::readFileAt(directoryFd, DirectPunchIdentity::passName, privateFile(4096));
    const auto bundle = fs::readFileAt(directoryFd, DirectPunchIdentity::bundleName, privateFile(1 << 20));
    // Covers a file that disappears between the check in loadOrCreate and this read.
    if (!pass || !bundle) throw fs::FsError("punch identity file missing", ENOENT);
    return DirectPunchIdentity::load(*bundle, trimmed(toString(*pass)));
}

// A missing file is fine, as there is nothing to move. renameat replaces an earlier ".unusable"
// file, so only the latest one is kept.
void moveAside(int directoryFd, std::string_view name) {
    const std::string from(name);
    const std::string to = from + ".unusable";
    if (::renameat(directoryFd, from.c_str(), directoryFd, to.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        throw fs::FsError("cannot move " + from + " aside: " + std::strerror(error), error);
    }
}

}  // namespace

DirectPunchIdentity DirectPunchIdentity::load(ByteView data, std::string_view passphrase) {
    try {
        quic::TlsIdentity identity = quic::TlsIdentity::fromPKCS12(data, passphrase);
        // Hashed before the identity is moved into the result, because the certificate is read
        // from it.
        Bytes hash = crypto::sha256(identity.certificateDER());
        return DirectPunchIdentity(std::move(identity), std::move(hash));
    } catch (const quic::TlsIdentityError& error) {
        const auto errorCase = error.errorCase() == quic::TlsIdentityErrorCase::certificate
                                   ? DirectPunchIdentityFailureCase::certificate
                                   : DirectPunchIdentityFailureCase::importFailed;
        throw DirectPunchIdentityFailure(
            errorCase, errorCase == DirectPunchIdentityFailureCase::importFailed ? error.status() : 0, error.what());
    }
}

// Must not run while create is working in the same directory, since a work directory in use has
// the same prefix and would be deleted too. A directory that cannot be opened yields no entries.
void DirectPunchIdentity::removeStaleWork(const std::string& directory) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (!entry.path().filename().string().starts_with(workPrefix)) continue;
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

DirectPunchIdentity DirectPunchIdentity::loadOrCreate(const std::string& directory,
                                                      const DirectPunchIdentityOptions& options) {
    const fs::UniqueFd directoryFd = fs::openDirectory(directory);
    const bool bothExist = fs::statAt(directoryFd.get(), bundleName) && fs::statAt(directoryFd.get(), passName);
    // Either file is useless without the other, so half a pair is made anew directly and nothing
    // is moved aside.
    if (!bothExist) {
        create(directory, directoryFd.get(), options);
        return loadStored(directoryFd.get());
    }
    try {
        return loadStored(directoryFd.get());
    } catch (const DirectPunchIdentityFailure& error) {
        punchLog().error(std::string("punch identity unusable, made anew: ") + error.what());
    } catch (const fs::FsError& error) {
        punchLog().error(std::string("punch identity unusable, made anew: ") + error.what());
    }
    // Both files go even if only one was at fault, because a pass phrase belongs to its own
    // bundle. Should create then fail, the next call finds no pair and starts afresh.
    moveAside(directoryFd.get(), passName);
    moveAside(directoryFd.get(), bundleName);
    create(directory, directoryFd.get(), options);
    return loadStored(directoryFd.get());
}

}  // namespace tovrelin::punch
