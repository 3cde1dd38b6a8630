// The prefix of the MQTT client ids: the instance when the file names one, otherwise the
// host name and the file's path, so gateways differ unless their files say otherwise.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/client_id.h"
#include "config_files.h"

namespace tarn::test {
namespace {

TEST(ClientIdPrefix, InstanceOrHostAndPathHash) {
    struct Case {
        const char* title;
        std::string instance;
        std::string host;
        std::string path;
        std::string expected;
    };
    // The hash covers the path alone: web01, web01.plant.example and the 40-letter host all end in
    // 048fea37 for /etc/uaferry.json. Folders that differ by one letter, /srv/a and /srv/b, must
    // still give different hashes.
    const std::vector<Case> cases = {
        {"the instance wins", "line-1", "web01", "/etc/uaferry.json", "line-1"},
        {"the instance alone, whatever the host", "line-1", "other", "/srv/a/uaferry.json", "line-1"},
        {"host and the path's FNV-1a hash", "", "web01", "/etc/uaferry.json", "web01-048fea37"},
        {"another file on the same host", "", "web01", "/etc/uaferry/line-2.json", "web01-8daa0f05"},
        {"files of one name in two folders", "", "web01", "/srv/a/uaferry.json", "web01-e5a74eda"},
        {"", "", "web01", "/srv/b/uaferry.json", "web01-2bc463c5"},
        {"the host up to its first dot", "", "web01.plant.example", "/etc/uaferry.json", "web01-048fea37"},
        {"only letters, digits and -", "", "gw_7 (hall)+#/", "/srv/a/uaferry.json", "gw7hall-e5a74eda"},
        {"a long host name is cut", "", std::string(40, 'h'), "/etc/uaferry.json",
         std::string(client_id_host_limit, 'h') + "-048fea37"},
        {"nothing usable in the host", "", "__.example", "/etc/uaferry.json", "uaferry-048fea37"},
        {"no host, no path", "", "", "", "uaferry-811c9dc5"},
    };
    for (const auto& c : cases) {
        // One row has an empty title, so the path is added to tell which case failed.
        SCOPED_TRACE(c.title + std::string(" / ") + c.path);
        const std::string prefix = client_id_prefix(c.instance, c.host, c.path);
        EXPECT_EQ(prefix, c.expected);
        // The longest row is the cut host, a dash and eight hash digits, then the 8 characters of
        // _opc_100: 17 besides the host, which leaves the host at most 32.
        EXPECT_LE((prefix + "_opc_100").size(), 49u);
    }
}

// On this machine: one file named three ways gives one prefix, a file of the same name in
// another folder another one, and the loaded configuration carries it.
TEST(ClientIdPrefix, OneFileOnePrefixHoweverItIsNamed) {
    TempDir dir;
    const auto first = dir.write("uaferry.json", "{}");
    std::filesystem::create_directory(dir / "other");
    const auto second = dir.write("other/uaferry.json", "{}");
    std::filesystem::create_symlink(first, dir / "link.json");

    const std::string prefix = local_client_id_prefix("", first.string());
    // Zeroed and passed one byte short, so the name ends in a null even if gethostname cuts it.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    // The expected value hashes the canonical path, because the temporary folder may itself lie
    // behind a symbolic link.
    EXPECT_EQ(prefix, client_id_prefix("", host, std::filesystem::canonical(first).string()));
    EXPECT_EQ(local_client_id_prefix("", (dir / "link.json").string()), prefix) << "through a symbolic link";
    EXPECT_EQ(local_client_id_prefix("", (dir / "other" / ".." / "uaferry.json").string()), prefix);
    const auto here = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back right after the check;
    // EXPECT rather than ASSERT in between keeps a failed comparison from returning before that.
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(local_client_id_prefix("", "uaferry.json"), prefix) << "relative to the working folder";
    std::filesystem::current_path(here);
    EXPECT_NE(local_client_id_prefix("", second.string()), prefix);
    EXPECT_EQ(local_client_id_prefix("gw", second.string()), "gw");

    struct Case {
        json extra;
        std::string expected;
    };
    for (const auto& c : {Case{json::object(), prefix}, Case{{{"instance", "line-1"}}, "line-1"}}) {
        SCOPED_TRACE(c.extra.dump());
        json doc = json::parse(one_port_document());
        for (const auto& [key, value] : c.extra.items()) doc[key] = value;
        // Rewrites the file that first names, so the prefix computed above still applies: it
        // depends on where the file is, not on its content.
        dir.write("uaferry.json", doc.dump());
        auto run_control = std::make_shared<ChangedConfig>();
        // OpcConfig keeps the pointer it is given, so the text needs a named string that outlives
        // config; the temporary from first.string() would be gone after the statement.
        const std::string path = first.string();
        OpcConfig config(run_control, path.c_str());
        ASSERT_TRUE(config.read());
        EXPECT_EQ(config.client_prefix, c.expected);
    }
}

}  // namespace
}  // namespace tarn::test
