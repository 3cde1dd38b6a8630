/*
 * Swaps spdlog's default logger for one that stores each message in memory, and puts the former
 * logger back on destruction. Logging threads append through the sink, while the query methods
 * work on a snapshot copied under the sink's mutex, so a query never holds up logging while it
 * compares texts.
 */
#include "support/log_capture.h"

#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace tarn::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> snapshot() {
        // base_sink holds this same mutex while it calls sink_it_, which therefore must not lock
        // it again.
        std::lock_guard<std::mutex> lock(mutex_);
        return captured;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        captured.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& m) override {
        // The payload is only a view that ends with the call, so it is copied. It is the bare
        // message, without the timestamp or level of a pattern.
        captured.push_back({m.level, std::string(m.payload.data(), m.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> captured;
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink(std::make_shared<Sink>()) {
    // Must be read before the replacement below, or the destructor would have nothing to restore.
    previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
    spdlog::set_level(level);
}

LogCapture::~LogCapture() {
    if (previous) spdlog::set_default_logger(previous);
}

std::vector<LogLine> LogCapture::lines() const { return sink->snapshot(); }

size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : sink->snapshot()) n += (l.text == text);
    return n;
}

size_t LogCapture::count_containing(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : sink->snapshot()) n += (l.text.find(part) != std::string::npos);
    return n;
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& l : sink->snapshot())
        if (l.level == level && l.text == text) return true;
    return false;
}

bool LogCapture::wait_for(const std::string& part, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_containing(part)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look catches a line logged during the final sleep, and gives a zero timeout one
    // check.
    return has_containing(part);
}

void LogCapture::clear() { sink->reset(); }

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& l : sink->snapshot()) {
        out += "[";
        out += spdlog::level::to_string_view(l.level).data();
        out += "] ";
        out += l.text;
        out += "\n";
    }
    return out;
}

}  // namespace tarn::test
