/*
 * Turns the command line options into a DER certificate and key, and then into the verification,
 * policy, endpoint and login settings of an open62541 server configuration. load_server_identity()
 * has to run first, because configure_security() hands its result to each policy it adds. Files
 * pass through read_bytes() and are brought to DER by certificate_der() or key_der(), so later
 * steps handle one format. Failures travel up as false with a text in `error`; the identity or
 * configuration may then be partly filled and must not be used.
 */
#include "security.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/create_certificate.h>
#include <open62541/plugin/log_stdout.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server_config_default.h>

namespace tarn::sim {

// A namespace-level const pointer has internal linkage by default; the extern declaration in
// security.h is what makes this one visible to other sources.
const char* const kApplicationUri = "urn:uaferry:sim";

std::string status_text(UA_StatusCode rc) { return UA_StatusCode_name(rc); }

namespace {

namespace fs = std::filesystem;

// These names are how a later start finds the stored pair. If both are changed, an existing folder
// looks empty and gets a new identity.
const char* const kPkiCert = "server_cert.der";
const char* const kPkiKey = "server_key.der";

// A view, not a copy: `s` must outlive the result and stay unmodified, and the result must never
// be passed to UA_String_clear. The const_cast is there only because UA_String has a non-const
// data pointer.
UA_String borrowed(const std::string& s) {
    return UA_String{s.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()))};
}

// A PEM private key (unencrypted) or a DER one, as DER.
bool key_der(const UA_ByteString& file, Bytes& der) {
    // No password is supplied, so an encrypted key fails here.
    return UA_PKI_decryptPrivateKey(file, UA_BYTESTRING_NULL, der.get()) == UA_STATUSCODE_GOOD && !der.empty();
}

// Makes a self-signed RSA 2048 certificate for kApplicationUri, valid for ten years.
bool make_identity(ServerIdentity& identity, const UA_Logger* logger, std::string& error) {
    UA_String subject[] = {UA_STRING_STATIC("C=DE"), UA_STRING_STATIC("O=uaferry"),
                           UA_STRING_STATIC("CN=uaferry-sim@localhost")};
    // Kept in a named variable because alt_names only borrows its characters until
    // UA_CreateCertificate has run.
    std::string uri = std::string("URI:") + kApplicationUri;
    UA_String alt_names[] = {UA_STRING_STATIC("DNS:localhost"), borrowed(uri)};
    UA_KeyValueMap params = UA_KEYVALUEMAP_NULL;
    UA_UInt16 key_bits = 2048;
    UA_UInt16 days = 3650;
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits")), &key_bits,
                             &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap_setScalar(&params, UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days")), &days,
                             &UA_TYPES[UA_TYPES_UINT16]);
    UA_StatusCode rc = UA_CreateCertificate(logger, subject, std::size(subject), alt_names, std::size(alt_names),
                                            UA_CERTIFICATEFORMAT_DER, &params, identity.key.get(),
                                            identity.cert.get());
    // The map holds its own copies of the two numbers. Clearing it before rc is checked frees them
    // on the failure path too.
    UA_KeyValueMap_clear(&params);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot make a server certificate: " + status_text(rc);
        return false;
    }
    return true;
}

// Certificate and key from two files (DER or PEM), both as DER.
bool load_identity(const std::string& cert_path, const std::string& key_path, ServerIdentity& identity,
                   std::string& error) {
    Bytes cert_file, key_file;
    // Both files are read before either is decoded, so an unreadable key file is reported ahead of
    // a malformed certificate.
    if (!read_bytes(cert_path, cert_file, error) || !read_bytes(key_path, key_file, error)) return false;
    if (!certificate_der(*cert_file, identity.cert)) {
        error = cert_path + ": not a DER or PEM certificate";
        return false;
    }
    if (!key_der(*key_file, identity.key)) {
        error = key_path + ": not an unencrypted DER or PEM private key";
        return false;
    }
    return true;
}

// The --pki folder: reuse what an earlier start stored, or make and store a new identity.
bool pki_identity(const std::string& dir, ServerIdentity& identity, const UA_Logger* logger, std::string& error) {
    fs::path cert = fs::path(dir) / kPkiCert;
    fs::path key = fs::path(dir) / kPkiKey;
    std::error_code ec;
    // The error_code overloads report a failed lookup as "not there" instead of throwing.
    bool have_cert = fs::exists(cert, ec), have_key = fs::exists(key, ec);
    if (have_cert && have_key) return load_identity(cert.string(), key.string(), identity, error);
    // A lone file is refused rather than completed: a certificate and a key belong together, and
    // making a new pair would overwrite the one that is left.
    if (have_cert != have_key) {
        error = dir + ": holds only one of " + kPkiCert + " and " + kPkiKey;
        return false;
    }
    fs::create_directories(dir, ec);
    // The check is on ec, not on the return value, because create_directories also returns false
    // when the folder already exists.
    if (ec) {
        error = dir + ": cannot create: " + ec.message();
        return false;
    }
    // The && chain stops at the first failure. If the key is stored but the certificate is not,
    // the next start finds half a pair and stops with the message above.
    return make_identity(identity, logger, error) && write_bytes(key.string(), *identity.key, true, error) &&
           write_bytes(cert.string(), *identity.cert, false, error);
}

// Every file of the folder as a DER certificate; false when one is not a certificate.
bool load_trust_list(const std::string& dir, std::vector<Bytes>& list, std::string& error) {
    std::error_code ec;
    std::vector<fs::path> files;
    // Subfolders are not entered. A failing increment() sets ec and ends the loop, so the check
    // after the loop covers both opening and walking the folder.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    if (ec) {
        error = "--trust-dir " + dir + ": " + ec.message();
        return false;
    }
    // Directory order is unspecified; sorting makes the list, and which bad file is reported
    // first, the same on every run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        Bytes file, der;
        if (!read_bytes(f.string(), file, error)) return false;
        if (!certificate_der(*file, der)) {
            error = f.string() + ": not a DER or PEM certificate";
            return false;
        }
        list.push_back(std::move(der));
    }
    return true;
}

// The sim is a test peer: application URIs in certificates are not held against anyone.
UA_StatusCode any_application_uri(const UA_CertificateVerification*, const UA_ByteString*, const UA_String*) {
    return UA_STATUSCODE_GOOD;
}

// Replaces whatever verifier `cv` holds. A null `trust` means accept every client certificate;
// otherwise the list goes to the trust list plugin.
bool set_verification(UA_CertificateVerification& cv, const std::vector<Bytes>* trust, std::string& error) {
    // The old plugin frees its own state first; zeroing then removes its stale pointers before the
    // new plugin fills the struct.
    if (cv.clear) cv.clear(&cv);
    std::memset(&cv, 0, sizeof(cv));
    if (!trust) {
        UA_CertificateVerification_AcceptAll(&cv);
    } else {
        std::vector<UA_ByteString> list;
        for (const auto& b : *trust) list.push_back(*b);  // shallow: the plugin parses its own copy
        UA_StatusCode rc = UA_CertificateVerification_Trustlist(&cv, list.data(), list.size(), nullptr, 0,
                                                                nullptr, 0);
        if (rc != UA_STATUSCODE_GOOD) {
            error = "cannot set up the trust list: " + status_text(rc);
            return false;
        }
    }
    // Has to come after the plugin setup, which installs its own function here and would overwrite
    // this one.
    cv.verifyApplicationURI = any_application_uri;
    return true;
}

// Ties an option bit to the policy's URI and to the open62541 function that adds it.
struct Policy {
    unsigned bit;
    const char* uri;
    UA_StatusCode (*add)(UA_ServerConfig*, const UA_ByteString*, const UA_ByteString*);
};

// Both loops in configure_security() walk this table, so a further policy needs a PolicyBit and
// one row here.
const Policy kPolicyTable[] = {
    {kBasic256Sha256, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
     UA_ServerConfig_addSecurityPolicyBasic256Sha256},
    {kAes128Sha256RsaOaep, "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep},
    {kAes256Sha256RsaPss, "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     UA_ServerConfig_addSecurityPolicyAes256Sha256RsaPss},
};

const char* const kNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

}  // namespace

bool read_bytes(const std::string& path, Bytes& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened sets failbit without eofbit and ends here. An empty file opens
    // normally and is caught by the next check.
    if (!in && !in.eof()) {
        error = path + ": cannot read";
        return false;
    }
    if (data.empty()) {
        error = path + ": missing or empty";
        return false;
    }
    // Filled locally and moved at the end, so `out` keeps its old content on failure.
    Bytes b;
    if (UA_ByteString_allocBuffer(b.get(), data.size()) != UA_STATUSCODE_GOOD) {
        error = path + ": out of memory";
        return false;
    }
    std::memcpy(b.get()->data, data.data(), data.size());
    out = std::move(b);
    return true;
}

bool write_bytes(const std::string& path, const UA_ByteString& data, bool private_file, std::string& error) {
    {
        // The inner block closes the file before its permissions are changed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data), static_cast<std::streamsize>(data.length));
        // Flushed explicitly because the destructor would drop a late write error, such as a full
        // disk.
        if (!out.flush()) {
            error = path + ": cannot write";
            return false;
        }
    }
    if (private_file && chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        error = path + ": cannot restrict access: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool certificate_der(const UA_ByteString& file, Bytes& der) {
    std::string text(reinterpret_cast<const char*>(file.data), file.length);
    // Any text before the first BEGIN line is skipped.
    size_t begin = text.find("-----BEGIN");
    if (begin == std::string::npos) {
        // DER: an ASN.1 SEQUENCE; the plugin that uses it checks the rest.
        if (file.length < 2 || file.data[0] != 0x30) return false;
        // The copy overwrites its target without freeing it, so `der` must arrive empty.
        return UA_ByteString_copy(&file, der.get()) == UA_STATUSCODE_GOOD;
    }
    // `body` is the newline ending the BEGIN line. For "-----BEGIN CERTIFICATE-----", newline,
    // "MIIB", newline, "AAAA", newline, "-----END", body is 27 and end is 38; dropping whitespace
    // leaves "MIIBAAAA", which decodes to 6 bytes. An END marker on the BEGIN line gives end <
    // body and is refused.
    size_t body = text.find('\n', begin);
    size_t end = text.find("-----END", begin);
    if (body == std::string::npos || end == std::string::npos || end < body) return false;
    std::string base64;
    for (size_t i = body; i < end; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) base64 += text[i];
    UA_String input = borrowed(base64);
    Bytes decoded;
    if (UA_ByteString_fromBase64(decoded.get(), &input) != UA_STATUSCODE_GOOD || decoded.empty()) return false;
    der = std::move(decoded);
    return true;
}

bool load_server_identity(const SimOptions& options, ServerIdentity& identity, std::string& error) {
    // The logger of certificate making; the server's own one does not exist yet.
    UA_Logger logger = UA_Log_Stdout_withLevel(options.quiet ? UA_LOGLEVEL_WARNING : UA_LOGLEVEL_INFO);
    bool ok = false;
    // parse_options() rejects --cert without --key or together with --pki, so key_file is set here
    // and no pki_dir is silently ignored.
    if (!options.cert_file.empty())
        ok = load_identity(options.cert_file, options.key_file, identity, error);
    else if (!options.pki_dir.empty())
        ok = pki_identity(options.pki_dir, identity, &logger, error);
    else
        ok = make_identity(identity, &logger, error);
    // Runs for all three sources. A failed export makes the whole call fail, although the identity
    // itself is complete.
    if (ok && !options.cert_out.empty()) ok = write_bytes(options.cert_out, *identity.cert, false, error);
    return ok;
}

bool configure_security(UA_ServerConfig& config, const SimOptions& options, const ServerIdentity& identity,
                        std::string& error) {
    // Certificate checks first: the policies added below refer to them.
    std::vector<Bytes> trust;
    if (!options.trust_dir.empty() && !load_trust_list(options.trust_dir, trust, error)) return false;
    // The null pointer, not an empty list, tells set_verification() that no folder was given.
    const std::vector<Bytes>* trusted = options.trust_dir.empty() ? nullptr : &trust;
    if (!set_verification(config.secureChannelPKI, trusted, error) ||
        !set_verification(config.sessionPKI, trusted, error))
        return false;

    // The None policy carries GetEndpoints even when no None endpoint is offered.
    UA_StatusCode rc = UA_ServerConfig_addSecurityPolicyNone(&config, &*identity.cert);
    // After the first failure rc stays bad, so the remaining policies are skipped and the first
    // error is reported.
    for (const Policy& p : kPolicyTable)
        if (rc == UA_STATUSCODE_GOOD && (options.policies & p.bit)) rc = p.add(&config, &*identity.cert, &*identity.key);
    if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot add the security policies: " + status_text(rc);
        return false;
    }

    if (options.modes & kModeNone)
        rc = UA_ServerConfig_addEndpoint(&config, UA_STRING(const_cast<char*>(kNoneUri)), UA_MESSAGESECURITYMODE_NONE);
    // Endpoints name their policy by URI, so the policies had to be added above. With modes 6 and
    // policies 5, Basic256Sha256 and Aes256_Sha256_RsaPss get two endpoints each and None gets
    // none. With modes 1 the result is the single None endpoint, whatever the policies.
    for (const Policy& p : kPolicyTable) {
        if (!(options.policies & p.bit)) continue;
        UA_String uri = UA_STRING(const_cast<char*>(p.uri));
        if (rc == UA_STATUSCODE_GOOD && (options.modes & kModeSign))
            rc = UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGN);
        if (rc == UA_STATUSCODE_GOOD && (options.modes & kModeSignAndEncrypt))
            rc = UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT);
    }
    if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot add the endpoints: " + status_text(rc);
        return false;
    }
    // Without kModeNone the None policy stays usable for discovery only: modes 4 gives 4 & 1 = 0,
    // so this becomes true.
    config.securityPolicyNoneDiscoveryOnly = !(options.modes & kModeNone);
    config.allowNonePolicyPassword = options.plain_password;

    std::vector<UA_UsernamePasswordLogin> logins;
    // The entries only borrow the names and passwords, so options.users must stay unchanged until
    // UA_AccessControl_default returns.
    for (const auto& u : options.users) logins.push_back({borrowed(u.name), borrowed(u.password)});
    UA_String none_uri = UA_STRING(const_cast<char*>(kNoneUri));
    rc = UA_AccessControl_default(&config, !options.no_anonymous, &none_uri, logins.size(), logins.data());
    if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot set up the logins: " + status_text(rc);
        return false;
    }
    return true;
}

}  // namespace tarn::sim
