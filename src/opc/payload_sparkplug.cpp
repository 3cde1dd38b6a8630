// The sparkplug payload: the port's devices are devices of the service's Sparkplug B edge
// node (service/sparkplug_node.h), its channels their metrics. A value message is one
// SpMetric (sparkplug_metric.h) with the value's source timestamp; a Good or Uncertain value
// goes out, a failed read as the metric with is_null and the Quality bad. A lost session
// publishes no value: the node sends DDEATH for the port's devices instead, and DBIRTH when
// the session is back (session_ended, session_started). A command's payload is one Metric
// the node took from a DCMD, its value turned into the text the channel converts.
#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "config/sparkplug_config.h"
#include "opc/payload_format.h"
#include "opc/sparkplug_metric.h"
#include "opc/value_json.h"

namespace tarn {

namespace {

using SpMetric = sparkplug::Payload_Metric;

// Appends the `width` low bytes of `bits`, least significant first.
void put_le(std::string& out, uint64_t bits, size_t width) {
    // The shift reaches 8 * (width - 1), so width must be at most 8. With bits 0x1234 and width 2
    // the bytes appended are 0x34, then 0x12.
    for (size_t b = 0; b < width; ++b) out.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
}

// Copies the object's bytes, so a float keeps its bit pattern instead of being converted to an
// integer. T may be at most 8 bytes. The rest of the result stays zero: an Int16 of -2 gives
// 0xFFFE on a little-endian host, with no sign extension, and pack then takes just the low bytes
// it needs.
template <typename T>
uint64_t raw_bits(T v) {
    uint64_t out = 0;
    std::memcpy(&out, &v, sizeof(T));
    return out;
}

// The usual 8-4-4-4-12 form in lower-case hex. The first two bytes of data4 make the fourth group
// and the other six the last one.
std::string guid_text(const UA_Guid& g) {
    return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", g.data1, g.data2,
                       g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                       g.data4[7]);
}

// Two's complement of a signed value sign-extended to 32 bits, as int_value holds it.
uint32_t int_field(int64_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

// Sets the datatype and the value field together, since a reader needs the datatype to interpret
// the field. `p` must point to a value of `type`. An unsupported kind returns false with the
// metric untouched, so the caller can still try another representation.
bool set_scalar(SpMetric& m, const UA_DataType* type, const void* p) {
    switch (type->typeKind) {
        case UA_DATATYPEKIND_BOOLEAN:
            m.set_datatype(spdt::Boolean);
            m.set_boolean_value(*static_cast<const UA_Boolean*>(p));
            return true;
        case UA_DATATYPEKIND_SBYTE:
            m.set_datatype(spdt::Int8);
            // The field is unsigned and 32 bits wide, so an SByte of -1 is stored as 0xFFFFFFFF.
            // sparkplug_command_text undoes this with signed_of and the datatype's width.
            m.set_int_value(int_field(*static_cast<const UA_SByte*>(p)));
            return true;
        case UA_DATATYPEKIND_INT16:
            m.set_datatype(spdt::Int16);
            m.set_int_value(int_field(*static_cast<const UA_Int16*>(p)));
            return true;
        case UA_DATATYPEKIND_INT32:
            m.set_datatype(spdt::Int32);
            m.set_int_value(int_field(*static_cast<const UA_Int32*>(p)));
            return true;
        case UA_DATATYPEKIND_INT64:
            m.set_datatype(spdt::Int64);
            // The cast keeps the bits: -1 is stored as 2^64 - 1, and the Int64 datatype is what
            // tells the reader to take it as signed.
            m.set_long_value(static_cast<uint64_t>(*static_cast<const UA_Int64*>(p)));
            return true;
        case UA_DATATYPEKIND_BYTE:
            m.set_datatype(spdt::UInt8);
            m.set_int_value(*static_cast<const UA_Byte*>(p));
            return true;
        case UA_DATATYPEKIND_UINT16:
            m.set_datatype(spdt::UInt16);
            m.set_int_value(*static_cast<const UA_UInt16*>(p));
            return true;
        case UA_DATATYPEKIND_UINT32:
            m.set_datatype(spdt::UInt32);
            // Unlike the narrower unsigned types, UInt32 travels in the 64-bit field.
            m.set_long_value(*static_cast<const UA_UInt32*>(p));
            return true;
        case UA_DATATYPEKIND_UINT64:
            m.set_datatype(spdt::UInt64);
            m.set_long_value(*static_cast<const UA_UInt64*>(p));
            return true;
        case UA_DATATYPEKIND_FLOAT:
            m.set_datatype(spdt::Float);
            m.set_float_value(*static_cast<const UA_Float*>(p));
            return true;
        case UA_DATATYPEKIND_DOUBLE:
            m.set_datatype(spdt::Double);
            m.set_double_value(*static_cast<const UA_Double*>(p));
            return true;
        case UA_DATATYPEKIND_STRING: {
            const auto* s = static_cast<const UA_String*>(p);
            m.set_datatype(spdt::String);
            // A UA_String carries its length and no terminating NUL, so the length must be passed
            // on.
            m.set_string_value(std::string(reinterpret_cast<const char*>(s->data), s->length));
            return true;
        }
        case UA_DATATYPEKIND_DATETIME:
            m.set_datatype(spdt::DateTime);
            m.set_long_value(sparkplug_time(*static_cast<const UA_DateTime*>(p)));
            return true;
        case UA_DATATYPEKIND_GUID:
            m.set_datatype(spdt::UUID);
            m.set_string_value(guid_text(*static_cast<const UA_Guid*>(p)));
            return true;
        case UA_DATATYPEKIND_BYTESTRING: {
            const auto* s = static_cast<const UA_ByteString*>(p);
            m.set_datatype(spdt::Bytes);
            m.set_bytes_value(std::string(reinterpret_cast<const char*>(s->data), s->length));
            return true;
        }
        default:
            return false;
    }
}

// The array datatypes: each element packed little-endian in `width` bytes.
template <typename T>
std::string pack(const void* data, size_t count, size_t width) {
    std::string out;
    out.reserve(count * width);
    const auto* values = static_cast<const T*>(data);
    // T must be the array's element type and width its size. The Int16 values 1 and -2 become the
    // bytes 01 00 FE FF.
    for (size_t i = 0; i < count; ++i) put_le(out, raw_bits(values[i]), width);
    return out;
}

// Packs the whole array into one bytes value. The metric is written only after the switch, so an
// element type without a case here, such as Guid or ByteString, returns false and leaves it
// unchanged.
bool set_array(SpMetric& m, const UA_Variant& v) {
    const size_t n = v.arrayLength;
    const void* d = v.data;
    std::string bytes;
    uint32_t datatype;
    switch (v.type->typeKind) {
        case UA_DATATYPEKIND_SBYTE: datatype = spdt::Int8Array; bytes = pack<UA_SByte>(d, n, 1); break;
        case UA_DATATYPEKIND_INT16: datatype = spdt::Int16Array; bytes = pack<UA_Int16>(d, n, 2); break;
        case UA_DATATYPEKIND_INT32: datatype = spdt::Int32Array; bytes = pack<UA_Int32>(d, n, 4); break;
        case UA_DATATYPEKIND_INT64: datatype = spdt::Int64Array; bytes = pack<UA_Int64>(d, n, 8); break;
        case UA_DATATYPEKIND_BYTE: datatype = spdt::UInt8Array; bytes = pack<UA_Byte>(d, n, 1); break;
        case UA_DATATYPEKIND_UINT16: datatype = spdt::UInt16Array; bytes = pack<UA_UInt16>(d, n, 2); break;
        case UA_DATATYPEKIND_UINT32: datatype = spdt::UInt32Array; bytes = pack<UA_UInt32>(d, n, 4); break;
        case UA_DATATYPEKIND_UINT64: datatype = spdt::UInt64Array; bytes = pack<UA_UInt64>(d, n, 8); break;
        case UA_DATATYPEKIND_FLOAT: datatype = spdt::FloatArray; bytes = pack<UA_Float>(d, n, 4); break;
        case UA_DATATYPEKIND_DOUBLE: datatype = spdt::DoubleArray; bytes = pack<UA_Double>(d, n, 8); break;
        case UA_DATATYPEKIND_DATETIME: {
            datatype = spdt::DateTimeArray;
            const auto* times = static_cast<const UA_DateTime*>(d);
            // Each instant is converted to Unix milliseconds first, so these elements cannot go
            // through pack, which copies the raw ticks.
            for (size_t i = 0; i < n; ++i) put_le(bytes, sparkplug_time(times[i]), 8);
            break;
        }
        case UA_DATATYPEKIND_BOOLEAN: {
            datatype = spdt::BooleanArray;
            // The flags are padded to whole bytes, so the count goes in front to tell a reader
            // where they end.
            put_le(bytes, n, 4);
            const auto* flags = static_cast<const UA_Boolean*>(d);
            for (size_t i = 0; i < n; i += 8) {
                unsigned char byte = 0;
                for (size_t k = 0; k < 8 && i + k < n; ++k) {
                    // The first flag takes the highest bit. With ten flags of which 0, 2 and 9 are
                    // true, the output is the count 0A 00 00 00, then A0 (0x80 and 0x20), then 40
                    // for flag 9, whose k is 1.
                    if (flags[i + k]) byte |= static_cast<unsigned char>(0x80u >> k);
                }
                bytes.push_back(static_cast<char>(byte));
            }
            break;
        }
        case UA_DATATYPEKIND_STRING: {
            datatype = spdt::StringArray;
            const auto* texts = static_cast<const UA_String*>(d);
            for (size_t i = 0; i < n; ++i) {
                // Each text ends with a NUL, so an empty one still adds a byte and keeps its place
                // in the array.
                bytes.append(reinterpret_cast<const char*>(texts[i].data), texts[i].length);
                bytes.push_back('\0');
            }
            break;
        }
        default:
            return false;
    }
    m.set_datatype(datatype);
    m.set_bytes_value(std::move(bytes));
    return true;
}

// A signed integer of `bits` bits read back from the field that holds its two's complement.
int64_t signed_of(uint64_t field, unsigned bits) {
    // Handled apart because shifting a 64-bit one by 64 below would be undefined.
    if (bits == 64) return static_cast<int64_t>(field);
    const uint64_t sign = uint64_t{1} << (bits - 1);
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    // Masking makes the sender's upper bits irrelevant. For 8 bits, both 0xFE and 0xFFFFFFFE leave
    // 254; its sign bit 0x80 is set, so the result is 254 - 255 - 1 = -2, while 0x7F stays 127.
    const uint64_t v = field & mask;
    return (v & sign) ? static_cast<int64_t>(v) - static_cast<int64_t>(mask) - 1 : static_cast<int64_t>(v);
}

// Writes each value as a serialized metric and turns a command's metric back into text. Its one
// piece of state is the borrowed structure decoder, which use_structures must set before
// structured values are written; all the other operations are const.
class SparkplugFormat final : public PayloadFormat {
public:
    const char* name() const override { return "sparkplug"; }
    UA_TimestampsToReturn timestamps() const override { return UA_TIMESTAMPSTORETURN_BOTH; }
    bool publishes(UA_StatusCode status) const override {
        return status == UA_STATUSCODE_GOOD || UA_StatusCode_isUncertain(status);
    }
    void write_value(const UA_Variant& value, const UA_DataValue& data, UA_DateTime read_time,
                     std::string& out) const override {
        SpMetric m;
        m.set_timestamp(sparkplug_time(message_time(data, read_time)));
        // The plain types are tried first and structures second. Both leave the metric as it was
        // when they refuse, so a value neither can express goes out as a null with bad quality,
        // still carrying its timestamp.
        if (!set_sparkplug_value(m, value) && !set_structure(m, value)) {
            m.set_is_null(true);
            set_sparkplug_quality(m, quality_bad);
        }
        // Serializing replaces what the caller's string held, so a reused buffer needs no clearing
        // first.
        m.SerializeToString(&out);
    }
    bool use_structures(const ExtensionDecoder* decoder) override {
        // Only the pointer is kept, so the decoder must outlive this object. Returning true makes
        // the session learn the types of all its channels, not just those declared as structures.
        structures = decoder;
        return true;
    }
    // The status code is not passed on: whatever the failure, the consumer gets a null with
    // quality_bad, stamped with the given time.
    std::optional<std::string> failure_message(UA_StatusCode, UA_DateTime now) const override {
        SpMetric m;
        m.set_timestamp(sparkplug_time(now));
        m.set_is_null(true);
        set_sparkplug_quality(m, quality_bad);
        return m.SerializeAsString();
    }
    // Returning nothing here keeps the loss from being published a second time per channel; the
    // mark from session_ended covers each device.
    std::optional<std::string> outage_message(UA_StatusCode, UA_DateTime) const override { return std::nullopt; }
    // The payload is binary protobuf, so it must parse as a metric before its value can be looked
    // at. `text` is left alone when parsing fails.
    bool command_text(const std::string& payload, std::string& text, std::string& why) const override {
        SpMetric m;
        if (!m.ParseFromString(payload)) {
            why = "not a Sparkplug metric";
            return false;
        }
        return sparkplug_command_text(m, text, why);
    }
    // The node keeps what changed while it was offline and replays it as historical metrics.
    bool replayable() const override { return true; }
    bool edge_node() const override { return true; }
    void session_started(const ChannelTable& channels, std::vector<msg>& out) const override {
        mark_devices(channels, sparkplug_birth_mark, out);
    }
    void session_ended(const ChannelTable& channels, std::vector<msg>& out) const override {
        mark_devices(channels, sparkplug_death_mark, out);
    }

private:
    // A structure as a String metric holding the JSON a json port publishes for it.
    bool set_structure(SpMetric& m, const UA_Variant& value) const {
        // The type is checked for null because a variant without a value is also refused by
        // set_sparkplug_value and so gets here. Arrays of structures pass as well, since the kind
        // is that of the element. A refused matrix of numbers does not, and ends up as a null
        // metric.
        if (value.type == nullptr || !is_structure(value.type->typeKind)) return false;
        std::string text;
        // The JSON is built in a local string, so a structure that cannot be written leaves no
        // half-set metric behind.
        if (!append_json_value(text, value, structures)) return false;
        m.set_datatype(spdt::String);
        m.set_string_value(text);
        return true;
    }
    static bool is_structure(unsigned kind) {
        return kind == UA_DATATYPEKIND_EXTENSIONOBJECT || kind == UA_DATATYPEKIND_STRUCTURE ||
               kind == UA_DATATYPEKIND_OPTSTRUCT || kind == UA_DATATYPEKIND_UNION;
    }

    const ExtensionDecoder* structures = nullptr;  // the session's, set once by the client
    // Queues one message per device, in the order in which the devices first appear among the
    // channels. Devices are told apart by address, so channels of one device must share the same
    // OpcDevice object, and the pointer must not be null.
    static void mark_devices(const ChannelTable& channels, const char* mark, std::vector<msg>& out) {
        std::unordered_set<const OpcDevice*> seen;
        for (size_t i = 0; i < channels.size(); ++i) {
            const OpcDevice* device = channels[i].device;
            if (!seen.insert(device).second) continue;
            msg m;
            // A device with cname "pump" and sid 3 gets the topic "/devices/pump_3". The value is
            // the bare mark, not a serialized metric.
            m.topic = "/devices/" + device->cname + "_" + std::to_string(device->sid);
            m.value = mark;
            out.push_back(std::move(m));
        }
    }
};

}  // namespace

// UA_DateTime counts 100 ns ticks from 1601, so the Unix epoch is subtracted before dividing by
// the 10000 ticks of a millisecond. The fraction is cut off: 15000 ticks after the epoch give 1.
// The result is unsigned, so the instant must not lie before 1970.
uint64_t sparkplug_time(UA_DateTime instant) {
    return static_cast<uint64_t>((instant - UA_DATETIME_UNIX_EPOCH) / UA_DATETIME_MSEC);
}

bool set_sparkplug_value(SpMetric& metric, const UA_Variant& value) {
    if (value.type == nullptr || value.data == nullptr) return false;
    // open62541 marks an empty array with a non-null sentinel as its data, so it passes the null
    // check above, does not count as a scalar and reaches set_array with length 0.
    if (UA_Variant_isScalar(&value)) return set_scalar(metric, value.type, value.data);
    // The packed bytes have no room for dimensions: a 2 by 3 matrix would look like a plain array
    // of six, so it is refused.
    if (value.arrayDimensionsSize > 1) return false;
    // An empty array still has a type: its packed bytes are empty.
    return set_array(metric, value);
}

// Keys and values are two parallel lists matched by index. An existing "Quality" entry is updated
// in place, so calling this twice does not add a second one.
void set_sparkplug_quality(SpMetric& metric, int32_t quality) {
    auto* properties = metric.mutable_properties();
    for (int i = 0; i < properties->keys_size(); ++i) {
        if (properties->keys(i) == "Quality") {
            properties->mutable_values(i)->set_int_value(static_cast<uint32_t>(quality));
            return;
        }
    }
    // The key and its value are appended together; adding one without the other would shift every
    // later pair.
    properties->add_keys("Quality");
    auto* v = properties->add_values();
    v->set_type(spdt::Int32);
    v->set_int_value(static_cast<uint32_t>(quality));
}

// Gives the text that the channel's conversion takes. A metric flagged null is refused even if a
// value field is set. On failure `why` is filled and `text` is not touched.
bool sparkplug_command_text(const SpMetric& m, std::string& text, std::string& why) {
    if (m.is_null() || m.value_case() == SpMetric::VALUE_NOT_SET) {
        why = "the metric holds no value";
        return false;
    }
    switch (m.value_case()) {
        case SpMetric::kBooleanValue:
            text = m.boolean_value() ? "true" : "false";
            return true;
        case SpMetric::kIntValue:
            // The field itself is unsigned, so only the datatype shows that a number is negative:
            // 0xFFFFFFFF is "-1" as Int16, but "4294967295" when the datatype is missing or not
            // one of the signed ones.
            switch (m.datatype()) {
                case spdt::Int8: text = std::to_string(signed_of(m.int_value(), 8)); break;
                case spdt::Int16: text = std::to_string(signed_of(m.int_value(), 16)); break;
                case spdt::Int32: text = std::to_string(signed_of(m.int_value(), 32)); break;
                default: text = std::to_string(m.int_value()); break;
            }
            return true;
        case SpMetric::kLongValue:
            // Same rule for the wide field: only Int64 is read as signed, so UInt32, UInt64 and
            // DateTime values come out as unsigned numbers, a time as its milliseconds.
            text = m.datatype() == spdt::Int64 ? std::to_string(static_cast<int64_t>(m.long_value()))
                                               : std::to_string(m.long_value());
            return true;
        case SpMetric::kFloatValue:
            // fmt writes the shortest text that reads back as the same float, so 0.1f gives "0.1";
            // widening it to double first would bring out extra digits.
            text = fmt::format("{}", m.float_value());
            return true;
        case SpMetric::kDoubleValue:
            text = fmt::format("{}", m.double_value());
            return true;
        case SpMetric::kStringValue:
            text = m.string_value();
            return true;
        // Bytes values end up here, and with them the packed arrays that set_array produces, so an
        // array can be published but not commanded.
        default:
            why = "a metric of this type cannot be written";
            return false;
    }
}

std::unique_ptr<PayloadFormat> make_sparkplug_format() { return std::make_unique<SparkplugFormat>(); }

}  // namespace tarn
