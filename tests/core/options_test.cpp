/*
 * Runs Options::parse on command lines from a table and compares the four fields it sets, then
 * checks a fresh Options and the usage text against the same default paths. The table's
 * expectations and the later tests share two path constants, so a changed default has to be
 * changed here too. getopt keeps its scan state in process-wide variables, so the parse test
 * resets them before each call.
 */
#include <getopt.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"

namespace tarn {
namespace {

// One command line without the program name, and the fields expected after parsing it.
struct OptionsCase {
    const char* label;
    std::vector<std::string> args;
    std::string config_file;
    std::string log_file;
    bool debug;
    bool verbose;
};

const std::string default_config = "/etc/uaferry.json";
const std::string default_log = "/var/log/velmora/uaferry.log";

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTest, Parses) {
    const auto& c = GetParam();
    // argv[0] is the program name, which getopt skips. storage owns the characters that argv
    // points to.
    std::vector<std::string> storage = {"uaferry"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Taken only once storage is complete: a later insert could reallocate the vector and leave
    // these pointers dangling.
    for (auto& s : storage) argv.push_back(s.data());
    // Ends argv with a null as main's does; argc leaves it out, so {"-dv"} gives argc 2 and three
    // entries.
    argv.push_back(nullptr);

    Options options;
    // In glibc 0, unlike 1, also resets the position inside a group such as -dv.
    optind = 0;  // let getopt start afresh for every case
    opterr = 0;  // keep the test output quiet; the service leaves getopt's diagnostics on
    options.parse(static_cast<int>(storage.size()), argv.data());

    EXPECT_EQ(options.config_file, c.config_file);
    EXPECT_EQ(options.log_file, c.log_file);
    EXPECT_EQ(options.debug, c.debug);
    EXPECT_EQ(options.verbose, c.verbose);
}

// "stray_word" needs getopt to go on past a non-option: -v after it still counts. In
// "c_without_path" the missing argument leaves the default path in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsTest,
    ::testing::Values(
        OptionsCase{"none", {}, default_config, default_log, false, false},
        OptionsCase{"paths", {"-c", "/tmp/a.json", "-l", "x.log"}, "/tmp/a.json", "x.log", false, false},
        OptionsCase{"last_c_wins", {"-c", "/tmp/a.json", "-c", "/tmp/b.json"}, "/tmp/b.json", default_log, false, false},
        OptionsCase{"help_ignored", {"-h"}, default_config, default_log, false, false},
        OptionsCase{"unknown_ignored", {"-x", "-d"}, default_config, default_log, true, false},
        OptionsCase{"c_without_path", {"-c"}, default_config, default_log, false, false},
        OptionsCase{"combined_switches", {"-dv"}, default_config, default_log, true, true},
        OptionsCase{"stray_word", {"word", "-v"}, default_config, default_log, false, true},
        OptionsCase{"attached_argument", {"-c/tmp/c.json"}, "/tmp/c.json", default_log, false, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Options, ClassDefaultsAreTheServicesDefaults) {
    Options options;
    EXPECT_EQ(options.config_file, default_config);
    EXPECT_EQ(options.log_file, default_log);
    EXPECT_FALSE(options.debug);
    EXPECT_FALSE(options.verbose);
}

TEST(Options, UsageNamesTheDefaults) {
    EXPECT_NE(Options::usage.find("  -c FILE     configuration file (default " + default_config +
                                  "); watched, the service restarts from it\n"),
              std::string::npos)
        << Options::usage;
    EXPECT_NE(Options::usage.find("  -l FILE     log file (default " + default_log + "), rotated by size\n"),
              std::string::npos)
        << Options::usage;
}

}  // namespace
}  // namespace tarn
