// An OPC UA node id that owns its identifier: a UA_NodeId (so it goes wherever the library
// takes one, and its fields read as usual) whose copy is deep and whose destructor frees
// what it holds. A record that keeps one needs no hand-written copy or move.
//
// Thread contract: none of its own; like any value, one writer at a time.
// Ownership: every UaNodeId owns its identifier. Handing it to the library as a plain
// UA_NodeId (by reference, or as a shallow copy into a request) lends it: the library must
// not free it, and it must outlive that use. A moved-from UaNodeId is the null node id.
#pragma once

#include <new>
#include <string_view>
#include <utility>

#include <open62541/types.h>

namespace tarn {

class UaNodeId : public UA_NodeId {
public:
    UaNodeId() : UA_NodeId(UA_NODEID_NULL) {}
    // Takes over `owned`, which the caller must not free afterwards.
    static UaNodeId adopt(UA_NodeId owned) {
        UaNodeId id;
        static_cast<UA_NodeId&>(id) = owned;
        return id;
    }
    // A deep copy of `source`. Throws std::bad_alloc when the library cannot copy it.
    static UaNodeId copy_of(const UA_NodeId& source) {
        UaNodeId id;
        id.copy_from(source);
        return id;
    }
    // A string node id over every byte of `text` (embedded NULs included). Throws
    // std::bad_alloc when the library cannot copy it.
    static UaNodeId string(uint16_t ns, std::string_view text) {
        UA_NodeId view = UA_NODEID_NULL;
        view.namespaceIndex = ns;
        view.identifierType = UA_NODEIDTYPE_STRING;
        view.identifier.string.length = text.size();
        view.identifier.string.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));  // only read
        UaNodeId id;
        id.copy_from(view);
        return id;
    }

    UaNodeId(const UaNodeId& other) : UA_NodeId(UA_NODEID_NULL) { copy_from(other); }
    UaNodeId(UaNodeId&& other) noexcept : UA_NodeId(other) { other.forget(); }
    UaNodeId& operator=(const UaNodeId& other) {
        if (this != &other) *this = UaNodeId(other);  // copy first: a failed copy changes nothing
        return *this;
    }
    UaNodeId& operator=(UaNodeId&& other) noexcept {
        if (this != &other) {
            UA_NodeId_clear(this);
            static_cast<UA_NodeId&>(*this) = other;
            other.forget();
        }
        return *this;
    }
    ~UaNodeId() { UA_NodeId_clear(this); }

    const UA_NodeId& get() const { return *this; }

private:
    void copy_from(const UA_NodeId& source) {
        if (UA_NodeId_copy(&source, this) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    }
    void forget() { static_cast<UA_NodeId&>(*this) = UA_NODEID_NULL; }
};

}  // namespace tarn
