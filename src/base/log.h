#pragma once
// Logging to syslog, identified by subsystem with a "[category]" prefix. Tests install a capture
// sink to read what was logged.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrelin {

enum class LogLevel { Debug, Default, Error };

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    void debug(std::string_view message) const { write(LogLevel::Debug, message); }
    void notice(std::string_view message) const { write(LogLevel::Default, message); }  // default level
    void error(std::string_view message) const { write(LogLevel::Error, message); }
    void write(LogLevel level, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// While alive, every entry also goes to this capture (and still to syslog unless `quiet`).
class LogCapture {
public:
    explicit LogCapture(bool quiet = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<LogEntry> entries() const;
    bool contains(std::string_view messagePart) const;
    void clear();

private:
    friend class Logger;
    void add(LogEntry entry);
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
    bool quiet_;
};

}  // namespace tovrelin
