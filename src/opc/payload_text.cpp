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


class TextFormat final : public PayloadFormat {
public:
    const char* name() const override { return "text"; }
    UA_TimestampsToReturn timestamps() const override { return UA_TIMESTAMPSTORETURN_NEITHER; }
    bool publishes(UA_StatusCode status) const override { return status == UA_STATUSCODE_GOOD; }
    void write_value(const UA_Variant& value, const UA_DataValue&, UA_DateTime, std::string& out) const override {
        out.clear();
        append_variant_text(out, value);
        const size_t nul = out.find('\0');
        if (nul != std::string::npos) out.resize(nul);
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
