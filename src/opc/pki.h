// The service's certificate store for OPC UA security, in one folder (pki_dir):
//   own/cert.der, own/private/key.der   the service's application certificate and key,
//                                       made on first use (RSA 2048, self-signed, the
//                                       application URI and host name in its subject
//                                       alternative names), key file mode 0600
//   trusted/                            server certificates the operator trusts (DER or
//                                       PEM, any file name); read at every connect attempt
//   rejected/                           server certificates that were refused, as
//                                       "{CN} [{SHA-1 thumbprint}].der", for the operator
//                                       to move to trusted/
//
// Thread contract: plain functions over files; the folder may be used by several port
// workers at once (each writes whole files, a certificate is written once).
#pragma once

#include <string>
#include <vector>

#include <open62541/types.h>

namespace tarn {

// A DER byte string owned by the caller, freed on every path.
class DerBytes {
public:
    DerBytes() { UA_ByteString_init(&bytes); }
    ~DerBytes() { UA_ByteString_clear(&bytes); }
    DerBytes(DerBytes&& other) noexcept : bytes(other.bytes) { UA_ByteString_init(&other.bytes); }
    DerBytes& operator=(DerBytes&& other) noexcept;
    DerBytes(const DerBytes&) = delete;
    DerBytes& operator=(const DerBytes&) = delete;

    static DerBytes copy_of(const unsigned char* data, size_t size);
    const UA_ByteString& get() const { return bytes; }
    UA_ByteString& get() { return bytes; }
    bool empty() const { return bytes.length == 0; }

private:
    UA_ByteString bytes;
};

struct OwnCertificate {
    DerBytes certificate;
    DerBytes private_key;
    std::string application_uri;  // the URI the certificate names; the session announces it
};

// The application URI of a service made certificate on this host.
std::string own_application_uri();

// Loads the configured certificate and key (DER or PEM), or, when none are configured,
// the service's own from `pki_dir`, making them on first use. False with `error` set when
// they cannot be read or made. A key file readable by others gets a warning line.
bool load_own_certificate(const std::string& pki_dir, const std::string& certificate_file,
                          const std::string& key_file, OwnCertificate& out, std::string& error);

// Every certificate in the files of `folder` (not its subfolders), as DER. A file that
// holds no certificate is logged and skipped; a missing folder is an empty list.
std::vector<DerBytes> load_trust_list(const std::string& folder);

// Common name and SHA-1 thumbprint (upper-case hex) of a DER certificate; empty texts when
// it does not parse.
struct CertificateName {
    std::string common_name;
    std::string thumbprint;
};
CertificateName certificate_name(const UA_ByteString& der);

// Writes a refused server certificate to `folder` as "{CN} [{thumbprint}].der" (characters
// unsafe in a file name replaced by "_"); returns the path, empty when it could not.
std::string store_rejected(const std::string& folder, const UA_ByteString& der);

}  // namespace tarn
