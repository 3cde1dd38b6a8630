/*
 * Builds five custom OPC UA data types and a set of variables holding values of them, and adds
 * both to an open62541 server. The C structs fix the memory layout, describe() turns that layout
 * into the static descriptions the library reads, and add_structures() registers these before it
 * adds nodes. The folder and the type nodes come before the variables, which sit in that folder
 * and name those types. The values are local objects wrapped in variants that borrow them, so they
 * must live until the server has copied them.
 */
#include "structures.h"

#include <cstddef>
#include <vector>

namespace tarn::sim {

namespace {

// The library's string macros take char*, while the texts here are constants. The result is for
// reading: writing through it or freeing it would hit a string literal.
char* type_chars(const char* s) { return const_cast<char*>(s); }

// The C layouts the descriptions below describe. A member's padding is the gap between the
// end of the previous member and its start (for a union: its offset from the start).
struct Point {
    UA_Double x;
    UA_Double y;
};

// On a 64-bit build the UA_String aligns the union to 8 bytes, so fields starts at offset 8 and
// not 4. Both members share that start, and switchField tells which one is live.
struct Choice {
    UA_UInt32 switchField;  // 0: none, 1: number, 2: text
    union {
        UA_Int32 number;
        UA_String text;
    } fields;
};

// A null pointer marks an optional member as absent; the C layout has no separate presence mask.
struct Limits {
    UA_Double low;
    UA_Double* high;  // optional
    UA_String* note;  // optional
};

// An array takes two adjacent fields, the length and then the pointer, and a type description
// counts the pair as one member. Hence ten fields here but eight entries in recipe_members.
struct Recipe {
    UA_String name;
    UA_Int32 batch;
    Point origin;
    size_t stepsSize;
    Point* steps;
    size_t weightsSize;
    UA_Double* weights;
    UA_Int32 mode;
    Choice choice;
    Limits limits;
};

// The order is shared by kTypeIds, kEncodingIds, kTypeNames, the shapes in describe() and the
// parents in add_type_node(). A new type needs an entry at the same position in each of them,
// before kTypeCount.
enum TypeIndex { kMode, kPoint, kChoice, kLimits, kRecipe, kTypeCount };

constexpr UA_UInt32 kTypeIds[kTypeCount] = {3001, 3002, 3003, 3004, 3005};
// The 0 belongs to the enumeration, which gets no encoding object: describe() turns it into a null
// id and add_type_node() stops after the type node.
constexpr UA_UInt32 kEncodingIds[kTypeCount] = {0, 3102, 3103, 3104, 3105};
constexpr const char* kTypeNames[kTypeCount] = {"Mode", "Point", "Choice", "Limits", "Recipe"};
constexpr UA_UInt32 kFolder = 3000;

// recipe_members keeps pointers to elements of this array, so the descriptions are filled in place
// and must not move.
UA_DataType types[kTypeCount];
UA_DataTypeMember point_members[2];
UA_DataTypeMember choice_members[2];
UA_DataTypeMember limits_members[3];
UA_DataTypeMember recipe_members[8];
// The final false tells the library not to free these static tables together with the server
// configuration.
UA_DataTypeArray custom_types = {nullptr, kTypeCount, types, false};

// Keeps the `name` pointer as it is, so the text must live as long as the description; the callers
// pass literals.
UA_DataTypeMember member(const char* name, const UA_DataType* type, size_t padding, bool array = false,
                         bool optional = false) {
    UA_DataTypeMember m{};
    m.memberName = name;
    m.memberType = type;
    // The gap is stored in a byte, so a layout with a large hole between members could not be
    // described.
    m.padding = static_cast<UA_Byte>(padding);
    m.isArray = array;
    m.isOptional = optional;
    return m;
}

// Must run before anything reads types[]. Addresses such as &types[kPoint] are taken before that
// element is filled, which works because just the address is stored.
void describe(uint16_t ns) {
    const UA_DataType* dbl = &UA_TYPES[UA_TYPES_DOUBLE];
    point_members[0] = member("x", dbl, 0);
    point_members[1] = member("y", dbl, offsetof(Point, y) - sizeof(UA_Double));
    // Union members are measured from the start of Choice, not from each other: on a 64-bit build
    // both get 8, which covers switchField and the alignment gap.
    choice_members[0] = member("number", &UA_TYPES[UA_TYPES_INT32], offsetof(Choice, fields.number));
    choice_members[1] = member("text", &UA_TYPES[UA_TYPES_STRING], offsetof(Choice, fields.text));
    limits_members[0] = member("low", dbl, 0);
    limits_members[1] = member("high", dbl, offsetof(Limits, high) - sizeof(UA_Double), false, true);
    // An optional member occupies one pointer whatever it points to, so `high` ends at its offset
    // plus sizeof(void*): 16 - 8 - 8 = 0 on a 64-bit build.
    limits_members[2] = member("note", &UA_TYPES[UA_TYPES_STRING],
                               offsetof(Limits, note) - offsetof(Limits, high) - sizeof(void*), false, true);
    recipe_members[0] = member("name", &UA_TYPES[UA_TYPES_STRING], 0);
    recipe_members[1] = member("batch", &UA_TYPES[UA_TYPES_INT32], offsetof(Recipe, batch) - sizeof(UA_String));
    // A real gap: on a 64-bit build batch ends at 20 and origin is aligned to 24, so the padding
    // is 24 - 16 - 4 = 4.
    recipe_members[2] = member("origin", &types[kPoint], offsetof(Recipe, origin) - offsetof(Recipe, batch) - sizeof(UA_Int32));
    // The padding of an array leads to its length field, so it is taken at stepsSize and not at
    // steps.
    recipe_members[3] = member("steps", &types[kPoint], offsetof(Recipe, stepsSize) - offsetof(Recipe, origin) - sizeof(Point), true);
    // The previous array ends after its pointer, so the gap is counted from steps: 56 - 48 - 8 = 0
    // on a 64-bit build.
    recipe_members[4] = member("weights", dbl, offsetof(Recipe, weightsSize) - offsetof(Recipe, steps) - sizeof(void*), true);
    recipe_members[5] = member("mode", &types[kMode], offsetof(Recipe, mode) - offsetof(Recipe, weights) - sizeof(void*));
    recipe_members[6] = member("choice", &types[kChoice], offsetof(Recipe, choice) - offsetof(Recipe, mode) - sizeof(UA_Int32));
    recipe_members[7] = member("limits", &types[kLimits], offsetof(Recipe, limits) - offsetof(Recipe, choice) - sizeof(Choice));

    struct Shape {
        size_t size;
        UA_DataTypeKind kind;
        UA_DataTypeMember* members;
        size_t count;
        // True lets the library treat values as plain bytes when copying, so it may be set only if
        // no member, nested ones included, holds a pointer. Choice is false because of its
        // UA_String.
        bool pointer_free;
    };
    const Shape shapes[kTypeCount] = {
        {sizeof(UA_Int32), UA_DATATYPEKIND_ENUM, nullptr, 0, true},
        {sizeof(Point), UA_DATATYPEKIND_STRUCTURE, point_members, 2, true},
        {sizeof(Choice), UA_DATATYPEKIND_UNION, choice_members, 2, false},
        {sizeof(Limits), UA_DATATYPEKIND_OPTSTRUCT, limits_members, 3, false},
        {sizeof(Recipe), UA_DATATYPEKIND_STRUCTURE, recipe_members, 8, false},
    };
    for (int i = 0; i < kTypeCount; ++i) {
        UA_DataType& t = types[i];
        t = UA_DataType{};
        t.typeName = kTypeNames[i];
        t.typeId = UA_NODEID_NUMERIC(ns, kTypeIds[i]);
        t.binaryEncodingId = kEncodingIds[i] ? UA_NODEID_NUMERIC(ns, kEncodingIds[i]) : UA_NODEID_NULL;
        t.memSize = static_cast<UA_UInt32>(shapes[i].size);
        t.typeKind = shapes[i].kind;
        t.pointerFree = shapes[i].pointer_free;
        // False makes the library encode and decode member by member instead of copying the memory
        // image to the wire.
        t.overlayable = false;
        t.membersSize = static_cast<UA_UInt32>(shapes[i].count);
        t.members = shapes[i].members;
    }
}

// Adds the DataType node of types[i] below its standard parent, then the encoding object and the
// reference that joins them. The first failing call ends it, and nodes added before that stay.
UA_StatusCode add_type_node(UA_Server* server, uint16_t ns, int i) {
    static const UA_UInt32 parents[kTypeCount] = {UA_NS0ID_ENUMERATION, UA_NS0ID_STRUCTURE, UA_NS0ID_UNION,
                                                  UA_NS0ID_STRUCTURE, UA_NS0ID_STRUCTURE};
    UA_DataTypeAttributes attr = UA_DataTypeAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(type_chars(""), type_chars(kTypeNames[i]));
    UA_StatusCode rc = UA_Server_addDataTypeNode(server, types[i].typeId, UA_NODEID_NUMERIC(0, parents[i]),
                                                 UA_NODEID_NUMERIC(0, UA_NS0ID_HASSUBTYPE),
                                                 UA_QUALIFIEDNAME(ns, type_chars(kTypeNames[i])), attr, nullptr, nullptr);
    if (rc != UA_STATUSCODE_GOOD || kEncodingIds[i] == 0) return rc;
    UA_ObjectAttributes object = UA_ObjectAttributes_default;
    object.displayName = UA_LOCALIZEDTEXT(type_chars(""), type_chars("Default Binary"));
    // HasEncoding is not hierarchical: the object is added without a parent, then linked.
    rc = UA_Server_addObjectNode(server, types[i].binaryEncodingId, UA_NODEID_NULL, UA_NODEID_NULL,
                                 UA_QUALIFIEDNAME(0, type_chars("Default Binary")),
                                 UA_NODEID_NUMERIC(0, UA_NS0ID_DATATYPEENCODINGTYPE), object, nullptr, nullptr);
    if (rc != UA_STATUSCODE_GOOD) return rc;
    // The init leaves the namespace URI empty and the server index 0, which makes the target a
    // node of this same server. The final `true` below gives the forward direction, from type to
    // encoding.
    UA_ExpandedNodeId target;
    UA_ExpandedNodeId_init(&target);
    target.nodeId = types[i].binaryEncodingId;
    return UA_Server_addReference(server, types[i].typeId, UA_NODEID_NUMERIC(0, UA_NS0ID_HASENCODING), target, true);
}

// The enumeration's names, as the EnumStrings property of its DataType node.
UA_StatusCode add_enum_strings(UA_Server* server, uint16_t ns) {
    // The position is the enumeration value: Struct.Mode holds 1, which reads as Auto, and the
    // recipe's mode 2 reads as Manual.
    UA_LocalizedText names[3] = {UA_LOCALIZEDTEXT(type_chars(""), type_chars("Off")), UA_LOCALIZEDTEXT(type_chars(""), type_chars("Auto")),
                                 UA_LOCALIZEDTEXT(type_chars(""), type_chars("Manual"))};
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    UA_Variant_setArray(&attr.value, names, 3, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    attr.dataType = UA_TYPES[UA_TYPES_LOCALIZEDTEXT].typeId;
    attr.valueRank = UA_VALUERANK_ANY;
    attr.displayName = UA_LOCALIZEDTEXT(type_chars(""), type_chars("EnumStrings"));
    return UA_Server_addVariableNode(server, UA_NODEID_NUMERIC(ns, 3011), types[kMode].typeId,
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY), UA_QUALIFIEDNAME(0, type_chars("EnumStrings")),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attr, nullptr, nullptr);
}

// A variable "Struct.<id>" in the Structures folder; `value` is copied by the server.
UA_StatusCode add_value(UA_Server* server, uint16_t ns, const char* id, const UA_Variant& value, bool writable) {
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.value = value;
    attr.dataType = value.type->typeId;
    // The attributes point at this local, so it has to stay in scope until the node is added. For
    // Struct.Points it is 2.
    UA_UInt32 length = static_cast<UA_UInt32>(value.arrayLength);
    if (UA_Variant_isScalar(&value)) {
        attr.valueRank = UA_VALUERANK_SCALAR;
    } else {
        attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
        attr.arrayDimensionsSize = 1;
        attr.arrayDimensions = &length;
    }
    attr.accessLevel = UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0);
    attr.userAccessLevel = attr.accessLevel;
    attr.displayName = UA_LOCALIZEDTEXT(type_chars(""), type_chars(id));
    return UA_Server_addVariableNode(server, UA_NODEID_STRING(ns, type_chars(id)), UA_NODEID_NUMERIC(ns, kFolder),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES), UA_QUALIFIEDNAME(ns, type_chars(id)),
                                     UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr, nullptr);
}

// The variant borrows `value` and must not be cleared or outlive it. Nothing checks that T fits
// `type`: a Recipe has to be paired with kRecipe, or the library would read the memory with a
// wrong layout.
template <typename T>
UA_Variant scalar(T& value, int type) {
    UA_Variant v;
    UA_Variant_setScalar(&v, &value, &types[type]);
    return v;
}

}  // namespace

bool add_structures(UA_Server* server, uint16_t ns, std::string& error) {
    describe(ns);
    // Comes after describe(), which sets the ids, and before the variables, whose values use these
    // types.
    UA_Server_getConfig(server)->customDataTypes = &custom_types;

    UA_ObjectAttributes folder = UA_ObjectAttributes_default;
    folder.displayName = UA_LOCALIZEDTEXT(type_chars(""), type_chars("Structures"));
    UA_StatusCode rc = UA_Server_addObjectNode(server, UA_NODEID_NUMERIC(ns, kFolder),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                               UA_QUALIFIEDNAME(ns, type_chars("Structures")),
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), folder, nullptr, nullptr);
    for (int i = 0; i < kTypeCount && rc == UA_STATUSCODE_GOOD; ++i) rc = add_type_node(server, ns, i);
    // The text set here becomes the middle of the message built below, as in "structure types:
    // EnumStrings: " plus the status name.
    if (rc == UA_STATUSCODE_GOOD && (rc = add_enum_strings(server, ns)) != UA_STATUSCODE_GOOD) error = "EnumStrings: ";
    if (rc != UA_STATUSCODE_GOOD) {
        error = "structure types: " + error + UA_StatusCode_name(rc);
        return false;
    }

    // The values the tests expect (docs/simulation-server.md lists them as JSON).
    Point steps[2] = {{0, 0}, {10, 5.5}};
    UA_Double weights[3] = {1.25, 2.5, 0};
    UA_Double high = 9.75;
    Recipe recipe{};
    recipe.name = UA_STRING(type_chars("Bread"));
    recipe.batch = 42;
    recipe.origin = {1.5, -2};
    recipe.stepsSize = 2;
    recipe.steps = steps;
    recipe.weightsSize = 3;
    recipe.weights = weights;
    recipe.mode = 2;
    recipe.choice.switchField = 2;
    recipe.choice.fields.text = UA_STRING(type_chars("rye"));
    recipe.limits.low = 0.5;
    recipe.limits.high = &high;

    Point point{3, 4};
    Point points[2] = {{1, 2}, {3, 4}};
    UA_Double one = 1;
    UA_String both = UA_STRING(type_chars("both"));
    // The Limits values cover both cases of the optional members: all present here, all absent in
    // `bare`. Likewise `none` keeps switchField 0 from its zero initialisation and so selects no
    // union member.
    Limits full{-1, &one, &both};
    Limits bare{7, nullptr, nullptr};
    Choice number{};
    number.switchField = 1;
    number.fields.number = -5;
    Choice none{};
    UA_Int32 mode = 1;

    UA_Variant array;
    UA_Variant_setArray(&array, points, 2, &types[kPoint]);
    struct Value {
        const char* id;
        UA_Variant value;
        bool writable;
    };
    // The variants point at the locals above, and both recipe entries share one object. As the
    // server copies on adding, a client's write to Struct.Recipe.Writable leaves Struct.Recipe
    // unchanged.
    const std::vector<Value> values = {
        {"Struct.Recipe", scalar(recipe, kRecipe), false},
        {"Struct.Recipe.Writable", scalar(recipe, kRecipe), true},
        {"Struct.Point", scalar(point, kPoint), true},
        {"Struct.Points", array, false},
        {"Struct.Limits.Full", scalar(full, kLimits), true},
        {"Struct.Limits.Bare", scalar(bare, kLimits), false},
        {"Struct.Choice.Number", scalar(number, kChoice), true},
        {"Struct.Choice.None", scalar(none, kChoice), false},
        {"Struct.Mode", scalar(mode, kMode), true},
    };
    for (const auto& v : values) {
        rc = add_value(server, ns, v.id, v.value, v.writable);
        if (rc != UA_STATUSCODE_GOOD) {
            error = std::string("variable ") + v.id + ": " + UA_StatusCode_name(rc);
            return false;
        }
    }
    return true;
}

}  // namespace tarn::sim
