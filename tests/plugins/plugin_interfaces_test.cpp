// The host's aggregated interfaces: find (configured sources, duplicates, the cached array and its
// lock, listeners), receive, lookup by name, add_plugin, and the send fan-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/finder.h"
#include "foundation/config.h"
#include "tests/plugins/plugin_host_support.h"
#include "tests/support/emulation.h"

namespace zav::testing {
namespace {

using send_if = ZAV_plugin_interface_v2::send_interface;
using send_instance_if = send_if::send_inst_interface;
using send_callbacks_if = send_if::send_data_callbacks_type;

std::vector<std::string> listed(ZAV_plugin_interface_v2_ex& h) {
    std::vector<std::string> out;
    plugin_source_array list(h.get_find_interface());
    for (const auto& s : list) out.push_back(std::string(s.name) + "=" + s.url);
    return out;
}

struct no_callbacks final : ZAV_recv_callbacks {
    ZAVlib_video_frame_v2_t* allocate_video(const plugin_video_format*, int32_t*, int32_t*, uint8_t**) override {
        return nullptr;
    }
    ZAVlib_audio_frame_v3_t* allocate_audio(const plugin_audio_format*, int32_t*, int32_t*, uint8_t**) override {
        return nullptr;
    }
    void allocate_metadata(const plugin_metadata_info*, char**) override {}
    void video_frame(ZAVlib_video_frame_v2_t*, bool, const plugin_video_format*) override {}
    void audio_frame(ZAVlib_audio_frame_v3_t*, bool, const plugin_audio_format*) override {}
    void metadata_frame(char*, bool, const plugin_metadata_info*) override {}
    void connection_state(bool) override {}
};

struct counting_listener final : ZAV_plugin_interface_v2::find_interface::find_changed_interface {
    explicit counting_listener(std::vector<int>* order = nullptr, int id = 0) : order(order), id(id) {}
    void on_changed() override {
        ++calls;
        if (order != nullptr) order->push_back(id);
    }
    std::atomic<int> calls{0};
    std::vector<int>* order;
    int id;
};

// Each case writes a fresh plug-in list, with or without the find plug-in, plus the given
// "Sources" members. It then builds a new handler and checks the merged list twice: through
// listed, and through the raw get_sources/release_sources pair.
TEST(PluginInterfaces, FindTable) {
    plugin_sandbox box;
    const std::string lib = box.copy("", "libfind.so");
    // This single configured source supplies the address that the duplicate cases repeat with a
    // different case, port or scheme.
    const std::string configured = R"j("c":{"Name":"Configured (1)","IP":"zav://10.0.0.1:5961"})j";
    struct find_case {
        const char* what;
        bool with_plugin;
        std::string sources;                      // "Sources" members
        std::vector<ZAV_plugin_source_t> plugin;  // what the plug-in lists
        std::vector<std::string> expected;
    };
    // Plug-in sources come before configured ones. A plug-in source is dropped when its address
    // matches a configured one except for the scheme's letter case or the port. A different scheme
    // is kept, as is an encoded configured address, while its plain twin from the plug-in is
    // dropped.
    const find_case cases[] = {
        {"nothing listed", false, "", {}, {}},
        {"configured sources only", false, configured, {}, {"Configured (1)=zav://10.0.0.1:5961"}},
        {"plug-in sources first, then configured ones",
         true,
         configured,
         {{"P (a)", "plug://a"}, {"P (b)", "plug://b"}},
         {"P (a)=plug://a", "P (b)=plug://b", "Configured (1)=zav://10.0.0.1:5961"}},
        {"duplicates by case and by port dropped, another scheme kept",
         true,
         configured,
         {{"Dup (case)", "ZAV://10.0.0.1:5961"},
          {"Dup (port)", "zav://10.0.0.1:7000"},
          {"Other", "http://10.0.0.1:5961"}},
         {"Other=http://10.0.0.1:5961", "Configured (1)=zav://10.0.0.1:5961"}},
        {"encoded configured address drops its plain twin",
         true,
         R"("e":{"Name":"Enc","IP":"ZAV-YV-CRYPTO-V1://emF2Oi8vMTAuMC4wLjE6NTk2MQ=="})",
         {{"Twin", "zav://10.0.0.1:1"}},
         {"Enc=ZAV-YV-CRYPTO-V1://emF2Oi8vMTAuMC4wLjE6NTk2MQ=="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> plugins;
        // Only cases with with_plugin list the find plug-in; the others test configured sources
        // alone.
        if (c.with_plugin) plugins.emplace_back("find", lib);
        box.write_list(plugins, c.sources);
        // The handler is built after write_list, so each iteration's handler sees that case's
        // list.
        zav_plugin_handler h;
        if (c.with_plugin) {
            // This sets what the plug-in reports and then fires its change report, so the host's
            // list reflects these sources before listed reads it.
            control_of(h, "find")->set_sources(c.plugin.data(), static_cast<uint32_t>(c.plugin.size()));
            control_of(h, "find")->fire_changed(false);
        }
        EXPECT_EQ(listed(h), c.expected);
        // The count starts at 99, so the check shows that get_sources really writes it, including
        // 0 for the empty case.
        uint32_t count = 99;
        auto* find = h.get_find_interface();
        const ZAV_plugin_source_t* list = find->get_sources(&count);
        EXPECT_EQ(count, c.expected.size());
        // Every non-null get_sources is paired with release_sources; CachedArrayAndListeners shows
        // that another caller waits until the release.
        if (list != nullptr) find->release_sources();
        list = find->get_sources(nullptr);  // a null count pointer is allowed
        // An empty list gives a null array, so release_sources is called only after a non-null
        // result.
        EXPECT_EQ(list != nullptr, !c.expected.empty());
        if (list != nullptr) find->release_sources();
    }
}

// Listener order and duplicates, reuse of one cached array, the hold get_sources keeps until
// release_sources, and listener removal.
TEST(PluginInterfaces, CachedArrayAndListeners) {
    plugin_sandbox box;
    box.write_list({{"find", box.copy("", "libfind.so")}});
    zav_plugin_handler h;
    test_plugin_control* c = control_of(h, "find");
    auto* find = h.get_find_interface();
    const ZAV_plugin_source_t one{"P (1)", "plug://1"};
    c->set_sources(&one, 1);

    std::vector<int> order;
    counting_listener a(&order, 1), b(&order, 2);
    find->add_listener(&a);
    find->add_listener(&b);
    // A listener registered twice is called once per registration, in registration order, so one
    // report yields 1, 2, 1.
    find->add_listener(&a);  // twice: called twice
    c->fire_changed(false);
    c->fire_changed(true);  // also from the plug-in's own thread
    // The two reports each give 1, 2, 1, whether fired on the caller's thread or the plug-in's.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 1, 2, 1}));

    // Two reports, one rebuild; unchanged afterwards: the same array, the plug-in not asked.
    const uint64_t asked = c->calls(plugin_call::get_sources);
    uint32_t n = 0;
    const ZAV_plugin_source_t* first = find->get_sources(&n);
    ASSERT_NE(first, nullptr);
    find->release_sources();
    const ZAV_plugin_source_t* second = find->get_sources(&n);
    find->release_sources();
    EXPECT_EQ(first, second);
    EXPECT_EQ(c->calls(plugin_call::get_sources), asked + 1);

    // A second thread's get_sources waits for release_sources.
    ASSERT_NE(find->get_sources(&n), nullptr);
    std::atomic<bool> got{false};
    std::thread other([&] {
        plugin_source_array l(find);
        got = true;
    });
    // After 20 ms the other thread has had time to reach the wait, so got being still false means
    // it has not yet obtained the array.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    // The release lets the waiting thread through; join then waits until it has set got and
    // released its own array.
    find->release_sources();
    other.join();
    EXPECT_TRUE(got.load());

    // Each remove_listener call takes out one registration. a's two registrations need two calls,
    // and the second call for b finds nothing.
    find->remove_listener(&a);
    find->remove_listener(&a);
    find->remove_listener(&b);
    find->remove_listener(&b);  // not there any more: nothing happens
    order.clear();
    c->fire_changed(false);
    // With every registration removed, a report reaches no listener.
    EXPECT_TRUE(order.empty());
}

// A plug-in added in-process: valid or not, with a name to look up.
class inproc_plugin final : public ZAV_plugin_interface_v2_ex, public send_if {
public:
    // valid_ is what is_valid returns. id_ is the only id that get_interface answers, and an id of
    // 0 answers none.
    explicit inproc_plugin(bool valid = true, uintptr_t id = 0) : valid_(valid), id_(id) {}
    bool is_valid() override { return valid_; }
    ZAV_plugin_interface_v2::recv_interface* get_recv_interface() override { return nullptr; }
    send_if* get_send_interface() override { return this; }
    ZAV_plugin_interface_v2::find_interface* get_find_interface() override { return nullptr; }
    void* get_interface(uintptr_t id) override { return id == id_ && id_ != 0 ? this : nullptr; }
    bool add_plugin(const char*, std::shared_ptr<ZAV_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uintptr_t) override { return nullptr; }

    // Send: one instance at a time; frames kept for completing later when `hold` is set.
    struct instance final : send_instance_if {
        // There is only one instance per inproc_plugin, the_instance, and it refers back to its
        // plug-in for the counters, the hold flag and the held list.
        explicit instance(inproc_plugin& p) : p(p) {}
        void send_video(const void*, ZAV_send_async_completion* done) override { take(done, p.videos); }
        void send_audio(const void*, ZAV_send_async_completion* done) override { take(done, p.audios); }
        void send_metadata(const void*, ZAV_send_async_completion* done) override { take(done, p.metadata); }
        // The frame is counted in the given counter. It is then either completed at once, or,
        // while hold is set, its completion is stored under mutex for complete_held to finish
        // later.
        void take(ZAV_send_async_completion* done, std::atomic<int>& count) {
            ++count;
            if (p.hold) {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.held.push_back(done);
            } else {
                done->completed();
            }
        }
        inproc_plugin& p;
    };
    // mode chooses the outcome. With 1, it reports success without writing *out. With 2, it
    // refuses. Otherwise it keeps the owner's callbacks, so the tests can drive reports, and hands
    // out the_instance.
    bool create_instance(send_instance_if** out, const ZAV_plugin_send_create_t* create) override {
        if (mode == 1) return true;  // true without an instance
        if (mode == 2) return false;
        callbacks = create->callbacks;
        *out = &the_instance;
        return true;
    }
    // Freeing only counts, which lets the tests see which children the host freed.
    void free_instance(send_instance_if*) override { ++freed; }
    // The held list is swapped out under the lock and completed outside it, so completed never
    // runs while mutex is held.
    void complete_held() {
        std::vector<ZAV_send_async_completion*> now;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now.swap(held);
        }
        for (auto* d : now) d->completed();
    }

    // mode 0 gives a normal creation; see create_instance for the others.
    int mode = 0;
    bool hold = false;
    send_callbacks_if* callbacks = nullptr;
    std::atomic<int> videos{0}, audios{0}, metadata{0}, freed{0};
    std::mutex mutex;
    // held is guarded by mutex because take and complete_held may run on different threads.
    std::vector<ZAV_send_async_completion*> held;
    instance the_instance{*this};

private:
    bool valid_;
    uintptr_t id_;
};

TEST(PluginInterfaces, ReceiveLookupAndAdd) {
    plugin_sandbox box;
    box.write_list({{"Recv", box.copy("", "librecv.so")}});
    zav_plugin_handler h;
    test_plugin_control* c = control_of(h, "recv");
    // The list names the plug-in "Recv" but it is found as "recv".
    ASSERT_NE(c, nullptr) << "names match without regard to case";
    auto* receive = h.get_recv_interface();
    no_callbacks callbacks;

    // instance starts non-null, so the next check shows that a failed create writes null.
    void* instance = reinterpret_cast<void*>(1);
    ZAV_plugin_recv_create_t without{"S", "plug://s", nullptr, 1, nullptr, nullptr};
    EXPECT_FALSE(receive->create_instance(&instance, &without));
    EXPECT_EQ(instance, nullptr);
    // Null callbacks fail in the host itself, before any plug-in is asked.
    EXPECT_EQ(c->calls(plugin_call::recv_create), 0u) << "null callbacks: no plug-in asked";
    // A null out pointer or null settings also fail.
    EXPECT_FALSE(receive->create_instance(nullptr, &without));
    EXPECT_FALSE(receive->create_instance(&instance, nullptr));

    ZAV_plugin_recv_create_t settings{"S", "plug://s", &callbacks, 1, nullptr, nullptr};
    // When the plug-in declines, the host's create_instance fails too.
    c->refuse_creations(true);
    EXPECT_FALSE(receive->create_instance(&instance, &settings));
    c->refuse_creations(false);
    ASSERT_TRUE(receive->create_instance(&instance, &settings));
    int unknown = 0;
    // destroy_instance ignores pointers it never handed out and instances already destroyed, so
    // the plug-in sees exactly one destroy.
    receive->destroy_instance(&unknown);  // never handed out: ignored
    EXPECT_EQ(c->calls(plugin_call::recv_destroy), 0u);
    receive->destroy_instance(instance);
    receive->destroy_instance(instance);  // already gone: ignored
    EXPECT_EQ(c->calls(plugin_call::recv_destroy), 1u);

    // An unknown name yields null. The bare get_interface finds test_plugin_control_id in the
    // loaded plug-in and gives null for an id nobody answers.
    EXPECT_EQ(h.get_interface_by_name("nobody", test_plugin_control_id), nullptr);
    EXPECT_NE(h.get_interface(test_plugin_control_id), nullptr);
    EXPECT_EQ(h.get_interface(12345), nullptr);

    // add_plugin refuses a name already taken, compared without regard to case, as well as an
    // invalid plug-in and a null one. The accepted plug-in is then found by its own name in any
    // case, and under no other name.
    EXPECT_FALSE(h.add_plugin("RECV", std::make_shared<inproc_plugin>())) << "the name is taken, in any case";
    EXPECT_FALSE(h.add_plugin("invalid", std::make_shared<inproc_plugin>(false)));
    EXPECT_FALSE(h.add_plugin("null", nullptr));
    auto added = std::make_shared<inproc_plugin>(true, 77);
    EXPECT_TRUE(h.add_plugin("added", added));
    EXPECT_EQ(h.get_interface_by_name("ADDED", 77), added.get());
    EXPECT_EQ(h.get_interface_by_name("recv", 77), nullptr);
}

// The owner of a send instance: counts completions and keeps the merged reports.
struct send_owner final : send_callbacks_if, ZAV_send_async_completion {
    // Each report merged from the children is recorded as it arrives, so the tests can compare the
    // whole sequence.
    void notify(uintptr_t v) override { notified = v; }
    void flags_changed(bool a, bool b) override { flags.push_back({a, b}); }
    void wanted_changed(bool v0, bool v1, bool audio) override { wanted.push_back({v0, v1, audio}); }
    void completed() override { ++completions; }
    std::atomic<int> completions{0};
    uintptr_t notified = 0;
    std::vector<std::vector<bool>> flags, wanted;
};

// Sixteen zeroed bytes with the stream number in bytes 12 to 15, in host byte order. Below, that
// number alone decides which children receive a video or audio frame.
struct video_record {
    uint8_t bytes[16] = {};
    explicit video_record(int32_t stream) { std::memcpy(bytes + 12, &stream, 4); }
};

TEST(PluginInterfaces, SendFanOut) {
    plugin_sandbox box;
    // The list is empty, so no loaded plug-in can send, and create fails before any plug-in is
    // added.
    box.write_list({});
    zav_plugin_handler h;
    auto* send = h.get_send_interface();
    send_owner owner;
    // The preset non-null value shows that the failed create writes null.
    send_instance_if* instance = reinterpret_cast<send_instance_if*>(1);
    ZAV_plugin_send_create_t create{nullptr, &owner};
    EXPECT_FALSE(send->create_instance(&instance, &create)) << "no plug-in sends";
    EXPECT_EQ(instance, nullptr);

    auto a = std::make_shared<inproc_plugin>();
    auto b = std::make_shared<inproc_plugin>();
    auto none = std::make_shared<inproc_plugin>();
    // none reports success but gives no instance, so the host never frees it.
    none->mode = 1;  // true without an instance: not a child
    ASSERT_TRUE(h.add_plugin("a", a));
    ASSERT_TRUE(h.add_plugin("b", b));
    ASSERT_TRUE(h.add_plugin("none", none));
    ZAV_plugin_send_create_t no_callbacks_create{nullptr, nullptr};
    // Null callbacks are refused even with sending children present.
    EXPECT_FALSE(send->create_instance(&instance, &no_callbacks_create));
    ASSERT_TRUE(send->create_instance(&instance, &create));

    // Nobody wants anything: video and audio complete at once, metadata reaches both.
    const video_record v0(0), v1(1), v2(2);
    instance->send_video(&v0, &owner);
    instance->send_audio(&v0, &owner);
    instance->send_metadata(&v0, &owner);
    // Video and audio complete at once because no child wants them. Metadata goes to both a and b,
    // yet the owner hears once, for 3 completions in all.
    EXPECT_EQ(owner.completions, 3);
    EXPECT_EQ(a->videos + a->audios + b->videos + b->audios, 0);
    EXPECT_EQ(a->metadata + b->metadata, 2);

    // Merged reports.
    a->callbacks->wanted_changed(true, false, false);
    b->callbacks->wanted_changed(true, false, false);
    a->callbacks->wanted_changed(false, false, false);
    b->callbacks->wanted_changed(false, false, false);
    b->callbacks->wanted_changed(false, false, false);  // no difference: no call
    using w = std::vector<bool>;
    EXPECT_EQ(
        owner.wanted,
        (std::vector<w>{{true, false, false}, {true, false, false}, {true, false, false}, {false, false, false}}));
    // A single child's flags and notify value are passed to the owner unchanged.
    a->callbacks->flags_changed(true, false);
    EXPECT_EQ(owner.flags, (std::vector<w>{{true, false}}));
    b->callbacks->notify(42);
    EXPECT_EQ(owner.notified, 42u);

    // One wants stream 0 and holds its frames: the owner hears once, after it completes.
    a->callbacks->wanted_changed(true, false, false);
    a->hold = true;
    owner.completions = 0;
    instance->send_video(&v0, &owner);
    instance->send_video(&v1, &owner);  // wanted by nobody
    instance->send_video(&v2, &owner);  // stream 2: nobody
    // v1 and v2 complete at once because no child wants stream 1 or 2. v0 reaches only a and waits
    // for a's held completion, which complete_held then delivers as the third.
    EXPECT_EQ(owner.completions, 2);
    EXPECT_EQ(a->videos, 1);
    a->complete_held();
    EXPECT_EQ(owner.completions, 3);

    // A completion after free_instance still reaches the owner.
    instance->send_metadata(&v0, &owner);
    send->free_instance(instance);
    EXPECT_EQ(a->freed + b->freed, 2);
    EXPECT_EQ(none->freed, 0);
    a->complete_held();
    EXPECT_EQ(owner.completions, 4);
    // A null instance is accepted and does nothing.
    send->free_instance(nullptr);
}

TEST(PluginInterfaces, SendFromPluginThread) {
    plugin_sandbox box;
    box.write_list({{"threaded", box.copy("", "libsend.so")}});
    zav_plugin_handler h;
    test_plugin_control* c = control_of(h, "threaded");
    auto* send = h.get_send_interface();
    auto in_process = std::make_shared<inproc_plugin>();
    ASSERT_TRUE(h.add_plugin("inproc", in_process));

    send_owner owner;
    // The loaded plug-in reports wanted while inside create_instance, and that report reaches the
    // owner before create_instance returns.
    c->report_during_create(true);  // reports from inside create_instance reach the owner
    send_instance_if* instance = nullptr;
    ZAV_plugin_send_create_t create{nullptr, &owner};
    ASSERT_TRUE(send->create_instance(&instance, &create));
    EXPECT_EQ(owner.wanted, (std::vector<std::vector<bool>>{{true, false, false}}));
    // The in-process child also wants stream 0, so every video goes to both children: the loaded
    // one completes on its own thread, the in-process one at once.
    in_process->callbacks->wanted_changed(true, false, false);
    c->complete_on_own_thread(true);

    // Sends from two threads, completed on the plug-in's thread and at once in-process: each exactly once.
    const int per_thread = under_emulation() ? 1000 : 5000;
    struct counted final : ZAV_send_async_completion {
        void completed() override { count.fetch_add(1); }
        std::atomic<int> count{0};
    };
    // There is one completion object per send, so a count other than 1 shows a lost or repeated
    // completion.
    std::vector<counted> done(2 * per_thread);
    const video_record v0(0);
    auto sender = [&](int first) {
        for (int i = 0; i < per_thread; ++i) instance->send_video(&v0, &done[first + i]);
    };
    std::thread t1(sender, 0), t2(sender, per_thread);
    t1.join();
    t2.join();
    // Counts are checked only after drain on the plug-in control.
    c->drain();
    for (const counted& d : done) ASSERT_EQ(d.count.load(), 1);
    // Every send from both threads reached the loaded plug-in.
    EXPECT_EQ(c->calls(plugin_call::send_video), static_cast<uint64_t>(2 * per_thread));
    send->free_instance(instance);
}

// A finder of the "public" group lists the plug-in's sources among the others and wakes on its reports.
TEST(PluginInterfaces, FinderListsPluginSources) {
    plugin_sandbox box;
    box.write_list({{"find", box.copy("", "libfinder.so")}});
    zav_plugin_handler h;
    test_plugin_control* c = control_of(h, "find");
    // An empty configuration object is used, so the plug-in's source is the one expected to
    // appear.
    Processing::ZAV::Config::config conf("{}", true);
    zav::reference::mdns::finder f(conf, "_zav._tcp", true, "public", false, "", true, true, true, false);
    // This first call's result is ignored; the call after the plug-in's report must return true.
    f.wait_for_change(0);
    const ZAV_plugin_source_t one{"Plug (one)", "plug://one"};
    c->set_sources(&one, 1);
    c->fire_changed(true);
    EXPECT_TRUE(f.wait_for_change(0));
    bool seen = false;
    // The finder's current sources must include the plug-in's source by name.
    for (const auto& s : f.get_current_sources()) seen = seen || s.name == "Plug (one)";
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace zav::testing
