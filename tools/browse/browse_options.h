// Command line of uaferry-browse. Parsing fills BrowseOptions and reports a problem as
// text; it never prints, exits or throws.
//
// Thread contract: plain data of the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::browse {

struct BrowseOptions {
    std::string endpoint;      // opc.tcp://HOST:PORT (or taken from --from)
    std::string output;        // -o FILE; empty: standard output
    std::string root;          // --root NODE in the node id notation; empty: the Objects folder
    long depth = -1;           // --depth N; -1: unlimited
    std::vector<std::string> namespaces;  // --ns LIST: indexes or URIs; empty: every namespace but 0
    std::string match;         // --match GLOB on the browse path below the root
    long max_variables = -1;   // --max N; -1: no limit
    long array_max = 16;       // --array-max N
    // Security, as a port's "security" and "tcp" login keys.
    std::string identity;      // anonymous | username
    std::string mode;          // None | Sign | SignAndEncrypt
    std::string policy;
    std::string login;
    std::string password_file;
    std::string pki_dir;
    bool trust_all = false;
    // --from FILE --port NAME: endpoint and security of a port of an existing file.
    std::string from_file;
    std::string from_port;
    std::string mqtt = "127.0.0.1:1883";  // --mqtt HOST:PORT
    std::string topic_prefix;  // --topic-prefix PREFIX (without a trailing "/"); empty: the built-in tree
    bool events = false;       // --events: the port gets an "events" entry for the Server object
    bool methods = false;      // --methods: the methods found become their objects' devices' methods
    bool help = false;
};

bool parse_options(int argc, char* argv[], BrowseOptions& options, std::string& error);

extern const char* const usage_text;

}  // namespace tarn::browse
