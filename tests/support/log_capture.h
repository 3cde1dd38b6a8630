// Captures what the service logs through spdlog's default logger, so tests can assert
// the exact texts and levels. While a LogCapture lives it is the default logger.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace tarn::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Number of lines equal to `text` (exact match).
    size_t count(const std::string& text) const;
    // Number of lines containing `part`.
    size_t count_containing(const std::string& part) const;
    bool has(const std::string& text) const { return count(text) > 0; }
    bool has(spdlog::level::level_enum level, const std::string& text) const;
    bool has_containing(const std::string& part) const { return count_containing(part) > 0; }
    // Waits (bounded) until a line containing `part` was logged.
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout) const;
    void clear();
    // All lines joined, one per line, for failure messages.
    std::string dump() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> previous;
};

}  // namespace tarn::test
