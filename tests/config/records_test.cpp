// Port connection, device and channel base readers: which values each key takes, which it
// ignores silently, which reject the record, and the parameter-set lookup.
#include <gtest/gtest.h>

#include "config/opc_config.h"
#include "config/records.h"
#include "config_files.h"

namespace tarn::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::level_enum;
using spdlog::level::warn;

// An expected log line: its level and whole text. An empty text means "no line at all".
struct Line {
    level_enum level;
    const char* text;
};
// The level is a filler: expect_only_line looks at the text first and, finding it empty, never
// compares levels.
constexpr Line no_line{spdlog::level::off, ""};

// Checks the whole captured log: the expected line must be there and be alone, and for an empty
// text there must be none. An extra debug line thus fails a case as much as a missing error. Both
// checks are needed, since has() alone would let further lines pass and the count alone would
// accept a different line.
void expect_only_line(const LogCapture& log, const Line& line) {
    if (*line.text == '\0') {
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        return;
    }
    EXPECT_TRUE(log.has(line.level, line.text)) << log.dump();
    EXPECT_EQ(log.lines().size(), 1u) << log.dump();
}

struct PortCase {
    const char* title;
    const char* port;
    bool ok;
    // These are compared for refused ports too; 60 is what a field keeps when its key is missing,
    // ignored or never reached.
    uint32_t rto, sto, poll_interval;
    const char* type;
    const char* name;
    const char* url;
    // Compared whole, including the json library's own wording after the prefix, so a library
    // release that rewords its exceptions changes what must be written here.
    Line line;
};

// fill() works in steps and does not undo them. enabled is judged before the name is stored, so
// the disabled port has an empty name though its text gives "n". A tcp without a port is refused
// later, when name and url are already in place. A record whose fill() returned false may
// therefore be half filled.
TEST(PortBaseFill, ConnectionKeys) {
    // The numbers show two rules for 32 bits. rto takes the low 32 bits silently: 4294967297 is
    // 2^32 + 1 and becomes 1. poll_interval refuses the same number with an error and stays at 60,
    // while -1 wraps to 4294967295 without a line. 18446744073709551615 is the largest unsigned
    // 64-bit value; read as signed it would be -1 and wrap the same way, so the range check has to
    // see it as unsigned.
    const PortCase cases[] = {
        {"all keys",
         R"({"connection": {"type": "opc.ua", "name": "n", "rto": 5, "sto": 6, "poll_interval": 7,
             "tcp": {"url": "opc.tcp://h", "port": 4840}}})",
         true, 5, 6, 7, "opc.ua", "n", "opc.tcp://h", no_line},
        {"connection null", R"({"connection": null})", false, 60, 60, 60, "", "", "", no_line},
        {"connection empty object", R"({"connection": {}})", false, 60, 60, 60, "", "", "", no_line},
        {"connection empty array", R"({"connection": []})", false, 60, 60, 60, "", "", "", no_line},
        {"disabled", R"({"connection": {"enabled": false, "name": "n"}})", false, 60, 60, 60, "", "",
         "", {info, "PortBase::fill: skip disabled port"}},
        {"enabled not a boolean is ignored", R"({"connection": {"enabled": "no", "name": "n"}})",
         true, 60, 60, 60, "", "n", "", no_line},
        {"enabled true", R"({"connection": {"enabled": true}})", true, 60, 60, 60, "", "", "",
         no_line},
        {"fraction and text ignored",
         R"({"connection": {"rto": 5.5, "sto": true, "poll_interval": "10"}})", true, 60, 60, 60, "",
         "", "", no_line},
        {"low 32 bits", R"({"connection": {"rto": 4294967297, "sto": 0, "poll_interval": -1}})",
         true, 1, 0, 4294967295u, "", "", "", no_line},
        {"poll_interval above 32 bits refused, not cut to its low bits",
         R"({"connection": {"name": "n", "poll_interval": 4294967297}})", true, 60, 60, 60, "", "n", "",
         {err, "PortBase::fill port n: poll_interval 4294967297 is more than 4294967295 seconds; using 60"}},
        {"poll_interval at the top of 64 bits refused",
         R"({"connection": {"name": "n", "poll_interval": 18446744073709551615}})", true, 60, 60, 60, "", "n", "",
         {err, "PortBase::fill port n: poll_interval 18446744073709551615 is more than 4294967295 seconds; using 60"}},
        {"poll_interval of 32 bits taken", R"({"connection": {"poll_interval": 4294967295}})", true, 60, 60,
         4294967295u, "", "", "", no_line},
        {"texts of another type ignored", R"({"connection": {"type": 5, "name": ["n"]}})", true, 60,
         60, 60, "", "", "", no_line},
        {"tcp null, {} and [] count as absent", R"({"connection": {"name": "n", "tcp": {}}})", true,
         60, 60, 60, "", "n", "", no_line},
        {"tcp not acceptable", R"({"connection": {"name": "n", "tcp": {"url": "opc.tcp://h"}}})",
         false, 60, 60, 60, "", "n", "opc.tcp://h",
         {err, "ConfigTcp::fill excepiton: [json.exception.out_of_range.403] key 'port' not found"}},
        {"connection a text", R"({"connection": "opc.tcp://h"})", false, 60, 60, 60, "", "", "",
         {err,
          "PortBase::fill excepiton: [json.exception.type_error.305] cannot use operator[] with a "
          "string argument with string"}},
        {"connection missing", R"({"devices": []})", false, 60, 60, 60, "", "", "",
         {err, "PortBase::fill excepiton: [json.exception.out_of_range.403] key 'connection' not "
               "found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        // A fresh port for each row, so that a default left in place cannot be mistaken for a
        // value kept from the row before.
        PortBase port;
        EXPECT_EQ(port.fill(json::parse(c.port)), c.ok);
        EXPECT_EQ(port.rto, c.rto);
        EXPECT_EQ(port.sto, c.sto);
        EXPECT_EQ(port.poll_interval, c.poll_interval);
        EXPECT_EQ(port.type, c.type);
        EXPECT_EQ(port.name, c.name);
        EXPECT_EQ(port.tcp.url, c.url);
        expect_only_line(log, c.line);
    }
}

struct RecordDeviceCase {
    const char* title;
    const char* device;
    bool ok;
    int32_t sid;
    const char* name;
    const char* cname;
    Line line;
};

// The keys must be present, but a value of the wrong type is ignored and leaves 0 or an empty
// text. A refused device shows none of its values: with cname missing, sid stays 0 and name empty
// although the text gives 1 and "d". This differs from the port, which keeps what it read before
// the failure.
TEST(DeviceBaseFill, SidNameAndClass) {
    // A fraction is cut toward zero, so 3.9 gives 3 and -3.9 gives -3. An integer keeps its low 32
    // bits read as signed: 4294967295 has all of them set and gives -1, and 2147483648 is 2^31 and
    // gives the lowest int32. That value is written as -2147483647 - 1 because 2147483648 by
    // itself does not fit an int.
    const RecordDeviceCase cases[] = {
        {"all keys", R"({"sid": 7, "name": "pump A", "cname": "pump"})", true, 7, "pump A", "pump",
         no_line},
        {"fraction truncated", R"({"sid": 3.9, "name": "", "cname": ""})", true, 3, "", "", no_line},
        {"negative fraction toward zero", R"({"sid": -3.9, "name": "", "cname": ""})", true, -3, "",
         "", no_line},
        {"low 32 bits, signed", R"({"sid": 4294967295, "name": "", "cname": ""})", true, -1, "", "",
         no_line},
        {"beyond int32", R"({"sid": 2147483648, "name": "", "cname": ""})", true, -2147483647 - 1,
         "", "", no_line},
        {"sid a text is ignored", R"({"sid": "7", "name": "d", "cname": "c"})", true, 0, "d", "c",
         no_line},
        {"sid a boolean is ignored", R"({"sid": true, "name": "d", "cname": "c"})", true, 0, "d", "c",
         no_line},
        {"texts of another type ignored", R"({"sid": 1, "name": 5, "cname": null})", true, 1, "", "",
         no_line},
        {"sid missing", R"({"name": "d", "cname": "c"})", false, 0, "", "",
         {err, "DeviceBase::fill excepiton: [json.exception.out_of_range.403] key 'sid' not found"}},
        {"cname missing", R"({"sid": 1, "name": "d"})", false, 0, "", "",
         {err, "DeviceBase::fill excepiton: [json.exception.out_of_range.403] key 'cname' not "
               "found"}},
        {"not an object", "5", false, 0, "", "",
         {err, "DeviceBase::fill excepiton: [json.exception.type_error.305] cannot use operator[] "
               "with a string argument with number"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        OpcDevice device;
        // The qualified name calls the base reader itself, whatever fill() OpcDevice has of its
        // own, so only sid, name and cname are under test. The second argument is a JSON null.
        EXPECT_EQ(device.DeviceBase::fill(json::parse(c.device), json()), c.ok);
        EXPECT_EQ(device.sid, c.sid);
        EXPECT_EQ(device.name, c.name);
        EXPECT_EQ(device.cname, c.cname);
        expect_only_line(log, c.line);
    }
}

struct ParamSetCase {
    const char* title;
    const char* cname;
    const char* sets;
    bool found;
    int tag;  // the "tag" member of the set that must be found
    Line line;
};

TEST(DeviceBaseFindParNode, FirstMatchWins) {
    // The order matters: a search for pump ends at the first element, while any other cname goes
    // on to the 5, which is not an object and makes the lookup throw. Both outcomes are tested
    // with this one text.
    const char* pump_then_5 = R"([{"cname": "pump", "tag": 1}, 5])";
    // There are two ways of not finding a set. A filled array without a match returns false
    // silently, while an empty array or an object is reported as an invalid node with a warning.
    // Names are compared byte for byte, so neither "Pump" nor "pump " matches, and null elements
    // are passed over, unlike a number.
    const ParamSetCase cases[] = {
        {"found before the number is reached", "pump", pump_then_5, true, 1,
         {debug, "DeviceBase::find_par_node: found pars for pump"}},
        {"first of two with the same cname", "pump",
         R"([{"cname": "valve"}, {"cname": "pump", "tag": 2}, {"cname": "pump", "tag": 3}])", true,
         2, {debug, "DeviceBase::find_par_node: found pars for pump"}},
        {"null elements and sets without a text cname never match", "pump",
         R"([null, {"tag": 9}, {"cname": 5}, {"cname": "pump", "tag": 4}])", true, 4,
         {debug, "DeviceBase::find_par_node: found pars for pump"}},
        {"exact bytes", "pump", R"([{"cname": "Pump"}, {"cname": "pump "}])", false, 0, no_line},
        {"empty cname matches the empty text", "", R"([{"cname": "x"}, {"cname": "", "tag": 5}])",
         true, 5, {debug, "DeviceBase::find_par_node: found pars for "}},
        {"empty array", "pump", "[]", false, 0,
         {warn, "DeviceBase::find_par_node: parameters node is invalid"}},
        {"an object", "pump", R"({"cname": "pump"})", false, 0,
         {warn, "DeviceBase::find_par_node: parameters node is invalid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        OpcDevice device;
        // Set directly and not through fill(), since the lookup depends on cname and this keeps
        // the log free of lines from reading a device.
        device.cname = c.cname;
        json entry;
        EXPECT_EQ(device.find_par_node(json::parse(c.sets), entry), c.found);
        // Guarded because value() throws on a json that is not an object, and entry starts as
        // null. The fallback 0 differs from the tags of the found rows, so a set without a tag
        // fails the comparison.
        if (c.found) {
            EXPECT_EQ(entry.value("tag", 0), c.tag);
        }
        expect_only_line(log, c.line);
    }
    // A device whose set is not found before the 5 hands the library's error to its caller.
    OpcDevice valve;
    valve.cname = "valve";
    json entry;
    // Unlike the fill() readers, which log the library's exception and return false, the lookup
    // lets it through. Text that cannot be parsed would raise parse_error, another type, so a
    // broken table text cannot pass for the expected error.
    EXPECT_THROW(valve.find_par_node(json::parse(pump_then_5), entry), json::type_error);
}

struct ChannelCase {
    const char* title;
    const char* channel;
    bool ok;
    const char* name;
    const char* value_type;
    double scale;
    Line line;
};

TEST(ParamBaseFill, NameTypeAndScale) {
    // Taken from a fresh record and not written as a number, so the rows for an ignored or missing
    // scale hold whatever the default is.
    const double unset = ParamBase().scale;
    // The parser types a number by how it is written: 2 is an integer and is ignored as a scale,
    // while 2.0 and 1e3 are floating point and are taken. A null name and a missing one both
    // reject the channel, but by different paths: null leaves the name empty, which is then
    // refused, and a missing key raises the library's exception. A missing value_type is noticed
    // only after the name is stored, so "s" remains in the refused record.
    const ChannelCase cases[] = {
        {"all keys", R"({"name": "speed", "value_type": "FLOAT", "scale": 0.5})", true, "speed",
         "FLOAT", 0.5, no_line},
        {"integer scale ignored", R"({"name": "s", "value_type": "", "scale": 2})", true, "s", "",
         unset, no_line},
        {"scale with exponent", R"({"name": "s", "value_type": "", "scale": 1e3})", true, "s", "",
         1000.0, no_line},
        {"scale 2.0", R"({"name": "s", "value_type": "", "scale": 2.0})", true, "s", "", 2.0,
         no_line},
        {"scale a text ignored", R"({"name": "s", "value_type": "", "scale": "2"})", true, "s", "",
         unset, no_line},
        {"value_type not a text ignored", R"({"name": "s", "value_type": 5})", true, "s", "", unset,
         no_line},
        {"name null", R"({"name": null, "value_type": "FLOAT"})", false, "", "", unset,
         {err, "ParamBase::fill name is empty"}},
        {"name missing", R"({"value_type": "FLOAT"})", false, "", "", unset,
         {err, "ParamBase::fill excepiton: [json.exception.out_of_range.403] key 'name' not found"}},
        {"value_type missing", R"({"name": "s"})", false, "s", "", unset,
         {err, "ParamBase::fill excepiton: [json.exception.out_of_range.403] key 'value_type' not "
               "found"}},
        {"not an object", R"(["s"])", false, "", "", unset,
         {err, "ParamBase::fill excepiton: [json.exception.type_error.305] cannot use operator[] "
               "with a string argument with array"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        LogCapture log;
        ParamBase param;
        EXPECT_EQ(param.fill(json::parse(c.channel)), c.ok);
        EXPECT_EQ(param.name, c.name);
        EXPECT_EQ(param.value_type, c.value_type);
        // Exact comparison works because 0.5, 2 and 1000 have exact binary forms, and an untouched
        // scale is the very default it is compared with.
        EXPECT_EQ(param.scale, c.scale);
        expect_only_line(log, c.line);
    }
}

}  // namespace
}  // namespace tarn::test
