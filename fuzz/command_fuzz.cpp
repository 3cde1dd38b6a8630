// Fuzz harness: a command as it arrives from the broker, through the command path.
//
// Input: the topic up to the first NUL byte, the payload after it (all of the input is
// the topic when there is no NUL). The topic is split by parse_topic and looked up with
// OpcPort::findParam in a fixed port model that has a channel of every value_type (an
// unknown one and an empty one included) and an array-element channel of each; a channel
// found is converted the way CommandWriter::write_value and write_arr_elem convert it. Then
// the payload goes through text_to_scalar and text_to_element for every value_type, and
// the two must agree. std::invalid_argument and std::out_of_range are the conversions'
// own refusals and are caught as the callers catch them; any other exception is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <open62541/types.h>

#include "config/opc_config.h"
#include "fuzz_support.h"
#include "opc/topics.h"
#include "opc/ua_handles.h"
#include "opc/value_convert.h"

namespace {

using nlohmann::json;
using tarn::OpcParam;
using tarn::OpcPort;

struct Kind {
    const char* value_type;
    const char* channel;  // channel name in the model; "<channel>_elem" is its array element
    int ua_index;         // type written; -1: value_type not accepted
    bool element;         // written as an array element
};

const Kind kKinds[] = {
    {"BOOL", "bool", UA_TYPES_BOOLEAN, true},     {"INT8", "int8", UA_TYPES_SBYTE, true},
    {"UINT8", "uint8", UA_TYPES_BYTE, true},      {"INT16", "int16", UA_TYPES_INT16, true},
    {"UINT16", "uint16", UA_TYPES_UINT16, true},  {"INT32", "int32", UA_TYPES_INT32, true},
    {"UINT32", "uint32", UA_TYPES_UINT32, true},  {"INT64", "int64", UA_TYPES_INT64, true},
    {"UINT64", "uint64", UA_TYPES_UINT64, true},  {"FLOAT", "float", UA_TYPES_FLOAT, true},
    {"DOUBLE", "double", UA_TYPES_DOUBLE, true},  {"STRING", "string", UA_TYPES_STRING, false},
    {"Int32", "unknown", -1, false},              {"", "untyped", -1, false},
};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// Two classes with the same channels; devices with plain, negative, wide and zero sids.
const char* const kDevices = R"([
    {"sid": 2, "name": "two", "cname": "all"},
    {"sid": -1, "name": "minus one", "cname": "pump_a"},
    {"sid": 70000, "name": "wide", "cname": "all"},
    {"sid": 0, "name": "zero", "cname": "pump_a"}
])";

json channels() {
    json list = json::array();
    int element = 0;
    for (const Kind& kind : kKinds) {
        list.push_back({{"name", kind.channel},
                        {"value_type", kind.value_type},
                        {"node_id", std::string(kind.channel) + ".Value"}});
        list.push_back({{"name", std::string(kind.channel) + "_elem"},
                        {"value_type", kind.value_type},
                        {"node_id", std::string(kind.channel) + ".Arr[" + std::to_string(element++ % 4 + 1) + "]"}});
    }
    list.push_back({{"name", "locked"}, {"value_type", "INT32"}, {"node_id", "Locked"}, {"read_only", true}});
    // "[0]" names no element: index -1, refused by the array length check of the writer.
    list.push_back({{"name", "before_first"}, {"value_type", "UINT16"}, {"node_id", "Arr[0]"}});
    return list;
}

const OpcPort& model() {
    static const OpcPort port = [] {
        const json set_config = {{"channels", channels()}};
        const json description = {
            {"connection", {{"type", "opc.ua"}, {"name", "fuzz"}, {"tcp", {{"url", "opc.tcp://127.0.0.1"}, {"port", 4840}}}}},
            {"parameters", {{{"cname", "all"}, {"config", set_config}}, {{"cname", "pump_a"}, {"config", set_config}}}},
            {"devices", json::parse(kDevices)}};
        OpcPort built;
        FUZZ_CHECK(built.fill(description));
        FUZZ_CHECK(built.devices.size() == 4);
        for (const auto& device : built.devices) FUZZ_CHECK(device.params.size() == 2 * kKindCount + 2);
        return built;
    }();
    return port;
}

// An element slot of exactly `size` bytes on the heap, so a write past it is seen by
// AddressSanitizer (operator new[] aligns it for any element type).
class Slot {
public:
    explicit Slot(size_t size) : size(size), bytes(new unsigned char[size]) { std::memset(bytes.get(), 0xA5, size); }
    void* data() { return bytes.get(); }
    bool untouched() const {
        for (size_t i = 0; i < size; ++i)
            if (bytes[i] != 0xA5) return false;
        return true;
    }
    bool holds(const std::vector<unsigned char>& value) const {
        return value.size() == size && std::memcmp(value.data(), bytes.get(), size) == 0;
    }

private:
    size_t size;
    std::unique_ptr<unsigned char[]> bytes;
};

enum class Outcome { written, refused_type, bad_text, out_of_range };

// As CommandWriter::write_value and write_arr_elem convert before writing.
void convert_as_the_client(const OpcParam& param, const std::string& payload) {
    if (param.read_only) return;
    try {
        if (param.is_arr_elem) {
            const UA_DataType* type = tarn::element_write_type(param.value_type);
            if (type == nullptr) return;
            Slot slot(type->memSize);
            FUZZ_CHECK(tarn::text_to_element(param.value_type, payload, slot.data()));
            return;
        }
        tarn::UaVariant value;
        if (tarn::text_to_scalar(param.value_type, payload, *value.get()))
            FUZZ_CHECK(value->type == tarn::scalar_write_type(param.value_type));
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

// Both conversions of `text` for one value_type, checked against what the header promises
// and against each other.
void convert_every_way(const Kind& kind, const std::string& text) {
    const UA_DataType* expected = kind.ua_index < 0 ? nullptr : &UA_TYPES[kind.ua_index];
    FUZZ_CHECK(tarn::scalar_write_type(kind.value_type) == expected);
    FUZZ_CHECK(tarn::element_write_type(kind.value_type) == (kind.element ? expected : nullptr));

    Outcome scalar = Outcome::refused_type;
    std::vector<unsigned char> scalar_bytes;
    tarn::UaVariant value;
    try {
        if (tarn::text_to_scalar(kind.value_type, text, *value.get())) {
            scalar = Outcome::written;
            FUZZ_CHECK(expected != nullptr);
            FUZZ_CHECK(UA_Variant_isScalar(value.get()) && value->type == expected);
            if (kind.ua_index == UA_TYPES_STRING) {
                const auto& s = *static_cast<const UA_String*>(value->data);
                const std::string written = s.length == 0 ? std::string()
                                                          : std::string(reinterpret_cast<const char*>(s.data), s.length);
                FUZZ_CHECK(written == text);
            } else {
                const auto* raw = static_cast<const unsigned char*>(value->data);
                scalar_bytes.assign(raw, raw + expected->memSize);
            }
            if (kind.ua_index == UA_TYPES_BOOLEAN)
                FUZZ_CHECK(*static_cast<const UA_Boolean*>(value->data) == !(text == "0" || text == "false"));
        } else {
            FUZZ_CHECK(expected == nullptr);
        }
    } catch (const std::invalid_argument&) {
        scalar = Outcome::bad_text;
    } catch (const std::out_of_range&) {
        scalar = Outcome::out_of_range;
    }
    if (scalar != Outcome::written) FUZZ_CHECK(value->type == nullptr);  // left as it was

    if (!kind.element) {
        Slot none(0);
        FUZZ_CHECK(!tarn::text_to_element(kind.value_type, text, none.data()));
        return;
    }
    Slot slot(expected->memSize);
    Outcome element = Outcome::refused_type;
    try {
        if (tarn::text_to_element(kind.value_type, text, slot.data())) element = Outcome::written;
    } catch (const std::invalid_argument&) {
        element = Outcome::bad_text;
    } catch (const std::out_of_range&) {
        element = Outcome::out_of_range;
    }
    FUZZ_CHECK(element == scalar);
    if (element == Outcome::written) {
        FUZZ_CHECK(slot.holds(scalar_bytes));
    } else {
        FUZZ_CHECK(slot.untouched());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    tarn::fuzz::quiet_logging();
    // Every channel of the model is found from the topic the service builds for it.
    const OpcPort& port = model();
    for (const auto& device : port.devices) {
        for (const auto& param : device.params) {
            std::string topic, cname, sid, name;
            tarn::make_topic(topic, device, param);
            FUZZ_CHECK(tarn::parse_topic(topic + "/on", cname, sid, name));
            OpcParam found;
            FUZZ_CHECK(port.findParam(cname, sid, name, found) && found.name == param.name);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string topic = input.substr(0, nul);
    const std::string payload = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    std::string cname, sid, name;
    if (tarn::parse_topic(topic, cname, sid, name)) {
        // The parts put back into the tree's shape split into the same parts.
        std::string again_cname, again_sid, again_name;
        const std::string again = "/devices/" + cname + "_" + sid + "/controls/" + name + "/on";
        FUZZ_CHECK(tarn::parse_topic(again, again_cname, again_sid, again_name));
        FUZZ_CHECK(again_cname == cname && again_sid == sid && again_name == name);
        FUZZ_CHECK(sid.find('_') == std::string::npos);

        OpcParam param;
        if (model().findParam(cname, sid, name, param)) {
            FUZZ_CHECK(param.name == name && (cname == "all" || cname == "pump_a"));
            convert_as_the_client(param, payload);
        }
    }
    for (const Kind& kind : kKinds) convert_every_way(kind, payload);
    return 0;
}
