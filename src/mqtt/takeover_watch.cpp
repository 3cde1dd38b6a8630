#include "mqtt/takeover_watch.h"

#include <spdlog/spdlog.h>

namespace tarn {

namespace {
// A connection the broker closes sooner than this after accepting it counts as dropped at once.
constexpr auto quick = std::chrono::seconds(5);
constexpr int drops_before_warning = 2;
}  // namespace

void TakeoverWatch::accepted(Clock::time_point now) {
    since = now;
    up = true;
}

bool TakeoverWatch::dropped(Clock::time_point now) {
    if (!up) return false;
    up = false;
    if (now - since >= quick) {
        quick_drops = 0;
        return false;
    }
    if (++quick_drops < drops_before_warning || warned) return false;
    warned = true;
    spdlog::warn("{}: the broker closed the connection twice within seconds of accepting it: another client may use "
                 "the same client id (give each bridge its own \"instance\")",
                 who);
    return true;
}

}  // namespace tarn
