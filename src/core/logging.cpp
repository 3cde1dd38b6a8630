#include "core/logging.h"

#include <chrono>
#include <memory>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace tarn {

namespace {
std::shared_ptr<spdlog::logger> current_logger;
}

void setup_logger(bool debug, bool console, uint64_t max_size, uint64_t max_files,
                  const std::filesystem::path& log_path) {
    spdlog::drop_all();

    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        log_path.string(), static_cast<size_t>(max_size) << 20, static_cast<size_t>(max_files),
        false));
    if (console) {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic));
    }

    current_logger = std::make_shared<spdlog::logger>("uaferry", sinks.begin(), sinks.end());
    spdlog::register_logger(current_logger);
    spdlog::set_default_logger(current_logger);
    spdlog::set_level(debug ? spdlog::level::debug : spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(1));
}

}  // namespace tarn
