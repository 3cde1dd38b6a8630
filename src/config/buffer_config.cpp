/*
 * Reads the optional "buffer" object into a BufferConfig that already holds its defaults. The
 * object's presence alone turns buffering on, even when it is empty. Each key is checked on its
 * own: a bad one is logged and its field left as it was, so the load goes on.
 */
#include "config/buffer_config.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "config/json_read.h"
#include "core/shown.h"

namespace tarn {

void read_buffer(const nlohmann::json& document, BufferConfig& out) {
    if (!document.is_object()) return;
    const auto* section = json_read::find_member(document, "buffer");
    if (section == nullptr || section->is_null()) return;
    if (!section->is_object()) {
        spdlog::error("OpcConfig: buffer {} is not an object; values are not buffered", shown(section->dump()));
        return;
    }
    out.enabled = true;
    if (const auto* dir = json_read::find_member(*section, "dir")) {
        if (dir->is_string() && !dir->get<std::string>().empty()) {
            out.dir = dir->get<std::string>();
        } else {
            spdlog::error("OpcConfig: buffer dir {} is not a folder name; using {}", shown(dir->dump()), out.dir);
        }
    }
    for (auto [key, field] : {std::pair{"max_mb", &out.max_mb}, std::pair{"max_age_h", &out.max_age_h}}) {
        if (const auto* value = json_read::find_member(*section, key)) {
            // Unsigned numbers pass is_number_integer too; one of 2^63 or more turns negative in
            // get<int64_t> and fails the > 0 test. 1.0 is a float and is refused.
            if (value->is_number_integer() && value->get<int64_t>() > 0 && value->get<int64_t>() < (INT64_C(1) << 40)) {
                *field = static_cast<uint64_t>(value->get<int64_t>());
            } else {
                spdlog::error("OpcConfig: buffer {} {} is not a whole number above 0; using {}", key,
                              shown(value->dump()), *field);
            }
        }
    }
}

}  // namespace tarn
