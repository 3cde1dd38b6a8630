// Loading the file: waiting while it is missing, stop requests, strict parsing, and how the
// broker and log sections decide the result of read().
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "config/opc_config.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::critical;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

// Both texts are matched as logged, so a change of wording in the loader has to be repeated here.
// The first is logged at error level once per round of waiting, which lets the tests count rounds;
// the second is the info line that read() leaves when loading failed.
const char* const not_found = "ConfigBase::load_json file not found! Waiting...";
const char* const not_loaded = "ConfigBase::read config hasn't load";

// Runs file.read() on another thread; the stop request is raised if it outlasts `limit`,
// so a broken wait cannot hang the test run.
struct BackgroundRead {
    // Reading starts in the constructor. The lambda's reference binds to the ConfigFile itself,
    // not to the parameter, so it stays valid after the constructor returns, but the ConfigFile
    // has to outlive this object. The tests declare it first for that reason.
    explicit BackgroundRead(ConfigFile& file) : file(file) {
        // std::launch::async forces a real thread. A deferred call would not start until get(),
        // and wait_for() would never report ready.
        result = std::async(std::launch::async, [&file] { return file.read(); });
    }
    bool finish(std::chrono::seconds limit = std::chrono::seconds(10)) {
        if (result.wait_for(limit) != std::future_status::ready) {
            file.run_control->set_changed(true);
            ADD_FAILURE() << "read() did not return in time";
        }
        // get() leaves the future invalid, so finish() can be called once per object, and the
        // destructor then has nothing left to stop.
        return result.get();
    }
    // Covers a test that leaves early through a failed ASSERT. The destructor of a future from
    // std::async blocks until the call ends, so without the stop request a read() still waiting
    // for its file would block the test here.
    ~BackgroundRead() {
        if (!result.valid()) return;
        file.run_control->set_changed(true);
        result.wait();
    }
    ConfigFile& file;
    std::future<bool> result;
};

// The first line comes at once and the second after one full wait, so the file appears early in
// the second wait and read() returns after about two waits.
TEST(ConfigLoad, FileCreatedWhileWaiting) {
    LogCapture log;
    ConfigFile file;  // nothing written yet
    BackgroundRead reading(file);
    // Created right after the second wait line: noticed at the end of that 2 s wait.
    ASSERT_TRUE(eventually([&] { return log.count(not_found) >= 2; }, std::chrono::seconds(5)))
        << log.dump();
    file.write(one_port_document());
    EXPECT_TRUE(reading.finish()) << log.dump();
    // A third line would mean that the file was already there at the end of the second wait and
    // was not noticed.
    EXPECT_EQ(log.count(not_found), 2u) << log.dump();
    EXPECT_TRUE(log.has(err, not_found));
    EXPECT_TRUE(log.has(debug, "ConfigBase::load_json wait finished"));
    EXPECT_TRUE(log.has(info, "ConfigBase::load_json file parsed OK"));
    // The loader itself holds one of the two owners.
    EXPECT_TRUE(log.has(info, "ConfigBase::load_json cc_p count: 2")) << log.dump();
    EXPECT_EQ(file.config->ports.size(), 1u);
}

TEST(ConfigLoad, StopRequestWhileMissing) {
    LogCapture log;
    ConfigFile file;
    BackgroundRead reading(file);
    // Waiting for the line first makes sure the stop request arrives during the wait. Raised
    // earlier, it would take the path of the next test, where no such line is logged.
    ASSERT_TRUE(log.wait_for(not_found, std::chrono::seconds(5))) << log.dump();
    file.run_control->set_changed(true);
    EXPECT_FALSE(reading.finish());
    // One line only: the stop request ends the wait instead of letting another round begin.
    EXPECT_EQ(log.count(not_found), 1u) << log.dump();
    EXPECT_TRUE(log.has(debug, "ConfigBase::load_json interrupted"));
    EXPECT_TRUE(log.has(info, not_loaded));
    EXPECT_FALSE(log.has_containing("parsed OK"));
}

// A stop request raised before read() wins over a file that could be loaded: nothing is parsed,
// the port list stays empty and the result is the same as for an interrupted wait.
TEST(ConfigLoad, StopRequestWithTheFilePresent) {
    LogCapture log;
    ConfigFile file(one_port_document());
    file.run_control->set_changed(true);
    EXPECT_FALSE(file.read());
    EXPECT_EQ(log.count(not_found), 0u);
    EXPECT_TRUE(log.has(debug, "ConfigBase::load_json interrupted"));
    EXPECT_TRUE(log.has(info, not_loaded));
    EXPECT_TRUE(file.config->ports.empty());
}

struct ParseCase {
    const char* title;
    // A std::function, because two of the cases capture the good document while the others capture
    // nothing.
    std::function<void(const ConfigFile&)> prepare;
    const char* reason;  // part of the critical line's message
};

TEST(ConfigLoad, UnreadableFilesRefused) {
    const std::string good = one_port_document();
    const ParseCase cases[] = {
        {"empty file", [](const ConfigFile& f) { f.write(""); },
         "[json.exception.parse_error.101] parse error at line 1, column 1"},
        {"white space only", [](const ConfigFile& f) { f.write(" \n\t\n"); },
         "[json.exception.parse_error.101] parse error at line 3, column 1"},
        {"comment", [&](const ConfigFile& f) { f.write("// broker\n" + good); },
         "[json.exception.parse_error.101] parse error at line 1, column 1"},
        {"second value after the object", [&](const ConfigFile& f) { f.write(good + " {}"); },
         "[json.exception.parse_error.101]"},
        {"not JSON", [](const ConfigFile& f) { f.write("mqtt = broker"); },
         "[json.exception.parse_error.101]"},
        {"directory at the path",
         [](const ConfigFile& f) { std::filesystem::create_directory(f.path); },
         "[json.exception.parse_error.101] parse error at line 1, column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ConfigFile file;
        c.prepare(file);
        EXPECT_FALSE(file.read());
        // The path exists in each case, even as a directory, so the wait for a missing file must
        // not start.
        EXPECT_EQ(log.count(not_found), 0u);
        EXPECT_TRUE(has_at(log, critical,
                           std::string("ConfigBase::load_json excepiton: ") + c.reason))
            << log.dump();
        EXPECT_TRUE(log.has(info, not_loaded));
        EXPECT_TRUE(file.config->ports.empty());
    }
}

TEST(ConfigLoad, StatusQueryFailureEndsTheWait) {
    LogCapture log;
    TempDir dir;
    // A name longer than the file system allows: the status query fails with something
    // other than "not found".
    const std::string path = (dir / std::string(300, 'n')).string();
    // Built directly on the path, as there is no file to write. The string is a named variable, so
    // the pointer from c_str() stays valid during read().
    OpcConfig config(std::make_shared<ChangedConfig>(), path.c_str());
    EXPECT_FALSE(config.read());
    EXPECT_EQ(log.count(not_found), 0u);
    EXPECT_TRUE(has_at(log, critical, "ConfigBase::load_json excepiton: filesystem error"))
        << log.dump();
    EXPECT_TRUE(log.has(info, not_loaded));
}

// The text starts with a complete object and fails only at the 2 behind it. A loader that parsed
// straight into the caller's document could have changed it by then; the target may be written
// only after the whole text was accepted.
TEST(ConfigLoad, LoadFailureLeavesTheDocument) {
    LogCapture log;
    ConfigFile file("{\"a\": 1} 2");
    OpcConfig config(file.run_control, file.path.c_str());
    json document = {{"kept", true}};
    EXPECT_FALSE(config.load_json(document));
    EXPECT_EQ(document, json({{"kept", true}}));
}

struct SectionCase {
    const char* title;
    std::string text;
    bool ok;
    bool is_debug;  // log_config after the read
    // The level expected for this line follows from ok: error when the read goes on with defaults,
    // critical when the file is refused. nullptr means that no problem line may appear.
    const char* line;
};

TEST(ConfigRead, BrokerSectionDecidesLogSectionDoesNot) {
    // The port list is spliced into the raw texts as JSON text, so the cases differ only in the
    // broker and log sections or in the top-level type.
    const std::string ports = json::array({good_port()}).dump();
    const SectionCase cases[] = {
        {"faulty log section", R"({"mqtt": {"url": "b", "port": 1}, "log": {"is_debug": "x"}, "ports": )" + ports + "}",
         true, false,
         "ConfigLog::fill excepiton: [json.exception.type_error.302] type must be boolean, but is "
         "string. Applying defaults"},
        {"rejected broker stops before the log section",
         R"({"mqtt": {"url": 5, "port": 1}, "log": {"is_debug": true}, "ports": )" + ports + "}",
         false, false,
         "ConfigBase::fill_mqtt excepiton: [json.exception.type_error.302] type must be string, "
         "but is number"},
        {"top-level array", "[" + ports + "]", false, false,
         "ConfigBase::fill_mqtt excepiton: [json.exception.type_error.305] cannot use operator[] "
         "with a string argument with array"},
        {"log applied", R"({"mqtt": {"url": "b", "port": 1}, "log": {"is_debug": true}, "ports": )" + ports + "}",
         true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ConfigFile file(c.text);
        EXPECT_EQ(file.read(), c.ok);
        // In the rejected broker case the file asks for is_debug true, yet false is expected: this
        // shows that the log section was not applied after the broker failed.
        EXPECT_EQ(file.config->log_config.is_debug, c.is_debug);
        EXPECT_EQ(file.config->is_loaded(), c.ok);
        if (c.line != nullptr) {
            EXPECT_TRUE(has_at(log, c.ok ? err : critical, c.line)) << log.dump();
        } else {
            EXPECT_EQ(problem_lines(log), 0u) << log.dump();
        }
    }
}

}  // namespace
}  // namespace tarn::test
