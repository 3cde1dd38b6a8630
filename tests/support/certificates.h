// Certificates for TLS tests, made with the openssl command line into a temporary folder:
// a CA, a second CA that signed none of them (a client that trusts only it trusts no
// broker here), a broker certificate for "localhost" and 127.0.0.1, a broker certificate
// for another name only (kOtherName), and a client certificate; all signed by the first CA,
// RSA 2048, PEM, keys unencrypted.
//
// Thread contract: make() once from one thread, then read-only from any thread. shared()
// makes one set per test program on first use (making RSA keys takes a while).
// Ownership: TestCertificates owns its folder; the files go with the object.
#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace tarn::test {

class TestCertificates {
public:
    // The only name the other broker certificate carries (nothing resolves it).
    static constexpr const char* kOtherName = "elsewhere.invalid";

    TestCertificates() = default;
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // Makes every file; false (and an error line with the openssl output) when a command
    // failed. Broker keys are made readable by others: mosquitto started as root reads
    // them only after it switched to its own user.
    bool make();
    bool made() const { return ok; }

    // One set for the whole test program, made on the first call; check made().
    static const TestCertificates& shared();

    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path other_ca() const { return dir / "other-ca.pem"; }
    std::filesystem::path broker_cert() const { return dir / "broker.pem"; }
    std::filesystem::path broker_key() const { return dir / "broker.key"; }
    std::filesystem::path other_name_cert() const { return dir / "other-name.pem"; }
    std::filesystem::path other_name_key() const { return dir / "other-name.key"; }
    std::filesystem::path client_cert() const { return dir / "client.pem"; }
    std::filesystem::path client_key() const { return dir / "client.key"; }

private:
    // Runs one openssl command line (arguments already quoted) in the folder.
    bool openssl(const std::string& arguments) const;

    TempDir dir;
    bool ok = false;
};

}  // namespace tarn::test
