// shown_text: how outside text appears in a log line.
#include <gtest/gtest.h>

#include <string>

#include "core/shown.h"

namespace tarn {
namespace {

// Valid UTF-8 alone is not enough to stay: NEL and the two separators are well formed and still
// escaped. Bad sequences are escaped byte by byte. Where a letter follows a hex escape it is z,
// since a hex digit there would be read as part of the escape.
TEST(ShownText, EscapesWhatIsNotReadableTextAndKeepsUtf8) {
    const struct {
        const char* title;
        // A std::string, so the NUL case can carry its length of 3; built from the bare literal it
        // would end at "a".
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "speed 12.5", "speed 12.5"},
        {"control bytes, DEL and backslash", "a\nb\rc\td\x01\x7f\\", "a\\nb\\rc\\td\\x01\\x7f\\\\"},
        {"NUL byte", std::string("a\0b", 3), "a\\x00b"},
        {"0xff bytes", "on\xff\xff", "on\\xff\\xff"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a lead byte without its continuation", "\xc3z", "\\xc3z"},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"a UTF-16 surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"two-, three- and four-byte characters stay", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7",
         "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7"},
        {"NEL, a C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(shown_text(c.text), c.shown);
        // The formatted wrapper has to give the same text as the function.
        EXPECT_EQ(fmt::format("{}", shown(c.text)), c.shown);
    }
}

// The default limit is 200 bytes of input, and the suffix gives the full input length.
TEST(ShownText, CutsAtTheLimitWithTheLength) {
    EXPECT_EQ(shown_text(std::string(300, 'a')), std::string(200, 'a') + "... (300 bytes)");
    // A character that the limit cuts shows as the bytes that are left of it.
    EXPECT_EQ(shown_text("ab\xc3\xa9", 3), "ab\\xc3... (4 bytes)");
    // Two letters and a two-byte character make exactly 4 bytes: reaching the limit cuts nothing
    // and adds no suffix.
    EXPECT_EQ(shown_text("ab\xc3\xa9", 4), "ab\xc3\xa9");
}

}  // namespace
}  // namespace tarn
