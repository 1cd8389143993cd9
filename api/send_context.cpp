// The send handle's state: construction and shutdown, the sender's reports, the status and key-frame
// bookkeeping, and the creation of the context with its sender, shared by the send and routing families.
#include "api/send_context.h"

#include <array>
#include <cstring>
#include <new>
#include <unordered_map>

#include "api/record_versions.h"
#include "discovery/discovery_server.h"
#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/fork_locks.h"
#include "foundation/little_endian.h"
#include "recv/control_messages.h"
#include "send/video_compressor.h"

namespace lib = Processing::ZAV::Plugins::Lib;
namespace cfg = Processing::ZAV::Config;
namespace snd = zav::reference::send;

namespace {

// A request answered later than this is late: the full-quality stream, then the proxy.
constexpr int64_t full_late_ns = 100000000;
// Both thresholds are in nanoseconds: 100 ms for the full stream and 150 ms for the proxy.
// Update_keyframe_state compares them with the time since the first unanswered request.
constexpr int64_t proxy_late_ns = 150000000;

// Passed to both trackers' init as their rate function. It forwards to the reference send code
// unchanged.
int32_t target_rate_for_tracker(int32_t width, int32_t height, int32_t fps, uint32_t code) {
    return snd::tvk_target_bit_rate(width, height, fps, code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction and shutdown.

zavlib_send_context::zavlib_send_context(const cfg::config& configuration, lib::strings::unique_name name,
                                         bool pace_video_, bool pace_audio_)
    : instance_name(std::move(name)) {
    // Every log line of this sender is tagged with "zavs|" and its unique name.
    log = cfg::logger::get("zavs|" + instance_name.name());
    snd::tvk_codec_settings settings;
    // The codec settings are read once from the configuration. Target_bits and update_q_factor
    // read the stored quality and mode on every call.
    snd::read_tvk_codec_settings(settings, configuration);
    codec_quality = settings.quality_factor;
    codec_mode = settings.mode;
    // Both trackers start with identical settings and differ only in which stream's frames reach
    // them.
    low_tracker.init(98, target_rate_for_tracker);
    high_tracker.init(98, target_rate_for_tracker);
    video_clock.init();
    low_clock.init();
    high_clock.init();
    pace_video = pace_video_;
    pace_audio = pace_audio_;
}

zavlib_send_context::~zavlib_send_context() {
    end_sender();  // nothing after a destroy call; a context whose handle was never made leaves no source listed
    received_metadata.clear();
    received_bytes = 0;
    // Released only after end_sender, which still needs the server to remove this source's
    // service.
    source_list_server.reset();
    log.reset();
}

zavlib_send_context::call_guard::call_guard(zavlib_send_context& c) : context_(c) {
    std::lock_guard<std::mutex> lock(c.calls_mutex);
    // Once closing is set, no new call counts as entered, and its guard converts to false.
    entered_ = !c.closing;
    if (entered_) ++c.calls_running;
}

zavlib_send_context::call_guard::~call_guard() {
    if (!entered_) return;
    std::lock_guard<std::mutex> lock(context_.calls_mutex);
    // The last call to leave wakes stop_calls.
    if (--context_.calls_running == 0) context_.calls_done.notify_all();
}

void zavlib_send_context::stop_calls() {
    // Calls made by completions from here on send nothing; those already inside finish first.
    std::unique_lock<std::mutex> lock(calls_mutex);
    closing = true;
    // Blocks until every entered call has left. After it returns, guarded calls never touch the
    // sender again.
    calls_done.wait(lock, [&] { return calls_running == 0; });
}

void zavlib_send_context::end_sender() {
    // The id is reset to -1, so a second end_sender neither removes the service again nor touches
    // a sender already reset.
    if (source_list_server && service_id >= 0) source_list_server->remove_service(service_id);
    service_id = -1;
    if (sender) {
        // The sender's tally state is cleared before the sender is destroyed.
        sender->set_tally_state(false, false);
        sender->destroy();  // drops every frame it still held: their completions are queued now
        sender.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------
// The sender's reports.

void zavlib_send_context::count_change() {
    // A bare change with no state behind it. It wakes every status waiter, which re-checks its own
    // condition.
    std::lock_guard<std::mutex> lock(status_mutex);
    ++change_count;
    status_cond.notify_all();
}

void zavlib_send_context::on_metadata(const uint8_t* timecode, const char* text) {
    // A null text is ignored, as is a payload that could not be made.
    if (!text) return;
    on_received_metadata(timecode, received_payload::from_text(text));
}

void zavlib_send_context::on_received_metadata(const uint8_t* timecode, std::shared_ptr<received_payload> text) {
    if (!text) return;
    // The timecode is read as eight little-endian bytes. A null timecode pointer gives 0.
    const int64_t tc = timecode ? static_cast<int64_t>(zav_le::load64(timecode)) : 0;
    // With caller-compressed video the sender asks for key frames in this text only; keep it as a request
    // of both streams too, so the key-frame calls and the status see it.
    const bool keyframe_request = std::strcmp(text->text(), zav::reference::recv::keyframe_request_text) == 0;
    // The payload's capacity, not the text length, is what counts against received_bytes_limit.
    const uint64_t bytes = text->capacity();
    {
        // What the new text pushes out ends after the lock is released: ending a text may unmap megabytes.
        std::array<std::shared_ptr<received_payload>, received_metadata_count> dropped;
        size_t drop_count = 0;
        std::lock_guard<std::mutex> lock(received_mutex);
        // Drops the oldest texts until there is room for one more in count and the new bytes fit.
        // The loop stops at empty, so a single text larger than the byte limit is still queued on
        // its own.
        while (!received_metadata.empty() &&
               (received_metadata.size() >= received_metadata_count || received_bytes + bytes > received_bytes_limit)) {
            received_bytes -= received_metadata.front().bytes;
            dropped[drop_count++] = std::move(received_metadata.front().text);
            received_metadata.pop_front();
        }
        received_metadata.push_back({tc, std::move(text), bytes});
        received_bytes += bytes;
        // Wakes ZAVlib_send_capture waiters.
        received_cond.notify_all();
    }
    // Stream 2 requests both streams. It is called after received_mutex is released, since
    // on_keyframe_request takes status_mutex.
    if (keyframe_request) on_keyframe_request(2);
}

// The caller must hold received_mutex and have seen the queue non-empty, as capture does.
zavlib_send_context::received_entry zavlib_send_context::take_received() {
    received_entry entry = std::move(received_metadata.front());
    received_metadata.pop_front();
    received_bytes -= entry.bytes;
    return entry;
}

void zavlib_send_context::on_tally(bool on_program, bool on_preview) {
    std::lock_guard<std::mutex> lock(status_mutex);
    // An unchanged tally counts no change, so waiters on the change count are not woken for
    // repeats.
    if (tally_program == on_program && tally_preview == on_preview) return;
    tally_program = on_program;
    tally_preview = on_preview;
    ++change_count;
    status_cond.notify_all();
}

void zavlib_send_context::on_connection_count(uint32_t count) {
    // Counts above INT32_MAX saturate to INT32_MAX.
    const int32_t value = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
    std::lock_guard<std::mutex> lock(status_mutex);
    if (connection_count == value) return;
    connection_count = value;
    ++change_count;
    status_cond.notify_all();
}

void zavlib_send_context::on_receiver_counts(int32_t proxy_video, int32_t full_video, int32_t audio) {
    std::lock_guard<std::mutex> lock(status_mutex);
    // As with tally, only a real change in one of the three counts is counted.
    if (low_video_receivers == proxy_video && high_video_receivers == full_video && audio_receivers == audio) return;
    low_video_receivers = proxy_video;
    high_video_receivers = full_video;
    audio_receivers = audio;
    ++change_count;
    status_cond.notify_all();
}

void zavlib_send_context::on_keyframe_request(int32_t stream) {
    // The clock function is loaded atomically and then called.
    const int64_t now = monotonic_ns.load()();
    std::lock_guard<std::mutex> lock(status_mutex);
    // Stream 0 is the proxy, 1 is full, and 2 is both.
    const bool full = stream == 1 || stream == 2;
    const bool proxy = stream == 0 || stream == 2;
    // Any other value sets no flags. If a request is still pending, it just counts a change and
    // wakes waiters; otherwise nothing happens.
    if (!full && !proxy) {
        if (!low_keyframe_pending && !high_keyframe_pending) return;
    }
    if (full) {
        // The time is kept only for the first request while none is required. Lateness is
        // therefore measured from the oldest unanswered request, not from a repeat.
        if (!high_keyframe_required) high_request_time = now;
        high_keyframe_required = high_keyframe_pending = true;
    }
    if (proxy) {
        if (!low_keyframe_required) low_request_time = now;
        low_keyframe_required = low_keyframe_pending = true;
    }
    ++change_count;
    status_cond.notify_all();
}

// ---------------------------------------------------------------------------------------------------------
// Key frames and quality.

bool zavlib_send_context::update_keyframe_state(const zav::api::sender_video_frame& frame, int32_t colorspace,
                                                int stream) {
    bool report = false, slow = false;
    {
        std::lock_guard<std::mutex> lock(status_mutex);
        // A non-zero stream means the high (full) stream.
        bool& required = stream ? high_keyframe_required : low_keyframe_required;
        // For TVK frames, every frame answers a request, so required is cleared without counting a
        // change.
        if (colorspace >= zav::api::colorspace_tvk0 && colorspace <= zav::api::colorspace_tvk7) {
            required = false;
            return false;
        }
        // Only the H264 through AEVC colorspace range continues to the key-frame checks.
        if (colorspace < zav::api::colorspace_h264 || colorspace > zav::api::colorspace_aevc) return false;
        // A request is only judged late once some key frame has already gone out on either stream.
        const bool outstanding = required && (high_keyframes_sent != 0 || low_keyframes_sent != 0);
        const int64_t asked = stream ? high_request_time : low_request_time;
        const bool late = outstanding && monotonic_ns.load()() - asked > (stream ? full_late_ns : proxy_late_ns);
        // The late state is reported once on entering it and once on leaving it, never on every
        // frame.
        if (late && !keyframe_late) {
            keyframe_late = true;
            report = true;
            slow = true;
        }
        // The first block holds at least 44 bytes here (the compressed check).
        const bool keyframe = frame.parts.empty() ? false : (zav_le::load32(frame.parts[0].data + 32) & 1) != 0;
        if (keyframe) {
            // A key frame that arrives in time while the state is late ends the late state. For
            // example, one sent 40 ms after the request on the full stream is within the 100 ms
            // threshold.
            if (required && !late && keyframe_late) {
                keyframe_late = false;
                report = true;
                slow = false;
            }
            if (required) {
                required = false;
                ++change_count;
                status_cond.notify_all();
            }
            // The count is kept per stream, but either one being non-zero enables the late check
            // above.
            ++(stream ? high_keyframes_sent : low_keyframes_sent);
        }
    }
    // Called outside status_mutex. The function returns false on every path.
    if (report && sender) sender->set_slow_quality_change(slow);
    return false;
}

void zavlib_send_context::update_q_factor(const zav::api::sender_video_frame& frame, int32_t colorspace, uint32_t code,
                                          int stream) {
    // Only TVK colorspaces feed a tracker.
    if (colorspace < zav::api::colorspace_tvk0 || colorspace > zav::api::colorspace_tvk7) return;
    if (frame.field_mode == 2) return;
    if (frame.parts.empty() || !frame.parts[0].data || frame.parts[0].size == 0) return;
    const bool single = frame.field_mode == 1 || frame.field_mode == 2;
    // field_mode 1 doubles the height, so the tracker sees full-frame height.
    const int64_t height = int64_t{frame.height} * (single ? 2 : 1);
    const uint32_t size = frame.data_size > INT32_MAX ? INT32_MAX : frame.data_size;
    (stream ? high_tracker : low_tracker)
        .update(code, frame.width, height > INT32_MAX ? INT32_MAX : static_cast<int32_t>(height), frame.rate_num,
                frame.rate_den, frame.field_mode == 0, frame.parts[0].data[0], codec_quality,
                static_cast<int32_t>(size));
}

// ---------------------------------------------------------------------------------------------------------
// Captured texts.

namespace {

// Maps each pointer handed to the application to the payload that owns it. The storage stays alive
// until the pointer is given back.
struct lent_texts {
    std::mutex mutex;
    std::unordered_map<const char*, std::shared_ptr<received_payload>> texts;
};

// Never destroyed: an application may free a text while the process ends.
lent_texts& lent() {
    static lent_texts* const registry = new lent_texts;
    return *registry;
}

// The lock accessor is what the fork registration needs.
std::mutex& lent_texts_lock() { return lent().mutex; }
// Held only to list or take back a text: a fork holds it, so a forked child can capture texts.
[[maybe_unused]] const bool lent_texts_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<lent_texts_lock>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::lent_texts);

}  // namespace

const char* lend_received_text(std::shared_ptr<received_payload> text) {
    // A null payload lends nothing.
    if (!text) return nullptr;
    const char* pointer = text->text();
    lent_texts& l = lent();
    try {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.texts.emplace(pointer, std::move(text));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return pointer;
}

bool give_back_received_text(const char* text) {
    std::shared_ptr<received_payload> ending;
    {
        lent_texts& l = lent();
        std::lock_guard<std::mutex> lock(l.mutex);
        const auto it = l.texts.find(text);
        // A pointer that is not in the registry is refused with false.
        if (it == l.texts.end()) return false;
        ending = std::move(it->second);
        l.texts.erase(it);
    }
    return true;  // the storage ends here, outside the lock
}

// ---------------------------------------------------------------------------------------------------------
// Names and creation.

size_t source_name_limit(const char* machine, const char* candidate) {
    // Counts the machine name plus 3 more characters.
    const size_t n = (machine ? std::strlen(machine) : 0) + 3;
    const size_t length = candidate ? std::strlen(candidate) : 0;
    // A name that fits under 254 keeps its full length. Otherwise the limit is 253 - n. For
    // example, a 6-character machine gives n = 9, and a 300-character candidate is cut to 244. A
    // machine name of 250 or more leaves 0.
    if (length + n < 254) return length;
    return n >= 253 ? 0 : 253 - n;
}

std::unique_ptr<zavlib_send_context> create_send_context(const ZAVlib_send_create_t* settings, const char* json,
                                                         bool routing) {
    const ZAVlib_send_create_t s = zav::api::send_settings_or_defaults(settings);
    std::unique_ptr<cfg::config> configuration = cfg::config::from_json_text(json);
    // JSON text that gives no configuration makes no context.
    if (!configuration) return nullptr;
    lib::strings::unique_name name = lib::strings::make_unique_send_name(*configuration, s.name, source_name_limit);
    // Creation stops if no unique name could be claimed.
    if (!name.is_claimed()) return nullptr;

    std::shared_ptr<zav::reference::mdns::discovery_server> server;
    // The shared discovery server is only used when source-list registration is on. Otherwise the
    // port stays 0.
    if (zav::api::source_list_registration()) server = zav::reference::mdns::discovery_server::instance();
    const int server_port = server ? server->port() : 0;

    // Copied before the name is moved into the context.
    const std::string source_name = name.name();
    auto context = std::make_unique<zavlib_send_context>(*configuration, std::move(name), s.pace_video, s.pace_audio);
    context->source_list_server = server;

    zav::api::sender_create_args args;
    args.configuration = configuration.get();
    args.log = context->log;
    args.source_name = source_name;
    args.owner = context.get();
    // A port outside 1 to 65535 is passed as 0.
    args.source_list_port = static_cast<uint16_t>(server_port > 0 && server_port <= 65535 ? server_port : 0);
    args.groups = s.groups;
    args.routing = routing;
    args.application_compressed = true;
    context->sender = zav::api::make_sender(args);
    // Without a sender there is no context. The context is destroyed here, before any service is
    // added.
    if (!context->sender) return nullptr;

    context->full_name = context->sender->full_name();
    // Points into the context's own string, so the record stays valid exactly as long as the
    // context.
    context->source_record.name = context->full_name.c_str();
    context->source_record.address = nullptr;
    if (server) {
        // The id kept here is what end_sender removes from the server on shutdown.
        context->service_id =
            server->add_service(context->full_name, context->sender->port(), context->sender->groups(), routing, false);
    }
    return context;
}
