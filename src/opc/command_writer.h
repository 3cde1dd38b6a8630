// The command writes of one port: values received on the port's command topics, converted
// by the channel's value_type and written to the server through the port's session
// (write_session.h). A write the server refuses is logged the first time and counted while
// it repeats (summarised once a minute). A command whose sender asked for an answer gets
// exactly one (command_answer.h), pushed to the outgoing queue with the values. The
// acknowledge and confirm commands of the port's events (event_watch.h) come the same way
// and are answered alike.
//
// Thread contract: used on the port worker's thread only; it holds no lock. The command
// queue and the process's counters and role are the only shared objects it touches.
// Ownership: the writer borrows its session, which must outlive it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include <open62541/types.h>

#include "config/opc_config.h"
#include "core/sync_queue.h"
#include "opc/command_answer.h"
#include "opc/event_watch.h"
#include "opc/payload_format.h"
#include "opc/failure_digest.h"
#include "opc/write_session.h"

namespace tarn {

class CommandWriter {
public:
    // `answers`: where answers go (the outgoing queue); without it no command is answered.
    explicit CommandWriter(WriteSession& session, SyncQueue<msg>* answers = nullptr);
    CommandWriter(const CommandWriter&) = delete;
    CommandWriter& operator=(const CommandWriter&) = delete;

    // Drains `commands` while a session is up and the member serves, and writes each value
    // to the channel its topic names. Commands that waited longer than command_max_age_s
    // for a lost session, or came before the member served again, are not written.
    void process_queue(SyncQueue<msg>& commands);
    // Writes the text `value` to `param`: 0 when written, -1 when refused (read-only
    // channel, value_type not accepted, array read failed, index or element type not
    // fitting), -2 when the text does not convert, -3 when the server refuses the write.
    int write_value(const OpcParam& param, const std::string& value);
    // The channel a command topic names, or nullptr: split into its parts and looked up in
    // the port, or, on a port with its own topics, found by the whole command topic.
    const OpcParam* channel_of(const std::string& topic) const;
    // Logs the summary of repeated write failures when it is due.
    void summarize_failures();
    // The port's events: their acknowledge and confirm commands are run through them.
    void set_events(EventWatch* watch) { events = watch; }
    // The method whose call topic `topic` is, or nullptr.
    const OpcMethod* method_of(const std::string& topic) const;

private:
    // write_value of a "STRUCT" channel: the command's JSON object (or its "value" member)
    // encoded for the node's data type; -2 with the reason naming the field that does not fit.
    int write_struct(const OpcParam& param, const std::string& payload);
    // Writes `variant` to `node` for `param` and logs the outcome (`value` is the command's
    // text): 0 when the server took it, -3 when it refused.
    int send(const OpcParam& param, const UA_NodeId& node, const UA_Variant& variant, const std::string& value);
    // write_value of an array element: reads the array, patches the element, writes it back.
    int write_arr_elem(const OpcParam& param, const std::string& value);
    // True (with the warning line and the counter) when `m` waited for a lost session
    // longer than the port's command_max_age_s.
    bool expired(const msg& m) const;
    // True (with a line) when `m` came before this member of a pair last started to serve.
    bool came_before_service(const msg& m) const;
    // The text to write in `text`; false (with the conversion line) when a json port's
    // command holds no usable value.
    bool command_text(const OpcParam& param, const std::string& payload, std::string& text);
    // Logs the line that says why a value is not written, kept for the answer's "reason".
    void refuse(std::string line);
    // The node a write of `param` goes to in this session (its array node when `array`);
    // nullptr, refused with the line that says why, while its namespace URI is unknown.
    const UA_NodeId* write_target(const OpcParam& param, bool array, UaNodeId& scratch, const std::string& value,
                                  const char* operation);
    // Where `command` wants its answer: empty when none was asked for, or (with a warning)
    // when the topic cannot take one.
    ReplyAddress reply_address(const msg& command) const;
    // Sends `status` (and `reason`, and a call's `outputs`) to `to` when an answer was asked for.
    void answer(const ReplyAddress& to, const std::string& status, const std::string& reason = {},
                const std::string& outputs = {});
    // Calls `method` with the arguments of `command` and answers it.
    void call(const OpcMethod& method, const msg& command, const ReplyAddress& reply);
    // A write of `param` the server refused with `status`: true when it repeats the
    // channel's last refusal (then counted, not logged).
    bool repeated_write_failure(const OpcParam& param, UA_StatusCode status);

    // Runs an acknowledge or confirm command of the port's events and answers it.
    void event_command(EventWatch::Action action, const msg& command, const ReplyAddress& reply);

    WriteSession& session;
    SyncQueue<msg>* answers;
    EventWatch* events = nullptr;
    const std::unique_ptr<PayloadFormat> event_format = make_json_format();  // reads the reply_to of event commands and calls
    std::string refusal;                            // the last line that refused a value
    UA_StatusCode server_status = UA_STATUSCODE_GOOD;  // the last write the server refused
    // Command topic -> channel, built once when the port has its own topics (the first
    // channel of a topic wins, as the look-up by parts finds the first); empty otherwise.
    std::unordered_map<std::string, const OpcParam*> by_command_topic;
    // Call topic -> method (the first method of a topic wins).
    std::unordered_map<std::string, const OpcMethod*> by_call_topic;
    FailureDigest write_digest{"writes"};
    // Channels whose last write the server refused, with its code; a repeat of the code is
    // not logged again.
    std::unordered_map<const OpcParam*, UA_StatusCode> write_failures;
    bool write_quiet = false;  // the last write failure was a repeat
};

}  // namespace tarn
