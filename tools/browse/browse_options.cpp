/*
 * Turns argv into a filled BrowseOptions with getopt_long, then checks what no single option can
 * show alone. The option loop stores most values as given text and checks numbers, the namespace
 * list and the topic prefix on the spot, stopping at the first problem with a message in error.
 * After the loop come the positional endpoint, the --from and --port pair, the need for a server
 * and the form of the broker address. A failed parse leaves the fields read so far changed, so
 * options is of use only after a true result.
 */
#include "browse_options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace tarn::browse {

namespace {

// Values start at 256, above the character codes, so a long option cannot be mistaken for 'o', ':'
// or '?' in the switch of parse_options.
enum LongOnly {
    kRoot = 256, kDepth, kNs, kMatch, kMax, kArrayMax, kIdentity, kMode, kPolicy, kLogin, kPasswordFile, kPkiDir,
    kTrustAll, kFrom, kPort, kMqtt, kTopicPrefix, kEvents, kMethods, kHelp,
};

// Reads a decimal number that must fill the text to its end and lie within min..max. out is
// written only on success, so a default survives a bad value. "12x" fails because end stops at the
// x; an empty text is refused before strtol, which would give 0 for it.
bool whole(const char* text, long min, long max, long& out) {
    if (text == nullptr || *text == '\0') return false;
    // strtol reports overflow through errno and does not reset it on success, so an older value
    // has to be cleared first.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    // An item ends at a comma or at the end of the text, and empty items are dropped: "2,,urn:a"
    // gives "2" and "urn:a", while "," gives an empty list. The last pass sets start to size + 1,
    // which ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

}  // namespace

const char* const usage_text =
    "usage: uaferry-browse [options] opc.tcp://HOST:PORT\n"
    "Walks the server's address space and writes a uaferry configuration for its variables.\n"
    "  -o FILE              write the configuration to FILE (default: standard output)\n"
    "  --root NODE          start at NODE (node id notation, default i=85, the Objects folder)\n"
    "  --depth N            follow at most N levels below the root (default unlimited)\n"
    "  --ns LIST            keep variables of these namespaces (indexes or URIs, comma separated;\n"
    "                       default every namespace but 0, the server's own)\n"
    "  --match GLOB         keep variables whose browse path below the root matches (Line1/Press*/Force)\n"
    "  --max N              stop with a warning after N variables\n"
    "  --array-max N        arrays of at most N elements become one channel per element (default 16)\n"
    "  --identity anonymous|username, --mode None|Sign|SignAndEncrypt, --policy NAME,\n"
    "  --login NAME, --password-file FILE, --pki-dir DIR, --trust-all\n"
    "                       the session's security, as a port's \"security\" and \"tcp\" keys\n"
    "  --from FILE --port NAME\n"
    "                       endpoint and security of that port of an existing configuration; the\n"
    "                       written file keeps that file's other top-level settings\n"
    "  --mqtt HOST:PORT     broker of the written file (default 127.0.0.1:1883)\n"
    "  --topic-prefix PREFIX\n"
    "                       give every channel the topic PREFIX/ followed by its browse path below\n"
    "                       the root (plant/Line1/Press3/Force) instead of the built-in tree\n"
    "  --events             give the port an \"events\" entry for the Server object (i=2253):\n"
    "                       its events and alarms on /events/PORT/server\n"
    "  --methods            also write the methods found, each with the device of its object\n"
    "  --help               print this text\n"
    "Standard error lists what was left out, and why, and ends with a summary.\n";

bool parse_options(int argc, char* argv[], BrowseOptions& options, std::string& error) {
    // With a null flag getopt_long returns the last column, which the switch handles; the row of
    // zeros ends the table. A new option needs an enumerator, a row here, a case and a line in
    // usage_text.
    static const option long_options[] = {
        {"root", required_argument, nullptr, kRoot},          {"depth", required_argument, nullptr, kDepth},
        {"ns", required_argument, nullptr, kNs},              {"match", required_argument, nullptr, kMatch},
        {"max", required_argument, nullptr, kMax},            {"array-max", required_argument, nullptr, kArrayMax},
        {"identity", required_argument, nullptr, kIdentity},  {"mode", required_argument, nullptr, kMode},
        {"policy", required_argument, nullptr, kPolicy},      {"login", required_argument, nullptr, kLogin},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"pki-dir", required_argument, nullptr, kPkiDir},     {"trust-all", no_argument, nullptr, kTrustAll},
        {"from", required_argument, nullptr, kFrom},          {"port", required_argument, nullptr, kPort},
        {"mqtt", required_argument, nullptr, kMqtt},          {"help", no_argument, nullptr, kHelp},
        {"topic-prefix", required_argument, nullptr, kTopicPrefix},
        {"events", no_argument, nullptr, kEvents},
        {"methods", no_argument, nullptr, kMethods},
        {nullptr, 0, nullptr, 0}};
    // getopt's own messages are turned off because problems go back to the caller through error.
    opterr = 0;
    // optind is global to getopt; 1 starts the scan at the first argument after the program name.
    optind = 1;
    int c = 0;
    // The leading colon makes getopt_long return ':' for a missing argument instead of '?', so the
    // two failures get different messages.
    while ((c = getopt_long(argc, argv, ":o:", long_options, nullptr)) != -1) {
        switch (c) {
            case 'o': options.output = optarg; break;
            case kRoot: options.root = optarg; break;
            case kDepth:
                // The default -1 means unlimited and cannot be typed, as the range starts at 0.
                if (!whole(optarg, 0, 1000000, options.depth)) {
                    error = "--depth wants a number of levels from 0";
                    return false;
                }
                break;
            case kNs:
                // Only an empty list is refused here. Whether the server has a namespace is
                // settled in Walker::run, once its table has been read.
                options.namespaces = split_list(optarg);
                if (options.namespaces.empty()) {
                    error = "--ns wants namespace indexes or URIs separated by commas";
                    return false;
                }
                break;
            case kMatch: options.match = optarg; break;
            case kMax:
                if (!whole(optarg, 1, 100000000, options.max_variables)) {
                    error = "--max wants a number of variables from 1";
                    return false;
                }
                break;
            case kArrayMax:
                if (!whole(optarg, 0, 100000, options.array_max)) {
                    error = "--array-max wants a number of elements from 0 to 100000";
                    return false;
                }
                break;
            case kIdentity: options.identity = optarg; break;
            case kMode: options.mode = optarg; break;
            case kPolicy: options.policy = optarg; break;
            case kLogin: options.login = optarg; break;
            case kPasswordFile: options.password_file = optarg; break;
            case kPkiDir: options.pki_dir = optarg; break;
            case kTrustAll: options.trust_all = true; break;
            case kFrom: options.from_file = optarg; break;
            case kPort: options.from_port = optarg; break;
            case kMqtt: options.mqtt = optarg; break;
            case kTopicPrefix:
                options.topic_prefix = optarg;
                // "plant/" and "plant" are one prefix.
                while (!options.topic_prefix.empty() && options.topic_prefix.back() == '/') options.topic_prefix.pop_back();
                // A prefix of slashes alone has been stripped to nothing by now and is refused.
                // "+" and "#" are MQTT wildcards, which a topic name for publishing must not
                // contain.
                if (options.topic_prefix.empty() || options.topic_prefix.find_first_of("+#") != std::string::npos) {
                    error = "--topic-prefix wants topic levels without \"+\" or \"#\" (plant/area1)";
                    return false;
                }
                break;
            case kEvents: options.events = true; break;
            case kMethods: options.methods = true; break;
            case kHelp: options.help = true; break;
            case ':': error = std::string("option ") + argv[optind - 1] + " needs an argument"; return false;
            default: error = std::string("unknown option ") + argv[optind - 1]; return false;
        }
    }
    // Help needs no server, so it returns before the checks below; a bad option on the same
    // command line has already failed in the loop.
    if (options.help) return true;
    if (optind < argc) options.endpoint = argv[optind++];
    if (optind < argc) {
        error = std::string("unexpected argument ") + argv[optind];
        return false;
    }
    // The comparison is true when exactly one of the two is empty.
    if (options.from_file.empty() != options.from_port.empty()) {
        error = "--from and --port go together";
        return false;
    }
    if (options.endpoint.empty() && options.from_file.empty()) {
        error = "no server given: opc.tcp://HOST:PORT or --from FILE --port NAME";
        return false;
    }
    // The last colon splits host and port: "broker:1883" gives colon 6 and the text "1883", while
    // ":1883" gives colon 0 and fails for want of a host. The value in port is dropped; main cuts
    // the same text again with std::stoi and relies on this check for a number in range.
    const auto colon = options.mqtt.rfind(':');
    long port = 0;
    if (colon == std::string::npos || colon == 0 || !whole(options.mqtt.c_str() + colon + 1, 1, 65535, port)) {
        error = "--mqtt wants HOST:PORT";
        return false;
    }
    return true;
}

}  // namespace tarn::browse
