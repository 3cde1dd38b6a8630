// Owners for the open62541 handles the OPC UA client code keeps: the client itself,
// variants and read responses. They exist so that every path out of a function (early return, exception)
// releases what the library allocated.
//
// Thread contract: none of their own; an owner is used by the thread that holds it.
// Ownership: each owner holds exactly one handle; copying is deleted, moving is not
// needed by the code and is deleted too.
#pragma once

#include <memory>

#include <open62541/client.h>
#include <open62541/types.h>

namespace tarn {

struct UaClientDeleter {
    void operator()(UA_Client* client) const {
        if (client) UA_Client_delete(client);
    }
};

// Deleting the client also closes its session, secure channel and TCP connection.
using UaClientPtr = std::unique_ptr<UA_Client, UaClientDeleter>;

// A variant that always holds a valid state (empty, or owning its data), so clearing it
// is always allowed.
class UaVariant {
public:
    UaVariant() { UA_Variant_init(&value); }
    ~UaVariant() { UA_Variant_clear(&value); }
    UaVariant(const UaVariant&) = delete;
    UaVariant& operator=(const UaVariant&) = delete;

    // Frees the content; afterwards the variant is empty.
    void clear() { UA_Variant_clear(&value); }

    UA_Variant* get() { return &value; }
    const UA_Variant& operator*() const { return value; }
    const UA_Variant* operator->() const { return &value; }

private:
    UA_Variant value;
};

// The answer to one Read request, freed with the owner.
class UaReadResponse {
public:
    UaReadResponse() { UA_ReadResponse_init(&value); }
    ~UaReadResponse() { UA_ReadResponse_clear(&value); }
    UaReadResponse(const UaReadResponse&) = delete;
    UaReadResponse& operator=(const UaReadResponse&) = delete;

    // Frees the last answer and takes `next` over.
    void reset(const UA_ReadResponse& next) {
        UA_ReadResponse_clear(&value);
        value = next;
    }
    UA_ReadResponse& get() { return value; }

private:
    UA_ReadResponse value;
};

}  // namespace tarn
