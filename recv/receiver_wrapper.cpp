/*
 * Serves one receive handle: it owns the shared settings record (configuration, logger, finder,
 * allocators, texts) for a top-level handle, or borrows the parent's record for a nested one, and
 * opens either a native receiver or a plug-in receiver for the source. Opening tries a native
 * receiver by URL first, then a plug-in that lists the source name. If neither matches, a search
 * thread watches the discovery finder and the plug-in source list until one does. Application
 * calls take the active lock shared and forward to whichever receiver exists, while opening and
 * creation take it exclusively. Tally, enabled streams and connection metadata are stored here, so
 * a receiver created later starts with them, and frames and texts go back to the shared allocators
 * and text pool.
 */
#include "recv/receiver_wrapper.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "discovery/finder.h"
#include "foundation/clock.h"
#include "foundation/fork_locks.h"
#include "foundation/host_name.h"
#include "foundation/net_address.h"
#include "foundation/thread_utils.h"
#include "foundation/url_parser.h"
#include "foundation/xml_text.h"
#include "recv/frame_building.h"
#include "recv/receiver.h"
#include "recv/receiver_plugin.h"

namespace zav::reference::recv {

namespace lib = Processing::ZAV::Plugins::Lib;
namespace cfg = Processing::ZAV::Config;

// ---- source finder over discovery ---------------------------------------------------------------------

discovery_source_finder::discovery_source_finder(std::unique_ptr<mdns::finder> finder) : finder_(std::move(finder)) {}
discovery_source_finder::~discovery_source_finder() = default;
// Each of these methods forwards to the owned discovery finder; find_source hands the name over as
// a C string.
bool discovery_source_finder::find_source(const std::string& name, finder_source& out) {
    return finder_->find_source(name.c_str(), out);
}
std::vector<finder_source> discovery_source_finder::get_current_sources() { return finder_->get_current_sources(); }
bool discovery_source_finder::wait_for_change(int64_t timeout_ms, const std::atomic<bool>& stop) {
    return finder_->wait_for_change(timeout_ms, stop);
}
void discovery_source_finder::wake_waiters() { finder_->wake_waiters(); }

namespace {
// Guards the process-wide default codec services, which codecs_slot keeps as a function-local
// static created on first use.
std::mutex codecs_mutex;
codec_services& codecs_slot() {
    static codec_services services;
    return services;
}
// Held only to copy the services: a fork holds it, so a forked child can make receivers.
[[maybe_unused]] const bool codecs_mutex_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<codecs_mutex>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::codec_services);
}  // namespace

// Replaces the services by copy under the mutex; a reader holding an earlier copy keeps it
// unchanged.
void set_default_codec_services(const codec_services& services) {
    std::lock_guard lock(codecs_mutex);
    codecs_slot() = services;
}

// Returns a copy taken under the mutex, so the caller holds no lock once it has the services.
codec_services default_codec_services() {
    std::lock_guard lock(codecs_mutex);
    return codecs_slot();
}

// ---- plug-in observer ----------------------------------------------------------------------------------

void zav_plugin_finder::on_changed() {
    {
        // The flag is set under the mutex, so a waiter between its predicate check and its sleep
        // cannot miss the notify that follows.
        std::lock_guard lock(mutex_);
        changed_.store(true);
    }
    condition_.notify_all();
}

// Returns true only when a change was seen and no stop was requested; exchange clears the flag, so
// each change is reported once. For example, a change during a wait wakes it, resets changed_ to
// false and returns true, while a timeout with no change returns false.
bool zav_plugin_finder::wait_changed(int64_t timeout_ms, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return changed_.load() || stop.load(); });
    if (stop.load()) return false;
    return changed_.exchange(false);
}

void zav_plugin_finder::wake() {
    // Under the mutex: a waiter between its look at the stop and its sleep cannot miss the wake.
    { std::lock_guard lock(mutex_); }
    condition_.notify_all();
}

bool url_has_scheme(const std::string& url) {
    return url.find("://") != std::string::npos || url.find(":\\") != std::string::npos;
}

namespace {
// Case-insensitive comparison through strcasecmp, used to match source names.
bool equal_nocase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
// Gives log lines a fallback text in place of an empty string.
const char* or_text(const std::string& text, const char* fallback) { return text.empty() ? fallback : text.c_str(); }
}  // namespace

// ---- construction --------------------------------------------------------------------------------------

receiver_wrapper::receiver_wrapper(const ZAVlib_source_t* source, const char* receiver_name, const char* json_settings,
                                   const capture_settings& capture, std::unique_ptr<source_finder> finder,
                                   const codec_services* codecs) {
    // Only a top-level handle owns its shared record; nested wrappers point at their parent's
    // record and leave owned_shared_ null.
    owned_shared_ = std::make_unique<shared_receive_settings>();
    shared_ = owned_shared_.get();
    if (codecs != nullptr) shared_->codecs = *codecs;
    shared_->configuration = cfg::config::from_json_text(json_settings);
    // Absent or unparseable JSON leaves a null configuration, which is replaced so later code
    // never sees null.
    if (shared_->configuration == nullptr) shared_->configuration = std::make_unique<cfg::config>(nullptr);
    // ' A' marks audio-only and ' M' metadata-only; when both flags are set, audio-only wins.
    const char* suffix = capture.audio_only ? " A" : (capture.metadata_only ? " M" : "");
    unique_name_ = lib::strings::make_unique_recv_name(*shared_->configuration, receiver_name, suffix, nullptr);
    shared_->video_allocator.set(nullptr, nullptr, nullptr);
    shared_->audio_allocator.set(nullptr, nullptr, nullptr);
    std::string logger_name = "zavr|" + unique_name_.name();
    // With no unique name, the logger is keyed by the object's address, so two unnamed handles
    // still get separate loggers.
    if (unique_name_.name().empty()) {
        char address[32];
        std::snprintf(address, sizeof(address), "%p", static_cast<void*>(this));
        logger_name = std::string("zavr|") + address;
    }
    shared_->logger = cfg::logger::get(logger_name);

    // Each configured application name gets the machine name as a prefix. For example, 'cam' on
    // machine 'host' becomes 'host (cam)'; resolve_configured_app matches source names against
    // these prefixed names.
    shared_->applications = shared_->configuration->get_json_array("zav.networks.apps");
    if (!shared_->applications.empty()) {
        const std::string machine = shared_->configuration->machine_name();
        for (auto& application : shared_->applications) {
            auto name = application.find("name");
            if (name != application.end() && !name->second.empty()) name->second = machine + " (" + name->second + ")";
        }
    }
    // A supplied finder replaces the default discovery finder over '_zav._tcp'.
    if (finder != nullptr)
        shared_->finder = std::move(finder);
    else
        shared_->finder = std::make_unique<discovery_source_finder>(std::make_unique<mdns::finder>(
            *shared_->configuration, "_zav._tcp", false, "", true, "", true, true, false, false));

    const std::string host = cfg::host_machine_name();
    // own_name_ becomes 'host (name)' and is handed to native receivers; it stays empty when
    // either part is empty.
    if (!unique_name_.name().empty() && !host.empty()) own_name_ = host + " (" + unique_name_.name() + ")";
    settings_.capture = capture;
    settings_.parent = nullptr;
    // A top-level handle has no parent and starts at max_nesting_depth; nested wrappers take the
    // depth their parent receiver passes.
    settings_.nesting_depth = max_nesting_depth;
    open_receiver(source);
}

receiver_wrapper::receiver_wrapper(nested_tag, const std::string& name, const std::string& url,
                                   const capture_settings& capture, receiver* parent, int32_t nesting_depth,
                                   shared_receive_settings& shared, const enabled_streams& triple)
    : shared_(&shared), triple_(triple) {
    settings_.capture = capture;
    settings_.parent = parent;
    settings_.nesting_depth = nesting_depth;
    // The source record points into name and url only for the call; open_receiver copies both into
    // settings_.
    const ZAVlib_source_t source{name.c_str(), url.c_str()};
    open_receiver(&source);
}

std::unique_ptr<receiver_wrapper> receiver_wrapper::receiver_wrapper_for_receiver(
    const std::string& name, const std::string& url, const capture_settings& capture, receiver* parent,
    int32_t nesting_depth, shared_receive_settings& shared, const enabled_streams& triple) {
    // Nested wrappers are built only through this factory, which selects the tagged constructor.
    return std::unique_ptr<receiver_wrapper>(
        new receiver_wrapper(nested_tag{}, name, url, capture, parent, nesting_depth, shared, triple));
}

receiver_wrapper::~receiver_wrapper() { destroy(); }

// Runs once, whether from the destructor or an earlier call. Opening with null joins the search
// thread and closes the receivers before the shared record goes. Unsaid refusal counts are logged
// while the logger still exists.
void receiver_wrapper::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    open_receiver(nullptr);
    say_unsaid_refusals();
    // Finder, configuration, logger, the texts still lent and the allocators end with the record
    // (allocators last).
    owned_shared_.reset();
}

void receiver_wrapper::log_info(const char* format, const char* a, const char* b) {
    // Skips logging when there is no shared record or logger.
    if (shared_ != nullptr && shared_->logger) shared_->logger->printf(cfg::log_info, format, a, b);
}

// ---- opening -------------------------------------------------------------------------------------------

void receiver_wrapper::open_receiver(const ZAVlib_source_t* source) {
    // stop_requested_ ends the search thread's loops; opening_ stays true for the whole open.
    stop_requested_.store(true);
    opening_.store(true, std::memory_order_release);
    // A running search is woken in both of its waits and joined before anything is closed, so it
    // cannot create a receiver for the old source.
    if (wrap_thread_.joinable()) {
        // The search waits on the finder or on the plug-in sources: either wait ends for the stop.
        if (shared_->finder != nullptr) shared_->finder->wake_waiters();
        plugin_observer_.wake();
        wrap_thread_.join();
    }
    // Cleared only after the join, so the next search thread starts with no stop pending.
    stop_requested_.store(false);
    close_receivers();
    // The exclusive lock is held through creation, so forwarded calls wait and then see the new
    // receiver. The search thread started below also takes this lock, so it blocks until the open
    // returns.
    std::unique_lock lock(active_lock_);
    // A source is usable when it has a non-empty name or a non-empty address. Null or empty
    // sources leave no receiver at all. For example, name 'CAM' with a null address is usable and
    // goes to the search.
    const bool usable = source != nullptr && ((source->name != nullptr && source->name[0] != '\0') ||
                                              (source->address != nullptr && source->address[0] != '\0'));
    if (usable) {
        settings_.source_name = source->name != nullptr ? source->name : "";
        settings_.source_url = source->address != nullptr ? source->address : "";
        log_info("opening receiver to %s @ %s", settings_.source_name.c_str(), or_text(settings_.source_url, "?"));
        if (!open_native_by_url() && !create_plugin_receiver(false)) {
            resolve_configured_app();
            wrap_thread_ = std::thread([this] { wrap_thread(); });
        }
    }
    opening_.store(false, std::memory_order_release);
}

bool receiver_wrapper::open_native_by_url() {
    const std::string& url = settings_.source_url;
    if (url.rfind("zav://", 0) == 0) return create_native_receiver(url);
    if (url_has_scheme(url)) return false;
    uint32_t address = 0;
    uint16_t port = 0;
    if (!lib::resolve_address(url, address, port)) return false;
    return create_native_receiver(url);
}

bool receiver_wrapper::create_native_receiver(const std::string& url) {
    // Both receivers are closed first, so at most one receiver exists at a time.
    close_native_receiver();
    close_plugin_receiver();
    // The stored state goes in before the receiver's thread can connect. Callers changing it now wait
    // on the active lock and then forward to the new receiver.
    initial_connection_state state;
    state.on_program = tally_program_.load();
    state.on_preview = tally_preview_.load();
    {
        std::shared_lock lock(connection_metadata_lock_);
        state.metadata = connection_metadata_;
    }
    native_ =
        std::make_unique<receiver>(settings_.source_name, url, settings_.capture, own_name_, settings_.parent,
                                   settings_.nesting_depth, std::string(), std::string(), *shared_, triple_, state);
    log_info("native receiver created to %s", or_text(settings_.source_name, "Unknown Name"));
    return true;
}

bool receiver_wrapper::create_plugin_receiver(bool skip_check) {
    close_native_receiver();
    close_plugin_receiver();
    // A compressed video level of 1, or an empty URL, rules out a plug-in receiver.
    if (settings_.capture.compressed_video_level == 1 || settings_.source_url.empty()) return false;
    // The search thread passes true because it has already matched the name in the plug-in list.
    if (!skip_check) {
        plugin_source_array list(plugins_.get_find_interface());
        bool matched = false;
        for (const ZAV_plugin_source_t& source : list) {
            // Names match without regard to case; entries with null names never match.
            matched =
                matched || (source.name != nullptr && strcasecmp(source.name, settings_.source_name.c_str()) == 0);
        }
        if (!matched) return false;
    }
    plugin_ = std::make_unique<receiver_plugin>(settings_.source_name, settings_.source_url, settings_.capture,
                                                settings_.parent, *shared_, triple_);
    // A plug-in that returned no instance is closed at once, and the caller falls through to the
    // next option.
    if (plugin_->creation_failed()) {
        close_plugin_receiver();
        return false;
    }
    log_info("plugin receiver created to %s", or_text(settings_.source_name, "Unknown Name"));
    {
        // Stored connection metadata and the tally are handed over after creation; the plug-in
        // receiver sends them on each connection it reports.
        std::shared_lock lock(connection_metadata_lock_);
        for (const std::string& text : connection_metadata_) plugin_->add_connection_metadata(text.c_str());
    }
    plugin_->set_tally(tally_program_.load(), tally_preview_.load());
    return true;
}

void receiver_wrapper::resolve_configured_app() {
    // With no source name, the path of a 'zav-app:' URL serves as the application name; a parse
    // exception leaves it empty and nothing is resolved.
    std::string application = settings_.source_name;
    if (application.empty() && settings_.source_url.rfind("zav-app:", 0) == 0) {
        try {
            lib::URL::parser url(settings_.source_url);
            url.parse();
            application = url.path();
        } catch (const std::exception&) {
            // Not an application URL: no application name.
        }
    }
    if (application.empty()) return;
    for (const auto& entry : shared_->applications) {
        auto name = entry.find("name");
        if (name == entry.end()) continue;
        // A match needs the configured name to start with the application name, ignoring case. For
        // example, source name 'HOST' matches 'host (cam)' on its first 4 characters. The URL is
        // then cleared, so the search finds the source by name.
        if (name->second.size() >= application.size() &&
            strncasecmp(name->second.c_str(), application.c_str(), application.size()) == 0) {
            if (settings_.source_name.empty()) settings_.source_name = application;
            settings_.source_url.clear();
            return;
        }
    }
}

void receiver_wrapper::close_receivers() {
    // Both receivers are moved out under the exclusive lock and destroyed only after it is
    // released.
    std::unique_ptr<receiver> native;
    std::unique_ptr<receiver_plugin> plugin;
    {
        std::unique_lock lock(active_lock_);
        native = std::move(native_);
        plugin = std::move(plugin_);
    }
    if (native != nullptr) {
        log_info("native receiver closed to %s", settings_.source_name.c_str());
        native.reset();
    }
    if (plugin != nullptr) {
        log_info("plugin receiver closed to %s", settings_.source_name.c_str());
        plugin.reset();
    }
}

// Callers hold the active lock exclusively, so the plug-in receiver is destroyed in place under
// it.
void receiver_wrapper::close_plugin_receiver() {
    if (plugin_ == nullptr) return;
    log_info("plugin receiver closed to %s", settings_.source_name.c_str());
    plugin_.reset();
}

// Same rule as above: callers hold the active lock exclusively while the native receiver is
// destroyed.
void receiver_wrapper::close_native_receiver() {
    if (native_ == nullptr) return;
    log_info("native receiver closed to %s", settings_.source_name.c_str());
    native_.reset();
}

// Runs until a receiver exists or a stop is requested. Each round checks the discovery finder's
// current sources, then the plug-in list, then waits for either to change. The listener is added
// before the first check, so a change during the check still sets the observer's flag.
void receiver_wrapper::wrap_thread() {
    lib::set_thread_name("zavr:wrap");
    zav_plugin_finder& observer = plugin_observer_;
    auto* find = plugins_.get_find_interface();
    if (find != nullptr) find->add_listener(&observer);
    source_finder* finder = shared_->finder.get();
    while (!stop_requested_.load()) {
        if (finder != nullptr) {
            for (const finder_source& s : finder->get_current_sources()) {
                // The first discovery source with a matching name wins: its URL is stored, a
                // native receiver is created under the exclusive lock, and captures waiting for a
                // receiver are woken.
                if (!equal_nocase(s.name, settings_.source_name)) continue;
                std::unique_lock lock(active_lock_);
                settings_.source_url = s.url;
                create_native_receiver(s.url);
                receiver_ready_.notify_all();
                lock.unlock();
                // The listener is removed on this early return as well as at the end of the loop.
                if (find != nullptr) find->remove_listener(&observer);
                return;
            }
        }
        if (find != nullptr) {
            // The matching URLs are copied out first: the array is released before the active lock is
            // taken, since opening holds the active lock while it reads the array.
            std::vector<std::string> urls;
            {
                plugin_source_array list(find);
                for (const ZAV_plugin_source_t& source : list) {
                    if (source.name != nullptr && strcasecmp(source.name, settings_.source_name.c_str()) == 0)
                        urls.emplace_back(source.url != nullptr ? source.url : "");
                }
            }
            bool created = false;
            // Each URL listed for the name is tried in turn until one plug-in yields an instance;
            // a stop between tries abandons the rest.
            for (const std::string& url : urls) {
                if (stop_requested_.load()) break;
                std::unique_lock lock(active_lock_);
                settings_.source_url = url;
                if (create_plugin_receiver(true)) {
                    receiver_ready_.notify_all();
                    created = true;
                    break;
                }
            }
            // Leaving the outer loop here lets the listener be removed below.
            if (created) break;
        }
        // Wait for a change of either list.
        bool changed = false;
        // When a finder exists, its wait comes first; on timeout the plug-in observer is waited on
        // for the same span. For example, with search_wait at 1000 ms and no change, one pass of
        // the inner loop lasts about 2000 ms.
        while (!changed && !stop_requested_.load()) {
            const int64_t wait_ms = shared_->search_wait.count();
            if (finder != nullptr && finder->wait_for_change(wait_ms, stop_requested_)) {
                changed = true;
                break;
            }
            if (stop_requested_.load()) break;
            changed = observer.wait_changed(wait_ms, stop_requested_);
        }
    }
    if (find != nullptr) find->remove_listener(&observer);
}

// ---- forwarding ----------------------------------------------------------------------------------------

bool receiver_wrapper::has_receiver() {
    std::shared_lock lock(active_lock_);
    return native_ != nullptr || plugin_ != nullptr;
}

receiver_plugin* receiver_wrapper::plugin_receiver() {
    std::shared_lock lock(active_lock_);
    return plugin_.get();
}

receiver* receiver_wrapper::native_receiver() {
    std::shared_lock lock(active_lock_);
    return native_.get();
}

// Returns a copy taken under the shared lock, since opening and the search rewrite the source name
// and URL.
receiver_settings receiver_wrapper::settings() {
    std::shared_lock lock(active_lock_);
    return settings_;
}

void receiver_wrapper::lend(const char*& text) {
    // The text is lent to the shared pool, so the application frees it through the handle. When
    // the pool refuses, the text is freed at once and the caller sees null.
    if (shared_->texts.lend(text)) return;
    free_frame_text(text);
    text = nullptr;
}

template <class Audio>
int receiver_wrapper::lend_captured(int type, ZAVlib_video_frame_v2_t* video, Audio* audio,
                                    ZAVlib_metadata_frame_t* metadata) {
    // Only the text of the frame kind that was captured is lent, and type passes through
    // unchanged. A metadata frame whose text was refused reports zero bytes.
    if (type == ZAVlib_frame_type_video && video != nullptr) lend(video->metadata);
    if (type == ZAVlib_frame_type_audio && audio != nullptr) lend(audio->metadata);
    if (type == ZAVlib_frame_type_metadata && metadata != nullptr) {
        lend(metadata->text);
        if (metadata->text == nullptr) metadata->text_bytes = 0;
    }
    return type;
}

// Lends a text returned by a query, with the same free-or-null rule as frame texts.
char* receiver_wrapper::lend_query(char* text) {
    const char* lent = text;
    lend(lent);
    return const_cast<char*>(lent);
}

int receiver_wrapper::capture_v2(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v2_t* audio,
                                 ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    // The shared lock is held through the capture, so the receiver cannot be closed or replaced
    // under it. With no receiver, the call waits up to timeout_ms on receiver_ready_, which
    // releases the lock meanwhile. It returns 0 even if a receiver appeared during the wait.
    std::shared_lock lock(active_lock_);
    if (native_ != nullptr)
        return lend_captured(native_->capture_v2(video, audio, metadata, timeout_ms), video, audio, metadata);
    if (plugin_ != nullptr)
        return lend_captured(plugin_->capture_v2(video, audio, metadata, timeout_ms), video, audio, metadata);
    receiver_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms));
    return 0;
}

int receiver_wrapper::capture_v3(ZAVlib_video_frame_v2_t* video, ZAVlib_audio_frame_v3_t* audio,
                                 ZAVlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    std::shared_lock lock(active_lock_);
    if (native_ != nullptr)
        return lend_captured(native_->capture_v3(video, audio, metadata, timeout_ms), video, audio, metadata);
    if (plugin_ != nullptr)
        return lend_captured(plugin_->capture_v3(video, audio, metadata, timeout_ms), video, audio, metadata);
    receiver_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms));
    return 0;
}

// Takes the shared lock and calls the native receiver if present, else the plug-in, else returns
// none; ZAV_FORWARD uses one call for both.
#define ZAV_FORWARD2(native_call, plugin_call, none)     \
    std::shared_lock lock(active_lock_);                 \
    if (native_ != nullptr) return native_->native_call; \
    if (plugin_ != nullptr) return plugin_->plugin_call; \
    return none
#define ZAV_FORWARD(call, none) ZAV_FORWARD2(call, call, none)

// Frames and texts go back to the handle, not to a receiver: the receiver that handed them out may be
// gone, replaced or not there yet, and every receiver of the handle (nested ones too) takes its
// buffers from the shared allocators. With keep_buffers an older record points at the buffers: only
// the record and its metadata text (which the older record has no field for) are given up.
void receiver_wrapper::free_video(const ZAVlib_video_frame_t* frame) { shared_->video_allocator.free_v1(frame); }
void receiver_wrapper::free_video_v2(const ZAVlib_video_frame_v2_t* frame, bool keep_buffers) {
    if (frame == nullptr) return;
    shared_->texts.give_back(frame->metadata);
    if (keep_buffers || frame->data == nullptr) return;
    // The copy has its metadata cleared, so the allocator frees only the buffers and never touches
    // the text already given back.
    ZAVlib_video_frame_v2_t copy = *frame;
    copy.metadata = nullptr;
    shared_->video_allocator.free(&copy);
}
void receiver_wrapper::free_audio(const ZAVlib_audio_frame_t* frame) { shared_->audio_allocator.free_v1(frame); }
void receiver_wrapper::free_audio_v2(const ZAVlib_audio_frame_v2_t* frame, bool keep_buffers) {
    if (frame == nullptr) return;
    shared_->texts.give_back(frame->metadata);
    // The v2 record goes to the allocator's v2 free as is, after its text has been given back.
    if (!keep_buffers && frame->data != nullptr) shared_->audio_allocator.free_v2(frame);
}
void receiver_wrapper::free_audio_v3(const ZAVlib_audio_frame_v3_t* frame, bool keep_buffers) {
    if (frame == nullptr) return;
    shared_->texts.give_back(frame->metadata);
    if (keep_buffers || frame->data == nullptr) return;
    // As with video, the text is given back separately and cleared in the copy before the buffers
    // are freed.
    ZAVlib_audio_frame_v3_t copy = *frame;
    copy.metadata = nullptr;
    shared_->audio_allocator.free(&copy);
}
void receiver_wrapper::free_metadata(const ZAVlib_metadata_frame_t* frame) {
    if (frame != nullptr) shared_->texts.give_back(frame->text);
}
void receiver_wrapper::free_string(const char* text) { shared_->texts.give_back(text); }
bool receiver_wrapper::send_metadata(const char* text, int64_t timecode, bool version_1, text_origin origin) {
    // A native receiver routes the text with its version and origin; a plug-in receives only the
    // text and timecode.
    ZAV_FORWARD2(route_text(text, timecode, version_1, origin), send_to_plugin(text, timecode), false);
}
// A plug-in receiver counts as one connection while it reports itself connected, and as zero
// otherwise.
int receiver_wrapper::get_no_connections() { ZAV_FORWARD2(get_no_connections(), is_connected() ? 1 : 0, 0); }
bool receiver_wrapper::ptz_is_supported() { ZAV_FORWARD(ptz_is_supported(), false); }
bool receiver_wrapper::recording_is_supported() { ZAV_FORWARD(recording_is_supported(), false); }
bool receiver_wrapper::kvm_is_supported() { ZAV_FORWARD(kvm_is_supported(), false); }
bool receiver_wrapper::recording_is_recording() { ZAV_FORWARD(recording_is_recording(), false); }
char* receiver_wrapper::get_web_control() {
    // The query runs under the shared lock inside the lambda; the lending afterwards runs without
    // it.
    const auto query = [&]() -> char* { ZAV_FORWARD(get_web_control(), nullptr); };
    return lend_query(query());
}
char* receiver_wrapper::recording_get_filename() {
    const auto query = [&]() -> char* { ZAV_FORWARD(recording_get_filename(), nullptr); };
    return lend_query(query());
}
char* receiver_wrapper::recording_get_error() {
    const auto query = [&]() -> char* { ZAV_FORWARD(recording_get_error(), nullptr); };
    return lend_query(query());
}
bool receiver_wrapper::recording_get_times(ZAVlib_recv_recording_time_t* times) {
    ZAV_FORWARD(recording_get_times(times), false);
}
bool receiver_wrapper::wait_if_held() {
    std::shared_lock lock(active_lock_);
    // Only a native receiver can report itself busy; with a plug-in receiver or none, this returns
    // false at once.
    return native_ != nullptr && native_->wait_while_busy();
}
void receiver_wrapper::wake_capture() { ZAV_FORWARD(wake_capture(), void()); }
#undef ZAV_FORWARD
#undef ZAV_FORWARD2

void receiver_wrapper::get_performance(ZAVlib_recv_performance_t* total, ZAVlib_recv_performance_t* dropped) {
    // Outputs are zeroed first, so the caller reads zeros when no receiver exists.
    if (total != nullptr) *total = ZAVlib_recv_performance_t{};
    if (dropped != nullptr) *dropped = ZAVlib_recv_performance_t{};
    std::shared_lock lock(active_lock_);
    if (native_ != nullptr) native_->get_performance(total, dropped);
    if (plugin_ != nullptr) plugin_->get_performance(total, dropped);
}

void receiver_wrapper::get_queue(ZAVlib_recv_queue_t* queue) {
    if (queue != nullptr) *queue = ZAVlib_recv_queue_t{};
    std::shared_lock lock(active_lock_);
    if (native_ != nullptr) native_->get_queue(queue);
    if (plugin_ != nullptr) plugin_->get_queue(queue);
}

bool receiver_wrapper::set_tally(bool on_program, bool on_preview) {
    std::shared_lock lock(active_lock_);
    // Stored before forwarding, so a receiver created later starts with this tally; returns false
    // when no receiver exists.
    tally_program_.store(on_program);
    tally_preview_.store(on_preview);
    if (native_ != nullptr) return native_->set_tally(on_program, on_preview);
    if (plugin_ != nullptr) return plugin_->set_tally(on_program, on_preview);
    return false;
}

// Application threads may call this at once, each under the shared active lock: the triple lock
// serialises them, and is held across the forward so the receiver ends with the triple the handle keeps.
bool receiver_wrapper::enabled_streams_changed(const enabled_streams& triple) {
    std::shared_lock lock(active_lock_);
    std::lock_guard stored(triple_lock_);
    triple_ = triple;
    if (native_ != nullptr) return native_->update_enabled_streams(&triple, true, false);
    if (plugin_ != nullptr) return plugin_->set_enabled_streams(triple, true, false);
    return false;
}

// Read under the triple lock, so it never sees a triple that a concurrent change has only half
// written.
enabled_streams receiver_wrapper::get_enabled_streams() {
    std::shared_lock lock(active_lock_);
    std::lock_guard stored(triple_lock_);
    return triple_;
}

// Stored under the active lock, so a receiver being created takes each text either from the stored
// list or from the call, never from both.
void receiver_wrapper::add_connection_metadata(const char* text) {
    // Null texts are ignored and neither stored nor forwarded.
    if (text == nullptr) return;
    std::shared_lock lock(active_lock_);
    {
        std::unique_lock stored(connection_metadata_lock_);
        connection_metadata_.emplace_back(text);
    }
    if (native_ != nullptr) native_->add_connection_metadata(text);
    if (plugin_ != nullptr) plugin_->add_connection_metadata(text);
}

void receiver_wrapper::connection_metadata_refused(const char* reason) {
    if (reason == nullptr) return;
    // The reason is sorted as nesting (0), nodes (1) or any other (2); for other reasons only the
    // latest text is kept. That kind's pacer decides whether a line is due and how many went
    // unsaid since the last. The line itself is written outside the mutex.
    const size_t which = std::strcmp(reason, lib::xml_refused_nesting) == 0 ? 0
                         : std::strcmp(reason, lib::xml_refused_nodes) == 0 ? 1
                                                                            : 2;
    uint64_t unsaid = 0;
    {
        std::lock_guard lock(refusal_log_mutex_);
        if (which == 2) other_refusal_ = reason;
        if (!refusal_log_[which].due(lib::clock_ns(), unsaid)) return;
    }
    say_refusal(reason, unsaid, false);
}

void receiver_wrapper::say_refusal(const char* reason, uint64_t unsaid, bool closing) {
    // Says nothing once there is no shared record or logger, which covers calls after destroy.
    if (shared_ == nullptr || !shared_->logger) return;
    std::string more;
    if (closing)
        more = " (" + std::to_string(unsaid) + " more for this reason since its last line, said as the handle closes)";
    else if (unsaid != 0)
        more = " (and " + std::to_string(unsaid) + " more for this reason since its last line)";
    shared_->logger->printf(cfg::log_warning, "connection metadata not kept, as its source would drop it unread: %s%s",
                            lib::xml_refusal_words(reason).c_str(), more.c_str());
}

void receiver_wrapper::say_unsaid_refusals() {
    // Each pacer is flushed and any count still unsaid is logged as closing; the 'other' count is
    // reported with the latest other reason text.
    uint64_t unsaid[3] = {};
    std::string other;
    {
        const int64_t now = lib::clock_ns();
        std::lock_guard lock(refusal_log_mutex_);
        for (size_t i = 0; i < 3; ++i) unsaid[i] = refusal_log_[i].flush(now);
        other = other_refusal_;
    }
    const char* reasons[3] = {lib::xml_refused_nesting, lib::xml_refused_nodes, other.c_str()};
    for (size_t i = 0; i < 3; ++i)
        if (unsaid[i] != 0) say_refusal(reasons[i], unsaid[i], true);
}

void receiver_wrapper::set_refusal_log_interval(int64_t interval_ns) {
    // Sets one interval for all three reason kinds under the same mutex that the pacing uses.
    std::lock_guard lock(refusal_log_mutex_);
    for (auto& pacer : refusal_log_) pacer.set_interval(interval_ns);
}

void receiver_wrapper::clear_connection_metadata() {
    // The stored list is cleared first, so a receiver created later starts with no connection
    // metadata.
    std::shared_lock lock(active_lock_);
    {
        std::unique_lock stored(connection_metadata_lock_);
        connection_metadata_.clear();
    }
    if (native_ != nullptr) native_->clear_connection_metadata();
    if (plugin_ != nullptr) plugin_->clear_connection_metadata();
}

void receiver_wrapper::set_video_allocator(void* user,
                                           frame_allocator_base<ZAVlib_video_frame_v2_t>::function_type allocate,
                                           frame_allocator_base<ZAVlib_video_frame_v2_t>::function_type free) {
    // The allocator lives in the shared record, so nested receivers of this handle take buffers
    // from it as well.
    shared_->video_allocator.set(user, allocate, free);
}

void receiver_wrapper::set_audio_allocator(void* user,
                                           frame_allocator_base<ZAVlib_audio_frame_v3_t>::function_type allocate,
                                           frame_allocator_base<ZAVlib_audio_frame_v3_t>::function_type free) {
    shared_->audio_allocator.set(user, allocate, free);
}

}  // namespace zav::reference::recv
