#include "config/json_read.h"

#include <cmath>

namespace tarn::json_read {

const json& member(const json& object, const char* key) {
    // The const operator[] throws the library's type error for every non-object; for an
    // object it would assert on a missing key, so objects go through at().
    if (!object.is_object()) return object[key];
    return object.at(key);
}

const json* find_member(const json& object, const char* key) {
    if (!object.is_object()) return &object[key];
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_absent(const json& value) {
    return value.is_null() || (value.is_structured() && value.empty());
}

uint64_t truncated_low64(double x) {
    if (!std::isfinite(x)) return 0;
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    double t = std::trunc(x);
    if (t >= -two63 && t < two63) return static_cast<uint64_t>(static_cast<int64_t>(t));
    // Doubles this large are whole multiples of 2^11, so fmod and the sum below are exact.
    t = std::fmod(t, two64);
    if (t >= two63) return static_cast<uint64_t>(t);
    if (t < -two63) return static_cast<uint64_t>(t + two64);
    return static_cast<uint64_t>(static_cast<int64_t>(t));
}

}  // namespace tarn::json_read
