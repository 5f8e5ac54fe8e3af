// Error kinds reach the user as sentences in the UI language; other texts pass through unchanged.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/error_texts.h"
#include "app/testing/qt_application.h"
#include "base/defaults.h"
#include "language/app_language.h"

namespace tovrelin::app {
namespace {

using language::AppLanguage;

class ErrorTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tovrelin-errors-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        testing::application();
        UserDefaults::standard().reload();
    }
    void TearDown() override {
        UserDefaults::standard().remove(AppLanguage::preferenceKey);
        std::filesystem::remove_all(folder);
    }
    std::string shown(const std::string& message, const char* language) {
        UserDefaults::standard().set(AppLanguage::preferenceKey, std::string(language));
        return userErrorText(message).toStdString();
    }
    std::string folder;
};

TEST_F(ErrorTextsTest, EachKindReadsAsASentenceInBothLanguages) {
    struct Case {
        const char* kind;
        const char* english;  // a part of the English sentence that tells what to do
        const char* korean;
    };
    const Case cases[] = {
        {"DirectSSHTransportError.unsafeFiles", "~/Library/Application Support/Tovrelin/Direct",
         "폴더(700)와 파일(600)"},
        {"DirectSSHTransportError.alreadyRunning", "Another copy of Tovrelin is already running", "이미 실행 중"},
        {"DirectSSHTransportError.unavailable", "/usr/sbin/sshd", "/usr/sbin/sshd"},
        {"DirectSSHTransportError.invalidConfiguration", "Update the OpenSSH server", "OpenSSH 서버를 업데이트"},
        {"DirectPairingLAN.noPrivateAddress", "No private IPv4 address", "사설 IPv4 주소"},
        {"DirectSSHError.invalidAccount", "not root", "root가 아닌"},
        {"DirectSSHError.invalidDirectory", "home folder", "홈 폴더"},
        {"DirectSSHError.invalidPorts", "Web Preview", "웹 미리보기"},
        {"DirectSSHError.invalidDevices", "pair it again", "다시 등록"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_NE(errorSentence(c.kind), nullptr);
        const std::string english = shown(c.kind, "en");
        const std::string korean = shown(c.kind, "ko");
        EXPECT_NE(english.find(c.english), std::string::npos) << english;
        EXPECT_NE(korean.find(c.korean), std::string::npos) << korean;
        EXPECT_NE(english, korean);  // the English row exists
        EXPECT_EQ(english.find("Error."), std::string::npos);
    }
}

TEST_F(ErrorTextsTest, OtherTextsPassThrough) {
    for (const char* text : {"The pairing request expired.", "DirectSSHTransportError.somethingNew", ""}) {
        EXPECT_EQ(errorSentence(text), nullptr) << text;
        EXPECT_EQ(shown(text, "en"), text);
    }
}

}  // namespace
}  // namespace tovrelin::app
