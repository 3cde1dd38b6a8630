#include "support/ua_probe.h"

#include <cstring>
#include <type_traits>

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>
#include <spdlog/spdlog.h>

namespace tarn::test {

namespace {

template <typename T>
const UA_DataType* ua_type() {
    if constexpr (std::is_same_v<T, bool>) return &UA_TYPES[UA_TYPES_BOOLEAN];
    else if constexpr (std::is_same_v<T, int8_t>) return &UA_TYPES[UA_TYPES_SBYTE];
    else if constexpr (std::is_same_v<T, uint8_t>) return &UA_TYPES[UA_TYPES_BYTE];
    else if constexpr (std::is_same_v<T, int16_t>) return &UA_TYPES[UA_TYPES_INT16];
    else if constexpr (std::is_same_v<T, uint16_t>) return &UA_TYPES[UA_TYPES_UINT16];
    else if constexpr (std::is_same_v<T, int32_t>) return &UA_TYPES[UA_TYPES_INT32];
    else if constexpr (std::is_same_v<T, uint32_t>) return &UA_TYPES[UA_TYPES_UINT32];
    else if constexpr (std::is_same_v<T, int64_t>) return &UA_TYPES[UA_TYPES_INT64];
    else if constexpr (std::is_same_v<T, uint64_t>) return &UA_TYPES[UA_TYPES_UINT64];
    else if constexpr (std::is_same_v<T, float>) return &UA_TYPES[UA_TYPES_FLOAT];
    else if constexpr (std::is_same_v<T, double>) return &UA_TYPES[UA_TYPES_DOUBLE];
    else {
        static_assert(std::is_same_v<T, std::string>, "no OPC UA type for T");
        return &UA_TYPES[UA_TYPES_STRING];
    }
}

// The C type open62541 stores a T in, and the conversions both ways. Numbers and bool
// are stored as they are.
template <typename T>
struct Stored {
    using C = T;
    static C to(const T& v) { return v; }
    static T from(const C& c) { return c; }
};

template <>
struct Stored<std::string> {
    using C = UA_String;
    // Borrows the text's bytes (embedded NULs included); callers copy before it dies.
    static C to(const std::string& s) {
        return UA_String{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
    }
    static std::string from(const C& c) {
        return c.data && c.length ? std::string(reinterpret_cast<const char*>(c.data), c.length) : std::string();
    }
};

UA_NodeId string_id(uint16_t ns, const std::string& id) {
    return UA_NODEID_STRING(ns, const_cast<char*>(id.c_str()));  // borrowed for one call
}

}  // namespace

bool UaProbe::connect(const std::string& endpoint) {
    client.reset();
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof(config));
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_ClientConfig_setDefault(&config);
    UaClientPtr c(UA_Client_newWithConfig(&config));
    if (!c) {
        spdlog::error("UaProbe::connect cannot create a client");
        return false;
    }
    UA_StatusCode rc = UA_Client_connect(c.get(), endpoint.c_str());
    if (rc != UA_STATUSCODE_GOOD) {
        spdlog::error("UaProbe::connect {} failed: {}", endpoint, UA_StatusCode_name(rc));
        return false;
    }
    client = std::move(c);
    return true;
}

UA_StatusCode UaProbe::read(uint16_t ns, const std::string& id, UaValue& out) {
    return read(string_id(ns, id), out);
}

UA_StatusCode UaProbe::read(const UA_NodeId& node, UaValue& out) {
    UA_Variant_clear(out.get());
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return UA_Client_readValueAttribute(client.get(), node, out.get());
}

UA_StatusCode UaProbe::read_status(uint16_t ns, const std::string& id) {
    UaValue ignored;
    return read(ns, id, ignored);
}

UA_StatusCode UaProbe::write(uint16_t ns, const std::string& id, const UA_Variant& value) {
    if (!client) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return UA_Client_writeValueAttribute(client.get(), string_id(ns, id), &value);
}

bool UaProbe::read_as(uint16_t ns, const std::string& id, const UA_DataType* type, bool array, UaValue& out) {
    if (read(ns, id, out) != UA_STATUSCODE_GOOD || out->type != type) return false;
    bool scalar = UA_Variant_isScalar(out.get());
    return array ? !scalar && out->data != nullptr : scalar;
}

template <typename T>
std::optional<T> UaProbe::read_scalar(uint16_t ns, const std::string& id) {
    UaValue v;
    if (!read_as(ns, id, ua_type<T>(), false, v)) return std::nullopt;
    return Stored<T>::from(*static_cast<const typename Stored<T>::C*>(v->data));
}

template <typename T>
std::optional<std::vector<T>> UaProbe::read_array(uint16_t ns, const std::string& id) {
    UaValue v;
    if (!read_as(ns, id, ua_type<T>(), true, v)) return std::nullopt;
    const auto* items = static_cast<const typename Stored<T>::C*>(v->data);
    std::vector<T> out;
    out.reserve(v->arrayLength);
    for (size_t i = 0; i < v->arrayLength; ++i) out.push_back(Stored<T>::from(items[i]));
    return out;
}

template <typename T>
UA_StatusCode UaProbe::write_scalar(uint16_t ns, const std::string& id, const T& value) {
    typename Stored<T>::C stored = Stored<T>::to(value);
    UaValue v;
    UA_StatusCode rc = UA_Variant_setScalarCopy(v.get(), &stored, ua_type<T>());
    return rc != UA_STATUSCODE_GOOD ? rc : write(ns, id, *v);
}

template <typename T>
UA_StatusCode UaProbe::write_array(uint16_t ns, const std::string& id, const std::vector<T>& values) {
    // A plain buffer, not a vector: std::vector<bool> has no contiguous storage.
    std::unique_ptr<typename Stored<T>::C[]> stored(new typename Stored<T>::C[values.size()]);
    for (size_t i = 0; i < values.size(); ++i) stored[i] = Stored<T>::to(values[i]);
    UaValue v;
    UA_StatusCode rc = UA_Variant_setArrayCopy(v.get(), stored.get(), values.size(), ua_type<T>());
    return rc != UA_STATUSCODE_GOOD ? rc : write(ns, id, *v);
}

std::optional<UA_DateTime> UaProbe::read_datetime(uint16_t ns, const std::string& id) {
    UaValue v;
    if (!read_as(ns, id, &UA_TYPES[UA_TYPES_DATETIME], false, v)) return std::nullopt;
    return *static_cast<const UA_DateTime*>(v->data);
}

UA_StatusCode UaProbe::write_datetime(uint16_t ns, const std::string& id, UA_DateTime value) {
    UaValue v;
    UA_StatusCode rc = UA_Variant_setScalarCopy(v.get(), &value, &UA_TYPES[UA_TYPES_DATETIME]);
    return rc != UA_STATUSCODE_GOOD ? rc : write(ns, id, *v);
}

#define UA_PROBE_INSTANTIATE(T)                                                                        \
    template std::optional<T> UaProbe::read_scalar<T>(uint16_t, const std::string&);                   \
    template std::optional<std::vector<T>> UaProbe::read_array<T>(uint16_t, const std::string&);      \
    template UA_StatusCode UaProbe::write_scalar<T>(uint16_t, const std::string&, const T&);           \
    template UA_StatusCode UaProbe::write_array<T>(uint16_t, const std::string&, const std::vector<T>&);

UA_PROBE_INSTANTIATE(bool)
UA_PROBE_INSTANTIATE(int8_t)
UA_PROBE_INSTANTIATE(uint8_t)
UA_PROBE_INSTANTIATE(int16_t)
UA_PROBE_INSTANTIATE(uint16_t)
UA_PROBE_INSTANTIATE(int32_t)
UA_PROBE_INSTANTIATE(uint32_t)
UA_PROBE_INSTANTIATE(int64_t)
UA_PROBE_INSTANTIATE(uint64_t)
UA_PROBE_INSTANTIATE(float)
UA_PROBE_INSTANTIATE(double)
UA_PROBE_INSTANTIATE(std::string)

}  // namespace tarn::test
