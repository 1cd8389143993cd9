// The plug-in host against doing the same by hand, in the same run:
// - plugin_host_create: a handler made and dropped (list file read and checked, library checked and
//   loaded, entry point, teardown and dlclose) against dlopen, dlsym, entry point, release and dlclose
//   of the same file.
// - plugin_get_sources_cached_100: the cached array of 100 plug-in sources taken and released
//   against 100 records read under a mutex.
// - plugin_send_video_2: one video frame through the send fan-out to two plug-ins that complete at
//   once against both plug-in instances called directly with one atomic counter. Counter: heap
//   allocations per frame (expect 0).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../foundation/allocation_counter.h"
#include "plugins/plugin_detection.h"
#include "plugins/zav_plugin_handler.h"
#include "test_plugin_control.h"

namespace {

using Processing::ZAV::plugins::plugin_detection;
using send_if = ZAV_plugin_interface_v2::send_interface;

// A private directory with a copy of the test plug-in and a list file naming it.
struct plugin_files {
    // Creates a fresh mkdtemp directory, copies the test library into it, and writes a list file
    // naming the copy. set_test_paths then points plugin_detection at the list and the directory.
    plugin_files() {
        // mkdtemp rewrites the six X characters inside this writable array and returns it.
        char pattern[] = "/tmp/zav_bench_plugins_XXXXXX";
        dir = mkdtemp(pattern);
        dir += "/";
        library = dir + "libbench.so";
        std::filesystem::copy_file(std::string(ZAV_TEST_PLUGIN_DIR) + "libzav_test_plugin.so", library);
        chmod(library.c_str(), 0755);
        std::ofstream(dir + "zav-plugins.v1.json")
            << R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,"Plugins":{"bench":{"dylib":")" + library + "\"}}}";
        chmod((dir + "zav-plugins.v1.json").c_str(), 0600);
        plugin_detection::set_test_paths(dir + "zav-plugins.v1.json", dir);
    }
    // Test paths are cleared before the directory goes. The error_code overload of remove_all
    // reports failure without throwing from the destructor.
    ~plugin_files() {
        plugin_detection::clear_test_paths();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string library;
};

// Each iteration constructs and destroys a handler, so the row covers a full load and teardown.
// The files are written once, outside the loop.
void plugin_host_create_zav(benchmark::State& state) {
    plugin_files files;
    for (auto _ : state) {
        zav_plugin_handler h;
        benchmark::DoNotOptimize(&h);
    }
}
BENCHMARK(plugin_host_create_zav)->Name("plugin_host_create/zav");

void plugin_host_create_dlopen(benchmark::State& state) {
    plugin_files files;
    for (auto _ : state) {
        // RTLD_NOW binds every symbol at load time, so symbol resolution is paid inside the timed
        // loop.
        void* lib = dlopen(files.library.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto* entry = reinterpret_cast<ZAV_plugin_entry_t*>(dlsym(lib, ZAV_plugin_entry_name));
        std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin;
        // The entry point fills the shared_ptr. Resetting it before dlclose releases the plug-in
        // while its code is still mapped.
        entry(&plugin);
        plugin.reset();
        dlclose(lib);
    }
}
BENCHMARK(plugin_host_create_dlopen)->Name("plugin_host_create/dlopen");

// Gives 100 sources to the test plug-in through its control interface, then times get_sources and
// release_sources in pairs.
void plugin_get_sources_cached_100_zav(benchmark::State& state) {
    plugin_files files;
    zav_plugin_handler h;
    auto* control = static_cast<zav::testing::test_plugin_control*>(
        h.get_interface_by_name("bench", zav::testing::test_plugin_control_id));
    std::vector<std::string> names, urls;
    std::vector<ZAV_plugin_source_t> records;
    for (int i = 0; i < 100; ++i) {
        names.push_back("Bench (" + std::to_string(i) + ")");
        urls.push_back("plug://" + std::to_string(i));
    }
    // The pointers are taken in a second loop, after names and urls stop growing. A reallocation
    // during push_back could move short strings and leave earlier c_str pointers dangling.
    for (int i = 0; i < 100; ++i) records.push_back({names[i].c_str(), urls[i].c_str()});
    control->set_sources(records.data(), 100);
    auto* find = h.get_find_interface();
    for (auto _ : state) {
        uint32_t count = 0;
        const ZAV_plugin_source_t* list = find->get_sources(&count);
        uintptr_t sum = 0;
        // Summing the name pointers reads every record without comparing any text.
        for (uint32_t i = 0; i < count; ++i) sum += reinterpret_cast<uintptr_t>(list[i].name);
        benchmark::DoNotOptimize(sum);
        find->release_sources();
    }
}
BENCHMARK(plugin_get_sources_cached_100_zav)->Name("plugin_get_sources_cached_100/zav");

// The same 100 records, read under one lock per iteration, with the records built outside the
// timed loop.
void plugin_get_sources_cached_100_mutex_vector(benchmark::State& state) {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < 100; ++i)
        texts.emplace_back("Bench (" + std::to_string(i) + ")", "plug://" + std::to_string(i));
    std::vector<ZAV_plugin_source_t> records;
    // Built after texts is complete, for the same pointer-stability reason as above.
    for (const auto& [n, u] : texts) records.push_back({n.c_str(), u.c_str()});
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        uintptr_t sum = 0;
        for (const auto& r : records) sum += reinterpret_cast<uintptr_t>(r.name);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(plugin_get_sources_cached_100_mutex_vector)->Name("plugin_get_sources_cached_100/mutex_vector");

// A plug-in that wants video stream 0 and completes every frame at once.
class eager_plugin final : public ZAV_plugin_interface_v2_ex, public send_if, public send_if::send_inst_interface {
public:
    bool is_valid() override { return true; }
    ZAV_plugin_interface_v2::recv_interface* get_recv_interface() override { return nullptr; }
    send_if* get_send_interface() override { return this; }
    ZAV_plugin_interface_v2::find_interface* get_find_interface() override { return nullptr; }
    void* get_interface(uintptr_t) override { return nullptr; }
    bool add_plugin(const char*, std::shared_ptr<ZAV_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uintptr_t) override { return nullptr; }
    // Calls wanted_changed(true, false, false) on the creator's callbacks as soon as it is
    // created, then returns itself as the instance.
    bool create_instance(send_if::send_inst_interface** out, const ZAV_plugin_send_create_t* create) override {
        create->callbacks->wanted_changed(true, false, false);
        *out = static_cast<send_if::send_inst_interface*>(this);
        return true;
    }
    void free_instance(send_if::send_inst_interface*) override {}
    // Counts the frame and completes on the calling thread, so both completions of a two-plug-in
    // fan-out happen inside send_video.
    void send_video(const void*, ZAV_send_async_completion* done) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        done->completed();
    }
    void send_audio(const void*, ZAV_send_async_completion* done) override { done->completed(); }
    void send_metadata(const void*, ZAV_send_async_completion* done) override { done->completed(); }
    std::atomic<uint64_t> frames{0};
};

// Serves as both the callbacks given at creation and the final completion; completed counts each
// call.
struct owner final : send_if::send_data_callbacks_type, ZAV_send_async_completion {
    void notify(uintptr_t) override {}
    void flags_changed(bool, bool) override {}
    void wanted_changed(bool, bool, bool) override {}
    void completed() override { done.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<uint64_t> done{0};
};

void plugin_send_video_2_zav(benchmark::State& state) {
    plugin_files files;
    // Truncates the list file to an empty Plugins object before the handler is built, so the send
    // targets are the two eager_plugin objects added by hand.
    std::ofstream(files.dir + "zav-plugins.v1.json", std::ios::trunc)
        << R"({"ZAV_MAJOR_VERSION":1,"ZAV_MINOR_VERSION":0,"Plugins":{}})";
    zav_plugin_handler h;
    auto a = std::make_shared<eager_plugin>();
    auto b = std::make_shared<eager_plugin>();
    h.add_plugin("a", a);
    h.add_plugin("b", b);
    auto* send = h.get_send_interface();
    owner o;
    send_if::send_inst_interface* instance = nullptr;
    // The callbacks are o.
    ZAV_plugin_send_create_t create{nullptr, &o};
    send->create_instance(&instance, &create);
    uint8_t frame[16] = {};
    for (int i = 0; i < 1000; ++i) instance->send_video(frame, &o);  // warm the counter pool
    // The baseline is read after the untimed sends, so the counter covers only the timed loop.
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) instance->send_video(frame, &o);
    state.counters["allocs_per_frame"] =
        static_cast<double>(zav_bench::allocations() - before) / static_cast<double>(state.iterations());
    // The instance is freed only after the counter is read.
    send->free_instance(instance);
}
BENCHMARK(plugin_send_video_2_zav)->Name("plugin_send_video_2/zav");

// The same fan-out by hand: one counter armed to 2 per frame. The completion that takes it from 1
// to 0 passes a single completed to o.
void plugin_send_video_2_direct(benchmark::State& state) {
    eager_plugin a, b;
    struct counter final : ZAV_send_async_completion {
        void completed() override {
            // fetch_sub returns the previous value, so 1 means this was the last pending
            // completion. acq_rel orders each plug-in's completion before the owner's.
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) o->completed();
        }
        std::atomic<int> remaining{0};
        owner* o = nullptr;
    } c;
    owner o;
    c.o = &o;
    uint8_t frame[16] = {};
    const uint64_t before = zav_bench::allocations();
    for (auto _ : state) {
        // A relaxed store is enough: both send_video calls complete on this thread before the next
        // store.
        c.remaining.store(2, std::memory_order_relaxed);
        a.send_video(frame, &c);
        b.send_video(frame, &c);
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(zav_bench::allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(plugin_send_video_2_direct)->Name("plugin_send_video_2/direct");

}  // namespace
