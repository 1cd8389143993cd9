/*
 * Implements the process-wide plug-in host. A weak reference guarded by two mutexes lets at most
 * one host be live; its constructor reads the list file, loads each listed library and then the
 * built-ins, and records the configured sources. The host stands for all plug-ins at once: it
 * fetches each plug-in's find, receive and send interfaces once on first request and forwards
 * calls to them, wrapping every call into plug-in code in a catch-all. Sends go through a parent
 * instance that hands each frame to one child per plug-in and joins their completions with a
 * pooled counter. The destructor undoes all of this in reverse, closing a library only when the
 * current thread is not running its code.
 */
#include "plugins/plugin_detection.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "foundation/buffer_pool.h"
#include "foundation/fork_locks.h"
#include "foundation/report_message.h"
#include "plugins/plugin_library.h"

namespace Processing::ZAV::plugins {

namespace {

using lib_url = Plugins::Lib::URL::parser;

// The name is compared case-insensitively with loaded plug-ins; the file is appended to the
// directory by plain concatenation, so the directory has to end in '/'.
struct builtin_plugin {
    const char* name;
    const char* file;
};

// The plug-ins loaded from this library's own directory unless the list file names them.
const std::vector<builtin_plugin> builtin_plugins = {{"ZAV-YV-1", "libzavyv.so"}};

// The live host. `mutex` guards the reference and the test paths and is held briefly, so a fork holds it;
// `making` serialises a host's making (the plug-ins' own code runs then, for as long as it likes), so a
// fork does not wait for it: a forked child makes it anew, and should a thread of its parent have been
// making a host then, the reference is still empty there and the child makes its own.
struct host_reference {
    std::mutex mutex;
    std::mutex making;
    std::weak_ptr<plugin_detection> host;
    // When set, the constructor uses the two strings below instead of the real list file and
    // library directory.
    bool test_paths = false;
    std::string test_list_file;
    std::string test_builtin_directory;
};
// Created on first use, so static initialisation order does not matter. Because it is never
// deleted, a host released during static destruction still finds its mutexes.
host_reference& the_host() {
    static host_reference* reference = new host_reference;  // reachable until exit; never destroyed
    return *reference;
}

// Plain functions are needed so the fork registrations can take the lock as a template argument.
std::mutex& host_reference_lock() { return the_host().mutex; }
std::mutex& host_making_lock() { return the_host().making; }
// Only the registration's side effect matters; the bool makes it run during static initialisation.
[[maybe_unused]] const bool host_reference_forks =
    Plugins::Lib::hold_lock_across_fork<host_reference_lock>(Plugins::Lib::fork_lock_rank::plugin_host);
[[maybe_unused]] const bool host_making_forks =
    Plugins::Lib::renew_lock_after_fork<host_making_lock>(Plugins::Lib::fork_lock_rank::plugin_host_making);

// Runs a call into plug-in code; an exception leaving it gives `fallback`.
template <class T, class F>
T plugin_call(T fallback, F&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return fallback;
    }
}
// Same catch-all as above for calls with no result: an exception is simply swallowed.
template <class F>
void plugin_call(F&& call) noexcept {
    try {
        call();
    } catch (...) {}
}

// A null name never matches; the case is ignored, so "zav-yv-1" equals "ZAV-YV-1".
bool same_name(const std::string& a, const char* b) { return b != nullptr && strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// ---- sending ---------------------------------------------------------------------------------------------

class plugin_detection::send_parent_instance final
    : public ZAV_plugin_interface_v2::send_interface::send_inst_interface {
public:
    // owner_ is the application's callback object; children reach it through parent_->owner_.
    explicit send_parent_instance(plugin_send_callbacks* owner) : owner_(owner) {}
    ~send_parent_instance() = default;

    void send_video(const void* frame, ZAV_send_async_completion* completion) override;
    void send_audio(const void* frame, ZAV_send_async_completion* completion) override;
    void send_metadata(const void* frame, ZAV_send_async_completion* completion) override;

    // Sends take this shared, so frames on several threads go out together; create_instance takes
    // it exclusively while it adds a child.
    std::shared_mutex children_lock_;
    std::vector<send_child_instance*> children_;
    std::mutex counts_lock_;
    // Each slot holds the sum over all children of that child's 0/1 value, so a nonzero slot means
    // at least one child reports true.
    int32_t totals_[5] = {0, 0, 0, 0, 0};  // video 0, video 1, audio wanted; first, second flag
    plugin_send_callbacks* owner_;

    class async_completion_count;

private:
    template <class F>
    void fan_out(ZAV_send_async_completion* completion, F&& send_one);
};

// One frame handed to every child: the owner's completion runs once, after the last child completed
// (completions may come on any thread, also after the instance was freed). Its storage comes from a
// pool of its own, so sending allocates nothing once warmed up.
class plugin_detection::send_parent_instance::async_completion_count final : public ZAV_send_async_completion {
public:
    // Returns null when the pool gives no block; fan_out then completes the owner itself.
    static async_completion_count* make(int32_t children, ZAV_send_async_completion* owner) {
        void* block = buffer_pool_allocate(pool(), sizeof(async_completion_count), 8);
        if (block == nullptr) return nullptr;
        return new (block) async_completion_count(children, owner);
    }

    // Each child completes once. Only the call that moves remaining_ from 1 to 0 goes on: with
    // three children fetch_sub returns 3, 2, then 1. The owner pointer is copied first because the
    // object is destroyed and its block returned before the owner is told.
    void completed() override {
        plugin_callback_scope scope;
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        ZAV_send_async_completion* owner = owner_;
        this->~async_completion_count();
        buffer_pool_release(pool(), this);
        owner->completed();
    }

private:
    async_completion_count(int32_t children, ZAV_send_async_completion* owner) : remaining_(children), owner_(owner) {}
    ~async_completion_count() = default;

    static buffer_pool* pool() {
        // Fetched once; every counter uses the same process-wide pool.
        static buffer_pool* const counters = buffer_pool_process_wide();
        return counters;
    }

    std::atomic<int32_t> remaining_;
    ZAV_send_async_completion* owner_;
};
// make asks the pool for 8-byte alignment, so the type must need no more.
static_assert(alignof(plugin_detection::send_parent_instance::async_completion_count) <= 8);

class plugin_detection::send_child_instance final
    : public ZAV_plugin_interface_v2::send_interface::send_data_callbacks_type,
      public ZAV_plugin_interface_v2::send_interface::send_inst_interface {
public:
    // A child plays two roles: it is the callback target given to one plug-in's send instance, and
    // it is the send instance the parent calls.
    send_child_instance(send_parent_instance* parent, ZAV_plugin_interface_v2::send_interface* plugin)
        : parent_(parent), plugin_send_(plugin) {}
    ~send_child_instance() = default;

    void notify(uintptr_t value) override {
        plugin_callback_scope scope;
        parent_->owner_->notify(value);
    }
    // Flag values live in slots 3 and 4 of values_ and of the parent's totals_.
    void flags_changed(bool first, bool second) override {
        plugin_callback_scope scope;
        report({first, second}, 3, 2);
    }
    // Wanted values live in slots 0, 1 and 2.
    void wanted_changed(bool video_0, bool video_1, bool audio) override {
        plugin_callback_scope scope;
        report({video_0, video_1, audio}, 0, 3);
    }

    void send_video(const void* frame, ZAV_send_async_completion* completion) override {
        int32_t stream = -1;  // no record: forwarded to nobody
        // The int32 at byte offset 12 of the frame is read as its stream index; memcpy makes no
        // alignment assumption.
        if (frame != nullptr) std::memcpy(&stream, static_cast<const uint8_t*>(frame) + 12, sizeof stream);
        const bool wanted = (stream == 0 || stream == 1) && values_[stream].load(std::memory_order_acquire) == 1;
        // An unwanted frame is completed here at once, so the shared counter still reaches zero.
        if (!wanted) return completion->completed();
        forward([&] { instance_->send_video(frame, completion); });
    }
    void send_audio(const void* frame, ZAV_send_async_completion* completion) override {
        // Audio is forwarded only while this child's plug-in wants it, in slot 2.
        if (values_[2].load(std::memory_order_acquire) != 1) return completion->completed();
        forward([&] { instance_->send_audio(frame, completion); });
    }
    // Metadata has no wanted value and is always forwarded.
    void send_metadata(const void* frame, ZAV_send_async_completion* completion) override {
        forward([&] { instance_->send_metadata(frame, completion); });
    }

    // Set by the plug-in's create_instance; if it stays null, the child is discarded.
    plugin_send_instance* instance_ = nullptr;
    send_parent_instance* parent_;
    ZAV_plugin_interface_v2::send_interface* plugin_send_;

private:
    // A plug-in that throws from a send may or may not have taken the completion: it is not completed
    // here (a second completion would end the counter twice); the owner's frame stays pending.
    template <class F>
    void forward(F&& call) {
        plugin_call(call);
    }

    // Each slot's new 0/1 value is swapped in, and the difference (-1, 0 or +1) is added to the
    // parent's totals. For example, with two children wanting video 0 the total is 2; when one
    // drops it, the difference is -1, the total becomes 1, and the owner is still told true.
    void report(std::initializer_list<bool> now, int first, int count) {
        int32_t differences[3] = {0, 0, 0};
        bool any = false;
        int i = 0;
        for (bool v : now) {
            const int32_t value = v ? 1 : 0;
            differences[i] = value - values_[first + i].exchange(value, std::memory_order_acq_rel);
            any = any || differences[i] != 0;
            ++i;
        }
        // If none of this child's values moved, neither the lock nor the owner is touched.
        if (!any) return;
        // Updating the totals and calling the owner happen under one lock, so the owner hears the
        // aggregates in the order they changed.
        std::lock_guard<std::mutex> lock(parent_->counts_lock_);
        int32_t* totals = parent_->totals_ + first;
        for (int k = 0; k < count; ++k) totals[k] += differences[k];
        if (count == 2) {
            parent_->owner_->flags_changed(totals[0] != 0, totals[1] != 0);
        } else {
            parent_->owner_->wanted_changed(totals[0] != 0, totals[1] != 0, totals[2] != 0);
        }
    }

    std::atomic<int32_t> values_[5] = {0, 0, 0, 0, 0};
};

template <class F>
void plugin_detection::send_parent_instance::fan_out(ZAV_send_async_completion* completion, F&& send_one) {
    // Without a completion the frame goes to no child.
    if (completion == nullptr) return;
    std::shared_lock lock(children_lock_);
    // create_instance frees any parent that ends up with no children, so a parent handed out
    // always has at least one.
    if (children_.empty()) return;
    // The counter starts at the number of children, and each child completes it exactly once.
    async_completion_count* counter = async_completion_count::make(static_cast<int32_t>(children_.size()), completion);
    if (counter == nullptr) {
        completion->completed();
        return;
    }
    for (send_child_instance* child : children_) send_one(child, counter);
}

void plugin_detection::send_parent_instance::send_video(const void* frame, ZAV_send_async_completion* completion) {
    fan_out(completion, [&](send_child_instance* c, ZAV_send_async_completion* n) { c->send_video(frame, n); });
}
void plugin_detection::send_parent_instance::send_audio(const void* frame, ZAV_send_async_completion* completion) {
    fan_out(completion, [&](send_child_instance* c, ZAV_send_async_completion* n) { c->send_audio(frame, n); });
}
void plugin_detection::send_parent_instance::send_metadata(const void* frame, ZAV_send_async_completion* completion) {
    fan_out(completion, [&](send_child_instance* c, ZAV_send_async_completion* n) { c->send_metadata(frame, n); });
}

// ---- the host ---------------------------------------------------------------------------------------------

std::shared_ptr<plugin_detection> plugin_detection::p_get() {
    // The constructor and destructor are protected; this local subclass gives make_shared
    // something it can build and destroy.
    struct plugin_detection_impl final : plugin_detection {};
    host_reference& ref = the_host();
    {
        // Fast path: if a host is already live, a share of it is returned under the short lock.
        std::lock_guard<std::mutex> lock(ref.mutex);
        if (auto live = ref.host.lock()) return live;
    }
    // Creation is serialised. The second check catches a host that another thread made while this
    // one waited.
    std::lock_guard<std::mutex> making(ref.making);
    {
        std::lock_guard<std::mutex> lock(ref.mutex);
        if (auto live = ref.host.lock()) return live;
    }
    // Built without the reference mutex held, because the constructor runs plug-in code for as
    // long as it likes.
    auto created = std::make_shared<plugin_detection_impl>();
    std::lock_guard<std::mutex> lock(ref.mutex);
    // Only the weak reference is kept. Once the last share is gone the host is destroyed, and the
    // next p_get makes a new one.
    ref.host = created;
    return created;
}

void plugin_detection::set_test_paths(const std::string& list_file, const std::string& builtin_directory) {
    host_reference& ref = the_host();
    // Taking the making lock first waits out any host under construction, so a constructor never
    // reads half-changed paths.
    std::lock_guard<std::mutex> making(ref.making);
    std::lock_guard<std::mutex> lock(ref.mutex);
    ref.test_paths = true;
    ref.test_list_file = list_file;
    ref.test_builtin_directory = builtin_directory;
}

void plugin_detection::clear_test_paths() {
    host_reference& ref = the_host();
    std::lock_guard<std::mutex> making(ref.making);
    std::lock_guard<std::mutex> lock(ref.mutex);
    ref.test_paths = false;
    ref.test_list_file.clear();
    ref.test_builtin_directory.clear();
}

// Runs under the making lock (from p_get), before any other thread can reach the host; the test paths
// change only under that lock too.
plugin_detection::plugin_detection() {
    const host_reference& ref = the_host();
    const std::string list_path = ref.test_paths ? ref.test_list_file : default_list_file_path();
    const std::string builtin_directory = ref.test_paths ? ref.test_builtin_directory : own_library_directory();
    // A missing or unreadable list file gives an empty list; the built-ins are still loaded.
    std::optional<std::string> text = read_list_file(list_path);
    plugin_list list = text ? read_plugin_list(*text) : plugin_list{};
    // Listed libraries load first, in list order, so a listed plug-in with a built-in's name keeps
    // the built-in out.
    for (const plugin_list_entry& entry : list.plugins) load_library(entry.name, entry.dylib);
    load_builtin_plugins(builtin_directory);
    // When the list's plugins_present is false, its sources are ignored.
    if (!list.plugins_present) return;
    for (configured_source& source : list.sources) {
        configured_sources_.emplace_back(std::move(source.name), std::move(source.ip));
        // Only sources with an address take part in the duplicate check in get_sources.
        if (source.has_address) configured_addresses_.emplace_back(std::move(source.address));
    }
}

void plugin_detection::load_builtin_plugins(const std::string& directory) {
    for (const builtin_plugin& row : builtin_plugins) {
        const bool present = std::any_of(plugins_.begin(), plugins_.end(),
                                         [&](const plugin_entry& p) { return same_name(p.name, row.name); });
        // An empty directory loads no built-in at all.
        if (present || directory.empty()) continue;
        // Only next to this library: the loader's search path could name anybody's directory.
        const std::string path = directory + row.file;
        // A missing file is skipped without a warning.
        if (access(path.c_str(), F_OK) != 0) continue;
        load_library(row.name, path);
    }
}

void plugin_detection::load_library(const std::string& name, const std::string& path) {
    std::string resolved;
    // A null result means the library was refused; resolved receives the path stored in the entry
    // and used in later warnings.
    void* library = open_checked_library(path, resolved);
    if (library == nullptr) return;
    auto* entry = reinterpret_cast<ZAV_plugin_entry_t*>(dlsym(library, ZAV_plugin_entry_name));
    if (entry == nullptr) {
        Plugins::Lib::report_message("WARNING", "Plug-in library \"%s\" refused: no entry point", path.c_str());
        dlclose(library);
        return;
    }
    std::shared_ptr<ZAV_plugin_interface_v2_ex> handle;
    // The entry point fills handle. A false result or an exception refuses the library.
    const bool ok = plugin_call(false, [&] { return entry(&handle); });
    if (!ok || handle == nullptr) {
        // Releasing the handle may run the library's own code, so this happens inside the
        // catch-all and before dlclose unmaps it.
        plugin_call([&] { handle.reset(); });
        Plugins::Lib::report_message("WARNING", "Plug-in library \"%s\" refused: its entry point gave no plug-in",
                                     path.c_str());
        dlclose(library);
        return;
    }
    plugin_entry e;
    e.name = name;
    e.library = library;
    // The base of the mapping that holds the entry point; the destructor tests it against the
    // current thread's code.
    e.library_base = object_base_of(reinterpret_cast<const void*>(entry));
    e.path = resolved;
    e.interface = std::move(handle);
    plugins_.push_back(std::move(e));
}

plugin_detection::~plugin_detection() {
    {
        // The host's listener is removed first, so plug-ins stop calling on_changed on an object
        // being torn down.
        std::shared_lock lock(plugins_lock_);
        for (plugin_entry& p : plugins_) {
            if (p.find != nullptr) plugin_call([&] { p.find->remove_listener(own_listener()); });
        }
    }
    if (!listeners_.empty()) {
        Plugins::Lib::report_message("ERROR", "Host application did nore remove all of it's find instances.");
    }
    // Receive instances that users never destroyed are handed back to the plug-in that made them.
    for (auto& entry : instances_) plugin_call([&] { entry.second->destroy_instance(entry.first); });
    instances_.clear();
    // Taken once and checked against every library below.
    const thread_code_snapshot here = thread_code_snapshot::take();
    for (plugin_entry& p : plugins_) {
        p.receive = nullptr;
        p.find = nullptr;
        p.send = nullptr;
        // Pointers are cleared and the share is released before any dlclose, because releasing may
        // still run library code.
        plugin_call([&] { p.interface.reset(); });
        // Plug-ins added through add_plugin have no library to close.
        if (p.library == nullptr) continue;
        if (here.may_close(p.library_base)) {
            dlclose(p.library);
        } else {
            // Unmapping code this thread may return into would crash it: the library stays loaded.
            Plugins::Lib::report_message("WARNING",
                                         "Plug-in library \"%s\" stays loaded: released on a thread running its code",
                                         p.path.c_str());
        }
    }
}

// Names come in load order, followed by plug-ins added later through add_plugin.
std::vector<std::string> plugin_detection::plugin_names() {
    std::shared_lock lock(plugins_lock_);
    std::vector<std::string> names;
    for (const plugin_entry& p : plugins_) names.push_back(p.name);
    return names;
}

void plugin_detection::fetch_find(plugin_entry& p) {
    p.find = plugin_call<ZAV_plugin_interface_v2::find_interface*>(nullptr,
                                                                   [&] { return p.interface->get_find_interface(); });
    // The host registers itself as each finder's listener, so their changes reach on_changed.
    if (p.find != nullptr) plugin_call([&] { p.find->add_listener(own_listener()); });
}

void plugin_detection::fetch_receive(plugin_entry& p) {
    p.receive = plugin_call<ZAV_plugin_interface_v2::recv_interface*>(
        nullptr, [&] { return p.interface->get_recv_interface(); });
}

void plugin_detection::fetch_send(plugin_entry& p) {
    p.send = plugin_call<ZAV_plugin_interface_v2::send_interface*>(nullptr,
                                                                   [&] { return p.interface->get_send_interface(); });
}

// Double-checked: the acquire load skips the lock once fetching is done. Under the exclusive lock
// the flag is tested again, and the release store publishes the fetched pointers. The host itself
// is returned as the combined interface; plug-ins that gave null are skipped by the callers.
ZAV_plugin_interface_v2::find_interface* plugin_detection::get_find_interface() {
    if (!find_fetched_.load(std::memory_order_acquire)) {
        std::unique_lock lock(plugins_lock_);
        if (!find_fetched_.load(std::memory_order_relaxed)) {
            for (plugin_entry& p : plugins_) fetch_find(p);
            find_fetched_.store(true, std::memory_order_release);
        }
    }
    return this;
}

// Same once-only fetch as get_find_interface, for the receive pointers.
ZAV_plugin_interface_v2::recv_interface* plugin_detection::get_recv_interface() {
    if (!receive_fetched_.load(std::memory_order_acquire)) {
        std::unique_lock lock(plugins_lock_);
        if (!receive_fetched_.load(std::memory_order_relaxed)) {
            for (plugin_entry& p : plugins_) fetch_receive(p);
            receive_fetched_.store(true, std::memory_order_release);
        }
    }
    return this;
}

// Same once-only fetch, for the send pointers.
ZAV_plugin_interface_v2::send_interface* plugin_detection::get_send_interface() {
    if (!send_fetched_.load(std::memory_order_acquire)) {
        std::unique_lock lock(plugins_lock_);
        if (!send_fetched_.load(std::memory_order_relaxed)) {
            for (plugin_entry& p : plugins_) fetch_send(p);
            send_fetched_.store(true, std::memory_order_release);
        }
    }
    return this;
}

// A null name asks each plug-in in load order and takes the first non-null answer; a name
// restricts the search to the plug-in that matches it case-insensitively.
void* plugin_detection::get_interface_by_name(const char* name, uintptr_t interface_id) {
    std::shared_lock lock(plugins_lock_);
    for (plugin_entry& p : plugins_) {
        if (name != nullptr && !same_name(p.name, name)) continue;
        void* found = plugin_call<void*>(nullptr, [&] { return p.interface->get_interface(interface_id); });
        if (found != nullptr) return found;
    }
    return nullptr;
}

// Returns false for a null name or plug-in, for a plug-in that reports itself invalid or throws,
// and for a name already taken in any case.
bool plugin_detection::add_plugin(const char* name, std::shared_ptr<ZAV_plugin_interface_v2_ex> plugin) {
    if (name == nullptr || plugin == nullptr) return false;
    if (!plugin_call(false, [&] { return plugin->is_valid(); })) return false;
    std::unique_lock lock(plugins_lock_);
    for (const plugin_entry& p : plugins_) {
        if (same_name(p.name, name)) return false;
    }
    plugin_entry e;
    e.name = name;
    e.interface = std::move(plugin);
    // Kinds already fetched for the others are fetched now; the rest on their first request.
    if (find_fetched_.load(std::memory_order_relaxed)) {
        e.find = plugin_call<ZAV_plugin_interface_v2::find_interface*>(
            nullptr, [&] { return e.interface->get_find_interface(); });
    }
    if (receive_fetched_.load(std::memory_order_relaxed)) fetch_receive(e);
    if (send_fetched_.load(std::memory_order_relaxed)) fetch_send(e);
    if (e.find != nullptr) plugin_call([&] { e.find->add_listener(own_listener()); });
    // library stays null, so the destructor only releases the share.
    plugins_.push_back(std::move(e));
    return true;
}

// Duplicates are not checked: a listener added twice is called twice, and each remove_listener
// takes out one copy.
void plugin_detection::add_listener(plugin_listener* listener) {
    std::unique_lock lock(listeners_lock_);
    listeners_.push_back(listener);
}

void plugin_detection::remove_listener(plugin_listener* listener) {
    std::unique_lock lock(listeners_lock_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
}

void plugin_detection::on_changed() {
    plugin_callback_scope scope;
    // Set before the listeners run, so a get_sources call they make rebuilds the list.
    changed_.store(true, std::memory_order_release);
    std::shared_lock lock(listeners_lock_);
    for (plugin_listener* l : listeners_) l->on_changed();
}

// The returned records point into the strings of discovered_sources_ and configured_sources_.
// Those are rebuilt only while this lock is held, so the pointers stay valid until
// release_sources.
const ZAV_plugin_source_t* plugin_detection::get_sources(uint32_t* count) {
    source_array_lock_.lock();
    // changed_ starts true, so the first call builds the array; after that, only on_changed makes
    // it rebuild.
    if (changed_.exchange(false, std::memory_order_acq_rel)) {
        discovered_sources_.clear();
        {
            std::shared_lock lock(plugins_lock_);
            for (plugin_entry& p : plugins_) {
                if (p.find == nullptr) continue;
                uint32_t n = 0;
                const ZAV_plugin_source_t* list =
                    plugin_call<const ZAV_plugin_source_t*>(nullptr, [&] { return p.find->get_sources(&n); });
                if (list == nullptr) continue;
                for (uint32_t i = 0; i < n; ++i) {
                    // A record without name or URL cannot be listed.
                    if (list[i].name == nullptr || list[i].url == nullptr) continue;
                    // A discovered source is dropped when its host and scheme match a configured
                    // address, ignoring case; the port and path are not compared.
                    lib_url url{std::string(list[i].url)};
                    const bool duplicate =
                        std::any_of(configured_addresses_.begin(), configured_addresses_.end(), [&](lib_url& c) {
                            return strcasecmp(c.host().c_str(), url.host().c_str()) == 0 &&
                                   strcasecmp(c.scheme().c_str(), url.scheme().c_str()) == 0;
                        });
                    if (!duplicate) discovered_sources_.emplace_back(list[i].name, list[i].url);
                }
                // The names and URLs have been copied into strings, so the plug-in's own list is
                // released right away.
                plugin_call([&] { p.find->release_sources(); });
            }
        }
        source_array_.clear();
        source_array_.reserve(discovered_sources_.size() + configured_sources_.size());
        // Discovered sources come first, then configured ones. The records point into the pairs'
        // strings, which are left untouched until the next rebuild.
        for (const auto& [name, url] : discovered_sources_) source_array_.push_back({name.c_str(), url.c_str()});
        for (const auto& [name, url] : configured_sources_) source_array_.push_back({name.c_str(), url.c_str()});
    }
    // The count is written even when it is zero.
    if (count != nullptr) *count = static_cast<uint32_t>(source_array_.size());
    if (source_array_.empty()) {
        source_array_lock_.unlock();
        return nullptr;
    }
    return source_array_.data();
}

void plugin_detection::release_sources() { source_array_lock_.unlock(); }

// The first plug-in whose create_instance returns true wins. The instance is recorded with its
// creator, so destroy_instance returns it to that same plug-in.
bool plugin_detection::create_instance(void** instance, const ZAV_plugin_recv_create_t* settings) {
    if (instance == nullptr) return false;
    *instance = nullptr;
    if (settings == nullptr || settings->callbacks == nullptr) return false;
    ZAV_plugin_interface_v2::recv_interface* creator = nullptr;
    {
        std::shared_lock lock(plugins_lock_);
        for (plugin_entry& p : plugins_) {
            if (p.receive == nullptr) continue;
            if (plugin_call(false, [&] { return p.receive->create_instance(instance, settings); })) {
                creator = p.receive;
                break;
            }
        }
    }
    if (creator == nullptr) return false;
    std::unique_lock lock(instances_lock_);
    // std::map::emplace keeps the existing creator if the same pointer is already recorded.
    instances_.emplace(*instance, creator);
    return true;
}

void plugin_detection::destroy_instance(void* instance) {
    ZAV_plugin_interface_v2::recv_interface* creator = nullptr;
    {
        std::unique_lock lock(instances_lock_);
        auto it = instances_.find(instance);
        // An instance this host did not record is ignored.
        if (it == instances_.end()) return;
        creator = it->second;
        instances_.erase(it);
    }
    // Called after the instances lock has been dropped.
    plugin_call([&] { creator->destroy_instance(instance); });
}

bool plugin_detection::create_instance(plugin_send_instance** instance, const ZAV_plugin_send_create_t* settings) {
    if (instance == nullptr) return false;
    *instance = nullptr;
    if (settings == nullptr || settings->callbacks == nullptr) return false;
    // *instance is set early because free_instance below may need the parent.
    auto* parent = new send_parent_instance(settings->callbacks);
    *instance = parent;
    {
        std::shared_lock lock(plugins_lock_);
        for (plugin_entry& p : plugins_) {
            if (p.send == nullptr) continue;
            auto* child = new send_child_instance(parent, p.send);
            // The child is passed as the plug-in's callbacks; the sender is passed through
            // unchanged.
            ZAV_plugin_send_create_t create{settings->sender, child};
            const bool ok = plugin_call(false, [&] { return p.send->create_instance(&child->instance_, &create); });
            // A true result with no instance counts as a failure.
            if (ok && child->instance_ != nullptr) {
                std::unique_lock children(parent->children_lock_);
                parent->children_.push_back(child);
            } else {
                delete child;
            }
        }
    }
    bool empty = false;
    {
        std::shared_lock children(parent->children_lock_);
        empty = parent->children_.empty();
    }
    // If no plug-in made an instance, the parent is freed and the call reports failure.
    if (empty) {
        free_instance(parent);
        *instance = nullptr;
        return false;
    }
    return true;
}

void plugin_detection::free_instance(plugin_send_instance* instance) {
    if (instance == nullptr) return;
    auto* parent = static_cast<send_parent_instance*>(instance);
    // Children are freed in reverse order. Each child is the callback target of its plug-in
    // instance, so it is deleted only after free_instance returns.
    for (auto it = parent->children_.rbegin(); it != parent->children_.rend(); ++it) {
        send_child_instance* child = *it;
        if (child->instance_ != nullptr) plugin_call([&] { child->plugin_send_->free_instance(child->instance_); });
        delete child;
    }
    delete parent;
}

}  // namespace Processing::ZAV::plugins
