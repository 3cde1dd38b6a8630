/*
 * Checks instance names and makes other names fit one topic level.
 */
#include "config/status_config.h"

#include <cctype>

namespace tarn {

bool valid_instance_name(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        // The cast is needed because std::isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

std::string topic_level(std::string name) {
    for (char& c : name) {
        if (c == '/' || c == '+' || c == '#') c = '_';
    }
    return name;
}

}  // namespace tarn
