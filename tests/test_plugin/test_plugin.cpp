// A plug-in for the host's tests, built against the public plug-in header only. It lists the sources a
// test sets, creates receive and send instances unless told to refuse, counts every call, and runs a
// thread of its own for change reports and send completions (see test_plugin_control.h).
//
// Variants by compile definition: ZAV_TEST_PLUGIN_ENTRY_FALSE (the entry point answers false),
// ZAV_TEST_PLUGIN_ENTRY_EMPTY (true without an interface), ZAV_TEST_PLUGIN_ENTRY_THROWS,
// ZAV_TEST_PLUGIN_NO_ENTRY (no entry point) and ZAV_TEST_PLUGIN_UNRESOLVED (needs a symbol nobody
// defines).
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_control.h"

namespace {

using zav::testing::plugin_call;
using zav::testing::test_plugin_control;

using find_if = ZAV_plugin_interface_v2::find_interface;
using listener_if = ZAV_plugin_interface_v2::find_interface::find_changed_interface;
using recv_if = ZAV_plugin_interface_v2::recv_interface;
using send_if = ZAV_plugin_interface_v2::send_interface;
using send_instance_if = ZAV_plugin_interface_v2::send_interface::send_inst_interface;
using send_callbacks_if = ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type;

std::atomic<uint64_t> library_calls[static_cast<int>(plugin_call::count)];

// One worker thread and its queue. The state is shared with the thread, so the owner may end on the
// worker itself: the thread is then detached and leaves after the running job.
class worker {
public:
    worker() : state_(std::make_shared<state>()) {
        std::shared_ptr<state> s = state_;
        thread_ = std::thread([s] { s->run(); });
        id_ = thread_.get_id();
    }
    ~worker() {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->stop = true;
        }
        state_->condition.notify_all();
        if (std::this_thread::get_id() == id_) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->jobs.push_back(std::move(job));
            ++state_->posted;
        }
        state_->condition.notify_all();
    }
    void drain() {
        if (std::this_thread::get_id() == id_) return;
        std::unique_lock<std::mutex> lock(state_->mutex);
        const uint64_t target = state_->posted;
        state_->condition.wait(lock, [&] { return state_->done >= target; });
    }

private:
    struct state {
        std::mutex mutex;
        std::condition_variable condition;
        std::deque<std::function<void()>> jobs;
        uint64_t posted = 0;
        uint64_t done = 0;
        bool stop = false;
        void run() {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                condition.wait(lock, [&] { return stop || !jobs.empty(); });
                if (jobs.empty()) return;
                std::function<void()> job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                ++done;
                condition.notify_all();
            }
        }
    };
    std::shared_ptr<state> state_;
    std::thread thread_;
    std::thread::id id_;
};

class plugin;

class receive_instance final : public recv_if::recv_instance {
public:
    void send_metadata(const char*, int64_t) override {}
};

class send_instance final : public send_instance_if {
public:
    send_instance(plugin& owner, send_callbacks_if* callbacks) : owner_(owner), callbacks_(callbacks) {}
    void send_video(const void*, ZAV_send_async_completion* completion) override;
    void send_audio(const void*, ZAV_send_async_completion* completion) override;
    void send_metadata(const void*, ZAV_send_async_completion* completion) override;
    send_callbacks_if* callbacks() const { return callbacks_; }

private:
    plugin& owner_;
    send_callbacks_if* callbacks_;
};

class plugin final : public ZAV_plugin_interface_v2_ex,
                     public find_if,
                     public recv_if,
                     public send_if,
                     public test_plugin_control {
public:
    ~plugin() { count(plugin_call::object_destroyed); }

    // The plug-in interface.
    bool is_valid() override { return true; }
    recv_if* get_recv_interface() override { return this; }
    send_if* get_send_interface() override { return this; }
    find_if* get_find_interface() override {
        count(plugin_call::get_find);
        return this;
    }
    void* get_interface(uintptr_t id) override {
        return id == zav::testing::test_plugin_control_id ? static_cast<test_plugin_control*>(this) : nullptr;
    }
    bool add_plugin(const char*, std::shared_ptr<ZAV_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uintptr_t) override { return nullptr; }

    // Find.
    void add_listener(listener_if* l) override {
        count(plugin_call::add_listener);
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.push_back(l);
    }
    void remove_listener(listener_if* l) override {
        count(plugin_call::remove_listener);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            if (*it == l) {
                listeners_.erase(it);
                break;
            }
        }
    }
    const ZAV_plugin_source_t* get_sources(uint32_t* n) override {
        count(plugin_call::get_sources);
        sources_mutex_.lock();
        *n = static_cast<uint32_t>(records_.size());
        if (records_.empty()) {
            sources_mutex_.unlock();
            return nullptr;
        }
        return records_.data();
    }
    void release_sources() override {
        count(plugin_call::release_sources);
        sources_mutex_.unlock();
    }

    // Receive.
    bool create_instance(void** instance, const ZAV_plugin_recv_create_t*) override {
        count(plugin_call::recv_create);
        if (refuse_) return false;
        *instance = new receive_instance;
        return true;
    }
    void destroy_instance(void* instance) override {
        count(plugin_call::recv_destroy);
        delete static_cast<receive_instance*>(instance);
    }

    // Send.
    bool create_instance(send_instance_if** instance, const ZAV_plugin_send_create_t* settings) override {
        count(plugin_call::send_create);
        if (refuse_) return false;
        auto* s = new send_instance(*this, settings->callbacks);
        if (report_during_create_) settings->callbacks->wanted_changed(true, false, false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sends_.insert(s);
        }
        *instance = s;
        return true;
    }
    void free_instance(send_instance_if* instance) override {
        count(plugin_call::send_free);
        auto* s = static_cast<send_instance*>(instance);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sends_.erase(s);
        }
        delete s;
    }

    // Control.
    void set_sources(const ZAV_plugin_source_t* sources, uint32_t n) override {
        std::lock_guard<std::mutex> lock(sources_mutex_);
        texts_.clear();
        for (uint32_t i = 0; i < n; ++i) texts_.emplace_back(sources[i].name, sources[i].url);
        records_.clear();
        for (const auto& [name, url] : texts_) records_.push_back({name.c_str(), url.c_str()});
    }
    void fire_changed(bool on_own_thread) override {
        if (!on_own_thread) return notify_listeners();
        thread_.post([this] { notify_listeners(); });
        thread_.drain();
    }
    void refuse_creations(bool refuse) override { refuse_ = refuse; }
    uint64_t calls(plugin_call which) override { return library_calls[static_cast<int>(which)].load(); }
    void complete_on_own_thread(bool on_thread) override { complete_on_thread_ = on_thread; }
    void drain() override { thread_.drain(); }
    void report_wanted(bool v0, bool v1, bool audio) override {
        for (send_instance* s : live_sends()) s->callbacks()->wanted_changed(v0, v1, audio);
    }
    void report_flags(bool first, bool second) override {
        for (send_instance* s : live_sends()) s->callbacks()->flags_changed(first, second);
    }
    void report_notify(uintptr_t value) override {
        for (send_instance* s : live_sends()) s->callbacks()->notify(value);
    }
    void report_during_create(bool report) override { report_during_create_ = report; }

    void count(plugin_call which) { library_calls[static_cast<int>(which)].fetch_add(1); }

    void complete(ZAV_send_async_completion* completion) {
        if (!complete_on_thread_) return completion->completed();
        thread_.post([completion] { completion->completed(); });
    }

private:
    void notify_listeners() {
        std::vector<listener_if*> copy;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            copy = listeners_;
        }
        for (listener_if* l : copy) l->on_changed();
    }
    std::vector<send_instance*> live_sends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {sends_.begin(), sends_.end()};
    }

    std::mutex mutex_;
    std::vector<listener_if*> listeners_;
    std::set<send_instance*> sends_;
    std::mutex sources_mutex_;
    std::vector<std::pair<std::string, std::string>> texts_;
    std::vector<ZAV_plugin_source_t> records_;
    std::atomic<bool> refuse_{false};
    std::atomic<bool> complete_on_thread_{false};
    std::atomic<bool> report_during_create_{false};
    worker thread_;  // last member: it stops first, so no job runs on a half-destroyed plug-in
};

void send_instance::send_video(const void*, ZAV_send_async_completion* completion) {
    owner_.count(plugin_call::send_video);
    owner_.complete(completion);
}
void send_instance::send_audio(const void*, ZAV_send_async_completion* completion) {
    owner_.count(plugin_call::send_audio);
    owner_.complete(completion);
}
void send_instance::send_metadata(const void*, ZAV_send_async_completion* completion) {
    owner_.count(plugin_call::send_metadata);
    owner_.complete(completion);
}

}  // namespace

#if defined(ZAV_TEST_PLUGIN_UNRESOLVED)
extern "C" void zav_test_plugin_symbol_nobody_defines();
#endif

#if !defined(ZAV_TEST_PLUGIN_NO_ENTRY)
extern "C" __attribute__((visibility("default"))) bool zav_plugin_v2(std::shared_ptr<ZAV_plugin_interface_v2_ex>* out) {
    library_calls[static_cast<int>(plugin_call::entry_point)].fetch_add(1);
#if defined(ZAV_TEST_PLUGIN_UNRESOLVED)
    zav_test_plugin_symbol_nobody_defines();
#endif
#if defined(ZAV_TEST_PLUGIN_ENTRY_FALSE)
    *out = std::make_shared<plugin>();
    return false;
#elif defined(ZAV_TEST_PLUGIN_ENTRY_EMPTY)
    out->reset();
    return true;
#elif defined(ZAV_TEST_PLUGIN_ENTRY_THROWS)
    throw std::runtime_error("test plug-in refuses to start");
#else
    *out = std::make_shared<plugin>();
    return true;
#endif
}
#endif

// The call counts, readable while the library is mapped even when no plug-in object is left.
extern "C" __attribute__((visibility("default"))) uint64_t zav_test_plugin_calls(int which) {
    return library_calls[which].load();
}
