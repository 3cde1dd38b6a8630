// End-to-end: the real binary with TLS to a real mosquitto, secured OPC UA sessions to
// uaferry-sim, passwords from files and the environment, and a log that never shows a
// password or key. The configuration is plant_config() with its JSON edited per case.
//
// Making RSA keys is what costs time here, so the test certificates for TLS, the
// simulation server's key (kept by --pki) and a certificate for the service are each made
// once per test program and shared by the cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "config/client_id.h"
#include "e2e/service_fixture.h"
#include "support/certificates.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Logins of the peers. The passwords are distinctive, so that a log line holding one is
// found by a plain search.
constexpr const char* kMqttUser = "ferry";
constexpr const char* kMqttPassword = "mqtt-Pw-7f3a91e4";
constexpr const char* kOpcUser = "operator";
constexpr const char* kOpcPassword = "opc-Pw-c52e08b7";
constexpr const char* kWrongPassword = "wrong-Pw-19ad6c30";

constexpr const char* kValueTopic = "/devices/plc_2/controls/text";
constexpr const char* kValue = "hello world";
constexpr const char* kCommandTopic = "/devices/plc_2/controls/int32/on";

// ---------------------------------------------------------------------------------------
// Shared material and small helpers.

// The simulation server's folder for --pki: its certificate and key are made by the first
// start and reused by every later one.
const fs::path& sim_pki() {
    static const TempDir dir;
    return dir.path();
}

// A certificate and key for the service, made once: cases that are not about the service
// making its own get a copy in their pki folder, as if an earlier start had made it.
struct ServiceIdentity {
    TempDir dir;
    fs::path cert = dir / "cert.der";
    fs::path key = dir / "key.der";
    bool made = make_certificate("urn:uaferry:e2e-service", cert.string(), key.string());
};

const ServiceIdentity& service_identity() {
    static const ServiceIdentity identity;
    return identity;
}

std::string read_text(const fs::path& path) { return read_file(path); }

// The plant of the end-to-end tests (poll interval 1 s, is_debug true) with `edit` applied.
std::string plant_with(int broker_port, int sim_port, const std::function<void(json&)>& edit) {
    json document = json::parse(plant_config(broker_port, sim_port, 1));
    edit(document);
    return document.dump(2);
}

json& connection_of(json& document) { return document["ports"][0]["connection"]; }

// Publishes a command for Int32 of namespace 2 once a second until the server holds
// `value` (the command subscriber may still be connecting); false after `timeout`.
bool command_reaches(MqttProbe& probe, UaProbe& ua, int32_t value, std::chrono::milliseconds timeout = 30s) {
    return eventually(
        [&] {
            probe.publish(kCommandTopic, std::to_string(value));
            return ua.read_scalar<int32_t>(2, "Int32") == value;
        },
        timeout, 1s);
}

// Every line of the service's log folder (rotated files too) and of its standard output.
std::vector<std::string> every_line(const Service& service) {
    std::vector<std::string> lines;
    const auto split = [&lines](const std::string& text) {
        size_t from = 0;
        while (from < text.size()) {
            size_t eol = text.find('\n', from);
            if (eol == std::string::npos) eol = text.size();
            lines.push_back(text.substr(from, eol - from));
            from = eol + 1;
        }
    };
    std::error_code ec;
    for (fs::directory_iterator it(service.log_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) split(read_text(it->path()));
    }
    split(service.proc.output());
    return lines;
}

// The lines of `lines` that contain `part`.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string hex(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// The DER of a PEM private key file (the RSA key itself, without the PKCS#8 wrapping).
std::string key_der_of_pem(const fs::path& path) {
    const std::string pem = read_text(path);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                            &EVP_PKEY_free);
    if (!key) return {};
    unsigned char* raw = nullptr;
    const int size = i2d_PrivateKey(key.get(), &raw);
    if (size <= 0) return {};
    std::string der(reinterpret_cast<const char*>(raw), static_cast<size_t>(size));
    OPENSSL_free(raw);
    return der;
}

// Texts that only a leaked RSA 2048 private key `der` would put into a line: 64-character
// base64 lines and 16-byte hex windows (both cases) of its DER. Both start past the public
// modulus (which a certificate shows too), where the private numbers are.
std::vector<std::string> key_traces(const std::string& der) {
    constexpr size_t private_from = 336;  // a multiple of 3 and of 16, past the modulus
    std::vector<std::string> traces;
    if (der.size() <= private_from) return traces;
    const std::string encoded = base64(der.substr(private_from));
    for (size_t at = 0; at + 64 <= encoded.size(); at += 64) traces.push_back(encoded.substr(at, 64));
    for (size_t at = private_from; at + 16 <= der.size(); at += 16) {
        traces.push_back(hex(der.substr(at, 16), false));
        traces.push_back(hex(der.substr(at, 16), true));
    }
    return traces;
}

// The body lines of a PEM file past its first `skip` ones (those may hold public parts).
std::vector<std::string> pem_body_lines(const fs::path& path, size_t skip) {
    std::vector<std::string> lines;
    const std::string text = read_text(path);
    size_t from = 0, index = 0;
    while (from < text.size()) {
        size_t eol = text.find('\n', from);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(from, eol - from);
        from = eol + 1;
        if (line.rfind("-----", 0) == 0) continue;
        if (index++ >= skip && line.size() == 64) lines.push_back(line);
    }
    return lines;
}

// SHA-1 thumbprint of a DER file in upper-case hex, as OPC UA tools show it.
std::string thumbprint(const fs::path& der_file) {
    const std::string der = read_text(der_file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
    return hex(std::string(reinterpret_cast<const char*>(digest), size), true);
}

// Sets environment variables for the child processes started while it lives (the
// Service's ChildProcess inherits the environment at its start).
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars(std::move(vars)) {
        for (const auto& [name, value] : this->vars) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : vars) ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> vars;
};

// ---------------------------------------------------------------------------------------
// TLS to the broker.

// A broker with its plain listener (where the probe listens and sends commands) and three
// TLS listeners: one whose certificate names localhost and 127.0.0.1, one whose certificate
// names another host only, and one that requires client certificates.
class TlsBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.made());
        named = broker.add_tls_listener(
            {certs.ca().string(), certs.broker_cert().string(), certs.broker_key().string(), false});
        other_name = broker.add_tls_listener(
            {certs.ca().string(), certs.other_name_cert().string(), certs.other_name_key().string(), false});
        client_certs = broker.add_tls_listener(
            {certs.ca().string(), certs.broker_cert().string(), certs.broker_key().string(), true});
        ASSERT_TRUE(broker.start()) << broker.log();
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
        ASSERT_TRUE(ua.connect(sim.endpoint()));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "broker log:\n" << broker.log().substr(0, 20000);
    }

    // The plant, publishing through TLS listener `listener` on host `url` with `tls`.
    std::string config(size_t listener, const json& tls, const std::string& url = "127.0.0.1") {
        return plant_with(broker.tls_port(listener), sim.port(), [&](json& document) {
            document["mqtt"]["url"] = url;
            document["mqtt"]["tls"] = tls;
        });
    }
    json trusting_ca() const { return {{"ca_file", certs.ca().string()}}; }
    json with_client_certificate() const {
        return {{"ca_file", certs.ca().string()},
                {"cert_file", certs.client_cert().string()},
                {"key_file", certs.client_key().string()}};
    }
    // The service's log, to attach to a failure.
    static std::string log_of(const Service& service) { return "service log:\n" + service.log().substr(0, 20000); }

    const TestCertificates& certs = TestCertificates::shared();
    Broker broker;
    size_t named = 0, other_name = 0, client_certs = 0;
    SimServer sim;
    MqttProbe probe;
    UaProbe ua;
};

TEST_F(TlsBroker, ValuesAndCommandsFlowThroughTheTlsListener) {
    // The broker's certificate names both, so either host passes the name check.
    const char* hosts[] = {"127.0.0.1", "localhost"};
    int32_t command = 4100;
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        probe.clear();
        Service service;
        service.write_config(config(named, trusting_ca(), host));
        ASSERT_TRUE(service.start());
        auto value = probe.wait_for_topic(kValueTopic, 30s);
        ASSERT_TRUE(value) << log_of(service);
        EXPECT_EQ(value->payload, kValue);
        EXPECT_TRUE(command_reaches(probe, ua, ++command)) << log_of(service);
        EXPECT_EQ(service.count("Connecting to MQTT broker OK"), 1u);
        EXPECT_EQ(service.count("MqttPub: TLS"), 0u) << log_of(service);
        EXPECT_EQ(service.count("MqttSub: TLS"), 0u) << log_of(service);
        expect_clean_stop(service);
    }
}

// Each faulty setting: its line (publisher and command subscriber) at every attempt, no
// value published, the service still running; then the fixed file is written and the
// service, which reloads it at once, publishes and takes commands through TLS.
TEST_F(TlsBroker, FaultySettingsGiveTheirLineAndRecoverWhenTheFileIsFixed) {
    TempDir dir;
    const std::string missing_key = (dir / "no-such.key").string();
    const std::string named_at = "127.0.0.1:" + std::to_string(broker.tls_port(named));
    const std::string other_at = "127.0.0.1:" + std::to_string(broker.tls_port(other_name));
    const std::string client_at = "127.0.0.1:" + std::to_string(broker.tls_port(client_certs));
    const std::string untrusted = "failed: the broker's certificate is not trusted by ca_file " + certs.other_ca().string();
    json insecure_ca = trusting_ca();
    insecure_ca["insecure"] = true;
    json checked_name = trusting_ca();
    checked_name["insecure"] = false;
    json key_missing = with_client_certificate();
    key_missing["key_file"] = missing_key;

    struct Case {
        std::string title;
        size_t listener;
        json broken;
        // The first one comes at every attempt of the publisher; {id} is the subscriber's
        // client id.
        std::vector<std::string> lines;
        json fixed;
    };
    const std::vector<Case> cases = {
        {"a CA that did not sign the broker's certificate", named,
         {{"ca_file", certs.other_ca().string()}},
         {"MqttPub: TLS connection to " + named_at + " " + untrusted,
          "MqttSub: TLS connection ({id}) to " + named_at + " " + untrusted},
         trusting_ca()},
        {"insecure skips the name check only, never the CA check", named,
         {{"ca_file", certs.other_ca().string()}, {"insecure", true}},
         {"MqttPub: TLS connection to " + named_at + " " + untrusted},
         insecure_ca},
        {"a certificate that does not name the host, insecure false", other_name, checked_name,
         {"MqttPub: TLS connection to " + other_at + " failed: the broker's certificate does not name 127.0.0.1",
          "MqttSub: TLS connection ({id}) to " + other_at +
              " failed: the broker's certificate does not name 127.0.0.1"},
         insecure_ca},
        {"a key file that is not there", client_certs, key_missing,
         {"MqttPub: TLS: cannot read key_file " + missing_key + ": No such file or directory",
          "MqttSub: TLS ({id}): cannot read key_file " + missing_key + ": No such file or directory"},
         with_client_certificate()},
        {"no client certificate for a listener that requires one", client_certs, trusting_ca(),
         {"MqttPub: TLS connection to " + client_at + " failed: ",
          "MqttSub: TLS connection ({id}) to " + client_at + " failed: ", "certificate required"},
         with_client_certificate()},
    };
    int32_t command = 5100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        probe.clear();
        Service service;
        service.write_config(config(c.listener, c.broken));
        ASSERT_TRUE(service.start());
        const std::string id = local_client_id_prefix("", service.config_path.string()) + "_opc_1";
        std::vector<std::string> lines = c.lines;
        for (auto& line : lines) {
            if (const auto at = line.find("{id}"); at != std::string::npos) line.replace(at, 4, id);
        }
        for (const auto& line : lines) EXPECT_TRUE(service.wait_log(line, 30s)) << line << "\n" << log_of(service);
        EXPECT_TRUE(eventually([&] { return service.count(c.lines.front()) >= 2; }, 20s, 200ms))
            << "no second attempt\n" << log_of(service);
        EXPECT_EQ(probe.count(), 0u) << "a value came through broken settings";
        ASSERT_TRUE(service.proc.running()) << log_of(service);

        service.write_config(config(c.listener, c.fixed));
        EXPECT_TRUE(service.wait_log("Config file updated!!!", 20s)) << log_of(service);
        auto value = probe.wait_for_topic(kValueTopic, 60s);
        ASSERT_TRUE(value) << "no value after the fix\n" << log_of(service);
        EXPECT_EQ(value->payload, kValue);
        EXPECT_TRUE(command_reaches(probe, ua, ++command)) << log_of(service);
        expect_clean_stop(service);
    }
}

// ---------------------------------------------------------------------------------------
// OPC UA security.

// A plain broker and a probe on it; the simulation server is started by each case with the
// shared server key; the service's pki folder is the case's own.
class SecurityOpcUa : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_identity().made);
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port()));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
    }
    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "simulation server output:\n" << sim.output().substr(0, 10000);
    }

    // Starts uaferry-sim with `args`, the shared server key and --cert-out server_cert.
    bool start_sim(std::vector<std::string> args) {
        args.insert(args.end(), {"--pki", sim_pki().string(), "--cert-out", server_cert.string()});
        return sim.start(args);
    }
    // What an earlier start of the service would have left: its certificate in pki/own.
    void seed_own_certificate() {
        fs::create_directories(pki / "own" / "private");
        fs::copy_file(service_identity().cert, pki / "own" / "cert.der");
        fs::copy_file(service_identity().key, pki / "own" / "private" / "key.der");
        fs::permissions(pki / "own" / "private" / "key.der", fs::perms::owner_read | fs::perms::owner_write);
    }
    // What the operator does to trust the server: its certificate in pki/trusted.
    void trust_server() {
        fs::create_directories(pki / "trusted");
        fs::copy_file(server_cert, pki / "trusted" / "sim.der", fs::copy_options::overwrite_existing);
    }
    // The plant with the port's "security" object, its "tcp" keys merged with `tcp`, and
    // pki_dir set to this case's folder.
    std::string config(const json& security, const json& tcp = json::object()) {
        return plant_with(broker.port(), sim.port(), [&](json& document) {
            document["pki_dir"] = pki.string();
            json& connection = connection_of(document);
            connection["security"] = security;
            connection["tcp"].update(tcp);
        });
    }
    static json login(const std::string& password) { return {{"login", kOpcUser}, {"password", password}}; }
    static std::string log_of(const Service& service) { return "service log:\n" + service.log().substr(0, 30000); }
    // The probe's view of the server for checking written commands.
    bool connect_ua(UA_MessageSecurityMode mode) {
        UaSecurity security;
        security.mode = mode;
        security.user = kOpcUser;
        security.password = kOpcPassword;
        return ua.connect_with(sim.endpoint(), security) == UA_STATUSCODE_GOOD;
    }
    // Expects that no line of the service's log or output holds `secret`.
    static void expect_absent(const Service& service, const std::string& secret) {
        const auto found = lines_with(every_line(service), secret);
        EXPECT_TRUE(found.empty()) << "a line shows a secret: " << (found.empty() ? "" : found.front());
    }

    TempDir dir;
    fs::path pki = dir / "pki";
    fs::path server_cert = dir / "server_cert.der";
    Broker broker;
    MqttProbe probe;
    SimServer sim;
    UaProbe ua;
};

TEST_F(SecurityOpcUa, SignAndEncryptWithATrustedServerCarriesValuesAndCommands) {
    ASSERT_TRUE(start_sim({"--security", "None,SignAndEncrypt", "--user", std::string(kOpcUser) + ":" + kOpcPassword,
                           "--no-anonymous"}));
    ASSERT_TRUE(connect_ua(UA_MESSAGESECURITYMODE_SIGNANDENCRYPT));
    seed_own_certificate();
    trust_server();
    struct Case {
        const char* policy;  // as configured; empty: the strongest the server offers
        const char* used;
    };
    const Case cases[] = {
        {"", "Aes256_Sha256_RsaPss"},
        {"Basic256Sha256", "Basic256Sha256"},
        {"Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep"},
    };
    int32_t command = 6100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        probe.clear();
        json security = {{"identity", "username"}, {"mode", "SignAndEncrypt"}};
        if (*c.policy != '\0') security["policy"] = c.policy;
        Service service;
        service.write_config(config(security, login(kOpcPassword)));
        ASSERT_TRUE(service.start());
        EXPECT_TRUE(service.wait_log(std::string("OpcClient: port sim: session with mode SignAndEncrypt, policy ") +
                                         c.used + ", user name login",
                                     30s))
            << log_of(service);
        auto value = probe.wait_for_topic(kValueTopic, 30s);
        ASSERT_TRUE(value) << log_of(service);
        EXPECT_EQ(value->payload, kValue);
        EXPECT_TRUE(command_reaches(probe, ua, ++command)) << log_of(service);
        EXPECT_EQ(service.count("is not trusted"), 0u);
        expect_clean_stop(service);
    }
}

// A hardened server offers secured endpoints only and keeps the None policy for discovery
// (GetEndpoints) alone. The service must find the endpoint it wants there all the same.
TEST_F(SecurityOpcUa, ServerWithoutANoneEndpointIsReachableThroughItsDiscovery) {
    ASSERT_TRUE(start_sim({"--security", "SignAndEncrypt"}));
    seed_own_certificate();
    trust_server();
    Service service;
    service.write_config(config({{"mode", "SignAndEncrypt"}}));
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.wait_log("OpcClient: port sim: session with mode SignAndEncrypt, policy Aes256_Sha256_RsaPss, "
                                 "anonymous login",
                                 20s))
        << log_of(service);
    auto value = probe.wait_for_topic(kValueTopic, 10s);
    ASSERT_TRUE(value) << log_of(service);
    EXPECT_EQ(value->payload, kValue);
    EXPECT_EQ(service.count("cannot get the server's endpoints"), 0u);
    expect_clean_stop(service);
}

// A wrong password: the server's refusal and the service's explanation at every attempt,
// no value, neither password in any line; the right password in the rewritten file then
// opens the session. Mode None still encrypts the password with the server's certificate.
TEST_F(SecurityOpcUa, WrongPasswordIsRefusedAndTheRightOneIsAccepted) {
    ASSERT_TRUE(start_sim({"--security", "None,SignAndEncrypt", "--user", std::string(kOpcUser) + ":" + kOpcPassword,
                           "--no-anonymous"}));
    seed_own_certificate();
    trust_server();
    struct Case {
        const char* mode;
        const char* policy_used;
    };
    const Case cases[] = {{"None", "None"}, {"SignAndEncrypt", "Aes256_Sha256_RsaPss"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        probe.clear();
        const json security = {{"identity", "username"}, {"mode", c.mode}};
        Service service;
        service.write_config(config(security, login(kWrongPassword)));
        ASSERT_TRUE(service.start());
        const std::string refused = "OpcClient: port sim: the server refused the login of operator: BadUserAccessDenied";
        EXPECT_TRUE(service.wait_log("The connection failed with status code BadUserAccessDenied", 30s))
            << log_of(service);
        EXPECT_TRUE(eventually([&] { return service.count(refused) >= 2; }, 30s, 200ms)) << log_of(service);
        EXPECT_EQ(service.count("session with mode"), 0u) << "the session line came for a session the server refused";
        EXPECT_EQ(probe.count(), 0u) << "values flowed without a session";
        expect_absent(service, kWrongPassword);

        service.write_config(config(security, login(kOpcPassword)));
        EXPECT_TRUE(service.wait_log(std::string("OpcClient: port sim: session with mode ") + c.mode + ", policy " +
                                         c.policy_used + ", user name login",
                                     60s))
            << log_of(service);
        auto value = probe.wait_for_topic(kValueTopic, 30s);
        ASSERT_TRUE(value) << log_of(service);
        EXPECT_EQ(value->payload, kValue);
        expect_clean_stop(service);
        expect_absent(service, kWrongPassword);
        expect_absent(service, kOpcPassword);
    }
}

// An untrusted server certificate: refused at every attempt and stored in rejected/ under
// "{CN} [{thumbprint}].der"; moved to trusted/ by the operator, the next attempt of the
// same running service succeeds.
TEST_F(SecurityOpcUa, UntrustedServerIsRejectedUntilItsCertificateIsMovedToTrusted) {
    ASSERT_TRUE(start_sim({"--security", "None,SignAndEncrypt"}));
    seed_own_certificate();
    const std::string name = "uaferry-sim@localhost [" + thumbprint(server_cert) + "].der";
    const fs::path rejected = pki / "rejected" / name;

    Service service;
    service.write_config(config({{"mode", "SignAndEncrypt"}}));
    ASSERT_TRUE(service.start());
    const std::string line = "OpcClient: port sim: the server's certificate uaferry-sim@localhost [" +
                             thumbprint(server_cert) + "] is not trusted (";
    const std::string advice = "; it is in " + rejected.string() + ": move it to " + (pki / "trusted").string() +
                               " to trust this server";
    EXPECT_TRUE(service.wait_log(line, 30s)) << log_of(service);
    EXPECT_TRUE(service.wait_log(advice, 5s)) << log_of(service);
    EXPECT_TRUE(eventually([&] { return service.count(line) >= 2; }, 20s, 200ms)) << "once per attempt";
    ASSERT_TRUE(fs::exists(rejected)) << log_of(service);
    EXPECT_EQ(read_text(rejected), read_text(server_cert));
    EXPECT_EQ(probe.count(), 0u);

    fs::create_directories(pki / "trusted");
    fs::rename(rejected, pki / "trusted" / name);
    EXPECT_TRUE(service.wait_log("OpcClient: port sim: session with mode SignAndEncrypt, policy Aes256_Sha256_RsaPss, "
                                 "anonymous login",
                                 30s))
        << log_of(service);
    auto value = probe.wait_for_topic(kValueTopic, 30s);
    ASSERT_TRUE(value) << log_of(service);
    EXPECT_EQ(value->payload, kValue);
    // No restart was needed, and the refusals ended with the move.
    EXPECT_EQ(service.count("Read config OK"), 1u);
    EXPECT_EQ(service.count("Config file updated!!!"), 0u);
    const size_t refusals = service.count(line);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(service.count(line), refusals);
    expect_clean_stop(service);
}

TEST_F(SecurityOpcUa, OwnCertificateIsMadeOnTheFirstStartAndReusedOnTheNext) {
    ASSERT_TRUE(start_sim({"--security", "None,SignAndEncrypt"}));
    trust_server();
    const fs::path cert = pki / "own" / "cert.der";
    const fs::path key = pki / "own" / "private" / "key.der";
    const std::string made = "OpcClient: made the service's OPC UA certificate " + cert.string();
    const std::string config_text = config({{"mode", "SignAndEncrypt"}});

    std::string first_cert, first_key;
    {
        Service first;
        first.write_config(config_text);
        ASSERT_TRUE(first.start());
        auto value = probe.wait_for_topic(kValueTopic, 60s);
        ASSERT_TRUE(value) << log_of(first);
        EXPECT_EQ(first.count(made), 1u) << log_of(first);
        expect_clean_stop(first);
        ASSERT_TRUE(fs::exists(cert));
        ASSERT_TRUE(fs::exists(key));
        struct stat st {};
        ASSERT_EQ(::stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "key mode " << std::oct << (st.st_mode & 0777);
        const auto subject = certificate_subject(cert.string());
        ASSERT_TRUE(subject);
        EXPECT_NE(subject->find("CN=uaferry@"), std::string::npos) << *subject;
        first_cert = read_text(cert);
        first_key = read_text(key);
        EXPECT_FALSE(first_cert.empty());
        EXPECT_FALSE(first_key.empty());
    }

    probe.clear();
    Service second;
    second.write_config(config_text);
    ASSERT_TRUE(second.start());
    auto value = probe.wait_for_topic(kValueTopic, 60s);
    ASSERT_TRUE(value) << log_of(second);
    EXPECT_EQ(second.count("made the service's OPC UA certificate"), 0u) << log_of(second);
    EXPECT_EQ(read_text(cert), first_cert);
    EXPECT_EQ(read_text(key), first_key);
    expect_clean_stop(second);
}

// A server that takes the password only in clear on its None endpoint: no session, no value
// and no password anywhere, until the file allows it.
TEST_F(SecurityOpcUa, PlainPasswordIsRefusedUnlessAllowed) {
    ASSERT_TRUE(start_sim({"--security", "None", "--user", std::string(kOpcUser) + ":" + kOpcPassword,
                           "--no-anonymous", "--plain-password"}));
    seed_own_certificate();
    json security = {{"identity", "username"}, {"mode", "None"}};
    Service service;
    service.write_config(config(security, login(kOpcPassword)));
    ASSERT_TRUE(service.start());
    const std::string refused =
        "OpcClient: port sim: the server would take the password of operator only in clear on its None endpoint; "
        "the session is refused (set allow_plain_password true to allow it)";
    EXPECT_TRUE(service.wait_log(refused, 30s)) << log_of(service);
    EXPECT_TRUE(eventually([&] { return service.count(refused) >= 2; }, 20s, 200ms)) << "once per attempt";
    EXPECT_EQ(service.count("session with mode"), 0u);
    EXPECT_EQ(probe.count(), 0u);
    expect_absent(service, kOpcPassword);

    security["allow_plain_password"] = true;
    service.write_config(config(security, login(kOpcPassword)));
    EXPECT_TRUE(service.wait_log("OpcClient: port sim: session with mode None, policy None, user name login", 60s))
        << log_of(service);
    auto value = probe.wait_for_topic(kValueTopic, 30s);
    ASSERT_TRUE(value) << log_of(service);
    EXPECT_EQ(value->payload, kValue);
    expect_clean_stop(service);
    expect_absent(service, kOpcPassword);
}

TEST_F(SecurityOpcUa, AModeOrPolicyTheServerDoesNotOfferIsRefusedWithWhatItOffers) {
    ASSERT_TRUE(start_sim({"--security", "None,SignAndEncrypt", "--policies", "Basic256Sha256"}));
    seed_own_certificate();
    trust_server();
    struct Case {
        json security;
        const char* asked;  // "mode M and policy P" as the line names it
    };
    const Case cases[] = {
        {{{"mode", "Sign"}}, "mode Sign and policy (any)"},
        {{{"mode", "SignAndEncrypt"}, {"policy", "Aes256_Sha256_RsaPss"}},
         "mode SignAndEncrypt and policy Aes256_Sha256_RsaPss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        Service service;
        service.write_config(config(c.security));
        ASSERT_TRUE(service.start());
        const std::string line = std::string("OpcClient: port sim: the server offers no endpoint with ") + c.asked +
                                 "; it offers: None/None, SignAndEncrypt/Basic256Sha256";
        EXPECT_TRUE(service.wait_log(line, 30s)) << log_of(service);
        EXPECT_TRUE(eventually([&] { return service.count(line) >= 2; }, 20s, 200ms)) << "once per attempt";
        EXPECT_EQ(service.count("session with mode"), 0u);
        EXPECT_EQ(probe.count(), 0u);
        EXPECT_TRUE(service.proc.running());
        expect_clean_stop(service);
    }
}

// ---------------------------------------------------------------------------------------
// Passwords from files and the environment, for the broker and the OPC UA server.

class SecurityPasswords : public SecurityOpcUa {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_identity().made);
        broker.require_login(kMqttUser, kMqttPassword);
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(probe.connect(broker.port(), kMqttUser, kMqttPassword));
        ASSERT_TRUE(probe.subscribe("/devices/#"));
    }
};

// Each source beside a "password" key that holds a decoy: the source wins over it.
TEST_F(SecurityPasswords, FileAndEnvironmentSourcesLogInToBrokerAndServer) {
    ASSERT_TRUE(start_sim({"--security", "None,SignAndEncrypt", "--user", std::string(kOpcUser) + ":" + kOpcPassword,
                           "--no-anonymous"}));
    ASSERT_TRUE(connect_ua(UA_MESSAGESECURITYMODE_SIGNANDENCRYPT));
    seed_own_certificate();
    trust_server();
    // Files end with a line break, as an editor leaves them; it is not part of the password.
    const fs::path mqtt_file = dir.write("mqtt.secret", std::string(kMqttPassword) + "\n");
    const fs::path opc_file = dir.write("opc.secret", std::string(kOpcPassword) + "\n");
    struct Case {
        const char* title;
        json mqtt_source;
        json opc_source;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    const Case cases[] = {
        {"password_file", {{"password_file", mqtt_file.string()}}, {{"password_file", opc_file.string()}}, {}},
        {"password_env",
         {{"password_env", "UAFERRY_E2E_MQTT_SECRET"}},
         {{"password_env", "UAFERRY_E2E_OPC_SECRET"}},
         {{"UAFERRY_E2E_MQTT_SECRET", kMqttPassword}, {"UAFERRY_E2E_OPC_SECRET", kOpcPassword}}},
    };
    int32_t command = 7100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        probe.clear();
        const std::string text = plant_with(broker.port(), sim.port(), [&](json& document) {
            document["pki_dir"] = pki.string();
            document["mqtt"]["login"] = kMqttUser;
            document["mqtt"]["password"] = kWrongPassword;
            document["mqtt"].update(c.mqtt_source);
            json& connection = connection_of(document);
            connection["security"] = {{"identity", "username"}, {"mode", "None"}};
            connection["tcp"]["login"] = kOpcUser;
            connection["tcp"]["password"] = kWrongPassword;
            connection["tcp"].update(c.opc_source);
        });
        Service service;
        service.write_config(text);
        {
            const ScopedEnv environment(c.environment);
            ASSERT_TRUE(service.start());
        }
        EXPECT_TRUE(service.wait_log("OpcClient: port sim: session with mode None, policy None, user name login", 30s))
            << log_of(service);
        auto value = probe.wait_for_topic(kValueTopic, 30s);
        ASSERT_TRUE(value) << log_of(service);
        EXPECT_EQ(value->payload, kValue);
        EXPECT_TRUE(command_reaches(probe, ua, ++command)) << "the command subscriber did not log in\n"
                                                            << log_of(service);
        EXPECT_EQ(service.count("refused"), 0u) << log_of(service);
        expect_clean_stop(service);
    }
}

// A source that cannot be read refuses the file (naming the source, never a password);
// the service ends in order.
TEST_F(SecurityPasswords, AnUnreadableSourceRefusesTheFile) {
    const std::string missing = (dir / "no-such.secret").string();
    struct Case {
        const char* title;
        std::function<void(json&)> edit;
        std::string line;
    };
    const Case cases[] = {
        {"broker password_env not set",
         [](json& d) {
             d["mqtt"]["login"] = kMqttUser;
             d["mqtt"]["password_env"] = "UAFERRY_E2E_NOT_SET";
         },
         "ConfigBase::fill_mqtt excepiton: password_env UAFERRY_E2E_NOT_SET is not set"},
        {"broker password_file missing",
         [&](json& d) {
             d["mqtt"]["login"] = kMqttUser;
             d["mqtt"]["password_file"] = missing;
         },
         "ConfigBase::fill_mqtt excepiton: password_file " + missing + " cannot be read"},
        {"server password_env not set",
         [](json& d) {
             connection_of(d)["tcp"]["login"] = kOpcUser;
             connection_of(d)["tcp"]["password_env"] = "UAFERRY_E2E_NOT_SET";
         },
         "ConfigTcp::fill excepiton: password_env UAFERRY_E2E_NOT_SET is not set"},
    };
    ::unsetenv("UAFERRY_E2E_NOT_SET");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Service service;
        service.write_config(plant_with(broker.port(), free_port(), c.edit));
        ASSERT_TRUE(service.start());
        const auto status = service.proc.wait_exit(30s);
        ASSERT_TRUE(status) << log_of(service);
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(service.wait_log(c.line, 3s)) << log_of(service);
        EXPECT_TRUE(service.wait_log("Config file hasn't read. Interrupted", 3s)) << log_of(service);
    }
}

// ---------------------------------------------------------------------------------------
// No secret in any line.

// The whole life of a service at debug level with -v: refused logins to the broker and the
// server first, then TLS with a client certificate and logins that work, values, a command,
// the stop. No line of the log or of standard output shows a password, PEM armour, or a
// piece of the client key or the service's own OPC UA key in base64 or hex.
TEST(SecurityLogs, NoPasswordOrKeyMaterialInAnyLine) {
    const TestCertificates& certs = TestCertificates::shared();
    ASSERT_TRUE(certs.made());
    Broker broker;
    broker.require_login(kMqttUser, kMqttPassword);
    const size_t tls = broker.add_tls_listener(
        {certs.ca().string(), certs.broker_cert().string(), certs.broker_key().string(), true});
    ASSERT_TRUE(broker.start());
    MqttProbe probe;
    ASSERT_TRUE(probe.connect(broker.port(), kMqttUser, kMqttPassword));
    ASSERT_TRUE(probe.subscribe("/devices/#"));
    TempDir dir;
    const fs::path pki = dir / "pki";
    const fs::path server_cert = dir / "server_cert.der";
    SimServer sim;
    ASSERT_TRUE(sim.start({"--security", "None,SignAndEncrypt", "--user", std::string(kOpcUser) + ":" + kOpcPassword,
                           "--no-anonymous", "--pki", sim_pki().string(), "--cert-out", server_cert.string()}));
    fs::create_directories(pki / "trusted");
    fs::copy_file(server_cert, pki / "trusted" / "sim.der");
    UaProbe ua;
    UaSecurity ua_login;
    ua_login.mode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
    ua_login.user = kOpcUser;
    ua_login.password = kOpcPassword;
    ASSERT_EQ(ua.connect_with(sim.endpoint(), ua_login), UA_STATUSCODE_GOOD);

    const auto config = [&](const std::string& mqtt_password, const std::string& opc_password) {
        return plant_with(broker.tls_port(tls), sim.port(), [&](json& document) {
            document["pki_dir"] = pki.string();
            document["log"]["is_debug"] = true;
            document["mqtt"]["login"] = kMqttUser;
            document["mqtt"]["password"] = mqtt_password;
            document["mqtt"]["tls"] = {{"ca_file", certs.ca().string()},
                                       {"cert_file", certs.client_cert().string()},
                                       {"key_file", certs.client_key().string()}};
            json& connection = connection_of(document);
            connection["security"] = {{"identity", "username"}, {"mode", "SignAndEncrypt"}};
            connection["tcp"]["login"] = kOpcUser;
            connection["tcp"]["password"] = opc_password;
        });
    };
    Service service;
    service.write_config(config(kWrongPassword, kWrongPassword));
    ASSERT_TRUE(service.start());
    EXPECT_TRUE(service.wait_log("MqttPub: the broker refused the connection", 30s)) << service.log();
    EXPECT_TRUE(service.wait_log("the server refused the login of operator", 30s)) << service.log();

    service.write_config(config(kMqttPassword, kOpcPassword));
    auto value = probe.wait_for_topic(kValueTopic, 60s);
    ASSERT_TRUE(value) << service.log();
    EXPECT_TRUE(command_reaches(probe, ua, 8100)) << service.log();
    expect_clean_stop(service);

    const fs::path own_key = pki / "own" / "private" / "key.der";
    ASSERT_TRUE(fs::exists(own_key)) << "the service made no key of its own";
    std::vector<std::string> secrets = {kMqttPassword, kOpcPassword, kWrongPassword, "PRIVATE KEY", "-----BEGIN"};
    const std::string client_der = key_der_of_pem(certs.client_key());
    const std::string own_der = read_text(own_key);
    ASSERT_FALSE(client_der.empty());
    for (const std::string& der : {client_der, own_der}) {
        const std::vector<std::string> traces = key_traces(der);
        // The search below would see a whole dump of the key in any of these forms.
        for (const std::string& dump : {base64(der), hex(der, false), hex(der, true)}) {
            size_t seen = 0;
            for (const auto& trace : traces) seen += dump.find(trace) != std::string::npos ? 1 : 0;
            EXPECT_GT(seen, 0u) << "a whole dump of the key would go unnoticed: " << dump.substr(0, 40);
        }
        secrets.insert(secrets.end(), traces.begin(), traces.end());
    }
    for (const auto& line : pem_body_lines(certs.client_key(), 8)) secrets.push_back(line);
    ASSERT_GT(secrets.size(), 60u) << "too few key traces to look for";

    const std::vector<std::string> lines = every_line(service);
    ASSERT_GT(lines.size(), 50u) << "the log is too short to say anything";
    // The run did log at debug, and the library's own lines were in it.
    EXPECT_FALSE(lines_with(lines, "[debug]").empty());
    EXPECT_FALSE(lines_with(lines, "open62541 ").empty());
    for (const auto& secret : secrets) {
        const auto found = lines_with(lines, secret);
        EXPECT_TRUE(found.empty()) << "\"" << secret << "\" is in: " << found.front();
    }
}

}  // namespace
}  // namespace tarn::test
