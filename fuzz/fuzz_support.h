// Shared pieces of the fuzz harnesses: a quiet default logger and the check that turns a
// broken promise of the code under test into a finding.
//
// libFuzzer calls a harness from one thread; nothing here is meant for more.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace tarn::fuzz {

// Makes the default logger a null sink at trace level: every log call formats its line as
// it would in the service (so that code is fuzzed too), and nothing is written anywhere.
inline void quiet_logging() {
    auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

// A promise of the code under test did not hold: say which, and abort so that libFuzzer
// saves the input as a crash.
[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "\n==== fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace tarn::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::tarn::fuzz::broken(#condition, __FILE__, __LINE__))
