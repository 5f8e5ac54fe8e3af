#pragma once
// Test helpers that hand our keys and signatures to the real `openssl` command, so a test checks
// against an independent implementation rather than against our own round trip. Header-only: any
// module's tests may include it.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"

extern char** environ;

namespace tovrelin::testing {

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovrelin-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline void writeFile(const std::filesystem::path& path, std::string_view text) {
    writeFile(path, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CommandResult {
    int exitCode = -1;   // -1 when the program did not exit normally
    std::string output;  // standard output and standard error, merged
};

// Runs a program found on PATH with exactly these arguments (no shell) and waits for it.
inline CommandResult runCommand(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("runCommand: empty argument list");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int spawnError = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawnError != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawnError));
    }

    CommandResult result;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
        if (count > 0) {
            result.output.append(buffer, std::size_t(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// SubjectPublicKeyInfo PEM of an Ed25519 public key given as its 32 raw bytes.
inline std::string ed25519PublicKeyPEM(ByteView publicKey32) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey32.data(), publicKey32.size()), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("not an Ed25519 public key");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw std::runtime_error("PEM encoding failed");
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, std::size_t(length));
}

// Whether `openssl pkeyutl` accepts the Ed25519 signature of `data` by that public key. Throws
// when the tool gives neither verdict, so a broken invocation never passes for a refusal.
inline bool opensslVerifiesEd25519(ByteView publicKey32, ByteView signature, ByteView data) {
    TempDir dir;
    writeFile(dir / "key.pem", ed25519PublicKeyPEM(publicKey32));
    writeFile(dir / "signature", signature);
    writeFile(dir / "data", data);
    CommandResult result =
        runCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "key.pem").string(), "-rawin", "-in",
                    (dir / "data").string(), "-sigfile", (dir / "signature").string()});
    if (result.exitCode == 0 && result.output.find("Signature Verified Successfully") != std::string::npos) {
        return true;
    }
    if (result.exitCode == 1 && result.output.find("Signature Verification Failure") != std::string::npos) {
        return false;
    }
    throw std::runtime_error("openssl pkeyutl gave no verdict (exit " + std::to_string(result.exitCode) +
                             "): " + result.output);
}

}  // namespace tovrelin::testing
