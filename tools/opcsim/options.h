// Command line of uaferry-sim. Parsing only fills SimOptions and reports problems as
// text; it never prints, never exits and never throws, so main() decides what to do.
//
// Thread contract: plain data, used by the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::sim {

struct SimOptions {
    int port = 0;  // 0: the system picks a free port
    std::string host = "127.0.0.1";
    std::string config_file;  // empty: serve the default variable set
    int namespaces = 0;       // make sure namespaces 2..namespaces exist
    long bulk = 0;            // number of bulk variables per bulk namespace
    std::vector<uint16_t> bulk_ns{2};
    long change_ms = 0;  // 0: values never change by themselves
    bool bulk_change = false;
    bool quiet = false;
    bool help = false;
};

// Fills `options` from argv. False with `error` set when an option is unknown, lacks its
// argument or has an argument that is not a number in range.
bool parse_options(int argc, char* argv[], SimOptions& options, std::string& error);

// The --help text.
std::string usage_text();

}  // namespace tarn::sim
