/*
 * Turns each logged message into a syslog line and, while a capture is installed, into a stored
 * entry as well. Logger::write finds the one process-wide capture under captureMutex, gives it a
 * copy and reads from it whether syslog is to be skipped. Locks are taken in one order,
 * captureMutex and then the capture's own mutex_, which also guards its readers.
 */
#include "base/log.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>

namespace tovrelin {
namespace {

std::mutex captureMutex;
LogCapture* activeCapture = nullptr;

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return LOG_DEBUG;
        case LogLevel::Default: return LOG_NOTICE;
        case LogLevel::Error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

}  // namespace

void Logger::write(LogLevel level, std::string_view message) const {
    bool quiet = false;
    {
        // Held until add() returns, so a capture being destroyed on another thread waits in its
        // destructor instead of vanishing under this call.
        std::lock_guard lock(captureMutex);
        if (activeCapture) {
            activeCapture->add(LogEntry{subsystem_, category_, level, std::string(message)});
            quiet = activeCapture->quiet_;
        }
    }
    if (quiet) return;
    // syslog's ident is process-wide, so the subsystem travels in the message instead.
    syslog(LOG_USER | priorityOf(level), "%s [%s] %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(message.size()), message.data());
}

LogCapture::LogCapture(bool quiet) : quiet_(quiet) {
    std::lock_guard lock(captureMutex);
    activeCapture = this;
}

LogCapture::~LogCapture() {
    std::lock_guard lock(captureMutex);
    // A capture that a newer one has replaced leaves the newer one installed.
    if (activeCapture == this) activeCapture = nullptr;
}

void LogCapture::add(LogEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool LogCapture::contains(std::string_view messagePart) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const LogEntry& entry) { return entry.message.find(messagePart) != std::string::npos; });
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace tovrelin
