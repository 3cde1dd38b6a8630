// The version the build gives the code, and the changelog that says what it brought.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "core/version.h"

namespace tarn {
namespace {

TEST(Version, ChangelogHasAnEntryForTheBuiltVersion) {
    const std::string version = service_version;
    ASSERT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    std::ifstream in(UAFERRY_SOURCE_DIR "/CHANGELOG.md");
    ASSERT_TRUE(in) << "no CHANGELOG.md at the top of the tree";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The unreleased section stays on top, the built version's entry follows it.
    const auto unreleased = text.find("\n## [Unreleased]\n");
    const auto entry = text.find("\n## [" + version + "] - ");
    ASSERT_NE(unreleased, std::string::npos);
    ASSERT_NE(entry, std::string::npos) << "no entry for " << version;
    EXPECT_LT(unreleased, entry);
    EXPECT_EQ(text.find("\n## [", unreleased + 1), entry) << "an entry between Unreleased and " << version;
}

}  // namespace
}  // namespace tarn
