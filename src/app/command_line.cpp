/*
 * Reads the program's arguments and the terminal's environment, and builds the texts printed
 * there, working on plain strings without starting Qt. A table of Qt's options tells the argument
 * reader how far to step over what belongs to Qt, so a value such as xcb is not mistaken for a
 * stray argument. The language is settled separately from the environment and handed to the text
 * builders as a parameter. The display check reads -platform from the arguments itself and shares
 * no state with the reader. The functions return their answers; printing and exit codes are left
 * to the caller.
 */
#include "app/command_line.h"

#include <string_view>

#include "app/error_texts.h"
#include "language/text_lookup.h"
#include "updates/mac_app_updater.h"

namespace tovrelin::app {

namespace {

// The options every Qt application takes, as QGuiApplication's and QApplication's reference pages
// list them (X11's -display and -geometry among them), each with the value it takes: the next
// argument, or (for the style options and the QML debugger) one after "=".
enum class QtValue { none, next, attached, nextOrAttached };
// The name is compared as a prefix, so one entry serves both "-style Fusion" and "-style=Fusion";
// the kind of value decides which forms count.
struct QtOption {
    std::string_view name;
    QtValue value;
};
constexpr QtOption kQtOptions[] = {
    {"-platform", QtValue::next},          {"-platformpluginpath", QtValue::next},
    {"-platformtheme", QtValue::next},     {"-plugin", QtValue::next},
    {"-qwindowgeometry", QtValue::next},   {"-qwindowicon", QtValue::next},
    {"-qwindowtitle", QtValue::next},      {"-session", QtValue::next},
    {"-display", QtValue::next},           {"-geometry", QtValue::next},
    {"-reverse", QtValue::none},           {"-widgetcount", QtValue::none},
    {"-style", QtValue::nextOrAttached},   {"-stylesheet", QtValue::nextOrAttached},
    {"-qmljsdebugger", QtValue::attached},
};

// How many arguments from `at` one of Qt's options takes; none when it is not one (or its value
// is missing).
std::size_t qtOptionLength(const std::vector<std::string>& arguments, std::size_t at) {
    const std::string_view argument = arguments[at];
    for (const QtOption& option : kQtOptions) {
        // A prefix match alone proves nothing: "-stylesheet" also starts with "-style". Its rest,
        // "sheet", is neither empty nor led by "=", so the loop goes on to the entry that fits
        // exactly.
        if (!argument.starts_with(option.name)) continue;
        const std::string_view rest = argument.substr(option.name.size());
        const bool attachable = option.value == QtValue::attached || option.value == QtValue::nextOrAttached;
        if (rest.empty()) {
            if (option.value == QtValue::none) return 1;
            if (option.value == QtValue::attached) return 0;
            // The next argument is counted as the value without being looked at: "-platform xcb"
            // gives 2, while "-platform" at the end of the line gives 0 and is refused.
            return at + 1 < arguments.size() ? 2 : 0;
        }
        if (attachable && rest.front() == '=') return 1;
    }
    return 0;
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string>& arguments, bool qtTookItsOwn) {
    CommandLine line;
    // A pass of its own, before anything can be refused, so "--bogus --version" still answers with
    // the version. When both are given, the earlier one wins.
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
    // Keeps what was read so far: for "--autostart --bogus" the result is a refusal with autostart
    // still true.
    auto refuse = [&line](const std::string& argument) {
        line.action = CommandLine::Action::refuse;
        line.refused = argument;
        return line;
    };
    for (std::size_t i = 0; i < arguments.size();) {
        if (arguments[i] == CommandLine::kAutostart) {
            line.autostart = true;
            ++i;
            continue;
        }
        const std::size_t qt = qtTookItsOwn ? 0 : qtOptionLength(arguments, i);
        // A length of 0 has to end the loop here, since i would otherwise stay on the same
        // argument forever.
        if (qt == 0) return refuse(arguments[i]);
        i += qt;
    }
    return line;
}

// The views point into the strings that the reader returns, so those must stay valid until this
// function ends. A variable set to an empty string counts as unset and the next one is asked.
language::AppLanguage terminalLanguage(const std::function<const char*(const char*)>& read) {
    const auto set = [&](const char* name) {
        const char* value = read(name);
        return std::string_view(value ? value : "");
    };
    std::string_view locale = set("LC_ALL");
    if (locale.empty()) locale = set("LC_MESSAGES");
    if (locale.empty()) locale = set("LANG");
    const bool plain = locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C.");
    if (plain) return language::AppLanguage::english;
    std::string_view chosen = set("LANGUAGE");
    // Without a colon, find gives npos and the whole value is kept; "ko:en" becomes "ko".
    chosen = chosen.substr(0, chosen.find(':'));
    if (chosen.empty()) chosen = locale;
    // The language code must end or be followed by a separator, so "ko_KR.UTF-8" is Korean but
    // "kok_IN" is not.
    const bool korean =
        chosen == "ko" || chosen.starts_with("ko_") || chosen.starts_with("ko.") || chosen.starts_with("ko@");
    return korean ? language::AppLanguage::korean : language::AppLanguage::english;
}

std::string usageText(language::AppLanguage ui) {
    // Only the sentences go through the lookup, with their Korean wording as the key; option names
    // and spacing are joined outside it and stay the same in both languages.
    auto L = [ui](std::string_view korean) { return language::L(korean, ui); };
    const std::string autostart = CommandLine::kAutostart;
    return L("사용법:") + " Tovrelin [" + autostart + "]\n" + L("내 휴대폰과 태블릿에서 이 컴퓨터에 연결합니다.") +
           "\n\n" + "  -h, --help   " + L("이 도움말을 보여 주고 끝냅니다.") + "\n" + "  --version    " +
           L("버전을 보여 주고 끝냅니다.") + "\n" + "  " + autostart + "  " +
           L("로그인할 때 데스크톱이 시작한 경우: 패널을 창으로 열기 전에 시스템 트레이가 나타나기를 잠시 기다립니다.") +
           "\n";
}

std::string versionLine(const Json& info) { return "Tovrelin " + updates::versionText(info) + "\n"; }

std::string refusalText(const std::string& option, language::AppLanguage ui) {
    return "Tovrelin: " + language::L("알 수 없는 옵션:", ui) + " " + option + "\n";
}

bool withoutDesktopSession(const std::vector<std::string>& arguments, const char* qtPlatform, const char* display,
                           const char* waylandDisplay) {
    if ((display && *display) || (waylandDisplay && *waylandDisplay)) return false;
    std::string platform = qtPlatform ? qtPlatform : "";
    // The last -platform that has a value overrides the environment's; a trailing one without a
    // value is passed over.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "-platform") platform = arguments[i + 1];
    }
    // A list ("wayland;xcb") is tried in order; any platform of another kind (offscreen, vnc)
    // needs no display server.
    std::string_view rest = platform;
    // "wayland;xcb" leaves the loop with true, "xcb;offscreen" returns false at its second name.
    // An empty list, Qt's own choice, skips the loop and counts as needing a display.
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view name = rest.substr(0, end);
        if (!name.empty() && !name.starts_with("xcb") && !name.starts_with("wayland")) return false;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return true;
}

std::string noDesktopSessionText(language::AppLanguage ui) {
    return "Tovrelin: " +
           language::L(
               "Tovrelin는 데스크톱 세션에서만 실행됩니다. DISPLAY도 WAYLAND_DISPLAY도 설정되어 있지 "
               "않습니다. SSH 로그인이나 텍스트 콘솔이 아닌 데스크톱(애플리케이션 메뉴나 그 안의 "
               "터미널)에서 시작하세요.",
               ui) +
           "\n";
}

std::string asRootText(language::AppLanguage ui) {
    return "Tovrelin: " + language::L(errorSentence("DirectSSHError.invalidAccount"), ui) + "\n";
}

}  // namespace tovrelin::app
