// How text from outside the service (command topics and payloads, values and names read
// from servers, node ids, broker and library messages) appears in a log line: one line
// whatever it holds, never longer than a screen, never able to imitate a line of its own.
//
// `shown(text)` wraps the text for a log call: control bytes and 0x7f are escaped (\n, \r,
// \t, \xNN), a backslash is doubled, bytes that are not part of well-formed UTF-8 (0xff,
// a stray continuation byte) and the UTF-8 of the C1 controls and of U+2028 and U+2029
// are escaped byte by byte as \xNN (other UTF-8 stays as it is), and text over 200 bytes
// is cut there with its full length noted ("... (1048576 bytes)"). The escaping runs only when the line is actually
// written, so a debug line that is filtered out costs nothing. What is published or
// written stays byte for byte; only the log sees the escaped form.
//
// Pure functions; safe on any thread. A Shown borrows the text: use it within the log call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarn {

// The most bytes of an outside text shown in one log line.
inline constexpr size_t shown_limit = 200;

struct Shown {
    std::string_view text;
    size_t limit = shown_limit;
};

inline Shown shown(std::string_view text, size_t limit = shown_limit) { return Shown{text, limit}; }

// The escaped form of at most `limit` bytes of `text` (what a log line shows).
std::string shown_text(std::string_view text, size_t limit = shown_limit);

}  // namespace tarn

template <>
struct fmt::formatter<tarn::Shown> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const tarn::Shown& value, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = tarn::shown_text(value.text, value.limit);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
