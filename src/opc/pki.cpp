/*
 * Loads and creates the certificates and keys for OPC UA connections, reads the trusted ones and
 * files away refused ones. Input files may be DER or PEM; certificates_in() and key_in() parse
 * either with OpenSSL and encode() turns the result back into DER held in a DerBytes.
 * load_own_certificate() calls make_own() first when nothing is configured and a file of the pair
 * is missing, then reads the pair from disk the same way as a configured one. No state is kept
 * between calls: everything is read from the files again.
 */
#include "opc/pki.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <open62541/plugin/create_certificate.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "core/shown.h"
#include "opc/ua_log.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// Deleters that let unique_ptr hold OpenSSL objects, so the early returns below release them. Each
// type needs its own free function.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct NamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct OpenSslBytes {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// An empty file counts as read and gives an empty `out`; the parsers then find nothing in it.
// `out` is untouched when the file cannot be opened.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Searches the whole text, since a PEM file may carry other lines before its first block. Anything
// without the marker is parsed as DER.
bool is_pem(const std::string& data) { return data.find("-----BEGIN ") != std::string::npos; }

// Given a null pointer, the i2d function allocates the buffer itself, and that memory must go back
// through OPENSSL_free. DerBytes releases its bytes with UA_ByteString_clear, so the data is
// copied over rather than handed on.
template <class T, class Encode>
DerBytes encode(T* object, Encode i2d) {
    unsigned char* raw = nullptr;
    const int size = i2d(object, &raw);
    if (size <= 0) return DerBytes();
    std::unique_ptr<unsigned char, OpenSslBytes> owned(raw);
    return DerBytes::copy_of(raw, static_cast<size_t>(size));
}

// Every certificate in a DER or PEM file.
std::vector<DerBytes> certificates_in(const std::string& data) {
    std::vector<DerBytes> out;
    if (is_pem(data)) {
        // The BIO reads straight from `data` without copying it, so `data` must outlive it.
        Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        while (bio) {
            Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
            // Null means the end of the text or a block that does not parse; either way the
            // certificates found before it are kept.
            if (!cert) break;
            out.push_back(encode(cert.get(), i2d_X509));
        }
        return out;
    }
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
    if (cert) out.push_back(encode(cert.get(), i2d_X509));
    return out;
}

// A private key of a DER or PEM file as DER; never prompts for a passphrase.
DerBytes key_in(const std::string& data) {
    // A passphrase length of 0 makes an encrypted key fail to load. With no callback at all,
    // OpenSSL would ask on the terminal and block the service.
    static pem_password_cb* const no_passphrase = [](char*, int, int, void*) { return 0; };
    Key key;
    if (is_pem(data)) {
        Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(data.data());
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
    }
    if (!key) return DerBytes();
    return encode(key.get(), i2d_PrivateKey);
}

// The first URI entry of the subject alternative names. Empty when the certificate does not parse,
// lacks the extension or has no URI in it.
std::string uri_of(const UA_ByteString& der) {
    const unsigned char* p = der.data;
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.length)));
    if (!cert) return {};
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return {};
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (name->type == GEN_URI) {
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                               static_cast<size_t>(ASN1_STRING_length(uri)));
        }
    }
    return {};
}

std::string host_name() {
    // Zero-filled and passed one byte short, so the name stays NUL-terminated even if it is cut.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0 || buffer[0] == '\0') return "localhost";
    return buffer;
}

// Writes `data` to a new file created with `mode` (never widening an existing one).
bool write_file(const fs::path& path, const UA_ByteString& data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    // write() may take fewer bytes than asked, so each round goes on from `done`. An error ends
    // the loop early and the length comparison below returns false.
    while (done < data.length) {
        const ssize_t n = ::write(fd, data.data + done, data.length - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == data.length;
}

// Any group or other permission bit triggers the warning: 0640 does, 0600 does not. The key is
// still used.
void warn_if_others_read(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        spdlog::warn("OpcClient: private key {} can be read by others (mode {:o}); make it 0600", path,
                     st.st_mode & 0777);
    }
}

bool make_own(const fs::path& cert_path, const fs::path& key_path, std::string& error) {
    std::error_code ec;
    // Folder errors are not checked here; a missing folder makes write_file() fail below.
    fs::create_directories(key_path.parent_path(), ec);
    ::chmod(key_path.parent_path().c_str(), 0700);
    fs::create_directories(cert_path.parent_path(), ec);
    const std::string host = host_name();
    const std::string subject_cn = "CN=uaferry@" + host;
    const std::string uri = "URI:" + own_application_uri();
    const std::string dns = "DNS:" + host;
    // UA_STRING, UA_QUALIFIEDNAME and UA_Variant_setScalar only point at their arguments. The
    // strings and numbers above must live until UA_CreateCertificate returns, and these structures
    // must not be cleared.
    UA_String subject[] = {UA_STRING(const_cast<char*>("O=uaferry")), UA_STRING(const_cast<char*>(subject_cn.c_str()))};
    UA_String alt[] = {UA_STRING(const_cast<char*>(uri.c_str())), UA_STRING(const_cast<char*>(dns.c_str()))};
    UA_UInt16 key_bits = 2048;
    UA_UInt16 days = 3650;
    UA_KeyValuePair pairs[2];
    pairs[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("key-size-bits"));
    UA_Variant_setScalar(&pairs[0].value, &key_bits, &UA_TYPES[UA_TYPES_UINT16]);
    pairs[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("expires-in-days"));
    UA_Variant_setScalar(&pairs[1].value, &days, &UA_TYPES[UA_TYPES_UINT16]);
    UA_KeyValueMap params{2, pairs};
    DerBytes key, cert;
    const UA_StatusCode status = UA_CreateCertificate(library_logger(), subject, 2, alt, 2, UA_CERTIFICATEFORMAT_DER,
                                                      &params, &key.get(), &cert.get());
    if (status != UA_STATUSCODE_GOOD) {
        error = std::string("cannot make a certificate: ") + UA_StatusCode_name(status);
        return false;
    }
    if (!write_file(key_path, key.get(), 0600) || !write_file(cert_path, cert.get(), 0644)) {
        // Two steps up from the certificate: for "/p/own/cert.der" the message names "/p".
        error = "cannot write the new certificate under " + cert_path.parent_path().parent_path().string();
        return false;
    }
    spdlog::info("OpcClient: made the service's OPC UA certificate {} for {}", cert_path.string(), own_application_uri());
    return true;
}

}  // namespace

// Frees the old bytes, takes over the buffer and empties `other`, so that only one destructor
// frees it. Without the self check, an object assigned to itself would lose its bytes.
DerBytes& DerBytes::operator=(DerBytes&& other) noexcept {
    if (this != &other) {
        UA_ByteString_clear(&bytes);
        bytes = other.bytes;
        UA_ByteString_init(&other.bytes);
    }
    return *this;
}

// A failed allocation gives an empty result, just like size 0, so callers test empty().
DerBytes DerBytes::copy_of(const unsigned char* data, size_t size) {
    DerBytes out;
    if (UA_ByteString_allocBuffer(&out.bytes, size) == UA_STATUSCODE_GOOD && size > 0) {
        std::copy(data, data + size, out.bytes.data);
    }
    return out;
}

std::string own_application_uri() { return "urn:uaferry:" + host_name(); }

// An empty `certificate_file` alone selects the service's own pair; `key_file` is then ignored.
bool load_own_certificate(const std::string& pki_dir, const std::string& certificate_file, const std::string& key_file,
                          OwnCertificate& out, std::string& error) {
    fs::path cert_path = certificate_file;
    fs::path key_path = key_file;
    if (certificate_file.empty()) {
        cert_path = fs::path(pki_dir) / "own" / "cert.der";
        key_path = fs::path(pki_dir) / "own" / "private" / "key.der";
        std::error_code ec;
        // One missing file is enough to make both again, because a certificate only works with the
        // key it was made for.
        if (!fs::exists(cert_path, ec) || !fs::exists(key_path, ec)) {
            if (!make_own(cert_path, key_path, error)) return false;
        }
    }
    std::string data;
    if (!read_file(cert_path, data)) {
        error = "cannot read certificate " + cert_path.string();
        return false;
    }
    // Only the first certificate is used, so in a PEM file with a chain the service's own must
    // come first.
    std::vector<DerBytes> certs = certificates_in(data);
    if (certs.empty()) {
        error = "no certificate in " + cert_path.string();
        return false;
    }
    if (!read_file(key_path, data)) {
        error = "cannot read private key " + key_path.string();
        return false;
    }
    warn_if_others_read(key_path);
    out.private_key = key_in(data);
    // Wipes the key text before the check below, so this happens for an unusable key too.
    OPENSSL_cleanse(data.data(), data.size());
    if (out.private_key.empty()) {
        error = "no usable private key in " + key_path.string() + " (a passphrase-protected key cannot be used)";
        return false;
    }
    out.certificate = std::move(certs.front());
    // Taken from the certificate rather than the host name, which may have changed since the
    // certificate was made.
    out.application_uri = uri_of(out.certificate.get());
    if (out.application_uri.empty()) out.application_uri = own_application_uri();
    return true;
}

std::vector<DerBytes> load_trust_list(const std::string& folder) {
    std::vector<DerBytes> out;
    std::error_code ec;
    // An error while listing ends the loop and keeps what was loaded so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string data;
        if (!read_file(it->path(), data)) continue;
        std::vector<DerBytes> certs = certificates_in(data);
        if (certs.empty()) {
            spdlog::warn("OpcClient: {} holds no certificate; skipped", shown(it->path().string()));
            continue;
        }
        for (auto& c : certs) out.push_back(std::move(c));
    }
    return out;
}

CertificateName certificate_name(const UA_ByteString& der) {
    CertificateName name;
    const unsigned char* p = der.data;
    Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.length)));
    if (!cert) return name;
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn)) > 0) {
        name.common_name = cn;
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    // Hashes the bytes as passed in, not a re-encoded copy. Each byte becomes two digits, high
    // half first: 0xA7 gives "A7", and the 20 bytes give 40 characters.
    SHA1(der.data, der.length, digest);
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char b : digest) {
        name.thumbprint += hex[b >> 4];
        name.thumbprint += hex[b & 0x0f];
    }
    return name;
}

// The thumbprint in the name means the same certificate refused again overwrites its file instead
// of adding another. One that does not parse becomes "unnamed [].der".
std::string store_rejected(const std::string& folder, const UA_ByteString& der) {
    const CertificateName name = certificate_name(der);
    std::string file = (name.common_name.empty() ? std::string("unnamed") : name.common_name) + " [" +
                       name.thumbprint + "].der";
    for (char& c : file) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // all be replaced; this way UTF-8 names survive. "a/b" becomes "a_b", so a name cannot
        // point into another folder.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
            c == '<' || c == '>' || c == '|') {
            c = '_';
        }
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path path = fs::path(folder) / file;
    if (!write_file(path, der, 0644)) return {};
    return path.string();
}

}  // namespace tarn
