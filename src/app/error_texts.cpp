#include "app/error_texts.h"

#include "app/settings_form.h"

namespace tovrelin::app {

namespace {

struct Sentence {
    std::string_view kind;
    const char* korean;
};

constexpr Sentence kSentences[] = {
    {"DirectSSHTransportError.unsafeFiles",
     "~/Library/Application Support/Tovrelin/Direct 폴더의 파일을 안전하게 쓸 수 없어 멈췄습니다. 다른 사용자의 파일, "
     "다른 사람도 읽거나 쓸 수 있는 파일, 링크, 또는 바뀐 파일이 있습니다. 폴더(700)와 파일(600)을 내 것으로 "
     "되돌리거나 폴더를 옮겨 처음부터 시작한 뒤 컴퓨터 연결을 다시 켜세요."},
    {"DirectSSHTransportError.alreadyRunning",
     "이 계정에서 다른 Tovrelin가 이미 실행 중입니다. 실행 중인 Tovrelin를 사용하거나, 그 Tovrelin를 종료한 뒤 다시 "
     "시도하세요."},
    {"DirectSSHTransportError.unavailable",
     "컴퓨터 연결에 쓰는 SSH 서버를 시작하지 못했습니다. OpenSSH 서버(/usr/sbin/sshd)가 설치되어 있는지 확인한 뒤 컴퓨터 "
     "연결을 다시 켜세요."},
    {"DirectSSHTransportError.invalidConfiguration",
     "SSH 서버가 Tovrelin의 설정을 받아들이지 않았습니다. OpenSSH 서버를 업데이트한 뒤 컴퓨터 연결을 다시 켜세요."},
    {"DirectPairingLAN.noPrivateAddress",
     "이 컴퓨터가 쓰는 네트워크 인터페이스에서 사설 IPv4 주소를 찾지 못했습니다. 집이나 사무실 네트워크에 Wi-Fi나 "
     "유선으로 연결한 뒤 컴퓨터 연결을 다시 켜세요."},
    {"DirectSSHError.invalidAccount",
     "이 사용자 계정으로는 컴퓨터 연결을 쓸 수 없습니다. root가 아닌 일반 사용자로 로그인해 Tovrelin를 실행하세요."},
    {"DirectSSHError.invalidDirectory",
     "홈 폴더 경로에 SSH 설정에 쓸 수 없는 문자가 있어 컴퓨터 연결을 시작하지 못했습니다."},
    {"DirectSSHError.invalidPorts",
     "컴퓨터 연결에 넘길 포트 목록이 올바르지 않습니다. 웹 미리보기에 허용한 포트를 확인하세요."},
    {"DirectSSHError.invalidDevices",
     "등록된 기기 정보를 SSH 설정에 쓸 수 없습니다. 문제가 있는 기기를 삭제하고 다시 등록하세요."},
};

}  // namespace

const char* errorSentence(std::string_view message) {
    for (const auto& sentence : kSentences) {
        if (sentence.kind == message) return sentence.korean;
    }
    return nullptr;
}

QString userErrorText(const std::string& message) {
    if (const char* korean = errorSentence(message)) return form::looked(korean);
    return form::Q(message);
}

}  // namespace tovrelin::app
