/*
 * Converts node ids between their text notation and the open62541 structures. parse_node_text
 * peels the text from the outside in: first a trailing "[k]", then the "ns=" or "nsu=" part, and
 * what is left goes to parse_identifier. identifier_text and node_id_text go the other way. Memory
 * for identifiers is held by owning wrappers, and raw library values are handed to them through
 * adopt.
 */
#include "config/node_text.h"

#include <cctype>
#include <cstdlib>
#include <new>

#include "config/ua_owned.h"

namespace tarn {

namespace {

// Borrows the characters without copying: the result is valid only while `text` is, is not
// NUL-terminated, and must not be cleared through the library.
UA_String view_of(std::string_view text) {
    UA_String s;
    s.length = text.size();
    s.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));  // only read
    return s;
}

// A whole decimal text without sign or blanks, at most `max`.
bool whole_number(std::string_view text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tests before multiplying, so `value` can neither pass `max` nor wrap. With max 65535 and
        // value 6553, digit 5 gives a limit of 6553 and passes, while digit 6 gives 6552 and is
        // refused. `max` must be at least 9, or the subtraction would wrap.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// The identifier part, "i=", "s=", "g=" or "b=" and its text.
bool parse_identifier(std::string_view text, UaNodeId& out, std::string& error) {
    if (text.size() < 2 || text[1] != '=') {
        error = "no identifier: expected i=, s=, g= or b=";
        return false;
    }
    const std::string_view body = text.substr(2);
    switch (text[0]) {
        case 'i': {
            uint64_t number = 0;
            if (!whole_number(body, 0xFFFFFFFFULL, number)) {
                error = "i=" + std::string(body) + " is not a number from 0 to 4294967295";
                return false;
            }
            out = UaNodeId::adopt(UA_NODEID_NUMERIC(0, static_cast<UA_UInt32>(number)));
            return true;
        }
        case 's':
            if (body.empty()) {
                error = "s= without a text";
                return false;
            }
            // Everything after "s=" belongs to the id, further ";" and "=" included.
            out = UaNodeId::string(0, body);
            return true;
        case 'g': {
            UA_Guid guid;
            if (body.size() != 36 || UA_Guid_parse(&guid, view_of(body)) != UA_STATUSCODE_GOOD) {
                error = "g=" + std::string(body) + " is not a GUID (8-4-4-4-12 hexadecimal digits)";
                return false;
            }
            out = UaNodeId::adopt(UA_NODEID_GUID(0, guid));
            return true;
        }
        case 'b': {
            UaByteString bytes;
            const UA_String input = view_of(body);
            if (body.empty() || UA_ByteString_fromBase64(bytes.get(), &input) != UA_STATUSCODE_GOOD ||
                bytes->length == 0) {
                error = "b=" + std::string(body) + " is not base64";
                return false;
            }
            UA_NodeId id = UA_NODEID_NULL;
            id.identifierType = UA_NODEIDTYPE_BYTESTRING;
            // release() gives up the buffer so that `bytes` does not free it as well; from adopt
            // on, `out` is its owner.
            id.identifier.byteString = bytes.release();  // taken over
            out = UaNodeId::adopt(id);
            return true;
        }
        default:
            error = "unknown identifier kind " + std::string(text.substr(0, 2)) + ": expected i=, s=, g= or b=";
            return false;
    }
}

}  // namespace

// On false `out` may be partly filled, for example with the element index, so only its state after
// true may be used.
bool parse_node_text(std::string_view text, NodeText& out, std::string& error) {
    out = NodeText();
    if (text.empty()) {
        error = "empty node id";
        return false;
    }
    // A trailing "[k]": element k of the array node before it.
    if (text.back() == ']') {
        const auto open = text.rfind('[');
        uint64_t number = 0;
        // The length leaves out both brackets: in "s=Tag[3]" open is 5 and size 8, so one
        // character is read. An unmatched "]", "[]" and "[x]" are all refused, which means a
        // string id ending in "]" cannot be written unless an element number stands there.
        if (open == std::string_view::npos || !whole_number(text.substr(open + 1, text.size() - open - 2), 0x7FFFFFFF, number) ||
            number == 0) {
            error = "element " + std::string(open == std::string_view::npos ? text : text.substr(open)) +
                    " is not a number from 1 on";
            return false;
        }
        out.is_elem = true;
        // The text counts from 1 and the index from 0, so "[3]" is stored as 2.
        out.elem_index = static_cast<int64_t>(number) - 1;
        text = text.substr(0, open);
    }
    // The namespace part; a URI ends at the ";" that starts the identifier.
    if (text.compare(0, 4, "nsu=") == 0) {
        size_t cut = std::string_view::npos;
        // The earliest separator wins, whichever kind it is. A URI may thus contain a plain ";",
        // and "nsu=urn:x;s=a;i=5" gives the URI "urn:x" and the identifier "s=a;i=5".
        for (const char* kind : {";i=", ";s=", ";g=", ";b="}) {
            const auto at = text.find(kind, 4);
            if (at != std::string_view::npos && (cut == std::string_view::npos || at < cut)) cut = at;
        }
        if (cut == std::string_view::npos || cut == 4) {
            error = cut == 4 ? "nsu= without a namespace URI" : "no identifier after nsu=: expected ;i=, ;s=, ;g= or ;b=";
            return false;
        }
        out.ns_uri = std::string(text.substr(4, cut - 4));
        text = text.substr(cut + 1);
    } else if (text.compare(0, 3, "ns=") == 0) {
        const auto semicolon = text.find(';');
        uint64_t number = 0;
        if (semicolon == std::string_view::npos || !whole_number(text.substr(3, semicolon - 3), 0xFFFF, number)) {
            error = "ns= needs a namespace index from 0 to 65535 and a \";\"";
            return false;
        }
        // Recorded separately because "ns=0;" must remain distinguishable from no namespace part.
        out.has_ns = true;
        out.ns = static_cast<uint16_t>(number);
        text = text.substr(semicolon + 1);
    }
    if (!parse_identifier(text, out.id, error)) return false;
    // Must follow parse_identifier, which builds each id in namespace 0. A URI is only passed on
    // in ns_uri; it is the caller's task to resolve or refuse it.
    out.id.namespaceIndex = out.ns;
    return true;
}

std::string identifier_text(const UA_NodeId& id) {
    switch (id.identifierType) {
        case UA_NODEIDTYPE_NUMERIC:
            return "i=" + std::to_string(id.identifier.numeric);
        case UA_NODEIDTYPE_STRING:
            return "s=" + std::string(reinterpret_cast<const char*>(id.identifier.string.data), id.identifier.string.length);
        case UA_NODEIDTYPE_GUID: {
            UaString text;
            if (UA_Guid_print(&id.identifier.guid, text.get()) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
            std::string result = "g=" + std::string(reinterpret_cast<const char*>(text->data), text->length);
            // Forces lower case so that one GUID has one text whatever case the library prints;
            // the "g=" prefix is lower case already.
            for (char& ch : result) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return result;
        }
        case UA_NODEIDTYPE_BYTESTRING: {
            UaString text;
            if (UA_ByteString_toBase64(&id.identifier.byteString, text.get()) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
            return "b=" + std::string(reinterpret_cast<const char*>(text->data), text->length);
        }
    }
    // Reached only for an identifier type outside the four above.
    return "?";
}

std::string node_id_text(const UA_NodeId& id) {
    const std::string identifier = identifier_text(id);
    // Namespace 0 is left out, the usual short form: numeric 5001 gives "i=5001" there and
    // "ns=3;i=5001" in namespace 3.
    return id.namespaceIndex == 0 ? identifier : "ns=" + std::to_string(id.namespaceIndex) + ";" + identifier;
}

}  // namespace tarn
