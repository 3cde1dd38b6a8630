// Settings of store-and-forward (top-level "buffer"): where value messages of json ports
// wait while the broker is away, and how much of them is kept. Plain values; read-only once
// the configuration is loaded.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarn {

struct BufferConfig {
    bool enabled = false;  // the "buffer" object is present
    std::string dir = "/var/lib/uaferry/buffer";
    uint64_t max_mb = 1024;    // topics and payloads kept, in MiB
    uint64_t max_age_h = 168;  // older records are dropped
};

// Reads the top-level "buffer" of `document`. A faulty key is logged at error and keeps its
// default; a "buffer" that is not an object is logged and leaves buffering off.
void read_buffer(const nlohmann::json& document, BufferConfig& out);

}  // namespace tarn
