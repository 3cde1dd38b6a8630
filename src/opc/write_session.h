// What the command writes (command_writer.h) may use of the session they write through:
// whether it is up and since when, the port's channel table (the nodes of this session),
// one read and one write of a node's Value attribute, the marking of a lost connection and
// the port's payload format (how a command's payload becomes the text to write). The
// OpcClient of a port implements it.
//
// Thread contract: used on the port worker's thread only, like the OpcClient behind it.
// Ownership: a writer borrows its session, which outlives it.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include <open62541/types.h>

#include "config/opc_config.h"
#include "opc/channel_table.h"
#include "opc/method_calls.h"
#include "opc/payload_format.h"

namespace tarn {

class WriteSession {
public:
    virtual ~WriteSession() = default;

    virtual const OpcPort& port() const = 0;
    // True while a session is up.
    virtual bool is_connected() const = 0;
    // When the current (or the last) session came up.
    virtual std::chrono::steady_clock::time_point session_started() const = 0;
    virtual const ChannelTable& channels() const = 0;
    virtual const PayloadFormat& payload_format() const = 0;
    // The Value attribute of one node; BadConnectionClosed without a session.
    virtual UA_StatusCode read_value(const UA_NodeId& node, UA_Variant* out) = 0;
    // Writes the Value attribute of one node; BadConnectionClosed without a session.
    virtual UA_StatusCode write_value_attribute(const UA_NodeId& node, const UA_Variant& value) = 0;
    // True, with the session marked lost (and that logged once), when `status` says the
    // connection or the session is gone.
    virtual bool lost_on(UA_StatusCode status) = 0;
    // The value a "STRUCT" command's JSON `value` describes, for the data type the node of
    // `param` has in this session (struct_types.h), in `out`. False with `why` naming the
    // field that is missing or does not fit; by default no type is known.
    virtual bool struct_value(const OpcParam& /*param*/, const nlohmann::json& /*value*/, UA_Variant& /*out*/,
                              std::string& why) {
        why = "the session knows no server-defined data types";
        return false;
    }
    // Calls `method` with the JSON `args` (method_calls.h); by default no method is known.
    virtual CallOutcome call_method(const OpcMethod& /*method*/, const nlohmann::json& /*args*/) {
        CallOutcome refused;
        refused.status = "refused";
        refused.reason = "the session knows no methods";
        return refused;
    }
};

}  // namespace tarn
