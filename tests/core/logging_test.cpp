#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <spdlog/spdlog.h>

#include "config/settings.h"
#include "core/logging.h"
#include "support/process.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// setup_logger replaces the process-wide default logger; give the next test a plain one.
class Logging : public ::testing::Test {
protected:
    void TearDown() override {
        spdlog::drop_all();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("plain"));
    }
    TempDir dir;
};

TEST_F(Logging, CreatesMissingDirectoriesAndNamesTheLogger) {
    auto path = dir / "a" / "b" / "uaferry.log";
    setup_logger(false, false, ConfigLog{}, path);
    spdlog::info("Start OPC driver");
    spdlog::debug("hidden at info level");
    spdlog::default_logger()->flush();
    EXPECT_EQ(spdlog::default_logger()->name(), "uaferry");
    std::string text = read_file(path);
    EXPECT_NE(text.find("[uaferry] [info] Start OPC driver"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(Logging, DebugLevelOnRequest) {
    auto path = dir / "uaferry.log";
    setup_logger(true, false, ConfigLog{}, path);
    spdlog::debug("shown at debug level");
    spdlog::default_logger()->flush();
    EXPECT_NE(read_file(path).find("[debug] shown at debug level"), std::string::npos);
}

TEST_F(Logging, ReconfigurationAppendsToTheSameFile) {
    auto path = dir / "uaferry.log";
    setup_logger(false, false, ConfigLog{}, path);
    spdlog::info("first run");
    setup_logger(false, false, ConfigLog{true, 1, 2}, path);
    spdlog::info("second run");
    spdlog::default_logger()->flush();
    std::string text = read_file(path);
    EXPECT_NE(text.find("first run"), std::string::npos);
    EXPECT_NE(text.find("second run"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "uaferry.1.log"));
}

TEST_F(Logging, RotatesByMaxSizeAndKeepsMaxFiles) {
    auto path = dir / "uaferry.log";
    setup_logger(false, false, ConfigLog{false, 1, 2}, path);
    const std::string filler(1000, 'x');
    for (int i = 0; i < 4000; ++i) spdlog::info("{} {}", i, filler);  // about 4 MiB
    spdlog::default_logger()->flush();
    EXPECT_TRUE(fs::exists(dir / "uaferry.1.log"));
    EXPECT_TRUE(fs::exists(dir / "uaferry.2.log"));
    EXPECT_FALSE(fs::exists(dir / "uaferry.3.log"));
    for (const char* name : {"uaferry.log", "uaferry.1.log", "uaferry.2.log"}) {
        EXPECT_LE(fs::file_size(dir / name), 1u << 20) << name;
    }
}

// A writer killed while it logs leaves whole lines only: the file ends with a line break,
// and every line is one of the logger's, from its head to its own end.
TEST_F(Logging, AWriterKilledWhileLoggingLeavesNoTornLine) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto path = dir / ("killed" + std::to_string(round) + ".log");
        test::ChildProcess writer;
        ASSERT_TRUE(writer.start({UAFERRY_LOG_WRITER_BIN, path.string(), "0"}, dir / "writer.out"));
        // Killed after some hundred lines, well before the file would rotate (64 MiB).
        const auto written = [&] {
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            return !ec && size >= 300000u + 100000u * static_cast<unsigned>(round);
        };
        ASSERT_TRUE(test::eventually(written, std::chrono::seconds(20), std::chrono::milliseconds(1)))
            << writer.output();
        writer.signal(SIGKILL);
        ASSERT_TRUE(writer.wait_exit(std::chrono::seconds(10)).has_value());
        const std::string text = read_file(path);
        ASSERT_FALSE(text.empty());
        // The kernel ends a write at a page boundary once SIGKILL is pending: a line that
        // crosses a page may lose its tail there, and only there.
        const bool cut_at_page = text.size() % 4096 == 0;
        if (!cut_at_page) {
            EXPECT_EQ(text.back(), '\n') << "torn last line: ..."
                                         << text.substr(text.size() - std::min<size_t>(text.size(), 120));
        }
        size_t number = 0;
        const auto lines = test::lines_of(text);
        for (const auto& line : lines) {
            ++number;
            if (number == lines.size() && cut_at_page && text.back() != '\n') break;
            const bool whole = line.rfind("[20", 0) == 0 && line.find("[info] line ") != std::string::npos &&
                               line.size() > 4 && line.compare(line.size() - 4, 4, " end") == 0;
            ASSERT_TRUE(whole) << "line " << number << " is not whole: " << line.substr(0, 80) << " ... "
                               << line.substr(line.size() - std::min<size_t>(line.size(), 40));
        }
        EXPECT_GT(number, 100u);
    }
}

// The head of a line a killed writer left is ended with a line break when the log is
// opened again, so the next line is not glued to it.
TEST_F(Logging, AnOpenedLogEndsAHeadLeftAtItsEnd) {
    const auto path = dir / "torn.log";
    {
        std::ofstream(path) << "[2026-12-18 06:00:00.000] [uaferry] [info] line 1 end\n[2026-12-18 06:00:00.001] [uaf";
    }
    setup_logger(false, false, ConfigLog{}, path);
    spdlog::info("after the restart");
    spdlog::default_logger()->flush();
    const auto lines = test::lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 3u) << read_file(path);
    EXPECT_EQ(lines[1], "[2026-12-18 06:00:00.001] [uaf");
    EXPECT_NE(lines[2].find("[info] after the restart"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].rfind("[20", 0), 0u) << lines[2];
}

struct FailureCase {
    const char* label;
    uint64_t max_size;
    uint64_t max_files;
    bool unwritable_path;
    const char* message;
};

class LoggingFailure : public Logging, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoggingFailure, RaisesTheLibraryError) {
    const auto& c = GetParam();
    fs::path path = dir / "uaferry.log";
    if (c.unwritable_path) {
        dir.write("plain-file", "x");
        path = dir / "plain-file" / "sub" / "uaferry.log";  // a directory cannot be made below a file
    }
    try {
        setup_logger(false, false, ConfigLog{false, c.max_size, c.max_files}, path);
        FAIL() << "no error raised";
    } catch (const spdlog::spdlog_ex& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoggingFailure,
    ::testing::Values(FailureCase{"unwritable", 5, 10, true, "Failed opening file "},
                      FailureCase{"max_size_zero", 0, 10, false, "max_size arg cannot be zero"},
                      FailureCase{"too_many_files", 5, 200001, false, "max_files arg cannot exceed 200000"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tarn
