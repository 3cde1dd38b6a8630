// Owners for the open62541 handles the OPC UA client code keeps: the client itself, and
// the values the library allocates inside (variants, service responses, lists of results;
// see config/ua_owned.h). They exist so that every path out of a function (early return,
// exception) releases what the library allocated.
//
// Thread contract: none of their own; an owner is used by the thread that holds it.
// Ownership: each owner holds exactly one handle; copying is deleted.
#pragma once

#include <memory>

#include <open62541/client.h>
#include <open62541/types.h>

#include "config/ua_owned.h"

namespace tarn {

struct UaClientDeleter {
    void operator()(UA_Client* client) const {
        if (client) UA_Client_delete(client);
    }
};

// Deleting the client also closes its session, secure channel and TCP connection.
using UaClientPtr = std::unique_ptr<UA_Client, UaClientDeleter>;

// A variant that always holds a valid state (empty, or owning its data).
using UaVariant = UaOwned<UA_Variant, UA_TYPES_VARIANT>;

// The answers of the services the client code calls, each freed with its owner: construct
// the owner from what the call returned.
using UaReadResponse = UaOwned<UA_ReadResponse, UA_TYPES_READRESPONSE>;
using UaBrowseResponse = UaOwned<UA_BrowseResponse, UA_TYPES_BROWSERESPONSE>;
using UaBrowseNextResponse = UaOwned<UA_BrowseNextResponse, UA_TYPES_BROWSENEXTRESPONSE>;
using UaCreateSubscriptionResponse = UaOwned<UA_CreateSubscriptionResponse, UA_TYPES_CREATESUBSCRIPTIONRESPONSE>;
using UaCreateMonitoredItemsResponse =
    UaOwned<UA_CreateMonitoredItemsResponse, UA_TYPES_CREATEMONITOREDITEMSRESPONSE>;
using UaQualifiedName = UaOwned<UA_QualifiedName, UA_TYPES_QUALIFIEDNAME>;

// Results kept beyond their responses (the node survey's attribute reads).
using UaDataValues = UaVector<UA_DataValue, UA_TYPES_DATAVALUE>;

}  // namespace tarn
