// Inputs that broke the configuration loader, replayed through OpcConfig::read as the
// service reads its file (the harness that looks for more is fuzz/config_fuzz.cpp).
//
// Finding 1, deep nesting: a document nested a few hundred thousand levels deep parses
// (the parser keeps its own stack), but the loader then copied the nested value with
// nlohmann::json's recursive copy constructor and overflowed the thread's stack: the
// service died with SIGSEGV instead of refusing the file. Three places copied a part of
// the document: ConfigBase::fill_mqtt (the "mqtt" section), PortBase::fill (a port's
// "connection") and DeviceBase::find_par_node (the parameter set a device uses). Each
// case below puts the deep value in one of them, in a document the loader must refuse
// for another reason too, so the expectation holds whichever way the depth is dealt with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config_files.h"

namespace tarn::test {
namespace {

// The optimised build overflowed its 8 MiB stack from about 100 000 levels on; the
// sanitizer build far earlier.
constexpr size_t kDepth = 400000;

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 0 when read() refuses the document, 1 when it accepts it; everything it made is gone
// before the caller ends the process.
int read_status(const std::string& document) {
    LogCapture log;
    ConfigFile file(document);
    return file.read() ? 1 : 0;
}

struct DeepCase {
    const char* title;
    std::string document;
};

TEST(ConfigFuzzRegressionDeathTest, DeeplyNestedDocumentIsRefusedWithoutCrashing) {
    // Each read runs in a child process, so an overflow fails its case instead of ending
    // the test program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string deep = nested(kDepth);
    const std::string channels =
        R"("config": {"channels": [{"name": "speed", "value_type": "FLOAT", "node_id": "Pump.Speed"}]})";
    const std::string connection =
        R"("connection": {"type": "opc.ua", "name": "p1", "tcp": {"url": "opc.tcp://127.0.0.1", "port": 4840}})";
    const DeepCase cases[] = {
        {"in the mqtt section; no ports",
         R"({"mqtt": {"url": "127.0.0.1", "port": 1883, "x": )" + deep + R"(}, "ports": []})"},
        {"in a port's connection; the port has no devices",
         R"({"mqtt": {"url": "127.0.0.1", "port": 1883}, "ports": [{"connection": {"type": "opc.ua", "x": )" + deep +
             R"(}, "parameters": []}]})"},
        {"in the parameter set of a device; a later port type that is no text refuses the file",
         R"({"mqtt": {"url": "127.0.0.1", "port": 1883}, "ports": [{)" + connection +
             R"(, "parameters": [{"cname": "pump", "x": )" + deep + ", " + channels +
             R"(}], "devices": [{"sid": 2, "name": "pump A", "cname": "pump"}]}, {"connection": {"type": 5}}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EXIT(std::exit(read_status(c.document)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace tarn::test
