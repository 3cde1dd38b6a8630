// A small synchronous OPC UA client for tests: reads and writes Value attributes of
// string node ids (namespace, id), typed or raw, to check what the service wrote and to
// change values behind its back. Anonymous, security None; the library logs errors only.
//
// Thread contract: a UaProbe is used by one thread at a time (open62541 clients are not
// shared between threads).
// Ownership: UaProbe owns its UA_Client (deleted with the probe or by disconnect());
// a UaValue owns one UA_Variant. Nothing returned borrows from the probe.
//
// Typed calls take T = bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
// int64_t, uint64_t, float, double or std::string, mapped to Boolean, SByte, Byte,
// Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double and String. A typed read
// is empty when the read fails or the value is not of that type and shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <open62541/client.h>
#include <open62541/types.h>

#include "opc/ua_handles.h"

namespace tarn::test {

// What a raw read lands in: a variant freed on every path.
using UaValue = UaVariant;

class UaProbe {
public:
    UaProbe() = default;
    UaProbe(const UaProbe&) = delete;
    UaProbe& operator=(const UaProbe&) = delete;

    // Opens a session to an endpoint such as opc.tcp://127.0.0.1:4840.
    bool connect(const std::string& endpoint);
    void disconnect() { client.reset(); }
    bool connected() const { return client != nullptr; }

    // Raw access: the status of the service call; `out` owns what was read.
    UA_StatusCode read(uint16_t ns, const std::string& id, UaValue& out);
    UA_StatusCode read(const UA_NodeId& node, UaValue& out);
    UA_StatusCode read_status(uint16_t ns, const std::string& id);
    UA_StatusCode write(uint16_t ns, const std::string& id, const UA_Variant& value);

    template <typename T>
    std::optional<T> read_scalar(uint16_t ns, const std::string& id);
    template <typename T>
    std::optional<std::vector<T>> read_array(uint16_t ns, const std::string& id);
    template <typename T>
    UA_StatusCode write_scalar(uint16_t ns, const std::string& id, const T& value);
    template <typename T>
    UA_StatusCode write_array(uint16_t ns, const std::string& id, const std::vector<T>& values);

    // DateTime shares its C type with Int64, so it has calls of its own.
    std::optional<UA_DateTime> read_datetime(uint16_t ns, const std::string& id);
    UA_StatusCode write_datetime(uint16_t ns, const std::string& id, UA_DateTime value);

    std::optional<std::vector<int32_t>> read_i32_array(uint16_t ns, const std::string& id) {
        return read_array<int32_t>(ns, id);
    }

private:
    // Reads into `out`; true when Good and the value has `type` and the wanted shape.
    bool read_as(uint16_t ns, const std::string& id, const UA_DataType* type, bool array, UaValue& out);

    UaClientPtr client;
};

}  // namespace tarn::test
