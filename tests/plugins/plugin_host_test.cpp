// The plug-in host with real libraries: which files load, the host's lifetime, the rule that a library
// is not closed on its own thread, and the aggregated find and receive interfaces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/plugins/plugin_host_support.h"
#include "tests/support/child_process.h"
#include "tests/support/message_capture.h"

namespace zav::testing {
namespace {

using Processing::ZAV::plugins::plugin_detection;

// Names in the order the live host loaded them. Tests below rely on that order, with the built-in
// last.
std::vector<std::string> loaded_names() { return live_host()->plugin_names(); }

TEST(PluginHost, LoadingTable) {
    plugin_sandbox box;
    message_capture messages;
    struct row {
        std::string name;
        std::string path;
        bool loads;
        std::string warning;  // part of the warning line
    };
    // Each row is one "Plugins" entry. Refused rows must not appear among the loaded names and
    // must log a refusal line.
    std::vector<row> rows = {
        {"good", box.copy("", "libgood.so"), true, ""},
        {"entry_false", box.copy("false", "libfalse.so"), false, "its entry point gave no plug-in"},
        {"entry_empty", box.copy("empty", "libempty.so"), false, "its entry point gave no plug-in"},
        {"entry_throws", box.copy("throws", "libthrows.so"), false, "its entry point gave no plug-in"},
        {"no_entry", box.copy("noentry", "libnoentry.so"), false, "no entry point"},
        {"unresolved", box.copy("unresolved", "libunresolved.so"), false, "zav_test_plugin_symbol_nobody_defines"},
        {"relative", "libgood.so", false, "not an absolute path"},
        {"missing", box.path() + "libmissing.so", false, "No such file"},
    };
    const std::string writable = box.copy("", "libwritable.so");
    // Mode 0775 sets the group write bit on the library file itself.
    chmod(writable.c_str(), 0775);
    rows.push_back({"group_writable", writable, false, "writable by group or others"});
    const std::string open_dir = box.path() + "open/";
    std::filesystem::create_directory(open_dir);
    // Mode 0770 leaves the file alone but lets the group write into its directory.
    chmod(open_dir.c_str(), 0770);
    rows.push_back(
        {"dir_writable", box.copy("", open_dir + "libgood.so"), false, "its directory is writable by group or others"});
    const std::string sticky_dir = box.path() + "sticky/";
    std::filesystem::create_directory(sticky_dir);
    // World-writable but sticky (01777). The row expects this directory to be accepted and the
    // library to load.
    chmod(sticky_dir.c_str(), 01777);
    rows.push_back({"sticky_dir", box.copy("", sticky_dir + "libgood.so"), true, ""});
    // Handing a file to another owner needs root, so this row exists only when the test runs as
    // root.
    if (geteuid() == 0) {
        const std::string foreign = box.copy("", "libforeign.so");
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        rows.push_back({"foreign", foreign, false, "owned by another user"});
    }
    // A symlink to an accepted library inside the 0700 sandbox. It is expected to load.
    const std::string link = box.path() + "liblink.so";
    ASSERT_EQ(symlink((box.path() + "libgood.so").c_str(), link.c_str()), 0);
    rows.push_back({"symlink", link, true, ""});

    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& r : rows) list.emplace_back(r.name, r.path);
    box.write_list(list);
    // The built-in is found in the built-in directory under this file name rather than through the
    // list file.
    box.copy("", box.builtin_directory() + "libzavyv.so");

    zav_plugin_handler handler;
    const auto names = loaded_names();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Every row's name appears at most once. Refused rows must be absent.
        EXPECT_EQ(std::count(names.begin(), names.end(), r.name), r.loads ? 1 : 0);
        if (!r.warning.empty()) {
            // The refusal line and the reason are matched separately, so the reason may appear
            // anywhere in the captured lines.
            EXPECT_TRUE(messages.has_line("\"" + r.path + "\" refused: ")) << r.path;
            EXPECT_TRUE(messages.has_line(r.warning)) << r.warning;
        }
    }
    EXPECT_EQ(names.back(), "ZAV-YV-1") << "the built-in comes after the list's plug-ins";
    // The lookup uses the lower-case form of the built-in's name and still finds it.
    EXPECT_NE(control_of(handler, "zav-yv-1"), nullptr);
}

// Whatever is wrong with the list file, the host loads the built-in and returns at once.
TEST(PluginHost, BadListFilesLoadOnlyTheBuiltin) {
    plugin_sandbox box;
    const std::string lib = box.copy("", "libgood.so");
    box.copy("", box.builtin_directory() + "libzavyv.so");
    const std::string plugins = R"("Plugins":{"good":{"dylib":")" + lib + "\"}}";
    struct file_case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // Each case writes a different defect, after which only the built-in may load.
    const file_case cases[] = {
        {"no file", [](const std::string&) {}},
        {"root not an object", [&](const std::string& p) { std::ofstream(p) << "[" << plugins.substr(10) << "]"; }},
        {"string version keys",
         [&](const std::string& p) {
             std::ofstream(p) << R"({"ZAV_MAJOR_VERSION":"1","ZAV_MINOR_VERSION":"0",)" << plugins << "}";
         }},
        {"100,000 levels of nesting",
         [](const std::string& p) { std::ofstream(p) << std::string(100000, '[') << std::string(100000, ']'); }},
        {"2 MiB",
         [&](const std::string& p) {
             // Valid content followed by 2u << 20 = 2,097,152 spaces, so the file exceeds the size
             // the host accepts despite its valid start.
             std::ofstream(p) << R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,)" << plugins << "}"
                              << std::string(2u << 20, ' ');
         }},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
        {"a symlink to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"writable by group",
         [&](const std::string& p) {
             std::ofstream(p) << R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,)" << plugins << "}";
             chmod(p.c_str(), 0620);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before each case, because mkfifo and symlink fail on an existing path. ofstream
        // would also write through the symlink to /dev/zero left by the previous case.
        std::filesystem::remove(box.list_file());
        c.make(box.list_file());
        zav_plugin_handler h;
        EXPECT_EQ(loaded_names(), std::vector<std::string>{"ZAV-YV-1"});
    }
}

TEST(PluginHost, BuiltinReplacedByName) {
    struct case_row {
        const char* what;
        std::string list;  // "Plugins" members
        std::vector<std::string> names;
    };
    plugin_sandbox box;
    const std::string lib = box.copy("", "libmine.so");
    box.copy("", box.builtin_directory() + "libzavyv.so");
    // A list entry whose lower-case name matches replaces the built-in. A disabled entry with the
    // exact name leaves the built-in in place.
    const case_row cases[] = {
        {"lower case name replaces the built-in", R"("zav-yv-1":{"dylib":")" + lib + "\"}", {"zav-yv-1"}},
        {"a disabled one does not", R"("ZAV-YV-1":{"Enabled":false,"dylib":")" + lib + "\"}", {"ZAV-YV-1"}},
        {"no list entry", "", {"ZAV-YV-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written raw because write_list would add "Enabled":true to every entry.
        box.write_raw(R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,"Plugins":{)" + c.list + "}}");
        zav_plugin_handler handler;
        EXPECT_EQ(loaded_names(), c.names);
    }
}

TEST(PluginHost, LifetimeAndTeardown) {
    plugin_sandbox box;
    message_capture messages;
    const std::string first = box.copy("", "libfirst.so");
    box.write_list({{"first", first}});
    {
        zav_plugin_handler one;
        // Two handlers share one host, so the entry point runs once for both.
        zav_plugin_handler two;
        test_plugin_control* c = control_of(two, "first");
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->calls(plugin_call::entry_point), 1u) << "two handlers share one host";
        EXPECT_TRUE(library_loaded(first));
    }
    // Once both handlers are gone, the library is no longer mapped.
    EXPECT_FALSE(library_loaded(first)) << "the last handler closes the library";

    // A new handler rereads the file; a listener left behind is reported, instances left open destroyed.
    const std::string second = box.copy("", "libsecond.so");
    // The rewritten file adds a second plug-in. The new handler must read it afresh rather than
    // reuse the old list.
    box.write_list({{"first", first}, {"second", second}});
    struct listener final : ZAV_plugin_interface_v2::find_interface::find_changed_interface {
        void on_changed() override {}
    } left_behind;
    void* keep = nullptr;
    {
        zav_plugin_handler h;
        EXPECT_EQ(loaded_names(), (std::vector<std::string>{"first", "second"}));
        // Never removed. The teardown must report it and still take the host off the plug-in's
        // listener list.
        h.get_find_interface()->add_listener(&left_behind);
        struct no_callbacks final : ZAV_recv_callbacks {
            ZAVlib_video_frame_v2_t* allocate_video(const plugin_video_format*, int32_t*, int32_t*,
                                                    uint8_t**) override {
                return nullptr;
            }
            ZAVlib_audio_frame_v3_t* allocate_audio(const plugin_audio_format*, int32_t*, int32_t*,
                                                    uint8_t**) override {
                return nullptr;
            }
            void allocate_metadata(const plugin_metadata_info*, char**) override {}
            void video_frame(ZAVlib_video_frame_v2_t*, bool, const plugin_video_format*) override {}
            void audio_frame(ZAVlib_audio_frame_v3_t*, bool, const plugin_audio_format*) override {}
            void metadata_frame(char*, bool, const plugin_metadata_info*) override {}
            void connection_state(bool) override {}
        } callbacks;
        ZAV_plugin_recv_create_t settings{"S", "plug://s", &callbacks, 1, nullptr, nullptr};
        void* instance = nullptr;
        ASSERT_TRUE(h.get_recv_interface()->create_instance(&instance, &settings));
        EXPECT_NE(instance, nullptr);
        // An extra reference keeps the library mapped after the host closes it, so its call
        // counters can still be read.
        keep = dlopen(first.c_str(), RTLD_NOW | RTLD_NOLOAD);  // to read its counts after the teardown
        ASSERT_NE(keep, nullptr);
    }
    EXPECT_TRUE(messages.has_line("[ERROR] Host application did nore remove all of it's find instances."));
    auto calls = reinterpret_cast<uint64_t (*)(int)>(dlsym(keep, "zav_test_plugin_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(static_cast<int>(plugin_call::recv_create)), 1u);
    EXPECT_EQ(calls(static_cast<int>(plugin_call::recv_destroy)), 1u) << "the open instance was destroyed";
    EXPECT_EQ(calls(static_cast<int>(plugin_call::remove_listener)), 1u) << "the host left the plug-in's list";
    dlclose(keep);
    // The second library had no extra reference, so the teardown unmapped it.
    EXPECT_FALSE(library_loaded(second));
}

// The owner's completion runs on the plug-in's thread and drops the last handler there: the library
// must not be closed under that thread.
TEST(PluginHost, LastReleaseOnPluginThread) {
    plugin_sandbox box;
    message_capture messages;
    const std::string lib = box.copy("", "libthreaded.so");
    box.write_list({{"threaded", lib}});

    // Held in a unique_ptr that the completion can reset from the plug-in's thread.
    auto handler = std::make_unique<zav_plugin_handler>();
    test_plugin_control* c = control_of(*handler, "threaded");
    ASSERT_NE(c, nullptr);
    struct owner final : ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type, ZAV_send_async_completion {
        void notify(uintptr_t) override {}
        void flags_changed(bool, bool) override {}
        void wanted_changed(bool, bool, bool) override {}
        void completed() override {
            { std::lock_guard<std::mutex> wait_for_free(gate); }
            // Drops the last handler on the plug-in's own thread. The host must then keep the
            // library mapped instead of closing it under that thread.
            handler->reset();
            done.set_value();
        }
        std::unique_ptr<zav_plugin_handler>* handler = nullptr;
        std::promise<void> done;
        std::mutex gate;
    } o;
    o.handler = &handler;
    auto* send = handler->get_send_interface();
    ZAV_plugin_interface_v2::send_interface::send_inst_interface* instance = nullptr;
    ZAV_plugin_send_create_t create{nullptr, &o};
    ASSERT_TRUE(send->create_instance(&instance, &create));
    // From here on the plug-in runs completions on its own thread rather than inside the send
    // call.
    c->complete_on_own_thread(true);
    const ZAVlib_metadata_frame_t frame{0, 0, "<x/>"};
    {
        std::unique_lock<std::mutex> hold(o.gate);  // the completion waits until the instance is freed
        instance->send_metadata(&frame, &o);
        send->free_instance(instance);
    }
    o.done.get_future().wait();
    // The completion reset the handler, so it is now empty.
    EXPECT_EQ(handler, nullptr);
    // The host logs that the library stays loaded instead of closing it.
    EXPECT_TRUE(messages.has_line("\"" + lib + "\" stays loaded"));
    EXPECT_TRUE(library_loaded(lib));

    // A new host maps the same file again and calls its entry point again.
    zav_plugin_handler again;
    test_plugin_control* c2 = control_of(again, "threaded");
    ASSERT_NE(c2, nullptr);
    // Two calls in all. The mapping kept from the first host is reused, so its count continues
    // from the first host's call.
    EXPECT_EQ(c2->calls(plugin_call::entry_point), 2u);
    const ZAV_plugin_source_t one{"Threaded (1)", "plug://1"};
    // The new host's aggregated find works over the reused library, which lists exactly this one
    // source.
    c2->set_sources(&one, 1);
    plugin_source_array list(again.get_find_interface());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list.begin()->name, "Threaded (1)");
}

}  // namespace
}  // namespace zav::testing
