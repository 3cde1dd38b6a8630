// Command line of the service: -c config path, -l log path, -d debug level until the
// first configuration is read, -v log to standard output too, -t check the configuration
// file and exit, -T also check it against the live OPC UA servers, -V (--version) print the versions and exit, --help print the usage and
// exit, -h accepted without effect.
// Parsing never fails, never prints anything of its own and never ends the process.
#pragma once

#include <string>

namespace tarn {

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
    static const char* const usage;
    std::string log_file = "driver.log";
    std::string config_file = "/etc/driver.json";
};

}  // namespace tarn
