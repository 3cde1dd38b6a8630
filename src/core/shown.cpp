#include "core/shown.h"

namespace tarn {

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at` (2 to 4 bytes), or 0
// when the bytes there are not one: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t utf8_sequence(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) lo = 0xa0;
        if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) lo = 0x90;
        if (lead == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    }
    return length;
}

// Characters some viewers take as a line end or a control: C1 controls (U+0080 to U+009F,
// among them NEL) and the line and paragraph separators U+2028 and U+2029.
bool line_like(std::string_view sequence) {
    const auto b0 = static_cast<unsigned char>(sequence[0]);
    const auto b1 = static_cast<unsigned char>(sequence[1]);
    if (b0 == 0xc2 && b1 <= 0x9f) return true;
    return sequence.size() == 3 && b0 == 0xe2 && b1 == 0x80 &&
           (static_cast<unsigned char>(sequence[2]) == 0xa8 || static_cast<unsigned char>(sequence[2]) == 0xa9);
}

void append_escaped(std::string& out, unsigned char byte) {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
}

}  // namespace

std::string shown_text(std::string_view text, size_t limit) {
    const std::string_view head = text.substr(0, limit);
    std::string out;
    out.reserve(head.size() + 32);
    for (size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    append_escaped(out, byte);
                } else if (byte < 0x80) {
                    out += c;
                } else if (const size_t length = utf8_sequence(head, i);
                           length != 0 && !line_like(head.substr(i, length))) {
                    // A character of UTF-8 stays readable; a sequence cut by the limit
                    // is not one and shows as its bytes.
                    out.append(head.substr(i, length));
                    i += length - 1;
                } else {
                    // Bytes that are not UTF-8 (0xff, a stray continuation byte) and the
                    // characters above are shown as their bytes, one by one.
                    const size_t length_or_one = length == 0 ? 1 : length;
                    for (size_t k = 0; k < length_or_one; ++k) append_escaped(out, static_cast<unsigned char>(head[i + k]));
                    i += length_or_one - 1;
                }
        }
    }
    if (text.size() > head.size()) out += fmt::format("... ({} bytes)", text.size());
    return out;
}

}  // namespace tarn
