// The optional keys beyond the original file format: how a port reads, how its session is
// secured, the channel keys of subscriptions, the instance name, the status topics, the
// pki folder, the broker's TLS settings and passwords kept outside the file. Absent, they
// leave everything as it was; a faulty one is logged and, where it could weaken security,
// keeps the port from loading.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/opc_config.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::err;

// Starts from good_port() and merges the extra keys over its connection and over the first channel
// of its first parameter set, so a case states only what it changes. update() replaces whole
// values and does not merge nested objects: a case that passes tcp must give the complete
// endpoint, because the old url and port go with the old object. With two empty objects the port
// stays as good_port() made it.
json port_with(const json& connection_keys, const json& channel_keys = json::object()) {
    json port = good_port();
    port["connection"].update(connection_keys);
    port["parameters"][0]["config"]["channels"][0].update(channel_keys);
    return port;
}

// mode and batch are what the loaded port must hold, not what the file says: a batch of 0 stands
// for a read_batch left out as well as for one refused.
struct ReadingCase {
    const char* title;
    json keys;
    ReadMode mode;
    uint32_t batch;
    const char* error;  // a line that must be logged at error, or nullptr for none
};

TEST(PortReading, ReadModeAndBatchSize) {
    // No row may lose the port: a faulty key costs an error line and falls back. The match is
    // case-sensitive, so "Batch" ends as single. The messages quote the value in its JSON form,
    // hence "Batch" with quotes but 2 without, which also tells the text "10" from the number. The
    // two keys are judged separately: with read_batch 0 the mode is still batch.
    const ReadingCase cases[] = {
        {"absent: the single pass", json::object(), ReadMode::single, 0, nullptr},
        {"batch", {{"read_mode", "batch"}}, ReadMode::batch, 0, nullptr},
        {"subscribe", {{"read_mode", "subscribe"}}, ReadMode::subscribe, 0, nullptr},
        {"single spelled out", {{"read_mode", "single"}}, ReadMode::single, 0, nullptr},
        {"unknown text falls back to single", {{"read_mode", "Batch"}}, ReadMode::single, 0,
         "OpcPort::fill port p1: read_mode \"Batch\" is not \"single\", \"batch\" or \"subscribe\"; using "
         "\"single\""},
        {"a number falls back to single", {{"read_mode", 2}}, ReadMode::single, 0,
         "OpcPort::fill port p1: read_mode 2 is not \"single\", \"batch\" or \"subscribe\"; using \"single\""},
        {"read_batch caps", {{"read_mode", "batch"}, {"read_batch", 250}}, ReadMode::batch, 250, nullptr},
        {"read_batch 0 refused", {{"read_mode", "batch"}, {"read_batch", 0}}, ReadMode::batch, 0,
         "OpcPort::fill port p1: read_batch 0 is not a positive integer; ignored"},
        {"read_batch a text refused", {{"read_batch", "10"}}, ReadMode::single, 0,
         "OpcPort::fill port p1: read_batch \"10\" is not a positive integer; ignored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // A new capture for each row, set up before the file is read, so that a line from an
        // earlier row cannot satisfy a later one.
        LogCapture log;
        ConfigFile file(document_with(json::array({port_with(c.keys)})));
        // ASSERT leaves the whole test, because the checks below go through file.config; the dump
        // then shows why the reading failed.
        ASSERT_TRUE(file.read()) << log.dump();
        const OpcPort& port = file.config->ports.at(0);
        EXPECT_EQ(port.read_mode, c.mode);
        EXPECT_EQ(port.read_batch, c.batch);
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has(err, c.error)) << log.dump();
        } else {
            // Rows without an error must also be quiet, which catches a valid key that is taken
            // but complained about.
            EXPECT_EQ(problem_lines(log), 0u) << log.dump();
        }
    }
}

struct SecurityCase {
    const char* title;
    // A null means that the key is left out of the connection; it is not written to the file as a
    // JSON null.
    json security;
    bool loaded;
    const char* error;  // part of the error line when the port is not loaded
};

TEST(PortSecurity, KeysThatCannotWorkKeepThePortFromLoading) {
    // A complete tcp object, because port_with swaps out the one from good_port(). It carries a
    // login for the sake of the username row, which would otherwise be refused as in
    // UsernameNeedsALogin.
    const json login = {{"url", "opc.tcp://127.0.0.1"}, {"port", 4840}, {"login", "op"}, {"password", "pw"}};
    const SecurityCase cases[] = {
        {"none given", nullptr, true, nullptr},
        {"sign and encrypt with a policy", {{"mode", "SignAndEncrypt"}, {"policy", "Basic256Sha256"}}, true, nullptr},
        {"sign", {{"mode", "Sign"}}, true, nullptr},
        {"username", {{"identity", "username"}}, true, nullptr},
        {"unknown mode", {{"mode", "Encrypt"}}, false, "security mode \"Encrypt\" is not"},
        {"unknown policy", {{"mode", "Sign"}, {"policy", "Basic128Rsa15"}}, false,
         "security policy \"Basic128Rsa15\" is not"},
        {"unknown identity", {{"identity", "certificate"}}, false, "security identity \"certificate\" is not"},
        {"certificate without key", {{"certificate", "own.der"}}, false, "certificate and private_key go together"},
        {"trust_all not a boolean", {{"trust_all", "yes"}}, false, "security trust_all must be true or false"},
        {"not an object", "SignAndEncrypt", false, "security must be an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        json keys = {{"tcp", login}};
        if (!c.security.is_null()) keys["security"] = c.security;
        // The second port keeps the file readable when the first is refused, as a file without a
        // usable port fails to read. The count then tells the outcome: 2 when p1 was loaded, 1
        // when it was dropped, for instance for the mode "Encrypt".
        ConfigFile file(document_with(json::array({port_with(keys), port_named("other")})));
        ASSERT_TRUE(file.read()) << log.dump();
        EXPECT_EQ(file.config->ports.size(), c.loaded ? 2u : 1u) << log.dump();
        if (c.error != nullptr) {
            EXPECT_TRUE(has_at(log, err, c.error)) << log.dump();
        }
    }
}

TEST(PortSecurity, UsernameNeedsALogin) {
    LogCapture log;
    // No tcp is passed, so the endpoint of good_port() stays, and the expected refusal relies on
    // it having no login. The port is also the only one, which turns its refusal into a failed
    // read.
    ConfigFile file(document_with(json::array({port_with({{"security", {{"identity", "username"}}}})})));
    EXPECT_FALSE(file.read());
    EXPECT_TRUE(has_at(log, err, "security identity \"username\" needs a login in tcp")) << log.dump();
    // The closing line about the whole file must repeat the reason along with the port's index and
    // name, so that it is enough by itself to find the port.
    EXPECT_TRUE(has_at(log, err, "OpcConfig::fill_config: no usable port: ports[0] (p1): security identity"))
        << log.dump();
}

TEST(ChannelKeys, SamplingAndDeadband) {
    struct Case {
        const char* title;
        json keys;
        uint32_t sampling;
        // Kept apart from the value, because deadband is 0 both when the key is absent and when it
        // was refused.
        bool has_deadband;
        double deadband;
        const char* error;
    };
    // A refused key leaves the channel as if the key were absent, and the channel itself stays:
    // sampling_ms -1 gives 0, and the text "1" gives no deadband although it reads like a number.
    const Case cases[] = {
        {"absent", json::object(), 0, false, 0, nullptr},
        {"both", {{"sampling_ms", 100}, {"deadband", 0.5}}, 100, true, 0.5, nullptr},
        {"negative sampling ignored", {{"sampling_ms", -1}}, 0, false, 0, "sampling_ms -1 is not"},
        {"deadband a text ignored", {{"deadband", "1"}}, 0, false, 0, "deadband \"1\" is not"},
        {"negative deadband ignored", {{"deadband", -2}}, 0, false, 0, "deadband -2 is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ConfigFile file(document_with(json::array({port_with(json::object(), c.keys)})));
        ASSERT_TRUE(file.read());
        // The keys went into parameters[0] of the file but are read back through the device, so
        // this also relies on the device of good_port() using that set.
        const OpcParam& param = file.config->ports.at(0).devices.at(0).params.at(0);
        EXPECT_EQ(param.sampling_ms, c.sampling);
        EXPECT_EQ(param.has_deadband, c.has_deadband);
        EXPECT_EQ(param.deadband, c.deadband);
        if (c.error != nullptr) {
            EXPECT_TRUE(has_at(log, err, c.error)) << log.dump();
        }
    }
    // A deadband means nothing to a text or a switch: ignored with a line.
    LogCapture log;
    // 1 is a non-negative number like the 0.5 accepted above, so it must be the BOOL type that
    // gets the deadband refused.
    json port = port_with(json::object(), {{"value_type", "BOOL"}, {"deadband", 1}});
    ConfigFile file(document_with(json::array({port})));
    ASSERT_TRUE(file.read());
    EXPECT_FALSE(file.config->ports.at(0).devices.at(0).params.at(0).has_deadband);
    EXPECT_TRUE(has_at(log, err, "for a numeric channel")) << log.dump();
}

TEST(ServiceKeys, InstanceStatusAndPkiFolder) {
    struct Case {
        const char* title;
        json keys;
        std::string instance;
        bool status;
        std::string prefix;  // empty: not checked (host name)
        std::string pki;
        const char* error;
    };
    // A fault here costs the key, not the file: instance falls back to empty and pki_dir to its
    // default folder. The default prefix is built from the instance, l1 giving /uaferry/l1. A
    // prefix with the wildcard # is refused while status stays on with that built prefix, whereas
    // a status that is not an object leaves it off.
    const Case cases[] = {
        {"absent", json::object(), "", false, "", "/var/lib/uaferry/pki", nullptr},
        {"instance", {{"instance", "line-3_a"}}, "line-3_a", false, "", "/var/lib/uaferry/pki", nullptr},
        {"instance with a blank ignored", {{"instance", "line 3"}}, "", false, "", "/var/lib/uaferry/pki",
         "ConfigBase::fill instance \"line 3\" is not a text of letters"},
        {"instance with a slash ignored", {{"instance", "a/b"}}, "", false, "", "/var/lib/uaferry/pki",
         "ConfigBase::fill instance \"a/b\""},
        {"status takes the instance", {{"instance", "l1"}, {"status", json::object()}}, "l1", true, "/uaferry/l1",
         "/var/lib/uaferry/pki", nullptr},
        {"status with its own prefix", {{"status", {{"topic_prefix", "/plant/gw"}}}}, "", true, "/plant/gw",
         "/var/lib/uaferry/pki", nullptr},
        {"prefix with a wildcard refused", {{"instance", "l1"}, {"status", {{"topic_prefix", "/plant/#"}}}}, "l1",
         true, "/uaferry/l1", "/var/lib/uaferry/pki", "status topic_prefix \"/plant/#\" is not a topic"},
        {"status not an object", {{"status", true}}, "", false, "", "/var/lib/uaferry/pki",
         "ConfigBase::fill status must be an object"},
        {"pki folder", {{"pki_dir", "/srv/pki"}}, "", false, "", "/srv/pki", nullptr},
        {"pki folder not a text", {{"pki_dir", 5}}, "", false, "", "/var/lib/uaferry/pki", "pki_dir 5 is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        json doc = json::parse(one_port_document());
        // These keys belong to the top level of the document, beside the ports, so they are merged
        // there and not through port_with.
        doc.update(c.keys);
        ConfigFile file(doc.dump());
        ASSERT_TRUE(file.read()) << log.dump();
        EXPECT_EQ(file.config->instance, c.instance);
        EXPECT_EQ(file.config->status.enabled, c.status);
        // The rows that leave the prefix empty all have status off, so wherever status is on its
        // prefix is compared.
        if (!c.prefix.empty()) {
            EXPECT_EQ(file.config->status.topic_prefix, c.prefix);
        }
        EXPECT_EQ(file.config->pki_dir, c.pki);
        if (c.error != nullptr) {
            EXPECT_TRUE(has_at(log, err, c.error)) << log.dump();
        } else {
            EXPECT_EQ(problem_lines(log), 0u) << log.dump();
        }
    }
}

TEST(BrokerKeys, TlsAndPasswordsOutsideTheFile) {
    TempDir dir;
    // The line break at the end is part of the test: the rows expect the password without it.
    dir.write("secret", "from-the-file\n");
    ::setenv("UAFERRY_TEST_SECRET", "from-the-environment", 1);
    struct Case {
        const char* title;
        json mqtt;
        // False means that the whole file is refused: a wrong broker key is not skipped the way a
        // wrong read_mode is.
        bool ok;
        std::string password;
        bool tls;
        const char* error;
    };
    const std::string secret_file = (dir / "secret").string();
    // An empty tls object turns TLS on, a null leaves it off. password_file wins over password
    // when both are given. In refused rows the password and tls columns are not compared, only the
    // error is. The last row needs UAFERRY_TEST_UNSET to be absent from the environment of the
    // test run.
    const Case cases[] = {
        {"tls with a CA", {{"tls", {{"ca_file", "ca.crt"}}}}, true, "", true, nullptr},
        {"tls empty: the system's CAs", {{"tls", json::object()}}, true, "", true, nullptr},
        {"tls null: none", {{"tls", nullptr}}, true, "", false, nullptr},
        {"client certificate without key", {{"tls", {{"cert_file", "c.crt"}}}}, false, "", true,
         "cert_file and key_file go together"},
        {"insecure not a boolean", {{"tls", {{"insecure", "no"}}}}, false, "", true, "type must be boolean"},
        {"tls not an object", {{"tls", "on"}}, false, "", false, "key 'tls' must be an object"},
        {"password from a file, line break dropped", {{"login", "u"}, {"password_file", secret_file}}, true,
         "from-the-file", false, nullptr},
        {"password from the environment", {{"login", "u"}, {"password_env", "UAFERRY_TEST_SECRET"}}, true,
         "from-the-environment", false, nullptr},
        {"a file over the text", {{"login", "u"}, {"password", "text"}, {"password_file", secret_file}}, true,
         "from-the-file", false, nullptr},
        {"missing file refuses the file", {{"login", "u"}, {"password_file", (dir / "none").string()}}, false, "",
         false, "cannot be read"},
        {"unset variable refuses the file", {{"login", "u"}, {"password_env", "UAFERRY_TEST_UNSET"}}, false, "",
         false, "password_env UAFERRY_TEST_UNSET is not set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        json mqtt = good_mqtt();
        mqtt.update(c.mqtt);
        // Put together here because it is the mqtt section that varies. json::array keeps the
        // single port a list of one.
        ConfigFile file(json{{"mqtt", mqtt}, {"ports", json::array({good_port()})}}.dump());
        EXPECT_EQ(file.read(), c.ok) << log.dump();
        if (c.ok) {
            EXPECT_EQ(file.config->mqtt_config.password, c.password);
            EXPECT_EQ(file.config->mqtt_config.tls.enabled, c.tls);
        } else {
            // Broker faults are expected at critical, not at err as for ports and channels, and
            // they stop the whole file.
            EXPECT_TRUE(has_at(log, spdlog::level::critical, c.error)) << log.dump();
        }
        // The secret never reaches the log, not even in an error line.
        for (const auto& line : log.lines()) {
            // Both outside secrets begin with the same text, so one search covers the file and the
            // environment. A new secret in this test needs that beginning to be covered too.
            EXPECT_EQ(line.text.find("from-the-"), std::string::npos) << line.text;
        }
    }
    ::unsetenv("UAFERRY_TEST_SECRET");
}

TEST(PortEndpoint, PasswordOfTheServerLoginFromAFileOrTheEnvironment) {
    TempDir dir;
    // Ends in CR LF, and both must go: dropping only the LF would leave a password that differs
    // from opc-secret by an invisible character.
    dir.write("secret", "opc-secret\r\n");
    ::setenv("UAFERRY_TEST_OPC", "opc-env", 1);
    const struct {
        json tcp;
        std::string password;
    } cases[] = {
        {{{"password_file", (dir / "secret").string()}}, "opc-secret"},
        {{{"password_env", "UAFERRY_TEST_OPC"}}, "opc-env"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // There is no password key, so the value compared below can only come from the file or the
        // variable. The url and port are repeated because this object replaces the whole tcp of
        // good_port().
        json tcp = {{"url", "opc.tcp://127.0.0.1"}, {"port", 4840}, {"login", "op"}};
        tcp.update(c.tcp);
        ConfigFile file(document_with(json::array({port_with({{"tcp", tcp}})})));
        ASSERT_TRUE(file.read()) << log.dump();
        EXPECT_EQ(file.config->ports.at(0).tcp.password, c.password);
    }
    ::unsetenv("UAFERRY_TEST_OPC");
}

}  // namespace
}  // namespace tarn::test
