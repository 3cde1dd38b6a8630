// The lines other code logs while a check runs, kept instead of written: the loader's
// problems for `uaferry -t`, the reason a session failed for `uaferry -T`.
//
// A CollectedLines installs itself as spdlog's default logger for its lifetime and puts the
// previous one back when it ends. Used on the main thread of the check only; what worker
// threads of the library log meanwhile is kept too (the sink locks).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace tarn {

class CollectedLines {
public:
    // Keeps the lines at `lowest` and above.
    explicit CollectedLines(spdlog::level::level_enum lowest)
        : sink(std::make_shared<Sink>(lowest)), previous(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("uaferry", sink);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(std::move(logger));
    }
    ~CollectedLines() { spdlog::set_default_logger(previous); }
    CollectedLines(const CollectedLines&) = delete;
    CollectedLines& operator=(const CollectedLines&) = delete;

    // (is error, text) in the order they were logged.
    std::vector<std::pair<bool, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(sink->kept_mutex);
        return sink->kept;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(spdlog::level::level_enum lowest) : lowest(lowest) {}
        std::mutex kept_mutex;
        std::vector<std::pair<bool, std::string>> kept;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (msg.level < lowest) return;
            std::lock_guard<std::mutex> lock(kept_mutex);
            kept.emplace_back(msg.level >= spdlog::level::err, std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        spdlog::level::level_enum lowest;
    };

    std::shared_ptr<Sink> sink;
    std::shared_ptr<spdlog::logger> previous;
};

}  // namespace tarn
