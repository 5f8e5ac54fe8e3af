#include "signed_records/endpoint_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/base64.h"
#include "base/testing/openssl_cli.h"
#include "pairing/connection_profile.h"
#include "pairing/transport/pairing_ssh.h"

namespace tovrelin::signed_records {
namespace {

using pairing::transport::PairingSSH::publicKey;
using testing::runCommand;
using testing::TempDir;

void putInteger(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
}

void putString(Bytes& out, ByteView bytes) {
    putInteger(out, std::uint32_t(bytes.size()));
    append(out, bytes);
}

void putString(Bytes& out, std::string_view text) { putString(out, toBytes(text)); }

Bytes wireBlob(ByteView publicKey32) {
    Bytes blob;
    putString(blob, "ssh-ed25519");
    putString(blob, publicKey32);
    return blob;
}

// The parts of an OpenSSH private key file, each of which a case may spoil.
struct KeyFile {
    Bytes seed = Bytes(32, 0x11);
    std::string cipher = "none";
    std::string kdf = "none";
    Bytes kdfOptions;
    std::uint32_t keyCount = 1;
    std::optional<Bytes> outerBlob;  // default: the wire blob of the key
    std::uint32_t check1 = 0x5EED5EED;
    std::uint32_t check2 = 0x5EED5EED;
    std::string keyType = "ssh-ed25519";
    std::optional<Bytes> innerPublic;
    std::optional<Bytes> privatePart;  // default: seed followed by the public key
    std::string comment = "host";
    std::optional<Bytes> padding;  // default: 1, 2, 3 ... up to a multiple of 8
    Bytes afterPrivateSection;
    std::string lineBreak = "\n";
    std::size_t lineLength = 70;

    Bytes publicKey32() const { return crypto::Ed25519PrivateKey::fromRaw(seed).publicKey().raw(); }

    Bytes decoded() const {
        const Bytes pub = publicKey32();
        Bytes section;
        putInteger(section, check1);
        putInteger(section, check2);
        putString(section, keyType);
        putString(section, innerPublic.value_or(pub));
        Bytes secret = seed;
        append(secret, pub);
        putString(section, privatePart.value_or(secret));
        putString(section, comment);
        if (padding) {
            append(section, *padding);
        } else {
            for (std::uint8_t k = 1; section.size() % 8 != 0; ++k) section.push_back(k);
        }

        Bytes out = toBytes(std::string_view("openssh-key-v1\0", 15));
        putString(out, cipher);
        putString(out, kdf);
        putString(out, kdfOptions);
        putInteger(out, keyCount);
        putString(out, outerBlob.value_or(wireBlob(pub)));
        putString(out, section);
        append(out, afterPrivateSection);
        return out;
    }

    std::string text() const {
        const std::string body = base64Encode(decoded());
        std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----" + lineBreak;
        for (std::size_t index = 0; index < body.size(); index += lineLength) {
            out += body.substr(index, lineLength) + lineBreak;
        }
        out += "-----END OPENSSH PRIVATE KEY-----" + lineBreak;
        return out;
    }

    std::string expectedLine() const { return publicKey(publicKey32()); }
};

bool loads(const std::string& text, const std::string& expected) {
    try {
        DirectEndpointIdentity::key(toBytes(text), expected);
        return true;
    } catch (const pairing::DirectMacProfileError&) {
        return false;
    }
}

TEST(DirectEndpointIdentity, LoadsKeysOfSshKeygenWithEveryPaddingLength) {
    // The private section is 131 bytes plus the comment, padded to a multiple of 8: comments of
    // 0 to 7 bytes give every padding length from 0 to 7.
    TempDir dir;
    for (std::size_t length = 0; length < 8; ++length) {
        SCOPED_TRACE(length);
        const std::string path = (dir / ("key" + std::to_string(length))).string();
        const auto made =
            runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", std::string(length, 'c'), "-f", path});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string pubText = toString(testing::readFile(path + ".pub"));
        const std::string line = pubText.substr(0, pubText.find(' ', pubText.find(' ') + 1));
        const crypto::Ed25519PrivateKey key = DirectEndpointIdentity::key(testing::readFile(path), line);
        EXPECT_EQ(publicKey(key.publicKey().raw()), line);

        // An independent implementation accepts what the key we read signs.
        EXPECT_TRUE(
            testing::opensslVerifiesEd25519(key.publicKey().raw(), key.sign(toBytes("claim")), toBytes("claim")));
        // The line with its comment is not the registry's line.
        const std::string withComment = pubText.substr(0, pubText.find('\n'));
        if (withComment != line) {
            EXPECT_FALSE(loads(toString(testing::readFile(path)), withComment));
        }
    }
}

TEST(DirectEndpointIdentity, AcceptsTheTextForms) {
    const KeyFile plain;
    const std::string line = plain.expectedLine();
    ASSERT_TRUE(loads(plain.text(), line));

    struct Case {
        const char* name;
        std::function<std::string(const KeyFile&)> text;
        bool accepted;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"CR LF line ends", [](KeyFile f) { f.lineBreak = "\r\n"; return f.text(); }, true},
        {"NEL line ends", [](KeyFile f) { f.lineBreak = "\xC2\x85"; return f.text(); }, true},
        {"LINE SEPARATOR", [](KeyFile f) { f.lineBreak = "\xE2\x80\xA8"; return f.text(); }, true},
        {"PARAGRAPH SEPARATOR", [](KeyFile f) { f.lineBreak = "\xE2\x80\xA9"; return f.text(); }, true},
        {"vertical tab and form feed", [](KeyFile f) { f.lineBreak = "\v\f"; return f.text(); }, true},
        {"blank lines everywhere",
         [](KeyFile f) { f.lineBreak = "\n\n"; return "\n\r\n" + f.text() + "\n\n"; }, true},
        {"one Base64 line", [](KeyFile f) { f.lineLength = 10000; return f.text(); }, true},
        {"no final line end",
         [](const KeyFile& f) { std::string t = f.text(); t.pop_back(); return t; }, true},
        {"space after the END line",
         [](const KeyFile& f) { std::string t = f.text(); t.insert(t.size() - 1, " "); return t; }, false},
        {"space before the BEGIN line", [](const KeyFile& f) { return " " + f.text(); }, false},
        {"space inside a Base64 line",
         [](const KeyFile& f) { std::string t = f.text(); t.insert(40, " "); return t; }, false},
        {"tab inside a Base64 line",
         [](const KeyFile& f) { std::string t = f.text(); t.insert(40, "\t"); return t; }, false},
        {"armour only",
         [](const KeyFile&) {
             return std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n");
         },
         false},
        {"one line", [](const KeyFile&) { return std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n"); }, false},
        {"empty", [](const KeyFile&) { return std::string(); }, false},
        {"PEM armour",
         [](const KeyFile& f) {
             std::string t = f.text();
             t.replace(t.find("OPENSSH PRIVATE KEY"), 19, "PRIVATE KEY");
             return t;
         },
         false},
        {"invalid UTF-8", [](const KeyFile& f) { return f.text() + "\xFF"; }, false},
        {"trailing Base64 garbage line",
         [](const KeyFile& f) {
             std::string t = f.text();
             t.insert(t.find("-----END"), "AAAA\n");
             return t;
         },
         false},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(loads(c.text(plain), line), c.accepted) << c.name;
    }
}

TEST(DirectEndpointIdentity, SizeLimitIsExactly4096Bytes) {
    const KeyFile plain;
    std::string text = plain.text();
    ASSERT_LT(text.size(), 4096u);
    text.append(4096 - text.size(), '\n');
    EXPECT_TRUE(loads(text, plain.expectedLine()));
    text.push_back('\n');
    EXPECT_FALSE(loads(text, plain.expectedLine()));
}

TEST(DirectEndpointIdentity, RefusesEveryStructuralFault) {
    const Bytes otherSeed(32, 0x22);
    const Bytes otherPublic = crypto::Ed25519PrivateKey::fromRaw(otherSeed).publicKey().raw();
    struct Case {
        const char* name;
        std::function<void(KeyFile&)> spoil;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"no padding needed", [](KeyFile& f) { f.comment = "12345"; }, true},
        {"padding 1 2 3",
         [](KeyFile& f) {
             f.comment = "12";
             f.padding = Bytes{1, 2, 3};
         },
         true},
        {"padding 1 2 4",
         [](KeyFile& f) {
             f.comment = "12";
             f.padding = Bytes{1, 2, 4};
         },
         false},
        {"padding of eight",
         [](KeyFile& f) {
             f.comment = "12345";
             f.padding = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
         },
         true},
        {"padding of nine",
         [](KeyFile& f) {
             f.comment = "1234";
             f.padding = Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
         },
         false},
        {"encrypted with a cipher", [](KeyFile& f) { f.cipher = "aes256-ctr"; }, false},
        {"bcrypt key derivation", [](KeyFile& f) { f.kdf = "bcrypt"; }, false},
        {"key derivation options",
         [](KeyFile& f) {
             f.kdfOptions = Bytes{0, 0, 0, 0};
         },
         false},
        {"two keys", [](KeyFile& f) { f.keyCount = 2; }, false},
        {"no keys", [](KeyFile& f) { f.keyCount = 0; }, false},
        {"RSA key type", [](KeyFile& f) { f.keyType = "ssh-rsa"; }, false},
        {"ECDSA key type", [](KeyFile& f) { f.keyType = "ecdsa-sha2-nistp256"; }, false},
        {"bytes after the private section", [](KeyFile& f) { f.afterPrivateSection = Bytes{0}; }, false},
        {"check integers differ by one bit", [](KeyFile& f) { f.check2 ^= 0x00010000; }, false},
        {"short public key", [](KeyFile& f) { f.innerPublic = Bytes(31, 1); }, false},
        {"private key of 32 bytes", [](KeyFile& f) { f.privatePart = f.seed; }, false},
        {"private key's public half differs",
         [&](KeyFile& f) {
             Bytes secret = f.seed;
             append(secret, otherPublic);
             f.privatePart = secret;
         },
         false},
        {"seed of another key",
         [&](KeyFile& f) {
             Bytes secret = otherSeed;
             append(secret, f.publicKey32());
             f.privatePart = secret;
         },
         false},
        {"outer blob of another key", [&](KeyFile& f) { f.outerBlob = wireBlob(otherPublic); }, false},
        {"outer blob with a trailing byte",
         [](KeyFile& f) {
             Bytes blob = wireBlob(f.publicKey32());
             blob.push_back(0);
             f.outerBlob = blob;
         },
         false},
        {"long comment", [](KeyFile& f) { f.comment = std::string(1000, 'x'); }, true},
    };
    for (const Case& c : cases) {
        KeyFile file;
        c.spoil(file);
        EXPECT_EQ(loads(file.text(), file.expectedLine()), c.accepted) << c.name;
    }
}

TEST(DirectEndpointIdentity, RequiresExactlyTheRegistryLine) {
    const KeyFile file;
    const std::string line = file.expectedLine();
    const KeyFile other{.seed = Bytes(32, 0x33)};
    EXPECT_TRUE(loads(file.text(), line));
    EXPECT_FALSE(loads(file.text(), line + " host"));
    EXPECT_FALSE(loads(file.text(), line + "\n"));
    EXPECT_FALSE(loads(file.text(), " " + line));
    EXPECT_FALSE(loads(file.text(), other.expectedLine()));
    EXPECT_FALSE(loads(file.text(), ""));
}

}  // namespace
}  // namespace tovrelin::signed_records
