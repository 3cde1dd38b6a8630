#include "core/logging.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace tarn {

namespace {
std::shared_ptr<spdlog::logger> current_logger;

// Ends the head of a line that a killed process left at the end of `path` with a line
// break, so the first line written now starts a line of its own.
void end_torn_line(const spdlog::filename_t& path, std::FILE* file) {
    std::ifstream in(path, std::ios::binary);
    if (!in.seekg(-1, std::ios::end)) return;  // empty or unreadable
    char last = '\n';
    if (in.get(last) && last != '\n') std::fwrite("\n", 1, 1, file);
}
}  // namespace

void setup_logger(bool debug, bool console, uint64_t max_size, uint64_t max_files,
                  const std::filesystem::path& log_path) {
    spdlog::drop_all();

    // The file is written without a stdio buffer, so each line (which the sink writes with
    // one fwrite) reaches the file in one write(2): a process killed at any moment leaves
    // whole lines, never the head of one that a buffer cut. It costs a system call a line.
    // Only a line that crosses a page of the file can still be cut, by SIGKILL: the kernel
    // ends a write at a page boundary once a fatal signal is pending. The next start ends
    // such a head with a line break.
    spdlog::file_event_handlers unbuffered;
    unbuffered.after_open = [](const spdlog::filename_t& path, std::FILE* file) {
        std::setvbuf(file, nullptr, _IONBF, 0);
        end_torn_line(path, file);
    };
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        log_path.string(), static_cast<size_t>(max_size) << 20, static_cast<size_t>(max_files),
        false, unbuffered));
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
