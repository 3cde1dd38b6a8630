// The methods of uaferry-sim (--structures): under the object "Calc" (namespace `ns`),
//   Calc.Add(a Int32, b Int32) -> sum Int32
//   Calc.Scale(point Point, factor Double) -> scaled Point   (the Point of structures.cpp)
//   Calc.Count() -> count UInt32, one more on every call
//   Calc.Refuse() -> fails with BadInvalidState
#include <string>

#include "structures.h"

namespace tarn::sim {

namespace {

// The open62541 string helpers take a plain char* and keep the pointer without copying, so
// literals go through this cast. Nothing built from the result may be cleared with a UA clear
// function, which would try to free a literal.
char* method_chars(const char* s) { return const_cast<char*>(s); }

// Builds a descriptor that borrows both the name and the type's node id, so it owns nothing and
// needs no clearing. The scalar rank makes the declared argument a single value, not an array.
UA_Argument argument(const char* name, const UA_NodeId& type) {
    UA_Argument a;
    UA_Argument_init(&a);
    a.name = UA_STRING(method_chars(name));
    a.dataType = type;
    a.valueRank = UA_VALUERANK_SCALAR;
    return a;
}

// Reads both inputs without a check of its own: the casts hold because add_in in add_methods
// declares two Int32 scalars. Change the two together.
UA_StatusCode add(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*, void*, size_t,
                  const UA_Variant* input, size_t, UA_Variant* output) {
    const UA_Int32 sum = *static_cast<const UA_Int32*>(input[0].data) + *static_cast<const UA_Int32*>(input[1].data);
    // The sum lives on the stack, so the output gets its own copy, and a failed allocation becomes
    // the status of the call.
    return UA_Variant_setScalarCopy(output, &sum, &UA_TYPES[UA_TYPES_INT32]);
}

// The Point's layout is two Doubles (structures.cpp); the input's type is that Point.
UA_StatusCode scale(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*, void*, size_t,
                    const UA_Variant* input, size_t, UA_Variant* output) {
    const auto* point = static_cast<const UA_Double*>(input[0].data);
    const UA_Double factor = *static_cast<const UA_Double*>(input[1].data);
    // For example the point (1.5, -2) with factor 2 gives (3, -4). Reusing the input's type for
    // the copy below returns the result as the same structure, without a lookup of the type here.
    UA_Double scaled[2] = {point[0] * factor, point[1] * factor};
    return UA_Variant_setScalarCopy(output, scaled, input[0].type);
}

// The context is the method node's own, the counter address that add_methods hands over. It is
// raised before the copy, so the first call answers 1; after 4294967295 the UInt32 wraps to 0.
UA_StatusCode count(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context, const UA_NodeId*, void*,
                    size_t, const UA_Variant*, size_t, UA_Variant* output) {
    auto* calls = static_cast<UA_UInt32*>(context);
    ++*calls;
    return UA_Variant_setScalarCopy(output, calls, &UA_TYPES[UA_TYPES_UINT32]);
}

UA_StatusCode refuse(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*, void*, size_t,
                     const UA_Variant*, size_t, UA_Variant*) {
    return UA_STATUSCODE_BADINVALIDSTATE;
}

// Needs static storage, because the method node keeps only a pointer to it for as long as the
// server lives.
UA_UInt32 calls = 0;

}  // namespace

// Adds the object first, since each method node names it as parent. Scale refers to the Point type
// by node id, so `ns` must be the namespace that type lives in; main passes 2 to add_structures
// and then to this.
bool add_methods(UA_Server* server, uint16_t ns, std::string& error) {
    const UA_NodeId object = UA_NODEID_STRING(ns, method_chars("Calc"));
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(method_chars(""), method_chars("Calc"));
    UA_StatusCode rc = UA_Server_addObjectNode(server, object, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                               UA_QUALIFIEDNAME(ns, method_chars("Calc")),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE), attr, nullptr, nullptr);
    const UA_NodeId int32 = UA_TYPES[UA_TYPES_INT32].typeId;
    const UA_NodeId point = UA_NODEID_NUMERIC(ns, 3002);
    const UA_NodeId dbl = UA_TYPES[UA_TYPES_DOUBLE].typeId;
    UA_Argument add_in[2] = {argument("a", int32), argument("b", int32)};
    UA_Argument add_out[1] = {argument("sum", int32)};
    UA_Argument scale_in[2] = {argument("point", point), argument("factor", dbl)};
    UA_Argument scale_out[1] = {argument("scaled", point)};
    UA_Argument count_out[1] = {argument("count", UA_TYPES[UA_TYPES_UINT32].typeId)};
    struct Method {
        const char* id;
        const char* name;
        UA_MethodCallback callback;
        size_t inputs;
        UA_Argument* in;
        size_t outputs;
        UA_Argument* out;
        void* context;
    };
    const Method methods[] = {
        {"Calc.Add", "Add", add, 2, add_in, 1, add_out, nullptr},
        {"Calc.Scale", "Scale", scale, 2, scale_in, 1, scale_out, nullptr},
        {"Calc.Count", "Count", count, 0, nullptr, 1, count_out, &calls},
        {"Calc.Refuse", "Refuse", refuse, 0, nullptr, 0, nullptr, nullptr},
    };
    for (const auto& m : methods) {
        // `rc` still holds the result of adding the object here, so a failure there skips all
        // methods, and the first method that fails ends the loop with its status kept for the
        // message. Nodes added before the failure stay in the server.
        if (rc != UA_STATUSCODE_GOOD) break;
        UA_MethodAttributes method = UA_MethodAttributes_default;
        method.displayName = UA_LOCALIZEDTEXT(method_chars(""), method_chars(m.name));
        method.executable = true;
        method.userExecutable = true;
        // The server copies the argument arrays into the method's argument properties, so they may
        // be locals; the context is stored as a bare pointer.
        rc = UA_Server_addMethodNode(server, UA_NODEID_STRING(ns, method_chars(m.id)), object,
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT), UA_QUALIFIEDNAME(ns, method_chars(m.name)),
                                     method, m.callback, m.inputs, m.in, m.outputs, m.out, m.context, nullptr);
    }
    if (rc != UA_STATUSCODE_GOOD) {
        error = std::string("methods: ") + UA_StatusCode_name(rc);
        return false;
    }
    return true;
}

}  // namespace tarn::sim
