// The text payload: a value message is the value's text (value_text.h) up to its first NUL
// byte, with no time and no status; only Good values go out, and a failed read or a lost
// session publishes nothing (the log says it). A command's payload is the text to convert,
// every byte of it (a NUL included: a STRING keeps it, a number with one is refused). Text
// messages are not buffered: a replayed value could not be
// told from a live one.
#include <cstring>

#include "opc/payload_format.h"
#include "opc/value_text.h"

namespace tarn {

namespace {

std::string up_to_nul(std::string text) {
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

class TextFormat final : public PayloadFormat {
public:
    const char* name() const override { return "text"; }
    UA_TimestampsToReturn timestamps() const override { return UA_TIMESTAMPSTORETURN_NEITHER; }
    bool publishes(UA_StatusCode status) const override { return status == UA_STATUSCODE_GOOD; }
    std::string value_message(const UA_Variant& value, const UA_DataValue&, UA_DateTime) const override {
        return up_to_nul(variant_to_string(value));
    }
    std::optional<std::string> failure_message(UA_StatusCode, UA_DateTime) const override { return std::nullopt; }
    std::optional<std::string> outage_message(UA_StatusCode, UA_DateTime) const override { return std::nullopt; }
    bool command_text(const std::string& payload, std::string& text, std::string&) const override {
        text = payload;
        return true;
    }
    bool replayable() const override { return false; }
};

}  // namespace

std::unique_ptr<PayloadFormat> make_text_format() { return std::make_unique<TextFormat>(); }

}  // namespace tarn
