// Log, broker and endpoint settings: the type rules of every key, the library's own error
// texts, the numeric conversions and what a rejected section leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "config/config_base.h"
#include "config/settings.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::critical;
using spdlog::level::debug;
using spdlog::level::err;

// What -1 becomes when converted to an unsigned 64-bit number, 2^64 - 1; a size of -2.5 loses its
// fraction first and lands one lower, at u64_max - 1.
constexpr uint64_t u64_max = std::numeric_limits<uint64_t>::max();

// The three values are what the settings hold after fill, whether or not it logged an error.
// false, 5 and 10 are the defaults, so a row showing them for a key that the document sets expects
// that key not to have been taken.
struct LogCase {
    const char* title;
    const char* document;
    bool is_debug;
    uint64_t max_size;
    uint64_t max_files;
    const char* error;  // the whole error line, or nullptr for none
};

// Keys take effect in the order is_debug, max_size, max_files, and the first one of a wrong type
// ends the reading. Values read before it stay: with max_size "x", is_debug keeps true, while
// max_files stays at 10 although the document says 3. The "Applying defaults" in the message
// therefore holds for the bad key and those after it, not for the whole section.
TEST(ConfigLogFill, TypeRulesAndPartialFills) {
    // Numbers are converted, not range checked. 2.9 becomes 2, and 1e20 keeps its low 64 bits:
    // 100000000000000000000 - 5 * 2^64 = 7766279631452241920.
    const LogCase cases[] = {
        {"no log section", R"({"mqtt": {}})", false, 5, 10, nullptr},
        {"log not an object", R"({"log": 7})", false, 5, 10, nullptr},
        {"log an array", R"({"log": [true]})", false, 5, 10, nullptr},
        {"document not an object", R"([{"log": {"is_debug": true}}])", false, 5, 10, nullptr},
        {"all keys", R"({"log": {"is_debug": true, "max_size": 10, "max_files": 3}})", true, 10, 3,
         nullptr},
        {"is_debug a text", R"({"log": {"is_debug": "yes", "max_size": 8}})", false, 5, 10,
         "ConfigLog::fill excepiton: [json.exception.type_error.302] type must be boolean, but is "
         "string. Applying defaults"},
        {"is_debug null", R"({"log": {"is_debug": null}})", false, 5, 10,
         "ConfigLog::fill excepiton: [json.exception.type_error.302] type must be boolean, but is "
         "null. Applying defaults"},
        {"bad middle key stops the rest",
         R"({"log": {"is_debug": true, "max_size": "x", "max_files": 3}})", true, 5, 10,
         "ConfigLog::fill excepiton: [json.exception.type_error.302] type must be number, but is "
         "string. Applying defaults"},
        {"boolean is no number for max_files", R"({"log": {"max_size": 7, "max_files": true}})",
         false, 7, 10,
         "ConfigLog::fill excepiton: [json.exception.type_error.302] type must be number, but is "
         "boolean. Applying defaults"},
        {"fraction truncated, zero kept", R"({"log": {"max_size": 2.9, "max_files": 0}})", false, 2,
         0, nullptr},
        {"negative integer wraps", R"({"log": {"max_size": -1, "max_files": 1e3}})", false, u64_max,
         1000, nullptr},
        // A plain cast of these is undefined; they are cut to 64 bits like integers.
        {"negative fraction wraps like its integer part",
         R"({"log": {"max_size": -2.5, "max_files": 1e20}})", false, u64_max - 1,
         7766279631452241920ull, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ConfigLog settings;
        // fill reports success for every row, the ones with an error line included: a bad log
        // section costs its settings but does not refuse the configuration.
        EXPECT_TRUE(settings.fill(json::parse(c.document)));
        EXPECT_EQ(settings.is_debug, c.is_debug);
        EXPECT_EQ(settings.max_size, c.max_size);
        EXPECT_EQ(settings.max_files, c.max_files);
        if (c.error != nullptr) {
            // The text is compared in full and the count must be exactly 1, so one bad key may not
            // produce a second line for the keys skipped after it.
            EXPECT_TRUE(log.has(err, c.error)) << log.dump();
            EXPECT_EQ(log.lines().size(), 1u) << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

// Shared by the broker and the endpoint tables. url, port, login and password are also checked
// when ok is false, and then show how far the reading got: a url beside port 0 means that the port
// was the key that failed. failure leaves out the prefix, which each test adds for itself.
struct EndpointCase {
    const char* title;
    const char* input;
    bool ok;
    const char* url;
    uint32_t port;
    const char* login;
    const char* password;
    const char* failure;  // the whole failure line, or nullptr
};

// Takes a ConfigTcp, and the broker test passes its mqtt_config here too, so both kinds are held
// to the same four fields. The checks are non-fatal: one mismatch still lets the others report.
void expect_endpoint(const ConfigTcp& got, const EndpointCase& c) {
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.login, c.login);
    EXPECT_EQ(got.password, c.password);
}

// The url is read first, then the port, then the credentials, as the leftovers of the failing rows
// show. The port range is checked before the value is narrowed: 67419 is 65536 + 1883 and would
// otherwise pass as 1883. A fraction is cut (1883.7 gives 1883) and true counts as 1, while false
// is 0 and refused. For login and password, null, {} and [] mean absent, but another value that is
// not a text fails the section.
TEST(MqttFill, KeysTypesAndConversions) {
    // Joined with a row's failure text to make the full line, so it has to match the logged text
    // letter for letter.
    const char* const prefix = "ConfigBase::fill_mqtt excepiton: ";
    const EndpointCase cases[] = {
        {"url and port", R"({"mqtt": {"url": "broker", "port": 1883}})", true, "broker", 1883, "",
         "", nullptr},
        {"fraction truncated", R"({"mqtt": {"url": "b", "port": 1883.7}})", true, "b", 1883, "", "",
         nullptr},
        {"true counts as 1", R"({"mqtt": {"url": "b", "port": true}})", true, "b", 1, "", "",
         nullptr},
        {"highest port", R"({"mqtt": {"url": "b", "port": 65535}})", true, "b", 65535, "", "", nullptr},
        {"negative port refused", R"({"mqtt": {"url": "b", "port": -1}})", false, "b", 0, "", "",
         "key 'port' value -1 is outside 1 to 65535"},
        {"port 0 refused", R"({"mqtt": {"url": "b", "port": 0}})", false, "b", 0, "", "",
         "key 'port' value 0 is outside 1 to 65535"},
        {"false refused", R"({"mqtt": {"url": "b", "port": false}})", false, "b", 0, "", "",
         "key 'port' value false is outside 1 to 65535"},
        {"65536 is not cut to 0", R"({"mqtt": {"url": "b", "port": 65536}})", false, "b", 0, "", "",
         "key 'port' value 65536 is outside 1 to 65535"},
        {"65536 plus a port is not cut to that port", R"({"mqtt": {"url": "b", "port": 67419}})", false, "b", 0,
         "", "", "key 'port' value 67419 is outside 1 to 65535"},
        {"large fraction refused", R"({"mqtt": {"url": "b", "port": 1e10}})", false, "b", 0, "", "",
         "key 'port' value 10000000000.0 is outside 1 to 65535"},
        {"credentials kept",
         R"({"mqtt": {"url": "b", "port": 1, "login": "user", "password": "pw"}})", true, "b", 1,
         "user", "pw", nullptr},
        {"null, {} and [] count as absent",
         R"({"mqtt": {"url": "b", "port": 1, "login": {}, "password": null}})", true, "b", 1, "", "",
         nullptr},
        {"empty array login absent", R"({"mqtt": {"url": "b", "port": 1, "login": []}})", true, "b",
         1, "", "", nullptr},
        {"last of two mqtt members counts",
         R"({"mqtt": {"url": "first", "port": 1}, "mqtt": {"url": "second", "port": 2}})", true,
         "second", 2, "", "", nullptr},
        {"port a text", R"({"mqtt": {"url": "b", "port": "1883"}})", false, "b", 0, "", "",
         "[json.exception.type_error.302] type must be number, but is string"},
        {"port missing", R"({"mqtt": {"url": "b"}})", false, "b", 0, "", "",
         "[json.exception.type_error.302] type must be number, but is null"},
        {"password a number", R"({"mqtt": {"url": "b", "port": 1, "password": 5}})", false, "b", 1,
         "", "", "[json.exception.type_error.302] type must be string, but is number"},
        {"login an object", R"({"mqtt": {"url": "b", "port": 1, "login": {"a": 1}}})", false, "b", 1,
         "", "", "[json.exception.type_error.302] type must be string, but is object"},
        {"mqtt null", R"({"mqtt": null})", false, "", 0, "", "",
         "[json.exception.type_error.302] type must be string, but is null"},
        {"mqtt empty", R"({"mqtt": {}})", false, "", 0, "", "",
         "[json.exception.type_error.302] type must be string, but is null"},
        {"mqtt an array", R"({"mqtt": ["b", 1]})", false, "", 0, "", "",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {"mqtt missing", R"({"log": {}})", false, "", 0, "", "",
         "[json.exception.out_of_range.403] key 'mqtt' not found"},
        {"document an array", R"([{"mqtt": {"url": "b", "port": 1}}])", false, "", 0, "", "",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        // The parsed document goes straight to fill_mqtt, so this test needs neither a real first
        // argument nor an existing file.
        ConfigBase config(nullptr, "unused");
        EXPECT_EQ(config.fill_mqtt(json::parse(c.input)), c.ok);
        expect_endpoint(config.mqtt_config, c);
        if (c.failure != nullptr) {
            // A broker section that fails is logged as critical, whereas a failing ConfigTcp::fill
            // is logged as err; the level is part of the match.
            EXPECT_TRUE(log.has(critical, prefix + std::string(c.failure))) << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

// Credentials follow other rules here than for the broker. A login or password that is not a text
// is ignored instead of failing the section. The password is looked at only when a login key is
// present: without one, "pw" is not taken, and with one, even the login 5, the password is read. A
// login key without a password key is an error, and the login "op" is already stored by then.
TEST(TcpFill, KeysTypesAndCredentialRules) {
    const char* const prefix = "ConfigTcp::fill excepiton: ";
    const EndpointCase cases[] = {
        {"url and port", R"({"url": "opc.tcp://h", "port": 4840})", true, "opc.tcp://h", 4840, "",
         "", nullptr},
        {"fraction truncated", R"({"url": "u", "port": 4840.9})", true, "u", 4840, "", "",
         nullptr},
        {"fraction beyond the range refused", R"({"url": "u", "port": 65536.9})", false, "u", 0, "", "",
         "key 'port' value 65536.9 is outside 1 to 65535"},
        {"port 0 refused", R"({"url": "u", "port": 0})", false, "u", 0, "", "",
         "key 'port' value 0 is outside 1 to 65535"},
        {"port above 65535 refused", R"({"url": "u", "port": 70000})", false, "u", 0, "", "",
         "key 'port' value 70000 is outside 1 to 65535"},
        {"credentials", R"({"url": "u", "port": 1, "login": "op", "password": "pw"})", true, "u", 1,
         "op", "pw", nullptr},
        {"login not a text is ignored", R"({"url": "u", "port": 1, "login": 5, "password": "pw"})",
         true, "u", 1, "", "pw", nullptr},
        {"password not a text is ignored",
         R"({"url": "u", "port": 1, "login": "op", "password": 7})", true, "u", 1, "op", "",
         nullptr},
        {"password without login is not read", R"({"url": "u", "port": 1, "password": "pw"})", true,
         "u", 1, "", "", nullptr},
        {"login without password", R"({"url": "u", "port": 1, "login": "op"})", false, "u", 1, "op",
         "", "[json.exception.out_of_range.403] key 'password' not found"},
        {"url missing", R"({"port": 1})", false, "", 0, "", "",
         "[json.exception.out_of_range.403] key 'url' not found"},
        {"port missing", R"({"url": "u"})", false, "u", 0, "", "",
         "[json.exception.out_of_range.403] key 'port' not found"},
        {"port a text", R"({"url": "u", "port": "x"})", false, "u", 0, "", "",
         "[json.exception.type_error.302] type must be number, but is string"},
        {"url a number", R"({"url": 5, "port": 1})", false, "", 0, "", "",
         "[json.exception.type_error.302] type must be string, but is number"},
        {"not an object", R"("opc.tcp://h:4840")", false, "", 0, "", "",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
    };
    // Failing rows look for their one line without counting the others; passing rows require an
    // empty log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ConfigTcp tcp;
        EXPECT_EQ(tcp.fill(json::parse(c.input)), c.ok);
        expect_endpoint(tcp, c);
        if (c.failure != nullptr) {
            EXPECT_TRUE(log.has(err, prefix + std::string(c.failure))) << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

// Login names may appear in the log, passwords may not. The endpoint line shows *** for a password
// that is set and nothing for an empty one, so the two cases can be told apart; the broker line
// has no password part at all.
TEST(SettingsPrint, PasswordsNeverShown) {
    LogCapture log;
    // The values are positional (url, port, login, password, then two more), so a change to the
    // order of ConfigTcp's fields has to be followed here.
    ConfigTcp with_password{"opc.tcp://h", 4840, "op", "secret", {}, false};
    ConfigTcp without_password{"opc.tcp://h", 4841, "", "", {}, false};
    MqttConfig broker;
    broker.url = "b";
    broker.port = 1883;
    broker.login = "user";
    broker.password = "secret";
    with_password.print();
    without_password.print();
    broker.print();
    EXPECT_TRUE(log.has(debug, "\tConfigTcp url: opc.tcp://h, port: 4840, login: op, psw: ***"));
    EXPECT_TRUE(log.has(debug, "\tConfigTcp url: opc.tcp://h, port: 4841, login: , psw: "));
    EXPECT_TRUE(log.has(debug, "\tMqttConfig url: b, port: 1883, lg:user"));
    // Both password-bearing settings use the same word, so this one count covers the endpoint and
    // the broker line together. It searches all captured lines, including any that the three
    // checks above do not name.
    EXPECT_EQ(log.count_containing("secret"), 0u) << log.dump();
}

}  // namespace
}  // namespace tarn::test
