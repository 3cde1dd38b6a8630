// Bulk structure variables of uaferry-sim (--bulk-structures N), for load tests of the
// decoding of server-defined structures: the structure type "BulkRecord" of eight fields of
// seven built-in types, and N variables "BulkStruct.1".."BulkStruct.N" of it in each bulk
// namespace (--bulk-ns), the counterpart of the Double variables of --bulk.
//
// BulkRecord (DataType ns=2;i=3201, "Default Binary" ns=2;i=3202) and the value of
// "BulkStruct.k":
//   temperature Double = k, pressure Double = k / 4, flow Float = k / 2, count Int32 = k,
//   total UInt64 = 1000 k, running Boolean = k is odd, state UInt16 = k mod 4,
//   label String = "bulk k"
// The variables live in the folder "BulkStructures" (numeric id 3200) of their namespace.
//
// Thread contract: called once by the main thread before the server runs.
// Ownership: the type description is static and outlives the server, whose configuration
// points at it; the server copies every value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <open62541/server.h>

namespace tarn::sim {

// Registers BulkRecord (beside any other custom types) and adds `count` variables of it
// to each namespace of `namespaces`. False with `error` set when a node cannot be added.
bool add_bulk_structures(UA_Server* server, const std::vector<uint16_t>& namespaces, long count, std::string& error);

}  // namespace tarn::sim
