// Conversion of command texts into the OPC UA values that a write sends, chosen by a
// channel's value_type text ("BOOL", "INT8", "INT16", "INT32", "INT64", "UINT8",
// "UINT16", "UINT32", "UINT64", "FLOAT", "DOUBLE", "STRING"; case matters).
//
// Pure functions without state; callable from any thread. A text that does not hold a
// number of the target type is thrown as std::invalid_argument or std::out_of_range whose
// message names the conversion ("stoi", "stoul", "stof", ...); callers catch it at their
// own boundary. Numbers outside the target type are refused, never cut to their low bits,
// and an integer is a whole text: blanks, a sign, digits, at most a point with zeros and
// blanks after them ("0x10", "5.7" and "12abc" are refused). A FLOAT or DOUBLE is a whole
// text too: one of the C library's decimal forms ("1.5e3", ".5", "inf", "nan") with blanks
// around it; a hexadecimal form, a trailing word or a NUL byte is refused. A number too
// small for a normal value of the type is taken as its nearest value (a subnormal or zero).
#pragma once

#include <string>

#include <open62541/types.h>

namespace tarn {

// The type a scalar write of `value_type` sends; null when the text is not accepted.
const UA_DataType* scalar_write_type(const std::string& value_type);

// Replaces `out` with the converted scalar. False, with `out` untouched, when
// `value_type` is not accepted. "BOOL" is false for "0" and "false", true for any other
// text but the empty one and one holding a NUL byte, which do not convert; "STRING" is
// the whole text, NUL bytes included.
bool text_to_scalar(const std::string& value_type, const std::string& text, UA_Variant& out);

// The element type an array-element write of `value_type` patches; null when array
// elements are not written for it ("STRING" and unknown texts).
const UA_DataType* element_write_type(const std::string& value_type);

// Converts `text` for one array element and stores it at `element`, which holds
// element_write_type(value_type)->memSize bytes. `element` is written only on success.
// False when `value_type` is not accepted for elements.
bool text_to_element(const std::string& value_type, const std::string& text, void* element);

}  // namespace tarn
