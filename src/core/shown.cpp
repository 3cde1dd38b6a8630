#include "core/shown.h"

namespace tarn {

std::string shown_text(std::string_view text, size_t limit) {
    static const char hex[] = "0123456789abcdef";
    const std::string_view head = text.substr(0, limit);
    std::string out;
    out.reserve(head.size() + 32);
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += hex[byte >> 4];
                    out += hex[byte & 0x0f];
                } else {
                    out += c;
                }
        }
    }
    if (text.size() > head.size()) out += fmt::format("... ({} bytes)", text.size());
    return out;
}

}  // namespace tarn
