/*
 * Turns the command line into plain fields and holds the usage text. The parser only records what
 * was asked for; acting on the flags is left to the caller. Fields whose option is absent keep the
 * defaults of the header.
 */
#include "core/options.h"

#include <getopt.h>

namespace tarn {

namespace {
// --help is its own long option: read as short options it would be -h -e -l p.
constexpr int help_option = 1000;
// With a null flag pointer getopt_long returns the last column, so --version lands in the same
// case as -V. The row of nulls ends the table.
const option kLong[] = {{"help", no_argument, nullptr, help_option},
                        {"version", no_argument, nullptr, 'V'},
                        {nullptr, 0, nullptr, 0}};
}  // namespace

const std::string Options::usage =
    std::string("usage: uaferry [-c FILE] [-l FILE] [-d] [-v] [-t] [-T] [-V] [-h] [--help] [--version]\n"
                "  -c FILE     configuration file (default ") +
    default_config_file +
    "); watched, the service restarts from it\n"
    "  -l FILE     log file (default " +
    default_log_file +
    "), rotated by size\n"
    "  -d          log at debug level until the configuration is read (then its log.is_debug decides)\n"
    "  -v          log to standard output as well\n"
    "  -t          check the configuration file and print what it makes, then exit (1 on an error)\n"
    "  -T          -t, then check every channel against its OPC UA server (node, type, array, access), exit\n"
    "  -V          print the versions of uaferry and its libraries, then exit (also --version)\n"
    "  -h          accepted, no effect\n"
    "  --help      print this text, then exit\n";

void Options::parse(int argc, char* argv[]) {
    int opt;
    // A colon marks a letter that takes a value: -dc a.json sets debug, then config_file to
    // a.json. A repeated -c or -l overwrites the earlier one.
    while ((opt = getopt_long(argc, argv, "c:l:dhvtTV", kLong, nullptr)) != -1) {
        switch (opt) {
            case 'c': config_file = optarg; break;
            case 'l': log_file = optarg; break;
            case 'd': debug = true; break;
            case 'v': verbose = true; break;
            case 't': check = true; break;
            // Leaves check false, so a caller has to test both flags.
            case 'T': live_check = true; break;
            case 'V': version = true; break;
            case help_option: help = true; break;
            default: break;  // -h, unknown options and missing arguments are ignored
        }
    }
}

}  // namespace tarn
