// The OPC UA library's own diagnostics, routed through the service's logger instead of
// standard output: each line is marked as the library's ("open62541 <category>: ...") and
// escaped like any outside text. Warnings and above are kept; from info up when the
// service logs at debug (the file's is_debug). The library's packet-level debug lines
// never are.
//
// Thread contract: the logger is stateless and may be used by any number of library
// clients and threads at once. It is a static object: nothing is allocated or freed.
#pragma once

#include <open62541/plugin/log.h>

namespace tarn {

// The logger to put into a client (or server) configuration. Its clear hook is empty, so
// the library may "clear" it as often as it likes.
UA_Logger* library_logger();

}  // namespace tarn
