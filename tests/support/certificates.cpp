/*
 * Builds the certificate set by running the openssl tool through the shell, inside the object's
 * temporary folder. make() writes one config file, then creates two self-signed CAs and three
 * certificates signed by the first CA, and each command goes through openssl(). Later commands
 * read files that earlier ones wrote, so the order matters, and the combined result stays in ok.
 */
#include "support/certificates.h"

#include <sys/stat.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

namespace tarn::test {

namespace {

// Extensions of each kind of certificate, picked with -extensions.
std::string extensions_file() {
    // The CN here never reaches a certificate: each request passes -subj, which replaces it.
    return R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[broker_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[other_name_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:)" + std::string(TestCertificates::kOtherName) + R"(
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
)";
}

// Keeps a subject with spaces, such as /CN=uaferry test CA, one shell word. The text itself must
// not contain a single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

bool TestCertificates::openssl(const std::string& arguments) const {
    // The cd affects only the shell that std::system starts, so the test program keeps its working
    // folder. Output is appended, so a failure report also shows the commands before it.
    const std::string command = "cd " + quoted(dir.path().string()) + " && openssl " + arguments +
                                " >>openssl.log 2>&1 </dev/null";
    if (std::system(command.c_str()) == 0) return true;
    spdlog::error("TestCertificates: openssl {} failed:\n{}", arguments, read_file(dir / "openssl.log"));
    return false;
}

bool TestCertificates::make() {
    dir.write("openssl.cnf", extensions_file());
    const auto self_signed = [this](const std::string& name, const std::string& cn) {
        return openssl("req -x509 -new -newkey rsa:2048 -nodes -days 3650 -keyout " + name + ".key -out " + name +
                       ".pem -subj " + quoted("/CN=" + cn) + " -config openssl.cnf -extensions ca_ext");
    };
    // Incremented before use: broker gets 2, other-name 3 and client 4, so no two certificates of
    // this CA share a serial.
    int serial = 1;
    const auto signed_by_ca = [this, &serial](const std::string& name, const std::string& cn,
                                              const std::string& extensions) {
        return openssl("req -new -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj " +
                       quoted("/CN=" + cn) + " -config openssl.cnf") &&
               openssl("x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
                       std::to_string(++serial) + " -days 3650 -out " + name + ".pem -extfile openssl.cnf -extensions " +
                       extensions);
    };
    // Stops at the first failure. The first CA must come before the signed certificates, which
    // need ca.pem and ca.key.
    ok = self_signed("ca", "uaferry test CA") && self_signed("other-ca", "uaferry other CA") &&
         signed_by_ca("broker", "localhost", "broker_ext") &&
         signed_by_ca("other-name", kOtherName, "other_name_ext") &&
         signed_by_ca("client", "uaferry test client", "client_ext") &&
         ::chmod(broker_key().c_str(), 0644) == 0 && ::chmod(other_name_key().c_str(), 0644) == 0;
    return ok;
}

const TestCertificates& TestCertificates::shared() {
    static TestCertificates certificates;
    static const bool made_once = certificates.make();
    (void)made_once;
    return certificates;
}

}  // namespace tarn::test
