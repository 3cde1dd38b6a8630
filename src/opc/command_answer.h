// The answer to a command whose sender asked for one: one JSON object on the sender's reply
// topic, published QoS 1 and not retained by the publisher like any queued message:
//   {"status": "Good", "ts": "2026-12-18T05:00:00.000Z", "correlation": ...}
// "status" is "Good" once the server confirmed the write, the server's status name when it
// refused it ("BadUserAccessDenied"), or one of the service's own words: "refused" (with
// "reason", the line that said why the value was not written), "read_only", "expired",
// "unknown_topic". The answer to a method call carries "outputs", its output arguments.
//
// A sender asks for an answer with an MQTT 5 Response Topic (its Correlation Data goes back
// as the answer's property and, when it is text, in the body too), or on a json port with
// "reply_to" (and "correlation", echoed as given) in the command's JSON object.
//
// Thread contract: plain functions and values; the port worker's thread uses them.
#pragma once

#include <string>

#include <open62541/types.h>

#include "core/sync_queue.h"

namespace tarn {

// Where a command's answer goes and what it carries back.
struct ReplyAddress {
    std::string topic;        // empty: no answer was asked for
    std::string correlation;  // MQTT 5: the Correlation Data bytes; json: the member as JSON text
    bool property = false;    // the correlation came as an MQTT 5 property
    bool asked() const { return !topic.empty(); }
};

// The service's own words for a command that was not written.
namespace answer_status {
inline constexpr const char* good = "Good";
inline constexpr const char* refused = "refused";
inline constexpr const char* read_only = "read_only";
inline constexpr const char* expired = "expired";
inline constexpr const char* unknown_topic = "unknown_topic";
}  // namespace answer_status

// The reply address an MQTT 5 command brought (its Response Topic), if any.
ReplyAddress reply_of(const msg& command);

// Why `topic` cannot take an answer ("holds a wildcard", ...); empty when it can.
std::string reply_topic_problem(const std::string& topic);

// The answer message: `status`, the time `now`, the correlation, `reason` when not empty,
// and `outputs` (a JSON array's text, a method call's output arguments) when not empty.
msg answer_message(const ReplyAddress& to, const std::string& status, const std::string& reason, UA_DateTime now,
                   const std::string& outputs = {});

}  // namespace tarn
