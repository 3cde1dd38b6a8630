// A program that logs through setup_logger, for the tests that kill a writer of the log
// and for measuring the cost of a line: `uaferry-log-writer FILE LINES` logs LINES lines of
// varying length (0: until it is killed, at most 60 s) and prints the time a line took.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "core/logging.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE LINES\n", argv[0]);
        return 2;
    }
    const uint64_t lines = std::strtoull(argv[2], nullptr, 10);
    tarn::setup_logger(false, false, 64, 2, argv[1]);
    // Lengths that no buffer size divides, so a line cut by a buffer shows.
    const std::string filler(1500, 'x');
    const auto begin = std::chrono::steady_clock::now();
    const auto until = begin + std::chrono::seconds(60);
    uint64_t n = 0;
    for (; lines == 0 ? std::chrono::steady_clock::now() < until : n < lines; ++n) {
        spdlog::info("line {} {} end", n, std::string_view(filler).substr(0, 300 + (n * 37) % 1200));
    }
    const auto took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin);
    std::printf("%llu lines, %.0f ns a line\n", static_cast<unsigned long long>(n), took.count() / static_cast<double>(n));
    return 0;
}
