// The plug-in list: the pure reader on a table of documents, and the checked reading of the file.
#include "plugins/plugin_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "plugins/plugin_library.h"
#include "tests/support/child_process.h"
#include "tests/support/message_capture.h"
#include "tests/support/temp_dir.h"

namespace zav::testing {
namespace {

using namespace Processing::ZAV::plugins;

// Wraps members in a document with major version 1 and minor version 0. Empty members give just
// the two version keys, with no stray comma.
std::string versioned(const std::string& members) {
    return R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0)" + (members.empty() ? "" : "," + members) + "}";
}

// "name=dylib;" per plug-in.
std::string plugins_of(const plugin_list& l) {
    std::string out;
    for (const auto& p : l.plugins) out += p.name + "=" + p.dylib + ";";
    return out;
}

// "name|ip|address;" per source, "-" for no address.
std::string sources_of(const plugin_list& l) {
    std::string out;
    for (const auto& s : l.sources) out += s.name + "|" + s.ip + "|" + (s.has_address ? s.address : "-") + ";";
    return out;
}

// plugins_present is whether the reader accepted a Plugins object. plugins and sources are
// expected in the forms that plugins_of and sources_of produce.
struct list_case {
    const char* what;
    std::string text;
    bool plugins_present;
    std::string plugins;
    std::string sources;
};

TEST(PluginList, ReaderTable) {
    // Deep nesting must be rejected without exhausting the stack, both alone and as the value of
    // an unknown member beside good entries.
    const std::string deep(100000, '[');
    // Version keys must be numbers, both present, and within 32 bits. A syntax error such as a
    // trailing comma rejects everything, and without a valid Plugins object the Sources are
    // dropped as well. Only a boolean false disables an entry, not 0 or "false". dylib must be a
    // string but may be relative, members that are not objects are skipped, and repeated names are
    // all kept in document order.
    const list_case cases[] = {
        {"empty text", "", false, "", ""},
        {"root not an object", R"([{"ZAV_MAJOR_VERSION":1}])", false, "", ""},
        {"100,000 levels of nesting", deep + std::string(100000, ']'), false, "", ""},
        {"deep nesting beside a good document",
         versioned(R"("Plugins":{"a":{"dylib":"/a.so"}},"x":)" + deep + std::string(100000, ']')), true, "a=/a.so;",
         ""},
        {"string version keys", R"({"ZAV_MAJOR_VERSION":"1","ZAV_MINOR_VERSION":1,"Plugins":{"a":{"dylib":"/a.so"}}})",
         false, "", ""},
        {"missing minor version", R"({"ZAV_MAJOR_VERSION":1,"Plugins":{"a":{"dylib":"/a.so"}}})", false, "", ""},
        {"version beyond 32 bits",
         R"({"ZAV_MAJOR_VERSION":4294967296,"ZAV_MINOR_VERSION":1,"Plugins":{"a":{"dylib":"/a.so"}}})", false, "", ""},
        {"trailing comma", versioned(R"("Plugins":{},)"), false, "", ""},
        {"Sources without Plugins", versioned(R"("Sources":{"s":{"Name":"N","IP":"zav://10.0.0.1"}})"), false, "", ""},
        {"Plugins not an object",
         versioned(R"("Plugins":[{"dylib":"/a.so"}],"Sources":{"s":{"Name":"N","IP":"zav://10.0.0.1"}})"), false, "",
         ""},
        {"Enabled false, 0 and \"false\"",
         versioned(R"("Plugins":{"a":{"Enabled":false,"dylib":"/a.so"},"b":{"Enabled":0,"dylib":"/b.so"},)"
                   R"("c":{"Enabled":"false","dylib":"/c.so"},"d":{"Enabled":true,"dylib":"/d.so"}})"),
         true, "b=/b.so;c=/c.so;d=/d.so;", ""},
        {"dylib missing, not a string, relative",
         versioned(R"("Plugins":{"a":{"Enabled":true},"b":{"dylib":5},"c":{"dylib":"lib/c.so"}})"), true, "c=lib/c.so;",
         ""},
        {"member value not an object", versioned(R"("Plugins":{"a":1,"b":"x","c":{"dylib":"/c.so"}})"), true,
         "c=/c.so;", ""},
        {"two members with one name", versioned(R"("Plugins":{"a":{"dylib":"/1.so"},"a":{"dylib":"/2.so"}})"), true,
         "a=/1.so;a=/2.so;", ""},
        {"Sources not an object", versioned(R"("Plugins":{},"Sources":[1])"), true, "", ""},
        {"Sources entries",
         versioned(R"("Plugins":{},"Sources":{)"
                   R"("1":{"Name":"Plain","IP":"zav://10.0.0.2:5961"},)"
                   R"("2":{"Enabled":true,"Name":"Enc","IP":"ZAV-YV-CRYPTO-V1://emF2Oi8vMTAuMC4wLjE6NTk2MQ=="},)"
                   R"("3":{"Name":"Empty","IP":"ZAV-YV-CRYPTO-V1://"},)"
                   R"("4":{"Enabled":false,"Name":"Off","IP":"zav://10.0.0.4"},)"
                   R"("5":{"Name":7,"IP":"zav://10.0.0.5"},"6":{"Name":"NoIP"},"7":3})"),
         true, "",
         "Plain|zav://10.0.0.2:5961|zav://10.0.0.2:5961;"
         "Enc|ZAV-YV-CRYPTO-V1://emF2Oi8vMTAuMC4wLjE6NTk2MQ==|zav://10.0.0.1:5961;"
         "Empty|ZAV-YV-CRYPTO-V1://|-;"},
        {"encoded scheme in another case",
         versioned(
             R"("Plugins":{},"Sources":{"1":{"Name":"E","IP":"zav-yv-crypto-v1://emF2Oi8vMTAuMC4wLjE6NTk2MQ=="}})"),
         true, "", "E|zav-yv-crypto-v1://emF2Oi8vMTAuMC4wLjE6NTk2MQ==|zav://10.0.0.1:5961;"},
        {"address that does not parse is kept as written",
         versioned(R"("Plugins":{},"Sources":{"1":{"Name":"Bad","IP":"::not a url::"}})"), true, "",
         "Bad|::not a url::|::not a url::;"},
    };
    // Each case reads a separate text with no file involved, so all cases run in one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const plugin_list l = read_plugin_list(c.text);
        EXPECT_EQ(l.plugins_present, c.plugins_present);
        EXPECT_EQ(plugins_of(l), c.plugins);
        EXPECT_EQ(sources_of(l), c.sources);
    }
}

TEST(PluginList, FileChecks) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    // Warnings from read_list_file are captured here so the checks below can look for the exact
    // refusal messages.
    message_capture messages;

    const std::string good = dir.path() + "good.json";
    std::ofstream(good) << versioned("");
    // 0644 is writable only by its owner, so the file is read and its text returned unchanged.
    chmod(good.c_str(), 0644);
    EXPECT_EQ(read_list_file(good).value_or("?"), versioned(""));

    EXPECT_FALSE(read_list_file(dir.path() + "absent.json").has_value());
    // A missing file fails silently, while each refusal below leaves one warning line.
    EXPECT_TRUE(messages.lines().empty()) << "a missing file is not worth a warning";

    const std::string writable = dir.path() + "writable.json";
    std::ofstream(writable) << versioned("");
    // The group write bit in 0664 is enough to refuse the file.
    chmod(writable.c_str(), 0664);
    EXPECT_FALSE(read_list_file(writable).has_value());
    EXPECT_TRUE(messages.has_line(writable + "\" refused: writable by group or others"));

    const std::string big = dir.path() + "big.json";
    {
        std::ofstream out(big);
        // 2u << 20 is 2 MiB of spaces, twice the 1 MiB limit.
        out << std::string(2u << 20, ' ');
    }
    // The mode 0600 satisfies the permission check, so the size is the only reason for refusal.
    chmod(big.c_str(), 0600);
    EXPECT_FALSE(read_list_file(big).has_value());
    EXPECT_TRUE(messages.has_line(big + "\" refused: larger than 1 MiB"));

    // Neither may hang nor fill memory.
    const std::string fifo = dir.path() + "fifo.json";
    // Opening a FIFO with no writer could block. It must be refused as not a regular file, well
    // inside 30 seconds.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_list_file(fifo).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(messages.has_line(fifo + "\" refused: not a regular file"));

    const std::string zero = dir.path() + "zero.json";
    // Reading /dev/zero would never end; through this symbolic link it is refused as not a regular
    // file.
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    EXPECT_FALSE(read_list_file(zero).has_value());
    EXPECT_TRUE(messages.has_line(zero + "\" refused: not a regular file"));

    // Only root can give a file to user and group 65534, so the ownership check runs only as root.
    if (geteuid() == 0) {
        const std::string foreign = dir.path() + "foreign.json";
        std::ofstream(foreign) << versioned("");
        chmod(foreign.c_str(), 0644);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_list_file(foreign).has_value());
        EXPECT_TRUE(messages.has_line(foreign + "\" refused: owned by another user"));
    }
}

// The list file belongs to the effective user: HOME (which set-user-ID programs and sudo may leave
// pointing at another user's home) is not looked at.
TEST(PluginList, PathIgnoresHome) {
    // HOME is changed only inside a child process, which leaves this test process's environment
    // untouched.
    const child_result r = run_in_child([] {
        const std::string before = default_list_file_path();
        setenv("HOME", "/nonexistent/elsewhere", 1);
        const std::string after = default_list_file_path();
        // "/.zav/zav-plugins.v1.json" is 25 characters, and size() > 25 keeps substr in range
        // while requiring a directory in front of it. Any mismatch returns both paths for the
        // failure message.
        return before == after && after.find("/nonexistent/") == std::string::npos && after.size() > 25 &&
                       after.substr(after.size() - 25) == "/.zav/zav-plugins.v1.json"
                   ? std::string("same")
                   : before + " / " + after;
    });
    // The child must have exited normally for its output to be checked.
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.output, "same");
}

}  // namespace
}  // namespace zav::testing
