// Command line of the service: -c config path, -l log path, -d debug level until the
// first configuration is read, -v log to standard output too, -t check the configuration
// file and exit, -T also check it against the live OPC UA servers, -V (--version) print the versions and exit, --help print the usage and
// exit, -h accepted without effect.
// Parsing never fails, never prints anything of its own and never ends the process.
#pragma once

#include <string>

namespace tarn {

// The service's default paths, named here only: the parser starts from them and the usage
// text shows them.
inline constexpr const char* default_config_file = "/etc/uaferry.json";
inline constexpr const char* default_log_file = "/var/log/velmora/uaferry.log";

class Options {
public:
    virtual void parse(int argc, char* argv[]);

    bool debug = false;
    bool verbose = false;
    bool check = false;    // -t: load and check the configuration, connect nowhere
    bool live_check = false;  // -T: -t, then check every channel against its live server
    bool version = false;  // -V, --version
    bool help = false;     // --help

    // Every option and what it does, one line each.
    static const std::string usage;
    std::string log_file = default_log_file;
    std::string config_file = default_config_file;
};

}  // namespace tarn
