// The json payload (value_json.h): {"value": V, "ts": "...", "status": "Good"}, with both
// timestamps asked for; Good and Uncertain values go out, a failed read publishes the
// channel's status with "value": null, and so does every channel when the session is lost.
// A command is either the text to convert or {"value": V} (a number or a boolean as its
// JSON text, a string as its content), with "reply_to" (and "correlation") when its sender
// wants an answer (command_answer.h). Messages carry their own "ts", so they can be kept
// in the buffer and replayed. Server-defined structures are written as JSON objects
// through the session's decoder (struct_types.h).
#include <nlohmann/json.hpp>

#include "opc/payload_format.h"
#include "opc/value_json.h"

namespace tarn {

namespace {

class JsonFormat final : public PayloadFormat {
public:
    const char* name() const override { return "json"; }
    UA_TimestampsToReturn timestamps() const override { return UA_TIMESTAMPSTORETURN_BOTH; }
    bool publishes(UA_StatusCode status) const override {
        return status == UA_STATUSCODE_GOOD || UA_StatusCode_isUncertain(status);
    }
    void write_value(const UA_Variant& value, const UA_DataValue& data, UA_DateTime read_time,
                     std::string& out) const override {
        const UA_StatusCode status = data.hasStatus ? data.status : UA_STATUSCODE_GOOD;
        out.clear();
        append_json_message(out, &value, message_time(data, read_time), status, structures);
    }
    std::optional<std::string> failure_message(UA_StatusCode status, UA_DateTime now) const override {
        return json_message(nullptr, now, status);
    }
    std::optional<std::string> outage_message(UA_StatusCode status, UA_DateTime now) const override {
        return json_message(nullptr, now, status);
    }
    bool command_text(const std::string& payload, std::string& text, std::string& why) const override;
    bool replayable() const override { return true; }
    void reply_address(const std::string& payload, ReplyAddress& out) const override;
    bool use_structures(const ExtensionDecoder* decoder) override {
        structures = decoder;
        return true;
    }

private:
    const ExtensionDecoder* structures = nullptr;  // the session's, set once by the client
};

void JsonFormat::reply_address(const std::string& payload, ReplyAddress& out) const {
    const auto first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || payload[first] != '{') return;
    const nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (!document.is_object()) return;
    const auto to = document.find("reply_to");
    if (to == document.end() || !to->is_string()) return;
    out.topic = to->get<std::string>();
    out.property = false;
    out.correlation.clear();
    const auto correlation = document.find("correlation");
    if (correlation != document.end()) {
        out.correlation = correlation->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

bool JsonFormat::command_text(const std::string& payload, std::string& text, std::string& why) const {
    text = payload;
    const auto first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || payload[first] != '{') return true;
    why = "not a JSON object with a \"value\" number, boolean or string";
    try {
        const nlohmann::json document = nlohmann::json::parse(payload);
        const auto value = document.find("value");
        if (value != document.end()) {
            if (value->is_string()) {
                text = value->get<std::string>();
                return true;
            }
            if (value->is_number() || value->is_boolean()) {
                text = value->dump();
                return true;
            }
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    return false;
}

}  // namespace

std::unique_ptr<PayloadFormat> make_json_format() { return std::make_unique<JsonFormat>(); }

}  // namespace tarn
