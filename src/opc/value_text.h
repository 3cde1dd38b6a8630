// Text forms of OPC UA values: what the service publishes for a value read from a server.
//
// Pure functions without state; callable from any thread.
#pragma once

#include <string>

#include <open62541/types.h>

namespace tarn {

// Text of a scalar value: booleans as true/false, integers in decimal, Float and Double
// as "%f" does, String byte for byte, DateTime as "d.m.yyyy h:m:s.ms" in UTC without
// leading zeros. Arrays, empty variants and every other type give the empty text.
std::string variant_to_string(const UA_Variant& value);
// The same text appended to `out` (no allocation when `out` has room for it).
void append_variant_text(std::string& out, const UA_Variant& value);

}  // namespace tarn
