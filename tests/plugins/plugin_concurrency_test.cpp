// The host under concurrent use (the ThreadSanitizer build runs this), plug-in faults, and a host made
// without the test seam, where HOME must not matter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugins/plugin_host_support.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using find_if = ZAV_plugin_interface_v2::find_interface;

// An in-process plug-in with a find interface whose list has holes, and operations that throw.
class faulty_plugin final : public ZAV_plugin_interface_v2_ex, public find_if {
public:
    bool is_valid() override { return true; }
    // Throws instead of returning. The test expects the host's aggregated receive create_instance
    // to return false, so an exception from a plug-in counts as no receive interface at all.
    ZAV_plugin_interface_v2::recv_interface* get_recv_interface() override { throw std::runtime_error("recv"); }
    ZAV_plugin_interface_v2::send_interface* get_send_interface() override { return nullptr; }
    // The plug-in serves as its own find interface, so the host's find aggregation calls
    // get_sources and release_sources below on this same object.
    find_if* get_find_interface() override { return this; }
    // Throws for every id. The test expects the host's get_interface(1) to come back as nullptr
    // rather than let the exception through.
    void* get_interface(uintptr_t) override { throw std::runtime_error("get_interface"); }
    bool add_plugin(const char*, std::shared_ptr<ZAV_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uintptr_t) override { return nullptr; }

    void add_listener(find_changed_interface*) override {}
    void remove_listener(find_changed_interface*) override {}
    // Reports all three entries, including one with a null name and one with a null URL. The host
    // must drop those two before building its list.
    const ZAV_plugin_source_t* get_sources(uint32_t* count) override {
        *count = 3;
        return list;
    }
    // Counted so the test can check that the host hands the list back exactly once after reading
    // it.
    void release_sources() override { ++released; }

    // In order: a null name, a null URL, then the only entry with both texts set.
    ZAV_plugin_source_t list[3] = {{nullptr, "plug://no-name"}, {"No URL", nullptr}, {"Whole", "plug://whole"}};
    std::atomic<int> released{0};
};

TEST(PluginHostFaults, NullTextsSkippedAndThrowsCountAsNothing) {
    plugin_sandbox box;
    // An empty "Plugins" object, so no library from the list file joins the host and the sources
    // come from the plug-in added below.
    box.write_list({});
    zav_plugin_handler h;
    auto faulty = std::make_shared<faulty_plugin>();
    // Added in-process under a name, with shared ownership, so the host can call it while the test
    // still holds it.
    ASSERT_TRUE(h.add_plugin("faulty", faulty));
    plugin_source_array list(h.get_find_interface());
    // Of the three entries only "Whole" has both a name and a URL. The two holes are skipped
    // rather than passed on as null texts.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list.begin()->name, "Whole");
    EXPECT_EQ(faulty->released, 1);
    EXPECT_EQ(h.get_interface(1), nullptr);
    ZAV_plugin_recv_create_t settings{};
    void* instance = nullptr;
    // The plug-in's get_recv_interface throws. The aggregated create must report failure and leave
    // the caller running.
    EXPECT_FALSE(h.get_recv_interface()->create_instance(&instance, &settings));
}

TEST(PluginHostConcurrency, FindReceiveAndAddFromManyThreads) {
    plugin_sandbox box;
    box.write_list({{"busy", box.copy("", "libbusy.so")}});
    zav_plugin_handler h;
    // Null when no loaded plug-in answers the control id under that name, for example when the
    // copy was refused.
    test_plugin_control* c = control_of(h, "busy");
    ASSERT_NE(c, nullptr);
    const ZAV_plugin_source_t sources[2] = {{"Busy (1)", "plug://1"}, {"Busy (2)", "plug://2"}};
    // Two sources, so every listing in the find thread below must see exactly 2, however the other
    // threads interleave.
    c->set_sources(sources, 2);
    auto* find = h.get_find_interface();
    auto* receive = h.get_recv_interface();
    // Counts every notification. At the end the count must equal rounds, so each fire_changed
    // reaches this listener exactly once, whichever flag it carries.
    struct listener final : find_if::find_changed_interface {
        void on_changed() override { calls.fetch_add(1); }
        std::atomic<int> calls{0};
    } l;
    find->add_listener(&l);

    const int rounds = under_emulation() ? 50 : 300;
    // Collects failures from the worker threads. It is checked only after all of them are joined.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Lists the sources repeatedly while the other threads fire changes, add plug-ins and create
    // instances.
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            plugin_source_array list(find);
            if (list.size() != 2) failed = true;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) c->fire_changed((i & 1) != 0);
    });
    // Adds 20 in-process plug-ins with distinct names and no interfaces while the others walk the
    // host. Each add must succeed.
    threads.emplace_back([&] {
        struct none final : ZAV_plugin_interface_v2_ex {
            bool is_valid() override { return true; }
            recv_interface* get_recv_interface() override { return nullptr; }
            send_interface* get_send_interface() override { return nullptr; }
            find_interface* get_find_interface() override { return nullptr; }
            void* get_interface(uintptr_t) override { return nullptr; }
            bool add_plugin(const char*, std::shared_ptr<ZAV_plugin_interface_v2_ex>) override { return false; }
            void* get_interface_by_name(const char*, uintptr_t) override { return nullptr; }
        };
        for (int i = 0; i < 20; ++i) {
            if (!h.add_plugin(("added " + std::to_string(i)).c_str(), std::make_shared<none>())) failed = true;
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            // Callbacks that allocate nothing and ignore every frame. Only instance creation and
            // destruction are exercised here.
            struct callbacks final : ZAV_recv_callbacks {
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
            } cb;
            ZAV_plugin_recv_create_t settings{"S", "plug://s", &cb, 1, nullptr, nullptr};
            for (int i = 0; i < rounds; ++i) {
                void* instance = nullptr;
                if (!receive->create_instance(&instance, &settings)) failed = true;
                receive->destroy_instance(instance);
            }
        });
    }
    // Sends one metadata frame per round and counts completions. The count is read right after the
    // loop with no waiting, so each completion must have run by then.
    threads.emplace_back([&] {
        struct owner final : ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type,
                             ZAV_send_async_completion {
            void notify(uintptr_t) override {}
            void flags_changed(bool, bool) override {}
            void wanted_changed(bool, bool, bool) override {}
            void completed() override { ++completions; }
            std::atomic<int> completions{0};
        } o;
        auto* send = h.get_send_interface();
        ZAV_plugin_send_create_t create{nullptr, &o};
        const ZAVlib_metadata_frame_t frame{0, 0, "<m/>"};
        for (int i = 0; i < rounds; ++i) {
            ZAV_plugin_interface_v2::send_interface::send_inst_interface* instance = nullptr;
            if (!send->create_instance(&instance, &create)) {
                failed = true;
                // A failed create leaves no instance to send on or free.
                continue;
            }
            instance->send_metadata(&frame, &o);
            send->free_instance(instance);
        }
        if (o.completions.load() != rounds) failed = true;
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    // One notification per fire_changed call. None are lost and none are duplicated under
    // contention.
    EXPECT_EQ(l.calls.load(), rounds);
    EXPECT_EQ(c->calls(plugin_call::recv_create), c->calls(plugin_call::recv_destroy));
    // Removed before l leaves scope, so the host keeps no pointer to it.
    find->remove_listener(&l);
}

// Without the seam the host reads the effective user's list file; a HOME naming another directory
// with a list file changes nothing.
TEST(PluginHostConcurrency, HomeIsNotLookedAt) {
    plugin_sandbox box;  // only for its directory and the library copy
    const std::string lib = box.copy("", "libhome.so");
    const std::string home = box.path() + "home/";
    // Runs in a child process, so changing HOME and dropping the sandbox's paths do not affect
    // this test process or later tests.
    const child_result r = run_in_child([&] {
        std::filesystem::create_directories(home + ".zav");
        // A well-formed list file in the fake home that names the copied library under "home". It
        // would load if the host followed HOME.
        std::ofstream(home + ".zav/zav-plugins.v1.json")
            << R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,"Plugins":{"home":{"dylib":")" + lib + "\"}}}";
        setenv("HOME", home.c_str(), 1);
        // Drops the sandbox's list file and built-in directory, so the host falls back to its own
        // lookup.
        Processing::ZAV::plugins::plugin_detection::clear_test_paths();
        zav_plugin_handler h;
        // The answer comes back as the child's output. "ignored" means no plug-in named "home"
        // answers the control id.
        return std::string(h.get_interface_by_name("home", test_plugin_control_id) == nullptr ? "ignored" : "loaded");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.output, "ignored");
}

}  // namespace
}  // namespace zav::testing
