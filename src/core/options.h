// Command line of the service: -c config path, -l log path, -d debug level until the
// first configuration is read, -v log to standard output too, -h accepted without effect.
// Parsing never fails, never prints anything of its own and never ends the process.
#pragma once

#include <string>

namespace tarn {

class Options {
public:
    virtual void parse(int argc, char* argv[]);

    bool debug = false;
    bool verbose = false;
    std::string log_file = "driver.log";
    std::string config_file = "/etc/driver.json";
};

}  // namespace tarn
