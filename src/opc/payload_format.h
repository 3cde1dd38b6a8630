// What a port's payload format decides, behind one interface: the bytes of a value message,
// whether a failed read or a lost session is published and how, the timestamps a read asks
// for, which statuses go out, how a command's payload becomes the text a channel converts,
// whether its messages can be kept in the buffer and replayed later, and what a session's
// start and end publish. One implementation per format, each in a file of its own
// (payload_text.cpp, payload_json.cpp, payload_sparkplug.cpp); make_payload_format picks one by the port's
// "payload" key. The rest of the service holds the interface, never the key.
//
// Payloads are bytes with a length: a format may write any byte, NUL included, and the
// queue, the buffer and the MQTT clients carry them intact.
//
// Thread contract: a format is made for one port and used by that port's worker thread;
// the implementations here hold no state and their operations are const.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <open62541/types.h>

#include "config/port_options.h"
#include "core/sync_queue.h"
#include "opc/channel_table.h"
#include "opc/command_answer.h"
#include "opc/value_json.h"

namespace tarn {

class PayloadFormat {
public:
    virtual ~PayloadFormat() = default;

    // The key's value that chose it ("text", "json", "sparkplug").
    virtual const char* name() const = 0;
    // What a Read asks the server for beside the values.
    virtual UA_TimestampsToReturn timestamps() const = 0;
    // True when a value read with `status` is published.
    virtual bool publishes(UA_StatusCode status) const = 0;
    // The payload of a value read: `value` is the channel's value out of `data` (an array
    // element already picked), `read_time` the time of the read. It replaces what `out`
    // held, in its buffer (the polling pass reuses one per message).
    virtual void write_value(const UA_Variant& value, const UA_DataValue& data, UA_DateTime read_time,
                             std::string& out) const = 0;
    // The same payload as a new string.
    std::string value_message(const UA_Variant& value, const UA_DataValue& data, UA_DateTime read_time) const {
        std::string out;
        write_value(value, data, read_time, out);
        return out;
    }
    // The payload a channel publishes when its read fails with `status` (the session
    // still up); none when the format publishes nothing then.
    virtual std::optional<std::string> failure_message(UA_StatusCode status, UA_DateTime now) const = 0;
    // The payload every channel publishes when the session is lost with `status`; none when
    // the format publishes nothing then.
    virtual std::optional<std::string> outage_message(UA_StatusCode status, UA_DateTime now) const = 0;
    // The text a command's `payload` carries for the channel's conversion. False, with
    // `why` (for the conversion line), when the payload holds no usable value.
    virtual bool command_text(const std::string& payload, std::string& text, std::string& why) const = 0;
    // Where a command's `payload` asks for its answer, into `out`; nothing by default.
    virtual void reply_address(const std::string& /*payload*/, ReplyAddress& /*out*/) const {}
    // True when a message can be kept while the broker is away and published later: it
    // carries its own time, so a consumer can tell it from a live one.
    virtual bool replayable() const = 0;
    // Messages to publish when a session starts and when it ends, lost or closed (birth
    // and death of formats that announce what a port publishes), over the port's
    // `channels`. None by default.
    virtual void session_started(const ChannelTable& /*channels*/, std::vector<msg>& /*out*/) const {}
    virtual void session_ended(const ChannelTable& /*channels*/, std::vector<msg>& /*out*/) const {}
    // True when the port's messages go to the service's Sparkplug edge node
    // (service/sparkplug_node.h) rather than to the publisher, and its commands come from
    // the node rather than from a subscriber of its own.
    virtual bool edge_node() const { return false; }
    // Hands the format the session's decoder of server-defined structures (struct_types.h),
    // which outlives it. True when the format publishes structures, so that the session
    // learns the types of all its channels; false (the default) when it does not.
    virtual bool use_structures(const ExtensionDecoder* /*decoder*/) { return false; }
};

// The format of `payload`.
std::unique_ptr<PayloadFormat> make_payload_format(Payload payload);

// True when the values of a port delivered so are kept in the buffer while the broker is
// away: the configuration has a buffer and the port's format can be replayed.
bool buffers_values(const Delivery& delivery);

// The text format and the json format, for callers that need one by name.
std::unique_ptr<PayloadFormat> make_text_format();
std::unique_ptr<PayloadFormat> make_json_format();
std::unique_ptr<PayloadFormat> make_sparkplug_format();

}  // namespace tarn
