/*
 * Checks the key lines, fingerprints and identity structs in two ways: against the installed
 * ssh-keygen, and against hand-made text that breaks one rule at a time. The first two tests run
 * ssh-keygen as a child process, so they need it on the machine, and they keep their files in a
 * temporary directory. The others work in memory, mostly on freshly generated keys, so the
 * expected values are derived from the key at hand or from fixed lengths and prefixes.
 */
#include "pairing/transport/pairing_ssh.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/openssl_cli.h"
#include "pairing/transport/pairing_error.h"

namespace tovrelin::pairing::transport {
namespace {

using testing::runCommand;
using testing::TempDir;

// Each call generates a new key, so tests that need several different lines or fingerprints simply
// call it again.
std::string newKeyLine() { return PairingSSH::publicKey(crypto::Ed25519PrivateKey::generate().publicKey().raw()); }

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Keys made by the real ssh-keygen: our line and fingerprint must be exactly what OpenSSH prints.
TEST(PairingSSHTest, AgreesWithSshKeygenOnRealKeys) {
    TempDir dir;
    int index = 0;
    // Three Ed25519 keys vary the key bytes; the ECDSA and RSA keys show that fingerprint() hashes
    // blobs of other types and lengths too.
    for (const std::string type : {"ed25519", "ed25519", "ed25519", "ecdsa", "rsa"}) {
        // The counter gives each key its own path, since ssh-keygen asks before it overwrites an
        // existing file.
        const auto path = dir / ("key-" + std::to_string(++index));
        const auto made =
            runCommand({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "user@phone", "-f", path.string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // The .pub file ends with a newline. With that gone, the comment is the only thing left
        // for validDeviceKey() to object to below.
        const std::string line = trimmed(toString(testing::readFile(path.string() + ".pub")));
        const auto listed = runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", path.string() + ".pub"});
        ASSERT_EQ(listed.exitCode, 0) << listed.output;
        // "<bits> SHA256:<digest> <comment> (<TYPE>)"
        const std::string expected = listed.output.substr(listed.output.find(' ') + 1, 50);

        const auto fingerprint = PairingSSH::fingerprint(line);
        ASSERT_TRUE(fingerprint.has_value()) << line;
        EXPECT_EQ(*fingerprint, expected) << type;
        EXPECT_TRUE(PairingSSH::validFingerprint(*fingerprint));

        if (type == "ed25519") {
            // The comment given to ssh-keygen has no blank in it, so cutting at the last blank
            // removes the comment and nothing else.
            const std::string bare = line.substr(0, line.rfind(' '));
            EXPECT_FALSE(PairingSSH::validDeviceKey(line)) << "a comment is not our form";
            ASSERT_TRUE(PairingSSH::validDeviceKey(bare)) << bare;
            const auto raw = PairingSSH::rawDeviceKey(bare);
            ASSERT_TRUE(raw.has_value());
            EXPECT_EQ(PairingSSH::publicKey(*raw), bare);
            EXPECT_EQ(PairingSSH::fingerprint(bare), expected);
        } else {
            // Without its comment this line has a single blank, so it is the key type that gets it
            // rejected.
            EXPECT_FALSE(PairingSSH::validDeviceKey(line.substr(0, line.rfind(' '))));
        }
    }
}

// The other direction: a line we make is read by ssh-keygen as the same key.
TEST(PairingSSHTest, SshKeygenReadsOurLines) {
    TempDir dir;
    const std::string line = newKeyLine();
    testing::writeFile(dir / "device.pub", line + "\n");
    const auto listed = runCommand({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir / "device.pub").string()});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_NE(listed.output.find(*PairingSSH::fingerprint(line)), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("(ED25519)"), std::string::npos);
}

TEST(PairingSSHTest, PublicKeyLines) {
    EXPECT_THROW(PairingSSH::publicKey(Bytes(31, 1)), PairingError);
    EXPECT_THROW(PairingSSH::publicKey(Bytes(33, 1)), PairingError);
    const std::string a = PairingSSH::publicKey(Bytes(32, 0));
    const std::string b = newKeyLine();
    EXPECT_EQ(a.size(), 80u);
    EXPECT_EQ(b.size(), 80u);
    // 12 characters are the type and blank. The 19 header bytes are 152 bits, and 25 Base64
    // characters cover 150 of them, so these are the same for every key; the next character
    // already mixes in key bits.
    EXPECT_EQ(a.substr(0, 12 + 25), b.substr(0, 12 + 25));
    EXPECT_EQ(a.substr(12, 25), "AAAAC3NzaC1lZDI1NTE5AAAAI");
    EXPECT_TRUE(PairingSSH::validDeviceKey(a));
}

TEST(PairingSSHTest, ValidDeviceKeyAcceptsOnlyTheExactLine) {
    const std::string line = newKeyLine();
    const std::string encoded = line.substr(12);
    Bytes blob = *base64Decode(encoded);
    Bytes otherHeader = blob;
    // Byte 3 is the low byte of the type's length, 11 changed to 12. The blob keeps its 51 bytes,
    // so it passes the size check and reaches the header comparison.
    otherHeader[3] = 0x0C;
    Bytes shortBlob(blob.begin(), blob.end() - 1);
    // The cases reach different checks: an added blank fails the count of blanks, a tab leaves no
    // blank at all, and a trailing newline or '=' cannot survive the decode and encode comparison.
    for (const std::string& text :
         {line + " comment", "ssh-ed25519  " + encoded, "ssh-ed25519\t" + encoded, line + "\n", line + "=", line + " ",
          " " + line, "ssh-ed25519 " + encoded.substr(0, 30) + " " + encoded.substr(30), "ssh-rsa " + encoded,
          "ssh-ed25519 " + base64Encode(otherHeader), "ssh-ed25519 " + base64Encode(shortBlob),
          std::string("ssh-ed25519"), std::string()}) {
        EXPECT_FALSE(PairingSSH::validDeviceKey(text)) << text;
    }
}

TEST(PairingSSHTest, FingerprintReadsAnyLineLeniently) {
    const std::string line = newKeyLine();
    const std::string encoded = line.substr(12);
    const auto expected = PairingSSH::fingerprint(line);
    ASSERT_TRUE(expected.has_value());
    // All of these hold the same blob in the second field, so the blanks, the comment and even a
    // wrong type name must not change the result.
    for (const std::string& text :
         {line + " me@phone", "ssh-ed25519\t" + encoded, "  \t" + line, line + "\t", "ssh-rsa " + encoded}) {
        EXPECT_EQ(PairingSSH::fingerprint(text), expected) << text;
    }
    // 2048 bytes is the largest blob accepted; the list below has the same line with 2049.
    EXPECT_EQ(PairingSSH::fingerprint("x " + base64Encode(Bytes(2048, 7))).has_value(), true);
    for (const std::string& text : {std::string("ssh-ed25519"), std::string("ssh-ed25519 not*base64"), encoded,
                                    "x " + base64Encode(Bytes(2049, 7)), std::string()}) {
        EXPECT_FALSE(PairingSSH::fingerprint(text).has_value()) << text;
    }
}

TEST(PairingSSHTest, ValidFingerprintIsCanonical) {
    const std::string good = *PairingSSH::fingerprint(newKeyLine());
    ASSERT_EQ(good.size(), 50u);
    EXPECT_TRUE(PairingSSH::validFingerprint(good));
    EXPECT_FALSE(PairingSSH::validFingerprint(good + "="));
    EXPECT_FALSE(PairingSSH::validFingerprint("sha256:" + good.substr(7)));
    EXPECT_FALSE(PairingSSH::validFingerprint(good.substr(0, 49)));
    // 'B' has the value 1, binary 000001, which sets a spare bit, so the text is not what encoding
    // the digest gives.
    const std::string zeros = "SHA256:" + std::string(42, 'A') + "B";  // last character carries spare bits
    EXPECT_FALSE(PairingSSH::validFingerprint(zeros));
    // 'E' has the value 4, binary 000100: the spare bits are zero and the digest ends in the byte
    // 0x01, so this spelling is canonical.
    EXPECT_TRUE(PairingSSH::validFingerprint("SHA256:" + std::string(42, 'A') + "E"));
}

TEST(PairingSSHTest, HostValidation) {
    const std::string fingerprint = *PairingSSH::fingerprint(newKeyLine());
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) nine.push_back(*PairingSSH::fingerprint(newKeyLine()));
    // Eight is the most a host may list. All nine are distinct, so the longer list can fail only
    // on its count.
    const std::vector<std::string> eight(nine.begin(), nine.end() - 1);

    struct Case {
        std::string username;
        std::vector<std::string> fingerprints;
        bool valid;
    };
    // Each invalid row breaks one rule and is otherwise valid. "Root" passes because the name is
    // compared with "root" case-sensitively, and the accented name fails at its first byte, which
    // is outside the ASCII ranges.
    const Case cases[] = {
        {"alice", {fingerprint}, true},
        {"Root", {fingerprint}, true},
        {"root", {fingerprint}, false},
        {"", {fingerprint}, false},
        {"-alice", {fingerprint}, false},
        {"alice-", {fingerprint}, true},
        {"a.b_c-9", {fingerprint}, true},
        {std::string(64, 'a'), {fingerprint}, true},
        {std::string(65, 'a'), {fingerprint}, false},
        {"al ice", {fingerprint}, false},
        {"al@ice", {fingerprint}, false},
        {"al+ice", {fingerprint}, false},
        {"\xC3\xA9lise", {fingerprint}, false},
        {"alice", {}, false},
        {"alice", eight, true},
        {"alice", nine, false},
        {"alice", {fingerprint, fingerprint}, false},
        {"alice", {fingerprint + "="}, false},
        {"alice", {"sha256:" + fingerprint.substr(7)}, false},
    };
    for (const Case& c : cases) {
        const PairingSSHHost host{c.username, c.fingerprints};
        if (c.valid) {
            EXPECT_NO_THROW(host.validate()) << c.username;
        } else {
            EXPECT_THROW(host.validate(), PairingError) << c.username << " / " << c.fingerprints.size();
        }
    }
}

TEST(PairingSSHTest, EnrollmentValidationAndJson) {
    const PairingSSHHost host{"alice", {*PairingSSH::fingerprint(newKeyLine())}};
    const PairingSSHEnrollment enrollment{host, newKeyLine()};
    EXPECT_NO_THROW(enrollment.validate());
    EXPECT_THROW((PairingSSHEnrollment{host, enrollment.publicKey + " x"}.validate()), PairingError);
    // The device key is good here, so the exception shows that the enrollment validates its host
    // as well.
    EXPECT_THROW((PairingSSHEnrollment{PairingSSHHost{"root", host.fingerprints}, enrollment.publicKey}.validate()),
                 PairingError);
    // Goes through JSON text and back; the defaulted operator== then compares every member, the
    // nested host included.
    EXPECT_EQ(PairingSSHEnrollment::fromJson(parseJson(writeJson(enrollment.toJson()))), enrollment);
    // Decoding does not validate, and ignores unknown keys.
    const auto decoded = PairingSSHHost::fromJson(parseJson(R"({"username":"root","fingerprints":[],"x":1})"));
    EXPECT_EQ(decoded.username, "root");
    EXPECT_THROW(PairingSSHHost::fromJson(parseJson(R"({"username":"a"})")), JsonError);
}

}  // namespace
}  // namespace tovrelin::pairing::transport
