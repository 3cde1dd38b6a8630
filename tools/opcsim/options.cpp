/*
 * Turns the command line into a SimOptions and supplies the help text. parse_options walks the
 * arguments with getopt_long and passes each value through a strict parser that writes its result
 * only when the whole text is valid. The first problem ends the walk with false and a message, and
 * options stored before it keep their new values, so a caller should drop the SimOptions on
 * failure. Rules that involve several options are checked after the walk, which makes the order on
 * the command line irrelevant to them. The help text repeats names, ranges and defaults by hand
 * and has to be changed along with the parser.
 */
#include "options.h"

#include <getopt.h>

#include <open62541/types.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarn::sim {

namespace {

// Whole-text decimal number within [min, max]; no trailing characters, no empty text.
bool parse_number(const char* text, long min, long max, long& out) {
    // Empty text has to be refused up front: strtol would return 0 for it with `end` on the
    // terminator, which looks like a valid zero.
    if (!text || !*text) return false;
    // strtol sets errno on overflow but never clears it, so a leftover value would reject good
    // input. With it cleared, 99999999999999999999 is caught by ERANGE and not taken as the
    // clamped LONG_MAX.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// Splits at commas and replaces `out` only when each piece is valid, so "2,3,2" gives {2, 3} and
// "2,x" leaves the old list alone.
bool parse_ns_list(const std::string& text, std::vector<uint16_t>& out) {
    std::vector<uint16_t> list;
    size_t start = 0;
    // The comparison includes the end of the text so that a trailing comma yields one more, empty
    // piece: in "2," the second round starts at 2, equal to the size, and parse_number refuses the
    // empty text. An empty list fails the same way.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        long ns = 0;
        if (!parse_number(text.substr(start, comma - start).c_str(), 1, 65535, ns)) return false;
        // Duplicates are dropped because main adds the bulk variables once per list entry, and a
        // repeated namespace would ask for the same nodes twice. The cast loses nothing, as the
        // range check stops at 65535.
        if (std::find(list.begin(), list.end(), ns) == list.end()) list.push_back(static_cast<uint16_t>(ns));
        start = comma + 1;
    }
    out = list;
    return true;
}

// Whole-text decimal number (a fraction allowed) within [min, max].
bool parse_decimal(const char* text, double min, double max, double& out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // strtod also accepts "nan" and "inf". A NaN compares false with both limits and would slip
    // through the range test, so isfinite has to refuse it. Exponents are fine: "1e1" is 10.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
    out = v;
    return true;
}

// Ties a name typed on the command line to its flag. The flags are combined with OR, so each entry
// needs a bit of its own.
struct NamedBit {
    const char* name;
    unsigned bit;
};

// These tables serve both the lookup in parse_names and the error texts from names_of, so a new
// entry is accepted and listed at once; the help text still needs it added by hand. The order here
// is the order in the messages.
const NamedBit kModes[] = {{"None", kModeNone}, {"Sign", kModeSign}, {"SignAndEncrypt", kModeSignAndEncrypt}};
const NamedBit kPolicies[] = {{"Basic256Sha256", kBasic256Sha256},
                              {"Aes128_Sha256_RsaOaep", kAes128Sha256RsaOaep},
                              {"Aes256_Sha256_RsaPss", kAes256Sha256RsaPss}};

// A comma-separated list of names out of `known` as bits; at least one name, none unknown.
template <size_t N>
bool parse_names(const std::string& text, const NamedBit (&known)[N], unsigned& out) {
    // Bits are gathered locally so that an unknown name late in the list leaves `out` as it was.
    // On success they replace the earlier value instead of adding to it: "Sign,None" gives exactly
    // those two bits, whatever the default was.
    unsigned bits = 0;
    size_t start = 0;
    // As in parse_ns_list, running up to and including the end turns a trailing comma or an empty
    // text into an empty name, which matches no entry and fails.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string name = text.substr(start, comma - start);
        // The match is exact, including case and spaces: "sign" or " Sign" is unknown.
        const NamedBit* hit = std::find_if(std::begin(known), std::end(known),
                                           [&](const NamedBit& k) { return name == k.name; });
        if (hit == std::end(known)) return false;
        bits |= hit->bit;
        start = comma + 1;
    }
    out = bits;
    return true;
}

// Joins the names with a comma and a space, with no separator before the first: for kModes "None,
// Sign, SignAndEncrypt".
template <size_t N>
std::string names_of(const NamedBit (&known)[N]) {
    std::string all;
    for (const auto& k : known) all += std::string(all.empty() ? "" : ", ") + k.name;
    return all;
}

// Codes for options without a short letter. They start at 256, above every character value, so
// they cannot collide with the letters, ':' or '?' that share the switch in parse_options. The
// values are internal and may be reordered, but each needs a row in long_options and a case.
enum LongOnly {
    kBulkNs = 256,
    kChangeMs,
    kBulkChange,
    kChangeShare,
    kLatencyMs,
    kMaxNodesPerRead,
    kAnnounceMaxNodesPerRead,
    kMaxItemsPerCall,
    kMaxItemsPerSubscription,
    kSecurityOpt,
    kPoliciesOpt,
    kCert,
    kKey,
    kCertOut,
    kPki,
    kTrustDir,
    kUser,
    kNoAnonymous,
    kPlainPassword,
    kSourceTime,
    kServiceLevel,
    kMaxReferences,
    kReverseNamespaces,
    kEvents,
    kStructures,
    kBulkStructures,
};

// "2001-02-03T04:05:06.789Z" as an OPC UA DateTime; false when the text is not that form.
bool parse_iso_time(const char* text, int64_t& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char z = 0;
    // All eight conversions must succeed, so the milliseconds are mandatory:
    // "2001-02-03T04:05:06Z" stops at the missing dot after six and is refused. The final
    // character is read as a conversion of its own, because sscanf does not report whether a
    // literal at the end matched.
    if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &z) != 8 || z != 'Z') {
        return false;
    }
    // OPC UA DateTime counts from 1601-01-01, hence the lowest year. Second 60 is refused, so a
    // leap second cannot be given. Milliseconds need no upper check, as the three-character field
    // width caps them at 999.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 1601) return false;
    UA_DateTimeStruct t{};
    t.year = static_cast<UA_Int16>(y);
    t.month = static_cast<UA_UInt16>(mo);
    t.day = static_cast<UA_UInt16>(d);
    t.hour = static_cast<UA_UInt16>(h);
    t.min = static_cast<UA_UInt16>(mi);
    t.sec = static_cast<UA_UInt16>(s);
    t.milliSec = static_cast<UA_UInt16>(ms);
    // The result is in units of 100 nanoseconds, so the 789 ms of the example contribute 7890000.
    out = UA_DateTime_fromStruct(t);
    return true;
}

}  // namespace

// A repeated option overrides its earlier value, except --user, which adds another login. `error`
// is set on each path that returns false; main prints it and exits with status 2.
bool parse_options(int argc, char* argv[], SimOptions& options, std::string& error) {
    // With a null flag pointer getopt_long returns the last column, which the switch below tests.
    // It also accepts unambiguous abbreviations, such as --lat for --latency-ms, so a new name can
    // make a shortened form in someone's script ambiguous. The zero row ends the table and must
    // stay last.
    static const option long_options[] = {
        {"port", required_argument, nullptr, 'p'},
        {"host", required_argument, nullptr, 'H'},
        {"config", required_argument, nullptr, 'c'},
        {"namespaces", required_argument, nullptr, 'n'},
        {"bulk", required_argument, nullptr, 'b'},
        {"bulk-ns", required_argument, nullptr, kBulkNs},
        {"change-ms", required_argument, nullptr, kChangeMs},
        {"bulk-change", no_argument, nullptr, kBulkChange},
        {"change-share", required_argument, nullptr, kChangeShare},
        {"latency-ms", required_argument, nullptr, kLatencyMs},
        {"max-nodes-per-read", required_argument, nullptr, kMaxNodesPerRead},
        {"announce-max-nodes-per-read", required_argument, nullptr, kAnnounceMaxNodesPerRead},
        {"max-monitored-items-per-call", required_argument, nullptr, kMaxItemsPerCall},
        {"max-monitored-items-per-subscription", required_argument, nullptr, kMaxItemsPerSubscription},
        {"security", required_argument, nullptr, kSecurityOpt},
        {"policies", required_argument, nullptr, kPoliciesOpt},
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"cert-out", required_argument, nullptr, kCertOut},
        {"pki", required_argument, nullptr, kPki},
        {"trust-dir", required_argument, nullptr, kTrustDir},
        {"user", required_argument, nullptr, kUser},
        {"no-anonymous", no_argument, nullptr, kNoAnonymous},
        {"plain-password", no_argument, nullptr, kPlainPassword},
        {"source-time", required_argument, nullptr, kSourceTime},
        {"service-level", required_argument, nullptr, kServiceLevel},
        {"max-references-per-node", required_argument, nullptr, kMaxReferences},
        {"reverse-namespaces", no_argument, nullptr, kReverseNamespaces},
        {"events", no_argument, nullptr, kEvents},
        {"structures", no_argument, nullptr, kStructures},
        {"bulk-structures", required_argument, nullptr, kBulkStructures},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // our own messages instead of getopt's
    // getopt keeps its position in a global; resetting it lets the function parse from the first
    // argument again if it is called more than once in a process.
    optind = 1;
    int c = 0;
    // The leading colon makes getopt return ':' for a missing argument instead of '?', which is
    // what lets the switch tell the two errors apart. Letters followed by a colon take an
    // argument, and this must agree with the table above.
    while ((c = getopt_long(argc, argv, ":p:H:c:n:b:qh", long_options, nullptr)) != -1) {
        long v = 0;
        // Parses the current optarg into `v`, or words the error from the same limits it checked,
        // for example "--port wants a number from 0 to 65535". `v` is meaningful only after it
        // returned true, so each case returns at once otherwise.
        auto number = [&](const char* name, long min, long max) {
            if (parse_number(optarg, min, max, v)) return true;
            error = std::string(name) + " wants a number from " + std::to_string(min) + " to " + std::to_string(max);
            return false;
        };
        switch (c) {
            case 'p':
                // Zero is allowed because it asks for a free port; main prints the port really
                // used once the server listens.
                if (!number("--port", 0, 65535)) return false;
                options.port = static_cast<int>(v);
                break;
            case 'H':
                options.host = optarg;
                break;
            case 'c':
                options.config_file = optarg;
                break;
            case 'n':
                if (!number("--namespaces", 0, 65535)) return false;
                options.namespaces = static_cast<int>(v);
                break;
            case 'b':
                if (!number("--bulk", 0, 10000000)) return false;
                options.bulk = v;
                break;
            case kBulkNs:
                if (!parse_ns_list(optarg, options.bulk_ns)) {
                    error = "--bulk-ns wants namespace numbers from 1 to 65535 separated by commas";
                    return false;
                }
                break;
            case kChangeMs:
                // The upper limit is one day: 24 * 60 * 60 * 1000 ms. Zero is valid and turns
                // changes off.
                if (!number("--change-ms", 0, 86400000)) return false;
                options.change_ms = v;
                break;
            case kBulkChange:
                options.bulk_change = true;
                break;
            case kChangeShare:
                // Zero is not accepted here: the share must select something, and switching
                // changes off is the job of --change-ms 0.
                if (!parse_decimal(optarg, 0.001, 100.0, options.change_share)) {
                    error = "--change-share wants a percentage from 0.001 to 100";
                    return false;
                }
                break;
            case kLatencyMs:
                // At most one minute. Zero means no delay.
                if (!number("--latency-ms", 0, 60000)) return false;
                options.latency_ms = v;
                break;
            case kSourceTime:
                if (!parse_iso_time(optarg, options.source_time)) {
                    error = "--source-time wants a UTC time as 2001-02-03T04:05:06.789Z";
                    return false;
                }
                break;
            case kServiceLevel:
                // ServiceLevel is a Byte in OPC UA, hence 255 as the highest value.
                if (!number("--service-level", 0, 255)) return false;
                options.service_level = v;
                break;
            case kMaxNodesPerRead:
                // The node and item limits are UInt32 in OPC UA, so 4294967295 is the highest
                // value. It passes through a long parameter, which relies on the 64-bit long of
                // the platform.
                if (!number("--max-nodes-per-read", 0, UINT32_MAX)) return false;
                options.max_nodes_per_read = v;
                break;
            case kAnnounceMaxNodesPerRead:
                // Stored apart from the enforced limit, so the server can announce a number that
                // differs from what it refuses.
                if (!number("--announce-max-nodes-per-read", 0, UINT32_MAX)) return false;
                options.announce_max_nodes_per_read = v;
                break;
            case kMaxItemsPerCall:
                if (!number("--max-monitored-items-per-call", 0, UINT32_MAX)) return false;
                options.max_monitored_items_per_call = v;
                break;
            case kMaxItemsPerSubscription:
                if (!number("--max-monitored-items-per-subscription", 0, UINT32_MAX)) return false;
                options.max_monitored_items_per_subscription = v;
                break;
            case kSecurityOpt:
                // A list given here replaces the default modes entirely, so None has to be named
                // again to stay offered.
                if (!parse_names(optarg, kModes, options.modes)) {
                    error = "--security wants a comma-separated list of " + names_of(kModes);
                    return false;
                }
                break;
            case kPoliciesOpt:
                if (!parse_names(optarg, kPolicies, options.policies)) {
                    error = "--policies wants a comma-separated list of " + names_of(kPolicies);
                    return false;
                }
                break;
            case kCert:
                options.cert_file = optarg;
                break;
            case kKey:
                options.key_file = optarg;
                break;
            case kCertOut:
                options.cert_out = optarg;
                break;
            case kPki:
                options.pki_dir = optarg;
                break;
            case kTrustDir:
                options.trust_dir = optarg;
                break;
            // The braces are required: without them the later case labels would jump over the
            // initialisation of `text` and `colon`, which C++ forbids.
            case kUser: {
                std::string text = optarg;
                size_t colon = text.find(':');
                // The first colon separates, so a password may contain colons but a name may not:
                // "op:a:b" is the user "op" with password "a:b". "op:" is accepted with an empty
                // password, while ":x" is refused.
                if (colon == std::string::npos || colon == 0) {
                    error = "--user wants NAME:PASSWORD with a non-empty name";
                    return false;
                }
                options.users.push_back({text.substr(0, colon), text.substr(colon + 1)});
                break;
            }
            case kNoAnonymous:
                options.no_anonymous = true;
                break;
            case kMaxReferences:
                // Starts at 1, unlike the limits above: a browse answer of zero references per
                // node could make no progress.
                if (!number("--max-references-per-node", 1, UINT32_MAX)) return false;
                options.max_references_per_node = v;
                break;
            case kReverseNamespaces:
                options.reverse_namespaces = true;
                break;
            case kEvents:
                options.events = true;
                break;
            case kStructures:
                options.structures = true;
                break;
            case kBulkStructures:
                if (!number("--bulk-structures", 0, 1000000)) return false;
                options.bulk_structures = v;
                break;
            case kPlainPassword:
                options.plain_password = true;
                break;
            case 'q':
                options.quiet = true;
                break;
            case 'h':
                // Only sets the flag and goes on parsing, so an error later on the line still wins
                // over the help; main looks at the flag after a successful parse.
                options.help = true;
                break;
            case ':':
                // getopt has already stepped past the option when it reports the missing argument,
                // so the option itself is one position back. For a line ending in --port, optind
                // equals argc and the message names "--port".
                error = std::string("option ") + argv[optind - 1] + " needs an argument";
                return false;
            // Reached through '?', which getopt_long also returns for an ambiguous abbreviation
            // and for a value given to a plain flag, such as --quiet=1.
            default:
                error = std::string("unknown option ") + argv[optind - 1];
                return false;
        }
    }
    // GNU getopt_long moves words that are not options behind the options while it scans, so
    // whatever is left from optind on is a stray word, even if it stood in front of valid options.
    // The first one is reported.
    if (optind < argc) {
        error = std::string("unexpected argument ") + argv[optind];
        return false;
    }
    // True when exactly one of the two is given. Emptiness stands for "not given", so an option
    // with an empty argument counts as absent.
    if (options.cert_file.empty() != options.key_file.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    // Looking at the certificate alone is enough, because the check above has established that the
    // key is present exactly when the certificate is.
    if (!options.cert_file.empty() && !options.pki_dir.empty()) {
        error = "--cert/--key and --pki exclude each other";
        return false;
    }
    return true;
}

// Returned as one raw string, so line breaks, quotes and backslashes appear as typed. The one
// sequence the text must not contain is a closing parenthesis directly followed by a double quote,
// which would end the literal early. main writes it to standard output and exits with status 0.
std::string usage_text() {
    return R"(Usage: uaferry-sim [options]

OPC UA simulation server for testing and commissioning uaferry without a PLC;
by default security None and anonymous access. Once it listens it prints one
line "LISTENING <port>" on standard output. SIGTERM or SIGINT stop it (exit
status 0).

Options:
  -p, --port N        TCP port to listen on; 0 (default) picks a free port
  -H, --host H        listen address (default 127.0.0.1: loopback only;
                      0.0.0.0 listens on every interface)
  -c, --config FILE   serve the variables declared in a JSON file instead of
                      the default set (format below)
  -n, --namespaces K  make sure namespaces 2..K exist (a device's sid is its
                      namespace index)
  -b, --bulk N        add N Double variables "Bulk.1".."Bulk.N" (value k for
                      "Bulk.k") to each bulk namespace, for load tests
      --bulk-ns LIST  namespaces of the bulk variables, comma separated
                      (default 2; 2,3,4 gives N variables in each)
      --change-ms MS  every MS milliseconds change the changing variables:
                      "Counter" of the default set, variables marked "change"
                      in the config file, and the bulk variables with
                      --bulk-change; 0 (default) never changes anything
      --bulk-change   let --change-ms change the bulk variables too
      --bulk-structures N
                      add N variables "BulkStruct.1".."BulkStruct.N" of the
                      8-field structure BulkRecord (ns=2;i=3201) to each bulk
                      namespace, for load tests of structure decoding
      --change-share PCT
                      each change changes only PCT percent (0.001 to 100,
                      default 100) of the changing variables, taking them in
                      turn so that over time all change; fractions carry over
                      from one change to the next
      --events        raise events on request: a JSON object written to the
                      String variable ns=1;s=Events.Raise raises one event from
                      the Server object (see docs/simulation-server.md)
  -q, --quiet         only warnings and errors from the OPC UA stack
  -h, --help          show this text

Behaving like a real device:
      --latency-ms MS answer every request MS milliseconds later (0 = off):
                      a relay inside the process owns the port and holds what
                      a client sends for MS ms before the server sees it;
                      answers go straight back, each connection keeps its
                      order and does not wait for the others
      --source-time T every variable's first value carries the source
                      timestamp T (UTC, as 2001-02-03T04:05:06.789Z), so a
                      client can tell it from the time of its read
      --service-level N
                      announce ServiceLevel N (0-255) and let clients write it,
                      so that a redundant pair can be made to change places
      --max-nodes-per-read N
                      refuse a Read of more than N nodes as a whole
                      (BadTooManyOperations) and announce N in
                      Server_ServerCapabilities_OperationLimits_
                      MaxNodesPerRead (ns=0;i=11705); 0 = no limit
      --announce-max-nodes-per-read M
                      announce M there instead (e.g. 0 while enforcing 7)
      --max-monitored-items-per-call N
                      refuse a CreateMonitoredItems call of more than N items
                      and announce N in MaxMonitoredItemsPerCall (i=11714)
      --max-monitored-items-per-subscription N
                      refuse (BadTooManyMonitoredItems) the items that would
                      make a subscription hold more than N
      --max-references-per-node N
                      answer a Browse with at most N references per node (the
                      rest through continuation points)
      --reverse-namespaces
                      give the config file's "namespace_uris" their indexes in
                      reverse order (the same URIs, other indexes)
      --structures    serve server-defined data types (Recipe, Point, Choice,
                      Limits, Mode) with Struct.* variables and the methods of
                      the object Calc in namespace 2

Security (without these options: security None, anonymous, no certificate):
      --security LIST message security modes offered, comma separated, of
                      None, Sign, SignAndEncrypt (default None); without None
                      the None policy serves only GetEndpoints
      --policies LIST security policies of the Sign and SignAndEncrypt
                      endpoints, of Basic256Sha256, Aes128_Sha256_RsaOaep,
                      Aes256_Sha256_RsaPss (default all three)
      --cert FILE, --key FILE
                      the server's certificate and private key (DER or PEM);
                      without them a self-signed RSA 2048 certificate for
                      the application URI urn:uaferry:sim is made at start.
                      Application URIs in certificates are not checked
      --pki DIR       keep the made certificate in DIR (server_cert.der,
                      server_key.der): made on the first start, reused by
                      every later start with the same DIR
      --cert-out FILE write the server certificate (DER) to FILE, e.g. for a
                      client's trusted folder
      --trust-dir DIR accept only the client certificates found in DIR (one
                      DER or PEM file each; an empty DIR accepts none);
                      without it every client certificate is accepted
      --user NAME:PASSWORD
                      accept this user name login (repeatable)
      --no-anonymous  refuse anonymous sessions
      --plain-password
                      the None endpoint takes the password in plain text
                      (user name token policy None) instead of encrypted;
                      without it that token names a real policy
                      (Basic256Sha256 when offered), so clients encrypt the
                      password with the server certificate

Default set (without --config), in namespaces 2, 3 and 4, string node ids:
  Bool Boolean false, SByte -7, Byte 200, Int16 -7, UInt16 65535,
  Int32 -123456, UInt32 4294967295, Int64 -9223372036854775808,
  UInt64 18446744073709551615, Float 0.1, Double -2.5, String "" (empty),
  Text "hello world", DateTime 1999-12-31T23:59:59.999Z,
  DateTime2 2000-01-01T00:00:00.005Z, Guid (a Guid), ByteString,
  ReadOnly Int32 42 (not writable), Counter UInt32 0 (+1 per change),
  arrays BoolArray, SByteArray, ByteArray, Int16Array, UInt16Array,
  Int32Array [1,2,3,4,5], UInt32Array, Int64Array, UInt64Array, FloatArray,
  DoubleArray [1.5,2.5,3.5], StringArray.
Writable variables accept writes of their own data type only.

Config file:
  {"namespaces": 4,
   "variables": [
     {"ns": 2, "id": "Pump.Speed", "type": "Float", "value": 1.5},
     {"ns": 2, "id": "Pump.Set", "type": "UInt16", "array": [1, 2, 3]},
     {"ns": 3, "id": "Pump.Name", "type": "String", "value": "P1", "read_only": true},
     {"ns": 3, "id": "Pump.Hours", "type": "UInt32", "value": 0, "change": true}]}
  "namespaces" (optional): make sure namespaces 2..K exist.
  "namespace_uris" (optional): URIs of namespaces 2, 3, ... in this order
  (see --reverse-namespaces); a variable's "nsu" names one of them.
  Per variable, beyond the keys below: "node" instead of "id" (an identifier in
  the notation i=1001, s=Text, g=<guid>, b=<base64>), "nsu" instead of "ns",
  "path" (objects under Objects the variable sits in, "Line1/Press1"; made on
  demand, node ids ns;s=<path>), "name" (its browse name; default the id),
  "no_read" (true: the variable cannot be read), "refuse_write" (a Bad status
  name such as "BadUserAccessDenied": every write is refused with it and the
  value stays); type "Range" (a structure,
  "value" [low, high]) and "Enum" (an Int32 of an enumeration type).
  Per variable: "id" (string node id, unique per namespace), "type", and
  optionally "ns" (default 2), "value" (scalar) or "array" (list of
  elements), "read_only" (default false), "change" (default false: numbers
  count up by 1 and wrap, Boolean toggles, DateTime becomes the current time).
  Types: Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64,
  Float, Double, String, DateTime, Guid, ByteString. Integers are JSON numbers
  or decimal strings and must fit the type; DateTime is a UTC text such as
  "2024-03-05T07:04:09.012Z"; Guid is "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  String and ByteString are JSON strings. Without "value"/"array" the value is
  zero, false or empty.

Exit status: 0 after SIGTERM/SIGINT or --help, 1 when the server cannot start
or listen (a certificate, key or trust folder it cannot use included), 2 for a
bad command line or config file.
)";
}

}  // namespace tarn::sim
