// Logging set-up: one spdlog logger named "uaferry", installed as the library's default
// logger, with a rotating file sink and, on request, a colour console sink.
//
// setup_logger runs on the supervisor's thread only while no worker exists; it replaces
// the previous logger completely. Everything else logs through spdlog's default-logger
// calls. Failures (file cannot be opened, max_size 0, max_files above 200000) surface as
// spdlog::spdlog_ex; the supervisor turns them into an orderly exit.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarn {

// max_size in MiB per file, max_files kept besides the current one.
void setup_logger(bool debug, bool console, uint64_t max_size, uint64_t max_files,
                  const std::filesystem::path& log_path);

// The same from any log settings record with `max_size` and `max_files` (the file's "log"
// section), so this layer needs to know nothing of the configuration.
template <class LogSettings>
void setup_logger(bool debug, bool console, const LogSettings& settings,
                  const std::filesystem::path& log_path) {
    setup_logger(debug, console, settings.max_size, settings.max_files, log_path);
}

}  // namespace tarn
