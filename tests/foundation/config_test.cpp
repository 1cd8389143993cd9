#include "foundation/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/config_keys.h"
#include "tests/support/child_process.h"

namespace {

using namespace Processing::ZAV::Config;
using zav::testing::run_in_child;

// A scratch directory removed with its files at the end of the test.
class scratch_dir {
public:
    scratch_dir() {
        char tmpl[] = "/tmp/zav_config_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~scratch_dir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << content;
        return file;
    }

private:
    std::string path_;
};

// Process-wide configuration tests fork, so the environment and the once-per-process load are real.
// They need a parent that has not loaded the configuration yet (each CTest test is its own process).
#define REQUIRE_FRESH_PROCESS()                           \
    if (config::global_is_loaded())                       \
    GTEST_SKIP() << "configuration already loaded here; " \
                    "run this test on its own (as CTest does)"

std::string child_env_clean() {
    for (const auto& [key, option] : config_key_table()) unsetenv(key.c_str());
    unsetenv("ZAV_CONFIG_DIR");
    unsetenv("SUDO_UID");
    return {};
}

TEST(ConfigLayers, InstanceThenEnvironmentThenFileThenDefault) {
    REQUIRE_FRESH_PROCESS();
    scratch_dir dir;
    dir.write("zav-config.v1.json",
              R"({"zav": {"multicast": {"send": {"ttl": 4}}}, "zav.multicast.send.netmask": "255.0.0.0"})");
    auto probe = [&](const char* env_ttl) {
        return run_in_child([&] {
            child_env_clean();
            setenv("ZAV_CONFIG_DIR", (dir.path() + "///").c_str(), 1);
            if (env_ttl) setenv("zav.multicast.send.ttl", env_ttl, 1);
            config instance(R"({"zav.multicast.send.ttl": 9})");
            config empty(nullptr);
            const config& g = config::global();
            return std::to_string(g.get_int("zav.multicast.send.ttl")) + " " +
                   std::to_string(instance.get_int("zav.multicast.send.ttl")) + " " +
                   std::to_string(empty.get_int("zav.multicast.send.ttl")) + " " +
                   g.get_string("zav.multicast.send.netmask") + " " + g.get_string("zav.multicast.send.netprefix") +
                   " " + std::to_string(static_cast<int>(instance.find_layer("zav.multicast.send.ttl"))) +
                   std::to_string(static_cast<int>(empty.find_layer("zav.multicast.send.ttl"))) +
                   std::to_string(static_cast<int>(empty.find_layer("zav.multicast.send.netmask"))) +
                   std::to_string(static_cast<int>(empty.find_layer("zav.log.level")));
        });
    };
    const auto with_env = probe("7");
    ASSERT_TRUE(with_env.exited);
    EXPECT_EQ("7 9 7 255.0.0.0 239.255.0.0 0123", with_env.output);
    const auto without_env = probe(nullptr);
    EXPECT_EQ("4 9 4 255.0.0.0 239.255.0.0 0223", without_env.output);
    // An integer variable with trailing text still parses; one without digits is skipped.
    EXPECT_EQ("12 9 12", probe("12abc").output.substr(0, 7));
    EXPECT_EQ("4 9 4", probe("abc").output.substr(0, 5));
}

TEST(ConfigLayers, FirstFileThatOpensIsTheFileLayerEvenWhenMalformed) {
    REQUIRE_FRESH_PROCESS();
    scratch_dir dir;
    dir.write("zav-config.v1.json", R"({"zav.multicast.send.ttl": 4,)");  // truncated
    const auto r = run_in_child([&] {
        child_env_clean();
        setenv("ZAV_CONFIG_DIR", dir.path().c_str(), 1);
        const auto candidates = config_search_directories();
        std::string out = candidates.empty() ? "none" : candidates[0];
        out += " " + std::to_string(candidates.size() >= 2);  // the home directory follows
        out += " " + std::to_string(config::global().get_int("zav.multicast.send.ttl"));
        out += " " + std::to_string(static_cast<int>(config::global().find_layer("zav.multicast.send.ttl")));
        return out;
    });
    EXPECT_EQ(dir.path() + "/zav-config.v1.json 1 1 3", r.output);
}

TEST(ConfigLayers, EnvironmentValuesMustHaveTheKeysType) {
    REQUIRE_FRESH_PROCESS();
    scratch_dir dir;
    dir.write("zav-config.v1.json", R"({"zav.tcp.send.enable": false, "zav.log.enable": false})");
    const auto r = run_in_child([&] {
        child_env_clean();
        setenv("ZAV_CONFIG_DIR", dir.path().c_str(), 1);
        setenv("zav.tcp.send.enable", "FALSE", 1);  // not exactly "false": ignored, the file answers
        setenv("zav.log.enable", "true", 1);
        setenv("zav.log.level", "DEBUG", 1);  // refused by its handler
        setenv("zav.machinename", "  cam1  ", 1);
        setenv("zav.networks.ips", "a, b", 1);
        const config& g = config::global();
        return std::to_string(g.get_bool("zav.tcp.send.enable")) + std::to_string(g.get_bool("zav.log.enable")) + " " +
               g.get_string("zav.log.level") + " " + g.machine_name() + " [" + g.get_string("zav.networks.ips") + "]";
    });
    EXPECT_EQ("01 info CAM1 [a, b]", r.output);
}

TEST(ConfigSearch, DirectoryVariableAndSudoUid) {
    REQUIRE_FRESH_PROCESS();
    const auto r = run_in_child([] {
        child_env_clean();
        std::string out;
        setenv("ZAV_CONFIG_DIR", "/etc/cfg///", 1);
        out += config_search_directories().at(0) + "|";
        setenv("ZAV_CONFIG_DIR", "", 1);
        const auto without = config_search_directories();
        out += std::to_string(without.empty() ? 0 : without[0].find("/.zav/zav-config.v1.json") != std::string::npos);
        setenv("SUDO_UID", "nobody", 1);  // no digits: adds nothing, reports nothing
        out += std::to_string(config_search_directories().size() == without.size());
        setenv("SUDO_UID", "0", 1);  // root's home, e.g. /root/.zav/...
        out += std::to_string(config_search_directories().size() == without.size() + 1);
        return out;
    });
    EXPECT_EQ("/etc/cfg/zav-config.v1.json|111", r.output);
}

// Instance layers parse exactly like the file: these tests need no fresh process.
struct instance_case {
    const char* json;
    const char* key;
    const char* expected_text;
};

class ConfigInstanceValues : public ::testing::TestWithParam<instance_case> {};

TEST_P(ConfigInstanceValues, TextAfterParsing) {
    set_discovery_host_resolver(
        [](const std::string& host) { return host == "studio-server" ? std::string("10.1.2.3") : std::string(); });
    const auto& c = GetParam();
    config layer(c.json, true);
    const config_entry& e = layer.find_value(c.key);
    // Values that were dropped fall through to the table default (or the process-wide layers, which
    // these keys are not set in).
    EXPECT_EQ(c.expected_text, e.text) << c.json;
    set_discovery_host_resolver(nullptr);
}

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

TEST(ConfigGetters, MachineNameUpperCasedWithoutParentheses) {
    config layer(R"({"zav.machinename": " studio (a) "})", true);
    EXPECT_EQ("STUDIO A", layer.machine_name());
}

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

    config all_disabled(R"({"zav.networks.apps": [{"name": "x", "path": "L3Byb2M=", "enable": false}]})", true);
    EXPECT_TRUE(all_disabled.get_json_array("zav.networks.apps").empty());
    EXPECT_EQ(config_layer::table_default, all_disabled.find_layer("zav.networks.apps"));
}

TEST(ConfigLists, SplitQuotedList) {
    struct row {
        const char* text;
        std::vector<std::string> items;
    };
    const row rows[] = {
        {"", {}},
        {" , ,, ", {}},
        {"a b , c", {"a b ", "c"}},
        {"10.0.0.1,\"a,b\"", {"10.0.0.1", "a,b"}},
        {"\"\",x", {"x"}},
        {"\"open, quote", {"open, quote"}},
        {"a\"b,c", {"a\"b", "c"}},
        {"a\tb", {"a\tb"}},
    };
    for (const auto& r : rows) EXPECT_EQ(r.items, split_quoted_list(r.text)) << r.text;
    EXPECT_EQ((std::vector<std::string>{"ab"}), split_quoted_list("ab,cd", 2));
    EXPECT_TRUE(split_quoted_list(static_cast<const char*>(nullptr)).empty());
}

TEST(ConfigLists, SplitAtChar) {
    EXPECT_EQ((std::vector<std::string>{}), split_at_char("", ','));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), split_at_char("a,,b", ','));
    EXPECT_EQ((std::vector<std::string>{"a", ""}), split_at_char("a,", ','));
    EXPECT_EQ((std::vector<std::string>{"abc"}), split_at_char("abc", ','));
}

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
    EXPECT_EQ(all, base64_decode(base64_encode(all)));
    EXPECT_EQ(all, decipher_bytes(all, app_entries_key_text, false));
}

TEST(ConfigKeys, TableHasThe34Keys) {
    EXPECT_EQ(34u, config_key_table().size());
    for (const auto& [key, option] : config_key_table()) {
        EXPECT_EQ(-1, option.array_index) << key;
        EXPECT_EQ(0u, key.rfind("zav.", 0)) << key;
    }
}

TEST(ConfigKeys, QuicSwitchesFollowTheUdpSegmentProbe) {
    EXPECT_TRUE(is_config_key_supported("zav.tcp.send.enable"));
    EXPECT_TRUE(is_config_key_supported("anything"));
    // Both QUIC keys share the one probe.
    EXPECT_EQ(is_config_key_supported("zav.rudp.send.enable"), is_config_key_supported("zav.rudp.recv.enable"));
}

}  // namespace
