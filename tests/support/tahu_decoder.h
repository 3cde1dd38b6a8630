// Sparkplug B payloads decoded by Eclipse Tahu's decoder (npm sparkplug-payload, run by
// node on tests/peers/sparkplug_decode.js): the tests check the service's encoding with
// code it does not share.
//
// Thread contract: plain functions; each call runs its own node process and waits for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn::test {

struct TahuInput {
    std::string payload;                  // the bytes as published
    std::map<uint64_t, uint32_t> types;   // alias -> datatype, for DATA metrics (from the births)
};

// One decoded payload per input, in order, as Tahu gives it: "timestamp", "seq" (64-bit
// numbers as decimal texts), "metrics" (each with "name", "alias", "type", "value",
// "timestamp", "isHistorical", "properties", ...; bytes as hex) and "rawMetrics" (the
// protobuf fields: "intValue", "longValue", "bytesValue" in base64, ...). An entry is
// {"error": "..."} when Tahu could not decode it; the whole result is empty (with a test
// failure added) when node did not run.
nlohmann::json tahu_decode(const std::vector<TahuInput>& inputs);

}  // namespace tarn::test
