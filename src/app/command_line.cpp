#include "app/command_line.h"

#include "language/text_lookup.h"
#include "updates/mac_app_updater.h"

namespace tovrelin::app {

CommandLine readCommandLine(const std::vector<std::string>& arguments, bool qtTookItsOwn) {
    CommandLine line;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            line.action = CommandLine::Action::help;
            return line;
        }
        if (argument == "--version") {
            line.action = CommandLine::Action::version;
            return line;
        }
    }
    if (!qtTookItsOwn) return line;
    for (const std::string& argument : arguments) {
        if (argument == CommandLine::kAutostart) {
            line.autostart = true;
        } else {
            line.action = CommandLine::Action::refuse;
            line.refused = argument;
            return line;
        }
    }
    return line;
}

std::string usageText(language::AppLanguage ui) {
    auto L = [ui](std::string_view korean) { return language::L(korean, ui); };
    const std::string autostart = CommandLine::kAutostart;
    return L("사용법:") + " Tovrelin [" + autostart + "]\n" + L("내 휴대폰과 태블릿에서 이 컴퓨터에 연결합니다.") + "\n\n" +
           "  --help       " + L("이 도움말을 보여 주고 끝냅니다.") + "\n" +
           "  --version    " + L("버전을 보여 주고 끝냅니다.") + "\n" +
           "  " + autostart + "  " +
           L("로그인할 때 데스크톱이 시작한 경우: 패널을 창으로 열기 전에 시스템 트레이가 나타나기를 잠시 기다립니다.") + "\n";
}

std::string versionLine(const Json& info) { return "Tovrelin " + updates::versionText(info) + "\n"; }

std::string refusalText(const std::string& option, language::AppLanguage ui) {
    return "Tovrelin: " + language::L("알 수 없는 옵션:", ui) + " " + option + "\n";
}

}  // namespace tovrelin::app
