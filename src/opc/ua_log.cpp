#include "opc/ua_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/shown.h"

namespace tarn {

namespace {

// Library lines can be longer than one outside text, but still never unbounded.
constexpr size_t library_line_limit = 1000;

const char* category_name(UA_LogCategory category) {
    switch (category) {
        case UA_LOGCATEGORY_NETWORK: return "network";
        case UA_LOGCATEGORY_SECURECHANNEL: return "channel";
        case UA_LOGCATEGORY_SESSION: return "session";
        case UA_LOGCATEGORY_SERVER: return "server";
        case UA_LOGCATEGORY_CLIENT: return "client";
        case UA_LOGCATEGORY_USERLAND: return "userland";
        case UA_LOGCATEGORY_SECURITYPOLICY: return "security";
        case UA_LOGCATEGORY_EVENTLOOP: return "eventloop";
        case UA_LOGCATEGORY_PUBSUB: return "pubsub";
        case UA_LOGCATEGORY_DISCOVERY: return "discovery";
        default: return "other";
    }
}

spdlog::level::level_enum level_of(UA_LogLevel level) {
    if (level >= UA_LOGLEVEL_FATAL) return spdlog::level::critical;
    if (level >= UA_LOGLEVEL_ERROR) return spdlog::level::err;
    if (level >= UA_LOGLEVEL_WARNING) return spdlog::level::warn;
    if (level >= UA_LOGLEVEL_INFO) return spdlog::level::info;
    if (level >= UA_LOGLEVEL_DEBUG) return spdlog::level::debug;
    return spdlog::level::trace;
}

// Warnings the library gives in the normal course of things: on every session for the
// None policy, which has no certificate to check, and for every outstanding publish
// request when a session with subscriptions closes. They say nothing an operator can act
// on, so they go to debug.
bool routine_notice(const char* format) {
    for (const char* routine : {"skip verifying ApplicationURI", "Received BadNoSubscription",
                                "Received Publish Response for a non-existant subscription"}) {
        if (std::strncmp(format, routine, std::strlen(routine)) == 0) return true;
    }
    return false;
}

void log_line(void*, UA_LogLevel level, UA_LogCategory category, const char* format, va_list args) {
    if (format != nullptr && level == UA_LOGLEVEL_WARNING && routine_notice(format)) level = UA_LOGLEVEL_DEBUG;
    // The library's own debug lines describe every packet; its info lines (connections,
    // sessions, channels) are what a service log at debug wants.
    const bool debugging = spdlog::should_log(spdlog::level::debug);
    const UA_LogLevel lowest = debugging ? UA_LOGLEVEL_INFO : UA_LOGLEVEL_WARNING;
    if (level < lowest || format == nullptr) return;
    char text[2048];
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    if (length < 0) return;
    spdlog::log(level_of(level), "open62541 {}: {}", category_name(category), shown(text, library_line_limit));
}

UA_Logger bridge{&log_line, nullptr, nullptr};

}  // namespace

UA_Logger* library_logger() { return &bridge; }

}  // namespace tarn
