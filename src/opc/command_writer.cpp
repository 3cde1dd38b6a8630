/*
 * Takes commands off the port's queue, decides from the topic whether each is an event command, a
 * method call or a channel write, carries it out through the session and queues an answer if one
 * was asked for. process_queue() drives everything else here and runs only while the session is
 * connected and this member is active. The write methods return 0 when written, -1 or -2 when
 * refused here and -3 when the server failed the write. They leave the details in shared members
 * (refusal, server_status, write_quiet) that process_queue() reads straight after the call, so
 * commands must be handled one at a time.
 */
#include "opc/command_writer.h"

#include <cstdint>
#include <chrono>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <open62541/client_highlevel.h>
#include <spdlog/spdlog.h>

#include "core/role.h"
#include "core/shown.h"
#include "core/stats.h"
#include "opc/channel_table.h"
#include "opc/value_json.h"
#include "opc/topics.h"
#include "opc/ua_handles.h"
#include "opc/value_convert.h"
#include "opc/payload_format.h"

namespace tarn {

namespace {
// The value_type of a channel that holds a server-defined structure, written from JSON.
constexpr const char* kStructType = "STRUCT";
}  // namespace

// The maps hold pointers into the port's devices, so the port must outlive the writer and its
// device, param and method lists must not be changed meanwhile.
CommandWriter::CommandWriter(WriteSession& session, SyncQueue<msg>* answers) : session(session), answers(answers) {
    const OpcPort& port = session.port();
    for (const auto& device : port.devices) {
        for (const auto& method : device.methods) by_call_topic.emplace(method.topic, &method);
    }
    // Without own topics no map is needed, as channel_of() parses the topic instead. Call topics
    // are looked up in either case, so they are filled in before this return.
    if (!port.own_topics) return;
    by_command_topic.reserve(port.channel_count());
    std::string topic;
    for (const auto& device : port.devices) {
        for (const auto& param : device.params) {
            make_topic(topic, device, param);
            // A channel whose value topic is "a/b" takes its commands on "a/b/on". If two channels
            // make the same topic, the first in list order keeps it.
            by_command_topic.emplace(topic + "/on", &param);
        }
    }
}

void CommandWriter::process_queue(SyncQueue<msg>& commands) {
    spdlog::debug("OpcClient::process_queue queue size: {}", commands.size());
    msg message;
    std::string text;
    // Commands after a lost session wait in the queue for the reconnection. A member of a
    // pair that no longer serves (it stepped down, or fenced itself after a pause) writes
    // none: the port's standby turn drops what is left. The look comes before every write,
    // since a member may have been stopped between two of them.
    while (session.is_connected() && !commands.empty() && role().active()) {
        if (!commands.pop(message)) break;
        spdlog::info("OpcClient::process_queue received msg with topic: {}, value: {}", shown(message.topic),
                     shown(message.value));
        // Worked out before anything can turn the command down, because the branches below answer
        // through it.
        ReplyAddress reply = reply_address(message);
        if (expired(message)) {
            answer(reply, answer_status::expired);
            continue;
        }
        // The partner wrote it, and answered it.
        if (came_before_service(message)) continue;
        // Event topics are tried first, then call topics, then channels, so a topic that fits two
        // kinds goes to the earlier one. Without an event watch this step is passed over.
        if (const auto action = events ? events->action_of(message.topic) : EventWatch::Action::none;
            action != EventWatch::Action::none) {
            event_command(action, message, reply);
            continue;
        }
        if (const OpcMethod* method = method_of(message.topic)) {
            call(*method, message, reply);
            continue;
        }
        const OpcParam* param = channel_of(message.topic);
        if (param == nullptr) {
            ++stats().commands_refused;
            spdlog::error("OpcClient::process_queue topic not processed: {}", shown(message.topic));
            answer(reply, answer_status::unknown_topic);
            continue;
        }
        // A structure skips the payload format: write_struct() gets the raw payload and parses the
        // JSON itself.
        const bool structure = param->value_type == kStructType;
        if (!structure && !command_text(*param, message.value, text)) {
            ++stats().commands_refused;
            spdlog::error("OpcClient: write value error: {}", -2);
            answer(reply, answer_status::refused, refusal);
            continue;
        }
        // Reset for each command, since only repeated_write_failure() sets it; a value left over
        // from the last command would silence the error line of this one.
        write_quiet = false;
        const int result = structure ? write_struct(*param, message.value) : write_value(*param, text);
        if (result == 0) {
            ++stats().commands_written;
            answer(reply, answer_status::good);
        } else {
            // Only -3 means that the server failed the write, so it alone counts as failed and is
            // answered with the server's status name. The other codes count as refused and are
            // answered with read_only or with the stored refusal line.
            ++(result == -3 ? stats().commands_failed : stats().commands_refused);
            if (!write_quiet) spdlog::error("OpcClient: write value error: {}", result);
            if (result == -3) {
                answer(reply, status_name(server_status));
            } else if (param->read_only) {
                answer(reply, answer_status::read_only);
            } else {
                answer(reply, answer_status::refused, refusal);
            }
        }
    }
}

ReplyAddress CommandWriter::reply_address(const msg& command) const {
    // An MQTT 5 Response Topic wins over an address in the payload: one answer per command.
    ReplyAddress reply = reply_of(command);
    // Event commands and calls are JSON objects whatever the port's payload format, so their
    // payload may name the reply topic on any port.
    const bool event = events != nullptr && events->action_of(command.topic) != EventWatch::Action::none;
    const bool json_command = event || method_of(command.topic) != nullptr;
    if (!reply.asked()) (json_command ? *event_format : session.payload_format()).reply_address(command.value, reply);
    // With no queue for answers the address is dropped here, which is why answer() can use the
    // pointer without a check once an address is set.
    if (!reply.asked() || answers == nullptr) return ReplyAddress{};
    std::string problem = reply_topic_problem(reply.topic);
    // An answer never lands on a value, command, call or event command topic of the port: it
    // would read as a value, or come back as a command or a call.
    if (problem.empty() && (channel_of(reply.topic) != nullptr || channel_of(reply.topic + "/on") != nullptr ||
                            method_of(reply.topic) != nullptr ||
                            (events != nullptr && events->action_of(reply.topic) != EventWatch::Action::none))) {
        problem = "is a topic of this port";
    }
    if (problem.empty()) return reply;
    spdlog::warn("OpcClient::process_queue command on {}: reply topic {} {}; no answer is sent", shown(command.topic),
                 shown(reply.topic), problem);
    return ReplyAddress{};
}

void CommandWriter::event_command(EventWatch::Action action, const msg& command, const ReplyAddress& reply) {
    std::string reason;
    const std::string status = events->run_command(action, command.topic, command.value, reason);
    if (status == answer_status::good) {
        ++stats().commands_written;
    } else {
        // The watch returns either one of the service's words or another status; what is neither
        // good nor refused counts as failed. The status goes into the answer unchanged.
        ++(status == answer_status::refused ? stats().commands_refused : stats().commands_failed);
    }
    answer(reply, status, reason);
}

void CommandWriter::answer(const ReplyAddress& to, const std::string& status, const std::string& reason,
                           const std::string& outputs) {
    if (!to.asked()) return;
    msg answer = answer_message(to, status, reason, UA_DateTime_now(), outputs);
    spdlog::debug("OpcClient::process_queue answer on {}: {}", shown(answer.topic), shown(answer.value));
    // A full queue costs only the answer: the command has been dealt with by now and is not tried
    // again.
    if (!answers->push(std::move(answer))) {
        spdlog::error("OpcClient::process_queue the outgoing queue is full; the answer on {} is dropped",
                      shown(to.topic));
    }
}

// With own topics this finds command topics only, the keys ending in "/on". That is why
// reply_address() asks twice: the topic as given catches a command topic, and the topic with "/on"
// added catches a value topic.
const OpcParam* CommandWriter::channel_of(const std::string& topic) const {
    if (session.port().own_topics) {
        const auto it = by_command_topic.find(topic);
        return it == by_command_topic.end() ? nullptr : it->second;
    }
    std::string cname, sid, name;
    if (!parse_topic(topic, cname, sid, name)) return nullptr;
    spdlog::debug("OpcClient::find_param cname: {}, sid: {}, param: {}", shown(cname), shown(sid), shown(name));
    return session.port().find_param(cname, sid, name);
}

const OpcMethod* CommandWriter::method_of(const std::string& topic) const {
    const auto it = by_call_topic.find(topic);
    return it == by_call_topic.end() ? nullptr : it->second;
}

// An empty or blank payload is a call without arguments and leaves args an empty array. The
// outcome's status picks the counter and the log line, and then goes into the answer together with
// the reason and the outputs.
void CommandWriter::call(const OpcMethod& method, const msg& command, const ReplyAddress& reply) {
    // The arguments: a JSON array or object; {"args": ...} when the call names its reply topic.
    nlohmann::json args = nlohmann::json::array();
    CallOutcome outcome;
    const auto first = command.value.find_first_not_of(" \t\r\n");
    if (first != std::string::npos) {
        // Parsing without exceptions gives a discarded value for bad JSON. That is neither an
        // array nor an object, so it ends in the refusal below along with plain numbers and
        // strings.
        nlohmann::json document = nlohmann::json::parse(command.value, nullptr, false);
        // With "args" the other members are ignored: {"args": [1, 2], "reply_to": "x"} passes [1,
        // 2]. Without it the object itself holds the arguments, less the two members that address
        // the answer: {"a": 1, "reply_to": "x"} passes {"a": 1}.
        if (document.is_object() && document.contains("args")) {
            args = std::move(document["args"]);
        } else if (document.is_object()) {
            document.erase("reply_to");
            document.erase("correlation");
            args = std::move(document);
        } else {
            args = std::move(document);  // an array, or what is refused below
        }
    }
    if (args.is_array() || args.is_object()) {
        outcome = session.call_method(method, args);
        session.lost_on(outcome.code);
    } else {
        outcome.status = answer_status::refused;
        outcome.reason = "the arguments are not a JSON array or object";
    }
    if (outcome.status == answer_status::good) {
        ++stats().commands_written;
        spdlog::info("OpcClient::call_method ok method: {}, outputs: {}", shown(method.method_text),
                     shown(outcome.outputs));
    } else if (outcome.status == answer_status::refused) {
        ++stats().commands_refused;
        // The reason is replaced by the full log line, so the sender reads the same text as the
        // log.
        outcome.reason = fmt::format("OpcClient::call_method {} not called: {}", shown(method.name), outcome.reason);
        spdlog::error("{}", outcome.reason);
    } else {
        ++stats().commands_failed;
        spdlog::error("OpcClient::call_method {} failed: {}{}{}", shown(method.name), outcome.status,
                      outcome.reason.empty() ? "" : ", ", outcome.reason);
    }
    answer(reply, outcome.status, outcome.reason, outcome.outputs);
}

// The size is the number of channels whose last write to reach the server failed, since a good
// write removes its entry.
void CommandWriter::summarize_failures() { write_digest.report(session.port().name, write_failures.size()); }

bool CommandWriter::expired(const msg& m) const {
    // Only a command that came before the session did waited for it; one that waits behind
    // a read on a live session is written however long the read takes.
    if (m.at == std::chrono::steady_clock::time_point{} || m.at >= session.session_started()) return false;
    // The wait runs from arrival to the start of the session. With a limit of 60 s and a session
    // that started at 75 s, a command from 10 s waited 65 s and is dropped, while one from 15 s
    // waited exactly 60 s and is written.
    const auto waited = session.session_started() - m.at;
    const std::chrono::seconds limit(session.port().delivery.command_max_age_s);
    if (waited <= limit) return false;
    ++stats().commands_expired;
    // The logged age runs up to now, so it can be larger than the wait compared above.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m.at);
    spdlog::warn("OpcClient::process_queue command on {} not written: it waited {} s for the session to come back, "
                 "longer than command_max_age_s ({} s)",
                 shown(m.topic), age.count(), limit.count());
    return true;
}

bool CommandWriter::came_before_service(const msg& m) const {
    // A subscriber that outlived a pause of the process hands over what it took before the
    // member served again: sent while the member was stopped, its partner wrote it.
    if (!role().redundant() || m.at == std::chrono::steady_clock::time_point{} || m.at >= role().serving_since()) {
        return false;
    }
    spdlog::info("OpcClient::process_queue command on {} came before this member served again; left to the "
                 "active member",
                 shown(m.topic));
    return true;
}

// Turns the payload into the plain text that write_value() converts. On failure the refusal is
// stored, so the caller can answer with it at once.
bool CommandWriter::command_text(const OpcParam& param, const std::string& payload, std::string& text) {
    std::string why;
    if (session.payload_format().command_text(payload, text, why)) return true;
    refuse(fmt::format("OpcClient::write_value cannot write value: {} to parameter {}, type {}, err: {}",
                       shown(payload), shown(param.name), shown(param.value_type), shown(why)));
    return false;
}

// Logs the line and keeps it for the answer. Each path that returns -1 or -2 has to come through
// here, or the answer would carry the refusal of an earlier command.
void CommandWriter::refuse(std::string line) {
    spdlog::error("{}", line);
    refusal = std::move(line);
}

// A failure is a repeat only when the channel's last one had the same code: codes A, A, B, A give
// false, true, false, false. A good write in between erases the entry, so the next failure is new
// again. Repeats go to the digest instead of the log, and write_quiet tells process_queue() to
// leave out its line too.
bool CommandWriter::repeated_write_failure(const OpcParam& param, UA_StatusCode status) {
    auto [it, fresh] = write_failures.emplace(&param, status);
    const bool repeat = !fresh && it->second == status;
    it->second = status;
    write_digest.failed(repeat, fmt::format("par {}: {}", shown(param.name), UA_StatusCode_name(status)));
    if (repeat) write_digest.report(session.port().name, write_failures.size());
    write_quiet = repeat;
    return repeat;
}

// The node returned may lie in `scratch`, so the caller must keep that alive until the write is
// done. On nullptr the refusal is already stored, and the caller only has to return -1.
const UA_NodeId* CommandWriter::write_target(const OpcParam& param, bool array, UaNodeId& scratch,
                                            const std::string& value, const char* operation) {
    const UA_NodeId* node = session.channels().node_of(param, array, &scratch);
    if (node == nullptr) {
        refuse(fmt::format("OpcClient::{} param {}: the server has no namespace {}, value {} not written", operation,
                           shown(param.name), shown(param.ns_uri), shown(value)));
    }
    return node;
}

int CommandWriter::write_value(const OpcParam& param, const std::string& value) {
    spdlog::debug("OpcClient::write_value param: {} val: {}", shown(param.name), shown(value));
    if (param.read_only) {
        refuse(fmt::format("OpcClient::write_value param {} is read only, value {} not written", shown(param.name),
                      shown(value)));
        return -1;
    }
    // An element is written through its array node, whether the channel table reads it from the
    // literal node or by index range.
    if (param.is_arr_elem) return write_arr_elem(param, value);

    UaVariant variant;
    try {
        // False means a type that cannot be written (-1); an exception means that this value could
        // not be converted to the type (-2).
        if (!text_to_scalar(param.value_type, value, *variant.get())) {
            refuse(fmt::format("OpcClient::write_value cannot write type: {}", shown(param.value_type)));
            return -1;
        }
    } catch (const std::exception& e) {
        refuse(fmt::format("OpcClient::write_value cannot write value: {} to parameter {}, type {}, err: {}", shown(value),
                      shown(param.name), shown(param.value_type), e.what()));
        return -2;
    }
    UaNodeId scratch;
    const UA_NodeId* node = write_target(param, false, scratch, value, "write_value");
    if (node == nullptr) return -1;
    return send(param, *node, *variant, value);
}

// Follows the steps of write_value(), but the session builds the variant from JSON. Nothing is
// sent until the payload has parsed, the value has been built and the node has been found.
int CommandWriter::write_struct(const OpcParam& param, const std::string& payload) {
    spdlog::debug("OpcClient::write_value param: {} val: {}", shown(param.name), shown(payload));
    if (param.read_only) {
        refuse(fmt::format("OpcClient::write_value param {} is read only, value {} not written", shown(param.name),
                           shown(payload)));
        return -1;
    }
    if (param.is_arr_elem) {
        refuse(fmt::format("OpcClient::write_arr_elem cannot write type: {}", shown(param.value_type)));
        return -1;
    }
    const auto cannot = [&](const std::string& why) {
        refuse(fmt::format("OpcClient::write_value cannot write value: {} to parameter {}, type {}, err: {}",
                           shown(payload), shown(param.name), shown(param.value_type), shown(why)));
        return -2;
    };
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (document.is_discarded()) return cannot("not JSON");
    // {"value": {...}} (or an array there) carries the value; otherwise the object itself is
    // the value, without the members that address the answer.
    nlohmann::json value;
    // Only an object or array under "value" is unwrapped: {"value": {"x": 1}} writes {"x": 1},
    // while {"value": 5} is taken whole, as a structure with a member named value. A payload that
    // is an array is also taken whole.
    const auto inner = document.is_object() ? document.find("value") : document.end();
    if (document.is_object() && inner != document.end() && (inner->is_object() || inner->is_array())) {
        value = std::move(*inner);
    } else {
        if (document.is_object()) {
            document.erase("reply_to");
            document.erase("correlation");
        }
        value = std::move(document);
    }
    UaVariant variant;
    std::string why;
    if (!session.struct_value(param, value, *variant.get(), why)) return cannot(why);
    UaNodeId scratch;
    const UA_NodeId* node = write_target(param, false, scratch, payload, "write_value");
    if (node == nullptr) return -1;
    return send(param, *node, *variant, payload);
}

// The last step for scalars and structures; array elements have their own write. `value` is the
// command's text and serves only the log.
int CommandWriter::send(const OpcParam& param, const UA_NodeId& node, const UA_Variant& variant,
                        const std::string& value) {
    const UA_StatusCode status = session.write_value_attribute(node, variant);
    // A write that finds the connection gone marks the session lost like a read does, so the
    // next commands wait for the reconnection instead of failing one after another.
    session.lost_on(status);
    if (status == UA_STATUSCODE_GOOD) {
        write_failures.erase(&param);
        spdlog::info("OpcClient::write_value ok param: {}, value: {}", shown(param.node_id), shown(value));
        return 0;
    }
    // Kept for process_queue(), which answers with its name when it sees -3.
    server_status = status;
    if (!repeated_write_failure(param, status)) {
        spdlog::error("OpcClient::write_value error: {}, param: {}, value: {}", static_cast<int32_t>(status),
                      shown(param.name), shown(value));
    }
    return -3;
}

// Reads the whole array, changes one element in the local copy and writes the whole array back.
// The checks and the conversion come before the write, so a refusal or a conversion error leaves
// the server's array as it was.
int CommandWriter::write_arr_elem(const OpcParam& param, const std::string& value) {
    UaNodeId scratch;
    const UA_NodeId* array_id = write_target(param, true, scratch, value, "write_arr_elem");
    if (array_id == nullptr) return -1;
    const UA_NodeId& array_node = *array_id;
    const auto index = static_cast<uint64_t>(param.arr_index);
    UaVariant array;
    try {
        UA_StatusCode status = session.read_value(array_node, array.get());
        session.lost_on(status);
        if (status != UA_STATUSCODE_GOOD) {
            // A failed read returns -1 and not -3, as no write was tried: it counts as refused,
            // and the sender gets this line rather than a status name.
            refuse(fmt::format("OpcClient::write_arr_elem: error reading {} with code {}", shown(param.arr_node_id), status));
            return -1;
        }
        const uint64_t length = array->arrayLength;  // 0 for a scalar
        // The index counts from 0, so an array of 4 takes 0 to 3. A scalar has length 0 and is
        // refused at any index.
        if (index >= length) {
            refuse(fmt::format("OpcClient::write_arr_elem: array index {} is more than array size ({})", index, length));
            return -1;
        }
        const UA_DataType* type = element_write_type(param.value_type);
        if (!type) {
            refuse(fmt::format("OpcClient::write_arr_elem cannot write type: {}", shown(param.value_type)));
            return -1;
        }
        // The element is patched in place, so its size must be the one value_type names.
        if (array->type != type) {
            refuse(fmt::format("OpcClient::write_arr_elem: {} holds {} elements, type {} not written",
                          shown(param.arr_node_id), array->type ? array->type->typeName : "no",
                          shown(param.value_type)));
            return -1;
        }
        // The data is one block of equal elements: with a 4-byte type, index 3 starts at byte 12.
        // This holds only after the checks of length and type above.
        void* element = static_cast<char*>(array.get()->data) + index * type->memSize;
        text_to_element(param.value_type, value, element);

        status = session.write_value_attribute(array_node, *array);
        session.lost_on(status);
        if (status == UA_STATUSCODE_GOOD) {
            write_failures.erase(&param);
            spdlog::info("OpcClient::write_arr_elem: write {} [{}] ok", shown(param.arr_node_id), param.arr_index + 1);
            return 0;
        }
        server_status = status;
        if (!repeated_write_failure(param, status)) {
            spdlog::error("OpcClient::write_arr_elem: write error {} [{}] with code {}", shown(param.arr_node_id),
                          param.arr_index + 1, status);
        }
        return -3;
    } catch (const std::exception& e) {
        refuse(fmt::format("OpcClient::write_arr_elem: exception {}", e.what()));
        return -2;
    }
}

}  // namespace tarn
