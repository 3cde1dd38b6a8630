// Small readers over nlohmann::json shared by the configuration records. They keep the
// library's own exception texts (callers log e.what() as it stands) and never touch a
// const value through the asserting const operator[] with a missing key.
//
// Pure functions over caller-owned values; safe on any thread.
#pragma once

#include <cstdint>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tarn::json_read {

using nlohmann::json;

// Member `key` of `object`, which must be present. A non-object raises the library's
// "cannot use operator[] with a string argument with ..." type error, a missing key its
// "key '...' not found" error, which names the key.
const json& member(const json& object, const char* key);

// Member `key` of `object`, or nullptr when absent; a non-object raises the operator[]
// type error as above.
const json* find_member(const json& object, const char* key);

// null, {} and [] stand for "not given" in several places of the file format.
bool is_absent(const json& value);

// Low 64 bits of the integer part of `x` (truncated toward zero), as two's complement;
// 0 for infinities and NaN. Unlike a plain cast this is defined for every double.
uint64_t truncated_low64(double x);

// The library's arithmetic conversion into T (texts and other non-numbers raise its
// "type must be number, but is ..." error), except that a number with a fraction is
// truncated and then cut to T's width like an integer instead of going through a cast
// that is undefined outside T's range.
template <class T>
T number_as(const json& value) {
    static_assert(std::is_integral_v<T>, "integral fields only");
    if (value.is_number_float()) return static_cast<T>(truncated_low64(value.get<double>()));
    return value.get<T>();
}

// Walks a list value: an array's elements in order, an object's member values in key
// order, nothing for null, and any other value as a list of itself.
template <class Visit>
void walk_list(const json& list, Visit&& visit) {
    if (list.is_null()) return;
    if (list.is_structured()) {
        for (const json& element : list) visit(element);
        return;
    }
    visit(list);
}

}  // namespace tarn::json_read
