#include "core/options.h"

#include <unistd.h>

namespace tarn {

void Options::parse(int argc, char* argv[]) {
    int opt;
    while ((opt = getopt(argc, argv, "c:l:dhvtV")) != -1) {
        switch (opt) {
            case 'c': config_file = optarg; break;
            case 'l': log_file = optarg; break;
            case 'd': debug = true; break;
            case 'v': verbose = true; break;
            case 't': check = true; break;
            case 'V': version = true; break;
            default: break;  // -h, unknown options and missing arguments are ignored
        }
    }
}

}  // namespace tarn
