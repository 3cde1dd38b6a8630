// The standard text notation of OPC UA node ids, as a channel's "node" key gives it:
//   [ns=<index>; | nsu=<namespace uri>;] (i=<number> | s=<text> | g=<guid> | b=<base64>) ["[k]"]
// Without a namespace part the node lives in the namespace the caller supplies (a device's
// sid). A trailing "[k]" (k counted from 1) names element k of the array node before it.
//
// Thread contract: plain functions and values; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/ua_node_id.h"

namespace tarn {

struct NodeText {
    bool has_ns = false;      // "ns=" given
    uint16_t ns = 0;          // its index
    std::string ns_uri;       // "nsu=" given (then has_ns is false)
    UaNodeId id;              // the identifier; namespace `ns` (0 without an "ns=" part)
    bool is_elem = false;     // a trailing "[k]"
    int64_t elem_index = 0;   // k - 1
};

// False with `error` saying what is wrong (no identifier kind, a number out of range, a
// GUID or base64 text that does not parse, an element number below 1).
bool parse_node_text(std::string_view text, NodeText& out, std::string& error);

// The identifier part of `id` in the notation: "i=1001", "s=Line.Speed", "g=...", "b=...".
std::string identifier_text(const UA_NodeId& id);
// "ns=<index>;" and the identifier part ("i=85" alone in namespace 0).
std::string node_id_text(const UA_NodeId& id);

}  // namespace tarn
