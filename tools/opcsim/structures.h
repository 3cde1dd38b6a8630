// Server-defined data types of uaferry-sim (--structures): an enumeration, a plain
// structure, a union, a structure with optional fields and a structure that nests them all
// (with an array of structures and an array of numbers), each with its DataType node, its
// "Default Binary" encoding object and variables holding known values, so that a client
// can read the types' DataTypeDefinition and decode the values from it. Methods for the
// call tests live beside them (methods.h).
//
// Namespace `ns` (2 by default) holds everything: the types have numeric ids (3001..),
// the variables string ids "Struct.*" in the folder "Structures". The values are listed in
// the --help text and in docs/simulation-server.md.
//
// Thread contract: called once by the main thread before the server runs.
// Ownership: the type descriptions are static and outlive the server, whose configuration
// points at them.
#pragma once

#include <cstdint>
#include <string>

#include <open62541/server.h>

namespace tarn::sim {

// Registers the custom types with the server and adds their nodes and the variables.
// False with `error` set when a node cannot be added.
bool add_structures(UA_Server* server, uint16_t ns, std::string& error);

// Adds the object "Methods" with its methods in namespace `ns`.
bool add_methods(UA_Server* server, uint16_t ns, std::string& error);

}  // namespace tarn::sim
