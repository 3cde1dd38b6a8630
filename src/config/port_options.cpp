/*
 * Turns the optional connection keys of a port from JSON into typed options, and the enums back
 * into the names used in messages. An absent key leaves the caller's field alone, so defaults have
 * to be in place before a reader runs. The readers treat bad values in two ways: the delivery and
 * reading keys log the value and carry on with a usable setting, while the security section stops
 * at the first fault and hands back a text with false. Nothing is kept between calls.
 */
#include "config/port_options.h"

#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "config/topic_template.h"
#include "core/shown.h"

namespace tarn {

namespace {

// Matched letter by letter by known_policy. The refusal text in read_port_security spells the same
// names out again, so a change here needs one there.
const char* const kPolicies[] = {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};

// True means "carry on", which covers an absent key as well as a good one; `field` is then the old
// value or the new text. Only a value of another type gives false, and `error` is written in that
// case alone.
bool take_text(const nlohmann::json& object, const char* key, std::string& field, std::string& error) {
    const auto* value = json_read::find_member(object, key);
    if (value == nullptr) return true;
    if (!value->is_string()) {
        error = std::string("security ") + key + " must be a text, not " + value->dump();
        return false;
    }
    field = value->get<std::string>();
    return true;
}

// The same contract as take_text. Only a JSON true or false passes: 1 or "true" in quotes is
// refused, not converted.
bool take_flag(const nlohmann::json& object, const char* key, bool& field, std::string& error) {
    const auto* value = json_read::find_member(object, key);
    if (value == nullptr) return true;
    if (!value->is_boolean()) {
        error = std::string("security ") + key + " must be true or false, not " + value->dump();
        return false;
    }
    field = value->get<bool>();
    return true;
}

}  // namespace

const char* read_mode_name(ReadMode mode) {
    switch (mode) {
        case ReadMode::batch: return "batch";
        case ReadMode::subscribe: return "subscribe";
        default: return "single";
    }
}

// These are the spellings read_port_security accepts for "mode", so a name printed from here can
// be put back into the configuration.
const char* security_mode_name(SecurityMode mode) {
    switch (mode) {
        case SecurityMode::sign: return "Sign";
        case SecurityMode::sign_and_encrypt: return "SignAndEncrypt";
        default: return "None";
    }
}

bool through_edge_node(Payload payload) { return payload == Payload::sparkplug; }

const char* payload_name(Payload payload) {
    switch (payload) {
        case Payload::json: return "json";
        case Payload::sparkplug: return "sparkplug";
        default: return "text";
    }
}

// Each key is judged on its own, so a bad "qos" does not stop "retain" from being read. `out` is
// written only after a value has passed its check, which is why a refused key still holds the
// earlier setting.
void read_delivery(const nlohmann::json& object, const std::string& where, Delivery& out) {
    if (!object.is_object()) return;
    // `kept` must be the setting that stays in force, as the line tells the operator what the port
    // will really use.
    const auto refuse = [&](const char* key, const nlohmann::json& value, const char* expected, const std::string& kept) {
        spdlog::error("OpcConfig: {}: {} {} is not {}; using {}", shown(where), key, shown(value.dump()), expected,
                      kept);
    };
    // A whole number in [lo, hi].
    const auto whole = [](const nlohmann::json& value, int64_t lo, int64_t hi) {
        // The type test comes first because get would throw for a text; 1.0 is a float to the
        // library and is refused too. An unsigned number above the int64 range turns negative in
        // get, so 18446744073709551615 reads as -1 and fails a lower bound of 0.
        return value.is_number_integer() && value.get<int64_t>() >= lo && value.get<int64_t>() <= hi;
    };
    if (const auto* value = json_read::find_member(object, "payload")) {
        // Anything but a text becomes the empty string, which matches none of the names and so
        // ends in the refusal below.
        const std::string text = value->is_string() ? value->get<std::string>() : std::string();
        if (text == "text" || text == "json" || text == "sparkplug") {
            out.payload = text == "json" ? Payload::json : text == "sparkplug" ? Payload::sparkplug : Payload::text;
        } else {
            refuse("payload", *value, "\"text\", \"json\" or \"sparkplug\"",
                   std::string("\"") + payload_name(out.payload) + "\"");
        }
    }
    if (const auto* value = json_read::find_member(object, "retain")) {
        if (value->is_boolean()) {
            out.retain = value->get<bool>();
        } else {
            refuse("retain", *value, "true or false", out.retain ? "true" : "false");
        }
    }
    // The pairs carry pointers to the fields, so writing through the copied `field` still reaches
    // `out`.
    for (auto [key, field] : {std::pair{"qos", &out.qos}, std::pair{"command_qos", &out.command_qos}}) {
        if (const auto* value = json_read::find_member(object, key)) {
            if (whole(*value, 0, 1)) {
                *field = static_cast<int>(value->get<int64_t>());
            } else {
                refuse(key, *value, "0 or 1", std::to_string(*field));
            }
        }
    }
    for (auto [key, field] :
         {std::pair{"heartbeat_s", &out.heartbeat_s}, std::pair{"command_max_age_s", &out.command_max_age_s}}) {
        if (const auto* value = json_read::find_member(object, key)) {
            // The upper bound is the largest uint32_t, so the cast cannot lose bits: 4294967296 is
            // refused instead of turning into 0.
            if (whole(*value, 0, 0xFFFFFFFFLL)) {
                *field = static_cast<uint32_t>(value->get<int64_t>());
            } else {
                refuse(key, *value, "a whole number of seconds, 0 or more", std::to_string(*field));
            }
        }
    }
    if (const auto* value = json_read::find_member(object, "topic_template")) {
        // An empty `why` is the sign of acceptance; otherwise it completes the sentence "it ..."
        // in the log line.
        const std::string why = value->is_string() ? template_problem(value->get<std::string>()) : "is not a text";
        if (why.empty()) {
            out.topic_template = value->get<std::string>();
        } else {
            // An empty stored template stands for the built-in one, so the message shows that
            // default instead of a pair of empty quotes.
            const std::string& kept = out.topic_template.empty() ? std::string(default_topic_template) : out.topic_template;
            refuse("topic_template", *value, ("a usable template: it " + why).c_str(), "\"" + shown_text(kept) + "\"");
        }
    }
}

// The comparison is exact: "basic256sha256" is unknown, and so is an empty name. Callers for whom
// empty means "no choice" must test for that first, as read_port_security does.
bool known_policy(const std::string& name) {
    for (const char* p : kPolicies) {
        if (name == p) return true;
    }
    return false;
}

// Joins without checking, so the name should have passed known_policy before.
std::string policy_uri(const std::string& name) { return "http://opcfoundation.org/UA/SecurityPolicy#" + name; }

// The two keys fall back differently: a bad "read_mode" sets `mode` to single whatever it held,
// while a bad "read_batch" leaves `batch` as the caller passed it.
void read_port_reading(const nlohmann::json& connection, const std::string& port_name, ReadMode& mode,
                       uint32_t& batch) {
    if (!connection.is_object()) return;
    if (const auto* value = json_read::find_member(connection, "read_mode")) {
        const std::string text = value->is_string() ? value->get<std::string>() : std::string();
        if (value->is_string() && (text == "single" || text == "batch" || text == "subscribe")) {
            mode = text == "batch" ? ReadMode::batch : text == "subscribe" ? ReadMode::subscribe : ReadMode::single;
        } else {
            spdlog::error("OpcPort::fill port {}: read_mode {} is not \"single\", \"batch\" or \"subscribe\"; "
                          "using \"single\"",
                          shown(port_name), shown(value->dump()));
            mode = ReadMode::single;
        }
    }
    if (const auto* value = json_read::find_member(connection, "read_batch")) {
        // Zero is refused along with negatives. The upper bound protects the cast: 4294967296
        // would otherwise become a batch of 0.
        if (value->is_number_integer() && value->get<int64_t>() > 0 && value->get<int64_t>() <= 0xFFFFFFFFLL) {
            batch = static_cast<uint32_t>(value->get<int64_t>());
        } else {
            spdlog::error("OpcPort::fill port {}: read_batch {} is not a positive integer; ignored", shown(port_name),
                          shown(value->dump()));
        }
    }
}

// On false `out` may already hold some of the new texts and flags, so the caller has to discard it
// and not go on with a half-read section.
bool read_port_security(const nlohmann::json& connection, SecurityConfig& out, std::string& error) {
    if (!connection.is_object()) return true;
    const auto* section = json_read::find_member(connection, "security");
    // An explicit null counts as no section, and `out` keeps its defaults.
    if (section == nullptr || section->is_null()) return true;
    if (!section->is_object()) {
        error = "security must be an object, not " + section->dump();
        return false;
    }
    // These two are read as texts first because their fields are enums, converted further down.
    // The chain stops at the first wrong type, so `error` names the first bad key in the order
    // tested here.
    std::string identity, mode;
    if (!take_text(*section, "identity", identity, error) || !take_text(*section, "mode", mode, error) ||
        !take_text(*section, "policy", out.policy, error) ||
        !take_text(*section, "certificate", out.certificate, error) ||
        !take_text(*section, "private_key", out.private_key, error) ||
        !take_text(*section, "trust_dir", out.trust_dir, error) ||
        !take_flag(*section, "trust_all", out.trust_all, error) ||
        !take_flag(*section, "allow_plain_password", out.allow_plain_password, error)) {
        return false;
    }
    // Empty covers both an absent key and "", and either sets anonymous even if `out` came in with
    // another identity.
    if (identity.empty() || identity == "anonymous") {
        out.identity = Identity::anonymous;
    } else if (identity == "username") {
        out.identity = Identity::username;
    } else {
        error = "security identity \"" + identity + "\" is not \"anonymous\" or \"username\"";
        return false;
    }
    // Case matters here: "Sign" is accepted and "sign" is refused.
    if (mode.empty() || mode == "None") {
        out.mode = SecurityMode::none;
    } else if (mode == "Sign") {
        out.mode = SecurityMode::sign;
    } else if (mode == "SignAndEncrypt") {
        out.mode = SecurityMode::sign_and_encrypt;
    } else {
        error = "security mode \"" + mode + "\" is not \"None\", \"Sign\" or \"SignAndEncrypt\"";
        return false;
    }
    // An empty policy passes as "not chosen". A name that is given is checked even when the mode
    // is None.
    if (!out.policy.empty() && !known_policy(out.policy)) {
        error = "security policy \"" + out.policy +
                "\" is not \"Basic256Sha256\", \"Aes128_Sha256_RsaOaep\" or \"Aes256_Sha256_RsaPss\"";
        return false;
    }
    // The two tests differ exactly when one of the pair is given without the other. Both empty or
    // both set pass; the files themselves are not opened here.
    if (out.certificate.empty() != out.private_key.empty()) {
        error = "security certificate and private_key go together";
        return false;
    }
    return true;
}

}  // namespace tarn
