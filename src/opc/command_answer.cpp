/*
 * Builds the JSON answer to a command and checks the topic it is to go to. The address comes from
 * the command's MQTT 5 properties through reply_of(), or is filled in elsewhere from the payload,
 * and its property flag decides how answer_message() writes the correlation.
 */
#include "opc/command_answer.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "opc/value_json.h"

namespace tarn {

namespace {

// The largest topic an MQTT packet can carry.
constexpr size_t topic_max = 65535;

// dump() throws on text that is not UTF-8, which makes it the test.
bool valid_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

ReplyAddress reply_of(const msg& command) {
    ReplyAddress to;
    if (command.reply_to.empty()) return to;
    to.topic = command.reply_to;
    to.correlation = command.correlation;
    to.property = true;
    return to;
}

std::string reply_topic_problem(const std::string& topic) {
    if (topic.empty()) return "is empty";
    if (topic.size() > topic_max) return "is longer than 65535 bytes";
    // The explicit length 3 keeps the NUL in the set; without it the string would end before it.
    if (topic.find_first_of(std::string("+#\0", 3)) != std::string::npos) return "holds a wildcard or a NUL byte";
    return {};
}

msg answer_message(const ReplyAddress& to, const std::string& status, const std::string& reason, UA_DateTime now,
                   const std::string& outputs) {
    // The keys in the order of the json value messages, with their spacing.
    std::string body = "{\"status\": " + json_quoted(status) + ", \"ts\": ";
    append_json_time(body, now);
    if (to.property) {
        if (!to.correlation.empty() && valid_utf8(to.correlation)) body += ", \"correlation\": " + json_quoted(to.correlation);
    } else if (!to.correlation.empty()) {
        // Already JSON text, so it goes in unquoted: 7 stays a number.
        body += ", \"correlation\": " + to.correlation;
    }
    if (!reason.empty()) body += ", \"reason\": " + json_quoted(reason);
    if (!outputs.empty()) body += ", \"outputs\": " + outputs;
    body += "}";
    msg answer;
    answer.topic = to.topic;
    answer.value = std::move(body);
    answer.qos = 1;
    answer.retain = false;
    answer.answer = true;
    if (to.property) answer.correlation = to.correlation;
    return answer;
}

}  // namespace tarn
