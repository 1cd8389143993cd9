/*
 * Tests the layered configuration, where an instance JSON layer sits over environment variables,
 * which sit over the first config file that opens, which sits over the key table's defaults. It
 * also covers the file search, typed getters, app entries, base64 and the key table. Tests that
 * touch the process-wide configuration run their body in a forked child, so each one starts with
 * its own environment and an unloaded configuration. The child writes name=value lines, which the
 * parent parses back into a map and checks one assertion at a time. Tests that use only instance
 * layers run in the test process itself.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/config_keys.h"
#include "foundation/udp_segment.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace Processing::ZAV::Config;
using zav::testing::run_in_child;

using zav::testing::temp_dir;

// The path is joined by plain concatenation, so dir.path() must end in a separator. The temporary
// stream is closed at the end of the statement, so the file is complete before any child forks.
void write_file(const temp_dir& dir, const std::string& name, const std::string& content) {
    std::ofstream(dir.path() + name) << content;
}

// What a forked child reports: named values, each checked with its own assertion in the parent.
using fields = std::map<std::string, std::string>;

// The body runs in the child and each field is sent as one "name=value" line, e.g. {"ttl","4"}
// becomes "ttl=4\n" and then result["ttl"] == "4". Names must not contain '=' and values must not
// contain newlines. A child that fails yields an empty map, so every later comparison also fails
// against "".
fields run_in_child_for_fields(const std::function<fields()>& body) {
    const auto r = run_in_child([&] {
        std::string out;
        for (const auto& [name, value] : body()) out += name + '=' + value + '\n';
        return out;
    });
    fields result;
    if (!r.exited || r.exit_code != 0) {
        ADD_FAILURE() << "the child did not finish (exit code " << r.exit_code << ")";
        return result;
    }
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        // The line is split at the first '=', so values may contain '='. Lines without one are
        // dropped.
        if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

// Maps the layer enum to the words the tests compare. "?" is returned only for a value outside the
// four cases.
std::string layer_name(config_layer layer) {
    switch (layer) {
        case config_layer::instance: return "instance";
        case config_layer::environment: return "environment";
        case config_layer::file: return "file";
        case config_layer::table_default: return "default";
    }
    return "?";
}

// Process-wide configuration tests fork, so the environment and the once-per-process load are real.
// They need a parent that has not loaded the configuration yet (each CTest test is its own process).
#define REQUIRE_FRESH_PROCESS()                           \
    if (config::global_is_loaded())                       \
    GTEST_SKIP() << "configuration already loaded here; " \
                    "run this test on its own (as CTest does)"

// Unsets every table key, the directory variable and SUDO_UID, so the child sees only the
// variables the test sets next.
std::string child_env_clean() {
    for (const auto& [key, option] : config_key_table()) unsetenv(key.c_str());
    unsetenv("ZAV_CONFIG_DIR");
    unsetenv("SUDO_UID");
    return {};
}

// Each probe forks anew, so the process-wide load runs again with that probe's environment. The
// file sets ttl in nested form and netmask in dotted form. The instance sets ttl to 9. The layer
// built from nullptr has no layer of its own and answers from the process-wide ones.
TEST(ConfigLayers, InstanceThenEnvironmentThenFileThenDefault) {
    REQUIRE_FRESH_PROCESS();
    temp_dir dir;
    write_file(dir, "zav-config.v1.json",
               R"({"zav": {"multicast": {"send": {"ttl": 4}}}, "zav.multicast.send.netmask": "255.0.0.0"})");
    auto probe = [&](const char* env_ttl) {
        return run_in_child_for_fields([&] {
            child_env_clean();
            // The extra trailing slashes still lead to the file, as the netmask from the file
            // shows.
            setenv("ZAV_CONFIG_DIR", (dir.path() + "///").c_str(), 1);
            if (env_ttl) setenv("zav.multicast.send.ttl", env_ttl, 1);
            config instance(R"({"zav.multicast.send.ttl": 9})");
            config empty(nullptr);
            const config& g = config::global();
            return fields{
                {"global_ttl", std::to_string(g.get_int("zav.multicast.send.ttl"))},
                {"instance_ttl", std::to_string(instance.get_int("zav.multicast.send.ttl"))},
                {"empty_ttl", std::to_string(empty.get_int("zav.multicast.send.ttl"))},
                {"netmask", g.get_string("zav.multicast.send.netmask")},
                {"netprefix", g.get_string("zav.multicast.send.netprefix")},
                {"instance_ttl_layer", layer_name(instance.find_layer("zav.multicast.send.ttl"))},
                {"empty_ttl_layer", layer_name(empty.find_layer("zav.multicast.send.ttl"))},
                {"empty_netmask_layer", layer_name(empty.find_layer("zav.multicast.send.netmask"))},
                {"empty_level_layer", layer_name(empty.find_layer("zav.log.level"))},
            };
        });
    };
    fields f = probe("7");
    EXPECT_EQ("7", f["global_ttl"]);
    EXPECT_EQ("9", f["instance_ttl"]);
    EXPECT_EQ("7", f["empty_ttl"]);
    EXPECT_EQ("255.0.0.0", f["netmask"]);
    // No layer sets netprefix, so the table default answers.
    EXPECT_EQ("239.255.0.0", f["netprefix"]);
    EXPECT_EQ("instance", f["instance_ttl_layer"]);
    EXPECT_EQ("environment", f["empty_ttl_layer"]);
    EXPECT_EQ("file", f["empty_netmask_layer"]);
    EXPECT_EQ("default", f["empty_level_layer"]);

    // Without the variable, the file's nested {"zav":{"multicast":{"send":{"ttl":4}}}} answers for
    // the dotted key.
    f = probe(nullptr);
    EXPECT_EQ("4", f["global_ttl"]);
    EXPECT_EQ("9", f["instance_ttl"]);
    EXPECT_EQ("4", f["empty_ttl"]);
    EXPECT_EQ("255.0.0.0", f["netmask"]);
    EXPECT_EQ("239.255.0.0", f["netprefix"]);
    EXPECT_EQ("instance", f["instance_ttl_layer"]);
    EXPECT_EQ("file", f["empty_ttl_layer"]);
    EXPECT_EQ("file", f["empty_netmask_layer"]);
    EXPECT_EQ("default", f["empty_level_layer"]);

    // An integer variable with trailing text still parses; one without digits is skipped.
    f = probe("12abc");
    EXPECT_EQ("12", f["global_ttl"]);
    EXPECT_EQ("9", f["instance_ttl"]);
    EXPECT_EQ("12", f["empty_ttl"]);
    f = probe("abc");
    EXPECT_EQ("4", f["global_ttl"]);
    EXPECT_EQ("9", f["instance_ttl"]);
    EXPECT_EQ("4", f["empty_ttl"]);
}

// The truncated file still opens, so it is the file layer and no later candidate is read. Its
// values are lost, and ttl falls to the table default of 1.
TEST(ConfigLayers, FirstFileThatOpensIsTheFileLayerEvenWhenMalformed) {
    REQUIRE_FRESH_PROCESS();
    temp_dir dir;
    write_file(dir, "zav-config.v1.json", R"({"zav.multicast.send.ttl": 4,)");  // truncated
    fields f = run_in_child_for_fields([&] {
        child_env_clean();
        setenv("ZAV_CONFIG_DIR", dir.path().c_str(), 1);
        const auto candidates = config_search_directories();
        return fields{
            {"first_candidate", candidates.empty() ? "none" : candidates[0]},
            {"home_follows", std::to_string(candidates.size() >= 2)},
            {"ttl", std::to_string(config::global().get_int("zav.multicast.send.ttl"))},
            {"ttl_layer", layer_name(config::global().find_layer("zav.multicast.send.ttl"))},
        };
    });
    EXPECT_EQ(dir.path() + "zav-config.v1.json", f["first_candidate"]);
    // The directory variable's candidate comes first and at least one more (the home one) follows
    // it.
    EXPECT_EQ("1", f["home_follows"]);
    EXPECT_EQ("1", f["ttl"]);
    EXPECT_EQ("default", f["ttl_layer"]);
}

// The file sets both switches to false. Only the exact text "true" from the environment overrides
// log.enable, while the "FALSE" set for tcp.send.enable is ignored.
TEST(ConfigLayers, EnvironmentValuesMustHaveTheKeysType) {
    REQUIRE_FRESH_PROCESS();
    temp_dir dir;
    write_file(dir, "zav-config.v1.json", R"({"zav.tcp.send.enable": false, "zav.log.enable": false})");
    fields f = run_in_child_for_fields([&] {
        child_env_clean();
        setenv("ZAV_CONFIG_DIR", dir.path().c_str(), 1);
        setenv("zav.tcp.send.enable", "FALSE", 1);  // not exactly "false": ignored, the file answers
        setenv("zav.log.enable", "true", 1);
        setenv("zav.log.level", "DEBUG", 1);  // refused by its handler
        setenv("zav.machinename", "  cam1  ", 1);
        setenv("zav.networks.ips", "a, b", 1);
        const config& g = config::global();
        return fields{
            {"tcp_send_enable", std::to_string(g.get_bool("zav.tcp.send.enable"))},
            {"log_enable", std::to_string(g.get_bool("zav.log.enable"))},
            {"log_level", g.get_string("zav.log.level")},
            {"machine_name", g.machine_name()},
            {"ips", g.get_string("zav.networks.ips")},
        };
    });
    EXPECT_EQ("0", f["tcp_send_enable"]);
    EXPECT_EQ("1", f["log_enable"]);
    // The file does not set the level and the environment value was refused, so the default "info"
    // answers.
    EXPECT_EQ("info", f["log_level"]);
    // machine_name() trims "  cam1  " and upper-cases it.
    EXPECT_EQ("CAM1", f["machine_name"]);
    // A list from the environment is kept as written, spaces included.
    EXPECT_EQ("a, b", f["ips"]);
}

// A resolver that holds the load of one process (the one it names) until released; others it answers.
std::atomic<pid_t> resolver_holds_in{0};
// Set by the resolver once it is blocking. The loading thread writes these flags and the test
// thread reads them, hence atomics.
std::atomic<bool> resolver_entered{false};
std::atomic<bool> resolver_released{false};

// Blocks only in the process whose pid was recorded, polling every millisecond. A process forked
// later has another pid and gets the answer at once.
std::string holding_resolver(const std::string&) {
    if (getpid() == resolver_holds_in.load()) {
        resolver_entered = true;
        while (!resolver_released.load()) usleep(1000);
    }
    return "10.1.2.3";
}

// A child forked while a thread of its parent is inside the first load (here waiting on name
// resolution) loads the configuration itself: the fork does not wait for that load, and the lock the
// loading thread holds is free in the child.
TEST(ConfigLayers, AChildForkedDuringTheFirstLoadLoadsItsOwn) {
    // In the test's own process, the name passed to fork_safe-free loading blocks in the resolver
    // while the load holds its lock.
    REQUIRE_FRESH_PROCESS();
    temp_dir dir;
    write_file(dir, "zav-config.v1.json", R"({"zav.networks.discovery": "held-server"})");
    fields f = run_in_child_for_fields([&] {
        child_env_clean();
        setenv("ZAV_CONFIG_DIR", dir.path().c_str(), 1);
        // The pid is recorded before the loading thread starts, so only this child's load blocks
        // and the grandchild's does not.
        resolver_holds_in = getpid();
        set_discovery_host_resolver(holding_resolver);
        std::thread loading([] { config::global(); });
        fields out;
        // Waits until the load is inside the resolver, so the fork below happens mid-load.
        out["entered"] = std::to_string(zav::testing::eventually_true([] { return resolver_entered.load(); }));
        // Forks a grandchild with a scaled five-second limit. It exits 0 only if its own load
        // resolved "held-server" to 10.1.2.3.
        const zav::testing::child_end end = zav::testing::end_in_child(
            [] { return config::global().get_string("zav.networks.discovery") == "10.1.2.3" ? 0 : 1; },
            zav::testing::scaled(std::chrono::seconds(5)));
        // The release comes only after the grandchild has ended or timed out. The join then lets
        // the parent read its own finished load.
        resolver_released = true;
        loading.join();
        out["child_ended"] = std::to_string(end.ended);
        out["child_code"] = std::to_string(end.exit_code);
        out["parent_value"] = config::global().get_string("zav.networks.discovery");
        return out;
    });
    EXPECT_EQ("1", f["entered"]);
    EXPECT_EQ("1", f["child_ended"]) << "the child hung on the lock of the parent's load";
    EXPECT_EQ("0", f["child_code"]);
    EXPECT_EQ("10.1.2.3", f["parent_value"]);
}

TEST(ConfigSearch, DirectoryVariableAndSudoUid) {
    REQUIRE_FRESH_PROCESS();
    fields f = run_in_child_for_fields([] {
        child_env_clean();
        fields out;
        setenv("ZAV_CONFIG_DIR", "/etc/cfg///", 1);
        out["with_variable"] = config_search_directories().at(0);
        // An empty variable counts as unset, so a home candidate comes first.
        setenv("ZAV_CONFIG_DIR", "", 1);
        const auto without = config_search_directories();
        out["home_without_variable"] =
            std::to_string(without.empty() ? 0 : without[0].find("/.zav/zav-config.v1.json") != std::string::npos);
        setenv("SUDO_UID", "nobody", 1);  // no digits: adds nothing, reports nothing
        out["non_numeric_sudo_adds_nothing"] = std::to_string(config_search_directories().size() == without.size());
        setenv("SUDO_UID", "0", 1);  // root's home, e.g. /root/.zav/...
        // SUDO_UID "0" adds exactly one candidate.
        out["numeric_sudo_adds_its_home"] = std::to_string(config_search_directories().size() == without.size() + 1);
        return out;
    });
    EXPECT_EQ("/etc/cfg/zav-config.v1.json", f["with_variable"]);
    EXPECT_EQ("1", f["home_without_variable"]);
    EXPECT_EQ("1", f["non_numeric_sudo_adds_nothing"]);
    EXPECT_EQ("1", f["numeric_sudo_adds_its_home"]);
}

// Instance layers parse exactly like the file: these tests need no fresh process.
struct instance_case {
    // May be empty or malformed, which falls back to the default.
    const char* json;
    const char* key;
    // The text the entry holds after parsing, i.e. after dropping or normalising values.
    const char* expected_text;
};

class ConfigInstanceValues : public ::testing::TestWithParam<instance_case> {};

// The resolver knows only "studio-server". Any other name resolves to the empty string and its
// entry is dropped.
TEST_P(ConfigInstanceValues, TextAfterParsing) {
    set_discovery_host_resolver(
        [](const std::string& host) { return host == "studio-server" ? std::string("10.1.2.3") : std::string(); });
    const auto& c = GetParam();
    config layer(c.json, true);
    const config_entry& e = layer.find_value(c.key);
    // Values that were dropped fall through to the table default (or the process-wide layers, which
    // these keys are not set in).
    EXPECT_EQ(c.expected_text, e.text) << c.json;
    // Resetting the resolver keeps it from leaking into later tests of the same process. EXPECT_EQ
    // does not return early, so this line always runs.
    set_discovery_host_resolver(nullptr);
}

// Nested keys match regardless of case. "off" and "DEBUG" are refused for the level. The ttl must
// be a JSON integer in 32-bit range, so "4", 4.5 and 4294967296 all fall to 1 while -3 is kept.
// Where both forms appear, the later nested 3 answers. Of the array items only non-empty strings
// are kept, and "a,b" is quoted.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigInstanceValues,
    ::testing::Values(
        instance_case{R"({"ZAV": {"Log": {"LEVEL": "debug"}}})", "zav.log.level", "debug"},
        instance_case{R"({"zav.log.level": "off"})", "zav.log.level", "info"},
        instance_case{R"({"zav.log.level": "DEBUG"})", "zav.log.level", "info"},
        instance_case{R"({"zav.multicast.send.ttl": "4"})", "zav.multicast.send.ttl", "1"},
        instance_case{R"({"zav.multicast.send.ttl": 4.5})", "zav.multicast.send.ttl", "1"},
        instance_case{R"({"zav.multicast.send.ttl": 4294967296})", "zav.multicast.send.ttl", "1"},
        instance_case{R"({"zav.multicast.send.ttl": -3})", "zav.multicast.send.ttl", "-3"},
        instance_case{R"({"zav.multicast.send.ttl": 2, "zav": {"multicast.send.ttl": 3}})", "zav.multicast.send.ttl",
                      "3"},
        instance_case{R"({"zav.tcp.send.enable": "false"})", "zav.tcp.send.enable", "true"},
        instance_case{R"({"zav.networks.ips": ["10.0.0.1", "a,b", 7, ""]})", "zav.networks.ips", "10.0.0.1,\"a,b\""},
        instance_case{R"({"zav.networks.ips": [1, 2]})", "zav.networks.ips", ""},
        instance_case{R"({"zav.groups.recv": ["a", "b"]})", "zav.groups.recv", "a,b"},
        instance_case{R"({"zav.send.metadata": ["a"]})", "zav.send.metadata", ""},
        instance_case{R"({"zav.machinename": "  cam1  "})", "zav.machinename", "cam1"},
        instance_case{R"({"zav.networks.discovery": "10.0.0.5:6000, 10.0.0.6, 10.0.0.7:70000, :80"})",
                      "zav.networks.discovery", "10.0.0.5:6000,10.0.0.6,10.0.0.7"},
        instance_case{R"({"zav.networks.discovery": "studio-server:5959,unknown-host,::1,10.0.0.9:0"})",
                      "zav.networks.discovery", "10.1.2.3:5959,10.0.0.9"},
        instance_case{R"({"zav.unknown.key": "x", "zav.multicast.send.ttl": null})", "zav.unknown.key", ""},
        instance_case{R"([{"zav.multicast.send.ttl": 5}])", "zav.multicast.send.ttl", "1"},
        instance_case{R"({"zav.multicast.send.ttl": 5)", "zav.multicast.send.ttl", "1"},
        instance_case{"", "zav.codec.tvk.mode", "auto"}));

// Here the keys only carry text. get_int reads leading digits ("12abc" gives 12) and trims spaces
// with a sign ("  -7 " gives -7). It returns 0 beyond 32 bits. Unknown keys give true, 0 and "".
TEST(ConfigGetters, TypedGetterEdgeCases) {
    config layer(R"({"zav.send.metadata": "12abc", "zav.sourcefilter.regex": "99999999999",
                    "zav.groups.send": "False", "zav.adapters.allowed": "  -7 "})",
                 true);
    EXPECT_EQ(12, layer.get_int("zav.send.metadata"));
    EXPECT_EQ(0, layer.get_int("zav.sourcefilter.regex"));  // out of 32-bit range
    EXPECT_EQ(-7, layer.get_int("zav.adapters.allowed"));
    EXPECT_TRUE(layer.get_bool("zav.groups.send"));  // only the exact text "false" is false
    EXPECT_TRUE(layer.get_bool("zav.not.a.key"));
    EXPECT_EQ(0, layer.get_int("zav.not.a.key"));
    EXPECT_EQ("", layer.get_string("zav.not.a.key"));
    EXPECT_EQ("100", layer.get_default("zav.codec.tvk.quality"));
    EXPECT_EQ("", layer.get_default("zav.not.a.key"));
}

// Trimmed, upper-cased and stripped of parentheses, so " studio (a) " becomes "STUDIO A".
TEST(ConfigGetters, MachineNameUpperCasedWithoutParentheses) {
    config layer(R"({"zav.machinename": " studio (a) "})", true);
    EXPECT_EQ("STUDIO A", layer.machine_name());
}

// An entry is kept only if it is an object with a non-empty name, a base64 path naming an existing
// file, and an enable that is not false. Of six entries, "two" (missing file), "three" (disabled),
// the unnamed one and the bare string go. Field names match regardless of case.
TEST(ConfigApps, EntriesAreCheckedAndDecoded) {
    const std::string self = "/proc/self/exe";  // always exists
    const std::string path64 = base64_encode(reinterpret_cast<const uint8_t*>(self.data()), self.size());
    const std::string args64 = base64_encode(reinterpret_cast<const uint8_t*>("-x 1"), 4);
    const std::string missing64 = base64_encode(reinterpret_cast<const uint8_t*>("/no/such/file"), 13);
    const std::string json = R"({"zav.networks.apps": [
        {"Name": "one", "Path": ")" +
                             path64 + R"(", "ARGS": ")" + args64 + R"(", "Enable": true},
        {"name": "two", "path": ")" +
                             missing64 + R"("},
        {"name": "three", "path": ")" +
                             path64 + R"(", "enable": false},
        {"name": "", "path": ")" +
                             path64 + R"("},
        {"name": "four", "path": ")" +
                             path64 + R"(", "args": "!!", "extra": 5},
        "not an object"]})";
    config layer(json.c_str(), true);
    const json_array apps = layer.get_json_array("zav.networks.apps");
    ASSERT_EQ(2u, apps.size());
    EXPECT_EQ("one", apps[0].at("name"));
    EXPECT_EQ(self, apps[0].at("path"));
    EXPECT_EQ("-x 1", apps[0].at("args"));
    EXPECT_EQ("true", apps[0].at("enable"));
    EXPECT_EQ("four", apps[1].at("name"));
    EXPECT_EQ("!!", apps[1].at("args"));    // decodes to nothing: left unchanged
    EXPECT_EQ(0u, apps[1].count("extra"));  // numbers are not kept

    // With every entry dropped, the key has no value of its own and falls to the table default
    // layer.
    config all_disabled(R"({"zav.networks.apps": [{"name": "x", "path": "L3Byb2M=", "enable": false}]})", true);
    EXPECT_TRUE(all_disabled.get_json_array("zav.networks.apps").empty());
    EXPECT_EQ(config_layer::table_default, all_disabled.find_layer("zav.networks.apps"));
}

// Decoding accepts missing padding ("YQ" gives "a") and drops a lone leftover character ("Y"). It
// stops at the space in "YW Jj", keeping the one byte from "YW", and a leading '=' yields nothing.
// A negative length encodes nothing.
TEST(Base64, EncodeAndDecodeVectors) {
    auto enc = [](const std::string& s) {
        return base64_encode(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()));
    };
    auto dec = [](const char* s) {
        const auto b = base64_decode(s);
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ("YWJj", enc("abc"));
    EXPECT_EQ("YWI=", enc("ab"));
    EXPECT_EQ("YQ==", enc("a"));
    EXPECT_EQ("", enc(""));
    EXPECT_EQ("", base64_encode(reinterpret_cast<const uint8_t*>("abc"), -1));
    EXPECT_EQ("abc", dec("YWJj"));
    EXPECT_EQ("ab", dec("YWI="));
    EXPECT_EQ("a", dec("YQ"));
    EXPECT_EQ("", dec("Y"));
    EXPECT_EQ("a", dec("YW Jj"));
    EXPECT_EQ("", dec("=YWJj"));
    EXPECT_EQ("abcdef", dec("YWJjZGVm"));
    const std::vector<uint8_t> all = [] {
        std::vector<uint8_t> v(256);
        for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
        return v;
    }();
    // A round trip through all 256 byte values must be lossless.
    EXPECT_EQ(all, base64_decode(base64_encode(all)));
    // With its last argument false, decipher_bytes is expected to return the bytes unchanged.
    EXPECT_EQ(all, decipher_bytes(all, app_entries_key_text, false));
}

// Every entry has array_index -1, and rfind at position 0 returning 0 means the key starts with
// "zav.".
TEST(ConfigKeys, TableHasThe41Keys) {
    EXPECT_EQ(41u, config_key_table().size());
    for (const auto& [key, option] : config_key_table()) {
        EXPECT_EQ(-1, option.array_index) << key;
        EXPECT_EQ(0u, key.rfind("zav.", 0)) << key;
    }
}

TEST(ConfigKeys, QuicSwitchesFollowTheUdpSegmentProbe) {
    // Ordinary and unknown keys count as supported.
    EXPECT_TRUE(is_config_key_supported("zav.tcp.send.enable"));
    EXPECT_TRUE(is_config_key_supported("anything"));
    // Both QUIC keys follow the one probe.
    const bool probe = Processing::ZAV::Plugins::Lib::udp_segment_supported();
    EXPECT_EQ(probe, is_config_key_supported("zav.rudp.send.enable"));
    EXPECT_EQ(probe, is_config_key_supported("zav.rudp.recv.enable"));
}

}  // namespace
