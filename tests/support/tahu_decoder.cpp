/*
 * Hands payloads to a node script through a JSON file and reads the decoded list back from its
 * standard output. Payload bytes travel as hex because JSON strings cannot carry arbitrary binary
 * data. Every failure adds a test failure and yields an empty array, so callers must check the
 * size before indexing.
 */
#include "support/tahu_decoder.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/process.h"

namespace tarn::test {

namespace {
std::string hex_of(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index before the table; byte 0xAF gives "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
}  // namespace

nlohmann::json tahu_decode(const std::vector<TahuInput>& inputs) {
    nlohmann::json list = nlohmann::json::array();
    for (const TahuInput& input : inputs) {
        nlohmann::json types = nlohmann::json::object();
        // JSON object keys are strings, so alias 5 becomes "5".
        for (const auto& [alias, datatype] : input.types) types[std::to_string(alias)] = datatype;
        list.push_back({{"payload", hex_of(input.payload)}, {"types", types}});
    }
    TempDir dir;
    const auto in = dir.write("payloads.json", list.dump());
    ChildProcess node;
    const std::string script = std::string(UAFERRY_SOURCE_DIR) + "/tests/peers/sparkplug_decode.js";
    if (!node.start({"/usr/bin/env", "node", script, in.string()}, dir / "out.json", dir / "err.txt")) {
        ADD_FAILURE() << "node could not be started";
        return nlohmann::json::array();
    }
    const auto status = node.wait_exit(std::chrono::seconds(60));
    // With exceptions off, broken or empty output gives a discarded value, which the is_array()
    // check below rejects.
    const nlohmann::json out = nlohmann::json::parse(read_file(dir / "out.json"), nullptr, false);
    if (!status || *status != 0 || !out.is_array() || out.size() != inputs.size()) {
        ADD_FAILURE() << "the Tahu decoder failed: " << read_file(dir / "err.txt");
        return nlohmann::json::array();
    }
    return out;
}

}  // namespace tarn::test
