// A plug-in for the host's tests, built against the public plug-in header only. It lists the sources a
// test sets, creates receive and send instances unless told to refuse, counts every call, and runs a
// thread of its own for change reports and send completions (see test_plugin_control.h). Each receive
// instance has a delivery thread that drives its callbacks: UYVY, BGRX and RGBX test patterns, FLTp
// tones, Opus and AAC payloads, compressed video in the plug-in's own header layout (flags, data size
// and extra size at bytes 24, 28 and 32), metadata texts, connection changes and discard flags.
//
// Variants by compile definition: ZAV_TEST_PLUGIN_ENTRY_FALSE (the entry point answers false),
// ZAV_TEST_PLUGIN_ENTRY_EMPTY (true without an interface), ZAV_TEST_PLUGIN_ENTRY_THROWS,
// ZAV_TEST_PLUGIN_NO_ENTRY (no entry point) and ZAV_TEST_PLUGIN_UNRESOLVED (needs a symbol nobody
// defines).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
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
using zav::testing::test_allocation;
using zav::testing::test_delivery;
using zav::testing::test_plugin_control;

using find_if = ZAV_plugin_interface_v2::find_interface;
using listener_if = ZAV_plugin_interface_v2::find_interface::find_changed_interface;
using recv_if = ZAV_plugin_interface_v2::recv_interface;
using send_if = ZAV_plugin_interface_v2::send_interface;
using send_instance_if = ZAV_plugin_interface_v2::send_interface::send_inst_interface;
using send_callbacks_if = ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type;

// One counter per plugin_call, with the final enumerator sizing the array. The counters are at
// namespace scope so counts outlive every plug-in object and stay readable through
// zav_test_plugin_calls.
std::atomic<uint64_t> library_calls[static_cast<int>(plugin_call::count)];

// One worker thread and its queue. The state is shared with the thread, so the owner may end on the
// worker itself: the thread is then detached and leaves after the running job.
class worker {
public:
    // The thread's lambda holds its own shared_ptr to the state, so the state stays alive after
    // the worker object is gone when the thread was detached.
    worker() : state_(std::make_shared<state>()) {
        std::shared_ptr<state> s = state_;
        thread_ = std::thread([s] { s->run(); });
        id_ = thread_.get_id();
    }
    // Stop does not discard queued jobs: run keeps taking them until the queue is empty. Joining
    // from the worker thread itself would wait on itself, hence the detach below.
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
    // Waits until the finished count reaches the posted count taken at entry; jobs posted later do
    // not extend the wait. On the worker thread it returns at once, since waiting there could
    // never end.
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
        // The lock is dropped around each job so post and drain proceed while it runs. done rises
        // only after the job object and its captures are destroyed (job = nullptr), so a returning
        // drain means those captures are gone too.
        void run() {
            std::unique_lock<std::mutex> lock(mutex);
            for (;;) {
                condition.wait(lock, [&] { return stop || !jobs.empty(); });
                // The queue is empty here only when stop is set, so the thread leaves once every
                // queued job has run.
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

// Packs the first character into the low byte, e.g. code('U','Y','V','Y') puts 'U' in bits 0 to 7.
// constexpr, so it works in constant comparisons.
constexpr uint32_t code(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// memcpy allows an unaligned destination and stores the value in host byte order.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Keeps the callbacks pointer from the create settings. Every callback it makes runs on its own
// worker, in posting order.
class receive_instance final : public recv_if::recv_instance {
public:
    receive_instance(plugin& owner, const ZAV_plugin_recv_create_t* settings)
        : owner_(owner), callbacks_(settings->callbacks) {}
    void send_metadata(const char* text, int64_t) override;

    void post(const test_delivery& job) {
        // The job is captured by value, so the caller's test_delivery may go away before it runs.
        thread_.post([this, job] { run(job); });
    }
    void post_stream() {
        thread_.post([this] { stream(); });
    }
    void drain() { thread_.drain(); }
    void set_streaming(bool on) { streaming_ = on; }
    // No callback runs once this has returned.
    void stop() {
        // stop_ is set before the drain so a running run or stream loop leaves at its next check,
        // and queued run jobs then return without delivering. A callback already in progress is
        // waited for, not interrupted.
        stop_ = true;
        thread_.drain();
    }

private:
    void run(const test_delivery& job) {
        for (uint32_t i = 0; i < job.count && !stop_; ++i) run_one(job, i);
    }
    void run_one(const test_delivery& job, uint32_t index);
    void video(const test_delivery& job, uint32_t index);
    void audio(const test_delivery& job, uint32_t index);
    void metadata(const test_delivery& job);
    // Each round delivers one UYVY frame, one FLTp block, one metadata text and one connection
    // report, until streaming_ or stop_ clears. The connection reported is false on even rounds
    // and true on odd ones. While this loop runs, jobs posted by deliver wait behind it.
    void stream() {
        test_delivery v;
        v.kind = test_delivery::video;
        v.fourcc = code('U', 'Y', 'V', 'Y');
        test_delivery a;
        a.kind = test_delivery::audio;
        a.fourcc = code('F', 'L', 'T', 'p');
        test_delivery m;
        m.kind = test_delivery::metadata;
        m.text = "<stream_text/>";
        test_delivery c;
        c.kind = test_delivery::connection;
        for (uint32_t i = 0; streaming_ && !stop_; ++i) {
            run_one(v, i);
            run_one(a, i);
            run_one(m, i);
            c.connected = (i & 1) != 0;
            run_one(c, i);
        }
    }

    plugin& owner_;
    ZAV_recv_callbacks* callbacks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> streaming_{false};
    worker thread_;  // last member: it stops first
};

// Ignores the send payload: each send only counts the call and hands the completion to the owner.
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

// One object acts as plug-in, find, receive, send and control interface, and the get_*_interface
// methods return this as the matching base. mutex_ guards the listener, instance and log lists;
// sources_mutex_ guards only the listed sources.
class plugin final : public ZAV_plugin_interface_v2_ex,
                     public find_if,
                     public recv_if,
                     public send_if,
                     public test_plugin_control {
public:
    // Counted in the namespace-scope array, so a test can see the destruction after the object is
    // gone.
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
        // The static_cast selects the test_plugin_control base, whose address can differ from this
        // under multiple inheritance.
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
    // With records present it returns with sources_mutex_ still held, so the pointers stay valid
    // until release_sources unlocks it, and set_sources blocks until then. With none it unlocks
    // itself and answers null with *n = 0, so release_sources pairs only with a non-null answer.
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
    bool create_instance(void** instance, const ZAV_plugin_recv_create_t* settings) override {
        count(plugin_call::recv_create);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The name is logged before the refusal check, so refused and invalid creations still
            // appear in receive_sources, as an empty string when there was no name.
            sources_seen_.emplace_back(settings != nullptr && settings->source_name != nullptr ? settings->source_name
                                                                                               : "");
        }
        if (refuse_ || settings == nullptr || settings->callbacks == nullptr) return false;
        // Shared ownership lets deliver and destroy_instance each hold the instance outside mutex_
        // while they post to or drain its worker.
        auto r = std::make_shared<receive_instance>(*this, settings);
        std::lock_guard<std::mutex> lock(mutex_);
        receives_.push_back(r);
        *instance = r.get();
        return true;
    }
    void destroy_instance(void* instance) override {
        count(plugin_call::recv_destroy);
        std::shared_ptr<receive_instance> r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = receives_.begin(); it != receives_.end(); ++it) {
                if (it->get() == instance) {
                    r = *it;
                    receives_.erase(it);
                    break;
                }
            }
        }
        // stop runs outside mutex_ because delivery callbacks call back into the plug-in (log_text
        // and note_allocation take mutex_). The instance is freed when r leaves scope, after its
        // worker has finished; an unknown pointer is ignored.
        if (r != nullptr) r->stop();
    }

    // Send.
    bool create_instance(send_instance_if** instance, const ZAV_plugin_send_create_t* settings) override {
        count(plugin_call::send_create);
        if (refuse_) return false;
        // A report during creation reaches the callbacks before the instance is listed in sends_,
        // so report_* from another thread cannot reach it yet.
        auto* s = new send_instance(*this, settings->callbacks);
        if (report_during_create_) settings->callbacks->wanted_changed(true, false, false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sends_.insert(s);
        }
        *instance = s;
        return true;
    }
    // Erased under mutex_ before deletion, so later report_* calls no longer pick it up.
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
        // Names and URLs are copied into owned strings first, and records_ is then rebuilt to
        // point into texts_. The records therefore never refer to the caller's memory, and no
        // stale pointer survives a rebuild.
        std::lock_guard<std::mutex> lock(sources_mutex_);
        texts_.clear();
        for (uint32_t i = 0; i < n; ++i) texts_.emplace_back(sources[i].name, sources[i].url);
        records_.clear();
        for (const auto& [name, url] : texts_) records_.push_back({name.c_str(), url.c_str()});
    }
    void fire_changed(bool on_own_thread) override {
        // On the plug-in thread it posts and then drains, so it returns only after on_changed has
        // run for every listener. Called from a job on that thread, the drain returns at once.
        if (!on_own_thread) return notify_listeners();
        thread_.post([this] { notify_listeners(); });
        thread_.drain();
    }
    void refuse_creations(bool refuse) override { refuse_ = refuse; }
    uint64_t calls(plugin_call which) override { return library_calls[static_cast<int>(which)].load(); }
    void complete_on_own_thread(bool on_thread) override { complete_on_thread_ = on_thread; }
    void drain() override { thread_.drain(); }
    void report_wanted(bool v0, bool v1, bool audio) override {
        // The reports iterate a snapshot taken under mutex_, so the callbacks run without the lock
        // and may call back into the plug-in.
        for (send_instance* s : live_sends()) s->callbacks()->wanted_changed(v0, v1, audio);
    }
    void report_flags(bool first, bool second) override {
        for (send_instance* s : live_sends()) s->callbacks()->flags_changed(first, second);
    }
    void report_notify(uintptr_t value) override {
        for (send_instance* s : live_sends()) s->callbacks()->notify(value);
    }
    void report_during_create(bool report) override { report_during_create_ = report; }

    // Targets the last created instance still listed. With wait it blocks until everything posted
    // to that worker so far has run, including a running stream, which ends only when streaming is
    // switched off.
    bool deliver(const test_delivery& job, bool wait) override {
        std::shared_ptr<receive_instance> r = newest_receive();
        if (r == nullptr) return false;
        r->post(job);
        if (wait) r->drain();
        return true;
    }
    // Switching off only clears the flag, and the running loop sees it at its next round.
    // Switching on twice queues a second stream job that starts after the first ends.
    bool deliver_continuously(bool on) override {
        std::shared_ptr<receive_instance> r = newest_receive();
        if (r == nullptr) return false;
        r->set_streaming(on);
        if (on) r->post_stream();
        return true;
    }
    test_allocation last_allocation() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_allocation_;
    }
    std::vector<std::string> received_texts() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_received_;
    }
    void clear_received_texts() override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_received_.clear();
    }
    std::vector<std::string> receive_sources() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_seen_;
    }
    uint32_t live_receive_instances() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<uint32_t>(receives_.size());
    }
    void log_text(const char* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_received_.emplace_back(text != nullptr ? text : "");
    }
    void note_allocation(const test_allocation& a) {
        std::lock_guard<std::mutex> lock(mutex_);
        last_allocation_ = a;
    }

    void count(plugin_call which) { library_calls[static_cast<int>(which)].fetch_add(1); }

    void complete(ZAV_send_async_completion* completion) {
        // Without the flag the completion runs on the sender's thread inside send_*. With it,
        // completions are queued on the plug-in worker, so they keep their order and drain waits
        // for them.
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
        // Works on a copy so on_changed runs without mutex_ and may add or remove listeners.
        for (listener_if* l : copy) l->on_changed();
    }
    std::shared_ptr<receive_instance> newest_receive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return receives_.empty() ? nullptr : receives_.back();
    }
    std::vector<send_instance*> live_sends() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {sends_.begin(), sends_.end()};
    }

    std::mutex mutex_;
    std::vector<listener_if*> listeners_;
    std::set<send_instance*> sends_;
    std::vector<std::shared_ptr<receive_instance>> receives_;
    std::vector<std::string> texts_received_;
    std::vector<std::string> sources_seen_;
    test_allocation last_allocation_;
    std::mutex sources_mutex_;
    std::vector<std::pair<std::string, std::string>> texts_;
    std::vector<ZAV_plugin_source_t> records_;
    std::atomic<bool> refuse_{false};
    std::atomic<bool> complete_on_thread_{false};
    std::atomic<bool> report_during_create_{false};
    worker thread_;  // last member: it stops first, so no job runs on a half-destroyed plug-in
};

// Every instance writes to the plug-in's one log, so texts appear in arrival order across
// instances; null is logged as an empty string.
void receive_instance::send_metadata(const char* text, int64_t) { owner_.log_text(text); }

// The stream kind does nothing here; continuous delivery goes through post_stream.
void receive_instance::run_one(const test_delivery& job, uint32_t index) {
    switch (job.kind) {
        case test_delivery::connection: callbacks_->connection_state(job.connected); break;
        case test_delivery::video: video(job, index); break;
        case test_delivery::audio: audio(job, index); break;
        case test_delivery::metadata: metadata(job); break;
        case test_delivery::stream: break;
    }
}

// FourCCs whose buffer gets the plug-in header instead of a pixel pattern, provided the allocation
// also answers stride 0.
bool passes_header(uint32_t fourcc) {
    return fourcc == code('H', '2', '6', '4') || fourcc == code('H', 'E', 'V', 'C') ||
           fourcc == code('A', '2', '6', '4') || fourcc == code('A', 'E', 'V', 'C') || fourcc == 255;
}

// The plug-in's own header: flags, data size and extra size at bytes 24, 28 and 32; payload after 44.
void write_payload(uint8_t* data, const test_delivery& job, uint32_t index) {
    // Zeroes the 44-byte header, then fills data_size payload bytes from offset 44 with (index +
    // i) mod 256, e.g. index 3 gives 3, 4, 5, and so on. The buffer must hold 44 + data_size
    // bytes. A negative header_data_size writes data_size, so a test can announce a size that
    // differs from the bytes written.
    std::memset(data, 0, 44);
    put32(data + 24, job.flags);
    put32(data + 28, job.header_data_size < 0 ? job.data_size : static_cast<uint32_t>(job.header_data_size));
    put32(data + 32, job.header_extra_size);
    for (uint32_t i = 0; i < job.data_size; ++i) data[44 + i] = static_cast<uint8_t>(index + i);
}

// The frame is described, a buffer is asked for, and the host's answer is recorded. The buffer is
// filled according to the FourCC the host reports, and the frame is handed back. A null record
// ends here without video_frame; a null buffer still sends the frame.
void receive_instance::video(const test_delivery& job, uint32_t index) {
    plugin_video_format f{};
    f.data_size = job.data_size;
    f.fourcc = job.fourcc;
    f.width = job.width;
    f.height = job.height;
    // The rate and aspect are fixed; timecode and timestamp both rise by one per repetition.
    f.rate_num = 30000;
    f.rate_den = 1001;
    f.aspect = 16.0f / 9.0f;
    f.field_type = job.field_type;
    f.timecode = job.timecode + index;
    f.timestamp = job.timecode + index;
    f.stream_kind = job.stream_kind;
    f.metadata = job.text.empty() ? nullptr : job.text.c_str();
    int32_t fourcc = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    ZAVlib_video_frame_v2_t* frame = callbacks_->allocate_video(&f, &fourcc, &stride, &data);
    owner_.note_allocation({frame != nullptr, fourcc, stride, data != nullptr});
    if (frame == nullptr) return;
    if (data != nullptr) {
        const auto told = static_cast<uint32_t>(fourcc);
        if (passes_header(told) && stride == 0) {
            write_payload(data, job, index);
        } else {
            // UYVY is filled at 2 bytes a pixel and anything else at 4, with (x + y + index) mod
            // 256. Nothing is written when the stride is shorter than a row, e.g. 16 pixels of
            // UYVY need stride 32.
            const int bpp = told == code('U', 'Y', 'V', 'Y') ? 2 : 4;
            if (stride >= job.width * bpp) {
                for (int y = 0; y < job.height; ++y) {
                    for (int x = 0; x < job.width * bpp; ++x)
                        data[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(x + y + index);
                }
            }
        }
    }
    callbacks_->video_frame(frame, job.discard, &f);
}

void receive_instance::audio(const test_delivery& job, uint32_t index) {
    plugin_audio_format f{};
    f.data_size = job.data_size;
    f.fourcc = job.fourcc;
    f.samples = job.samples;
    f.channels = job.channels;
    f.sample_rate = job.sample_rate;
    f.timecode = job.timecode + index;
    f.timestamp = job.timecode + index;
    f.metadata = job.text.empty() ? nullptr : job.text.c_str();
    int32_t fourcc = 0;
    int32_t stride = 0;
    uint8_t* data = nullptr;
    ZAVlib_audio_frame_v3_t* frame = callbacks_->allocate_audio(&f, &fourcc, &stride, &data);
    owner_.note_allocation({frame != nullptr, fourcc, stride, data != nullptr});
    if (frame == nullptr) return;
    if (data != nullptr) {
        const auto told = static_cast<uint32_t>(fourcc);
        // FourCC 255 gets the plug-in header and Opus gets data_size raw bytes of (index + i).
        // Anything else is treated as planar float, one plane of stride bytes per channel, and is
        // written only if a plane holds samples floats, e.g. 64 samples need stride 256.
        if (told == 255) {
            write_payload(data, job, index);
        } else if (told == code('O', 'p', 'u', 's')) {
            for (uint32_t i = 0; i < job.data_size; ++i) data[i] = static_cast<uint8_t>(index + i);
        } else if (stride >= job.samples * 4) {
            // A 1 kHz tone, one channel after another.
            for (int c = 0; c < job.channels; ++c) {
                // Every channel gets the same tone at amplitude 0.5; at 48000 Hz one cycle spans
                // 48 samples.
                auto* channel = reinterpret_cast<float*>(data + static_cast<size_t>(c) * stride);
                for (int i = 0; i < job.samples; ++i)
                    channel[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i) /
                                                 static_cast<float>(job.sample_rate));
            }
        }
    }
    callbacks_->audio_frame(frame, job.discard, &f);
}

// A text_length of -1 announces the text's size. Any other value is announced as given and the
// copy takes the shorter of the two, e.g. a 10-byte text with length 4 copies 4. metadata_frame is
// called even when no buffer was given.
void receive_instance::metadata(const test_delivery& job) {
    plugin_metadata_info info{};
    info.length = static_cast<int32_t>(job.text_length < 0 ? static_cast<int64_t>(job.text.size()) : job.text_length);
    info.timecode = job.timecode;
    char* text = nullptr;
    callbacks_->allocate_metadata(&info, &text);
    // For metadata both flags mean a buffer was given, and the announced length goes in
    // stride_or_size.
    owner_.note_allocation({text != nullptr, 0, info.length, text != nullptr});
    if (text != nullptr && info.length > 0)
        std::memcpy(text, job.text.data(), std::min<size_t>(job.text.size(), static_cast<size_t>(info.length)));
    callbacks_->metadata_frame(text, job.discard, &info);
}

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
// The call is counted before any variant acts, so a throwing or false entry still shows up in
// entry_point. The false variant still stores a plug-in object before answering.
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
    // which indexes the array directly: valid values run from 0 to plugin_call::count - 1.
    return library_calls[which].load();
}
