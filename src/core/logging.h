// Logging set-up: one spdlog logger named "uaferry", installed as the library's default
// logger, with a rotating file sink and, on request, a colour console sink.
//
// setup_logger runs on the supervisor's thread only while no worker exists; it replaces
// the previous logger completely. Everything else logs through spdlog's default-logger
// calls. Failures (file cannot be opened, max_size 0, max_files above 200000) surface as
// spdlog::spdlog_ex; the supervisor turns them into an orderly exit.
#pragma once

#include <filesystem>

#include "config/settings.h"

namespace tarn {

void setup_logger(bool debug, bool console, const ConfigLog& log_config,
                  const std::filesystem::path& log_path);

}  // namespace tarn
