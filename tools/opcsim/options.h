// Command line of uaferry-sim. Parsing only fills SimOptions and reports problems as
// text; it never prints, never exits and never throws, so main() decides what to do.
//
// Thread contract: plain data, used by the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn::sim {

// Message security modes a server can offer, as bits of SimOptions::modes.
enum SecurityModeBit : unsigned { kModeNone = 1, kModeSign = 2, kModeSignAndEncrypt = 4 };

// Security policies for the Sign and SignAndEncrypt endpoints, as bits of SimOptions::policies.
enum PolicyBit : unsigned { kBasic256Sha256 = 1, kAes128Sha256RsaOaep = 2, kAes256Sha256RsaPss = 4 };

struct SimUser {
    std::string name;
    std::string password;
};

struct SimOptions {
    int port = 0;  // 0: the system picks a free port
    std::string host = "127.0.0.1";
    std::string config_file;  // empty: serve the default variable set
    int namespaces = 0;       // make sure namespaces 2..namespaces exist
    long bulk = 0;            // number of bulk variables per bulk namespace
    std::vector<uint16_t> bulk_ns{2};
    long change_ms = 0;  // 0: values never change by themselves
    bool bulk_change = false;
    double change_share = 100.0;  // percent of the changing variables one change tick changes
    bool quiet = false;
    bool help = false;

    long latency_ms = 0;  // 0: requests are answered at once, without the delaying relay
    // When set (100 ns ticks of the OPC UA epoch): the source timestamp every variable's
    // first value carries, so a client can tell it from the time of its read.
    int64_t source_time = 0;
    // 0..255: the ServiceLevel the server announces, writable by clients so that a test can
    // lower it (redundant pairs); -1 leaves the stack's own (255, read-only).
    long service_level = -1;
    // Operation limits; -1 leaves the stack's own setting. The announced values default
    // to the enforced ones.
    long max_nodes_per_read = -1;
    long announce_max_nodes_per_read = -1;
    long max_monitored_items_per_call = -1;
    long max_monitored_items_per_subscription = -1;
    long max_references_per_node = -1;  // -1: the stack's own (no limit)
    // The config file's "namespace_uris" get their indexes in reverse order.
    bool reverse_namespaces = false;
    // Events raised on request through ns=1;s=Events.Raise (events.h).
    bool events = false;
    // Server-defined structure types, their variables and methods (structures.h).
    bool structures = false;
    // Variables "BulkStruct.k" of an 8-field structure per bulk namespace (bulk_structures.h).
    long bulk_structures = 0;

    unsigned modes = kModeNone;
    unsigned policies = kBasic256Sha256 | kAes128Sha256RsaOaep | kAes256Sha256RsaPss;
    std::string cert_file;  // with key_file: the server's certificate instead of a generated one
    std::string key_file;
    std::string cert_out;   // where to write the server certificate (DER)
    std::string pki_dir;    // certificate and key made once in here and reused afterwards
    std::string trust_dir;  // when set, only client certificates found in here are accepted
    std::vector<SimUser> users;
    bool no_anonymous = false;
    bool plain_password = false;

    // True when anything beyond the plain anonymous None endpoint was asked for; the
    // server then has a certificate and the security policies.
    bool secured() const {
        return modes != kModeNone || !users.empty() || no_anonymous || plain_password || !cert_file.empty() ||
               !cert_out.empty() || !pki_dir.empty() || !trust_dir.empty();
    }
};

// Fills `options` from argv. False with `error` set when an option is unknown, lacks its
// argument, has an argument that is not a number in range or not a known name, or when
// options contradict each other (--cert without --key, --cert with --pki).
bool parse_options(int argc, char* argv[], SimOptions& options, std::string& error);

// The --help text.
std::string usage_text();

}  // namespace tarn::sim
