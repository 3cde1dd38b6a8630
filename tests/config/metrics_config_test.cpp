// The "metrics" key: the address the endpoint listens on and its login; a key that cannot
// be followed turns the endpoint off with a line that says why, never serves it otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/metrics_config.h"
#include "support/log_capture.h"

namespace tarn::test {
namespace {

// One document and what read_metrics() makes of it. The address, loopback and login columns are
// compared only when enabled is true, so the refused rows leave them empty.
struct MetricsCase {
    const char* title;
    std::string document;
    bool enabled;
    const char* listen;    // as shown, when enabled
    bool loopback;
    const char* user;
    const char* password;
    const char* error;     // part of the error line, nullptr for none
};

// Absent and null both mean off without a line, while a key that is present but cannot be used
// means off with a reason. The port bounds are tried from both sides: 0 is accepted as a free
// port, 65536 is one past the highest and refused. An IPv6 address needs brackets, since in
// ::1:9410 the port cannot be told from the address.
TEST(MetricsConfig, Reading) {
    const std::string secret_file = ::testing::TempDir() + "uaferry-metrics-secret";
    {
        // The inner block closes the stream, so the text is on disk before read_metrics() opens
        // the file.
        std::ofstream out(secret_file);
        // The line break is written on purpose: the expected password is s3cret without it, as a
        // file made with an editor or echo usually ends in one.
        out << "s3cret\n";
    }
    ::setenv("UAFERRY_TEST_METRICS_SECRET", "from-env", 1);
    const MetricsCase cases[] = {
        {"absent", R"({})", false, "", false, "", "", nullptr},
        {"null", R"({"metrics": null})", false, "", false, "", "", nullptr},
        {"loopback", R"({"metrics": {"listen": "127.0.0.1:9410"}})", true, "127.0.0.1:9410", true, "", "", nullptr},
        {"a free port", R"({"metrics": {"listen": "127.0.0.1:0"}})", true, "127.0.0.1:0", true, "", "", nullptr},
        {"every address", R"({"metrics": {"listen": "0.0.0.0:9410"}})", true, "0.0.0.0:9410", false, "", "", nullptr},
        {"IPv6 loopback", R"({"metrics": {"listen": "[::1]:9410"}})", true, "[::1]:9410", true, "", "", nullptr},
        {"a login from a file",
         R"({"metrics": {"listen": "10.0.0.2:9410", "user": "prom", "password_file": ")" + secret_file + R"("}})", true,
         "10.0.0.2:9410", false, "prom", "s3cret", nullptr},
        {"a login from the environment",
         R"({"metrics": {"listen": "127.0.0.1:9410", "user": "prom", "password_env": "UAFERRY_TEST_METRICS_SECRET"}})",
         true, "127.0.0.1:9410", true, "prom", "from-env", nullptr},
        {"not an object", R"({"metrics": "127.0.0.1:9410"})", false, "", false, "", "", "is not an object"},
        {"no listen", R"({"metrics": {}})", false, "", false, "", "", "has no \"listen\""},
        {"no port", R"({"metrics": {"listen": "127.0.0.1"}})", false, "", false, "", "", "has no :port"},
        {"a port too high", R"({"metrics": {"listen": "127.0.0.1:65536"}})", false, "", false, "", "",
         "port from 0 to 65535"},
        {"a port in words", R"({"metrics": {"listen": "127.0.0.1:http"}})", false, "", false, "", "",
         "port from 0 to 65535"},
        {"a host name", R"({"metrics": {"listen": "localhost:9410"}})", false, "", false, "", "",
         "does not start with an IPv4 address"},
        {"IPv6 without brackets", R"({"metrics": {"listen": "::1:9410"}})", false, "", false, "", "",
         "does not start with an IPv4 address"},
        {"a user without a password", R"({"metrics": {"listen": "127.0.0.1:9410", "user": "prom"}})", false, "", false,
         "", "", "user without a password"},
        {"an unreadable password file",
         R"({"metrics": {"listen": "127.0.0.1:9410", "user": "prom", "password_file": "/nonexistent/secret"}})", false,
         "", false, "", "", "password_file /nonexistent/secret cannot be read"},
        {"an unset variable",
         R"({"metrics": {"listen": "127.0.0.1:9410", "user": "prom", "password_env": "UAFERRY_TEST_UNSET_VAR"}})",
         false, "", false, "", "", "password_env UAFERRY_TEST_UNSET_VAR is not set"},
        {"a user that is a number", R"({"metrics": {"listen": "127.0.0.1:9410", "user": 5, "password": "x"}})", false,
         "", false, "", "", "user 5 is not a name"},
    };
    // The checks in this loop are EXPECT and not ASSERT, so a failed case does not skip the others
    // or the clean-up of the variable and the file below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        MetricsConfig config;
        config.enabled = true;  // must be overwritten
        read_metrics(nlohmann::json::parse(c.document), config);
        EXPECT_EQ(config.enabled, c.enabled);
        // Nothing is claimed about the other fields of a config that is off; a caller has to look
        // at enabled first.
        if (c.enabled) {
            EXPECT_EQ(config.listen(), c.listen);
            EXPECT_EQ(config.loopback(), c.loopback);
            EXPECT_EQ(config.user, c.user);
            EXPECT_EQ(config.password, c.password);
        }
        if (c.error != nullptr) {
            // The reason and the consequence are looked up separately, so the wording between them
            // may change without breaking the table.
            EXPECT_TRUE(log.has_containing(c.error)) << log.dump();
            EXPECT_TRUE(log.has_containing("the metrics endpoint is off")) << log.dump();
        } else {
            // A usable or missing key must log nothing at any level, not merely no error.
            EXPECT_EQ(log.lines().size(), 0u) << log.dump();
        }
    }
    ::unsetenv("UAFERRY_TEST_METRICS_SECRET");
    std::remove(secret_file.c_str());
}

}  // namespace
}  // namespace tarn::test
