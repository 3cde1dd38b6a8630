// The variables uaferry-sim serves: their description (namespace, string id, OPC UA
// type, initial value, access), the built-in default set, the JSON config file reader
// and the step that changes a "changing" value.
//
// Thread contract: none; everything here runs on the main thread of the simulator.
// Ownership: a VarDecl owns its initial value through Variant; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <open62541/types.h>

namespace tarn::sim {

// A UA_Variant that is always valid (empty or owning its data) and freed on every path.
class Variant {
public:
    Variant() { UA_Variant_init(&v); }
    ~Variant() { UA_Variant_clear(&v); }
    Variant(Variant&& other) noexcept : v(other.v) { UA_Variant_init(&other.v); }
    Variant& operator=(Variant&& other) noexcept {
        if (this != &other) {
            UA_Variant_clear(&v);
            v = other.v;
            UA_Variant_init(&other.v);
        }
        return *this;
    }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;

    UA_Variant* get() { return &v; }
    const UA_Variant& operator*() const { return v; }

private:
    UA_Variant v;
};

struct VarDecl {
    uint16_t ns = 2;
    std::string nsu;   // when set, the namespace of this URI instead of `ns`
    std::string id;    // string identifier; with `node` set, its text (for messages)
    std::string node;  // another identifier in the notation "i=..", "g=..", "b=..", "s=.."
    std::string path;  // objects the variable sits in, "A/B"; empty: the Simulation folder
    std::string name;  // browse name; empty: `id`
    bool no_read = false;
    bool is_enum = false;  // an Int32 whose DataType is an enumeration
    const UA_DataType* type = nullptr;
    bool is_array = false;
    Variant value;  // scalar or one-dimensional array of `type`
    bool read_only = false;
    bool change = false;  // advanced by every change tick
    // Not Good: every write of the variable is refused with this status (its value stays).
    uint32_t refuse_write = 0;
};

struct SimConfig {
    int namespaces = 0;  // make sure namespaces 2..namespaces exist
    std::vector<std::string> namespace_uris;  // of namespaces 2, 3, ... (before the others)
    std::vector<VarDecl> variables;
};

// Reads a config file (format in the --help text). False with a message naming the
// file and, for a bad variable, its position and id.
bool load_config(const std::string& path, SimConfig& config, std::string& error);

// The built-in variable set, placed in namespace `ns`.
std::vector<VarDecl> default_variables(uint16_t ns);

// True when advance() knows how to change a scalar of this type.
bool can_change(const UA_DataType* type);

// One change step of a scalar value: numbers count up by one (integers wrap), Boolean
// toggles, DateTime becomes the current time. Other values stay as they are.
void advance(UA_Variant& value);

}  // namespace tarn::sim
