/*
 * Counts failures from failed() until report() finds the period at least a minute old, then logs
 * one line if there were repeats and starts over either way.
 */
#include "opc/failure_digest.h"

#include <spdlog/spdlog.h>

#include "core/shown.h"

namespace tarn {

namespace {
constexpr auto period = std::chrono::minutes(1);
}  // namespace

void FailureDigest::failed(bool repeat, const std::string& text, Clock::time_point now) {
    // The period starts at its first failure, not at the last report, so quiet time before it does
    // not stretch the logged seconds.
    if (failures == 0) since = now;
    ++failures;
    if (!repeat) return;
    if (repeats++ == 0) first = text;
}

bool FailureDigest::report(const std::string& port, size_t failing, Clock::time_point now) {
    if (failures == 0 || now - since < period) return false;
    const bool any = repeats > 0;
    if (any) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
        spdlog::error("OpcClient: port {}: {} channels failing, {} failed {} in the last {} s; first: {}", shown(port),
                      grouped(failing), grouped(failures), what, seconds, first);
    }
    failures = 0;
    repeats = 0;
    first.clear();
    return any;
}

std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits remains: 28500 gets it at i = 2.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace tarn
