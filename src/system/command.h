#pragma once
// The one runner for the system tools the application reads from (route lookups and the like):
// no shell, a fixed minimal environment, stdout and stderr on one pipe, a 10 s limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"

namespace tovrelin::system {

struct CommandResult {
    std::int32_t status = 0;
    std::string text;  // stdout and stderr interleaved, UTF-8 repaired, trimmed
};

// A non-zero exit of Command::checked. domain() is "Tovrelin.Command", code() the exit status.
class CommandError : public Error {
public:
    CommandError(std::int32_t code, const std::string& description) : Error(description), code_(code) {}
    static constexpr const char* domain() { return "Tovrelin.Command"; }
    std::int32_t code() const noexcept { return code_; }
    const char* localizedDescription() const noexcept { return what(); }

private:
    std::int32_t code_;
};

namespace Command {

// Throws tovrelin::ProcessError when the program cannot be started or its input cannot be closed.
CommandResult run(const std::string& executable, const std::vector<std::string>& arguments,
                  const std::optional<Bytes>& input = std::nullopt);
// The text on status 0, otherwise throws CommandError.
std::string checked(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::optional<Bytes>& input = std::nullopt);
// The value of the first "key: value" line whose trimmed key equals `field`.
std::optional<std::string> routeField(std::string_view text, std::string_view field);

}  // namespace Command

}  // namespace tovrelin::system
