/*
 * Runs one accepted receiver connection of the send server. A send thread pops queue entries and
 * either writes each one over the control socket or hands it to the media sender in one of six
 * transport slots. A receive thread reads the receiver's messages, applies them to the negotiated
 * state, and creates or replaces those media senders. Producers call queue_frame,
 * queue_packet_direct or queue_packet; these pick the message that state allows, stamp a header
 * for the receiver's version and prepare the item's own copies before queuing. A null queue entry
 * ends the send thread, and the last thread to finish closes the socket, tears the transports down
 * and hands the connection back to the server. The negotiated state sits under state_mutex_ and
 * the queue under queue_mutex_, taken inside state_mutex_ where both are needed; each slot has its
 * own shared mutex and a generation counter that marks a replaced sender's completions.
 */
#include "send/connection.h"

#include <arpa/inet.h>
#include <limits.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/clock.h"
#include "foundation/packet_buffer.h"
#include "foundation/received_payload.h"
#include "foundation/stream_scrambling.h"
#include "foundation/thread_utils.h"
#include "send/server.h"

namespace zav::reference::send {

using Processing::ZAV::Config::log_debug;
using Processing::ZAV::Config::log_info;
using Processing::ZAV::Config::log_warning;
using Processing::ZAV::Plugins::Lib::clock_ns;

namespace {

// Control-socket writes are cut into iovec pieces of this size; a 10000-byte part becomes pieces
// of 4096, 4096 and 1808 bytes.
constexpr size_t scatter_piece_bytes = 4096;

// Used only in log lines: any kind other than video or audio is logged as text.
const char* kind_name(uint16_t kind) {
    switch (kind) {
        case packet_kind_video: return "video";
        case packet_kind_audio: return "audio";
        default: return "text";
    }
}

bool slot_is_video(int slot) { return slot == slot_video_udp || slot == slot_video_tcp || slot == slot_video_quic; }

// Chooses which transport a new media sender is created for; every slot that is not one of the UDP
// or TCP slots falls to QUIC.
media_transport slot_transport(int slot) {
    switch (slot) {
        case slot_audio_udp:
        case slot_video_udp: return media_transport::udp_unicast;
        case slot_audio_tcp:
        case slot_video_tcp: return media_transport::tcp;
        default: return media_transport::quic;
    }
}

// Whether the negotiated state still sends the slot's medium over the slot's transport.
bool slot_in_use(const negotiated_state& s, int slot) {
    // grace_expired uses this so that a failed sender only ends the connection while the
    // negotiated state still routes its medium over that transport.
    switch (slot) {
        case slot_audio_udp: return s.audio_unicast;
        case slot_video_udp: return s.video_unicast;
        case slot_audio_tcp: return s.audio_tcp;
        case slot_video_tcp: return s.video_tcp;
        case slot_audio_quic: return s.audio_quic;
        case slot_video_quic: return s.video_quic;
        default: return false;
    }
}

// Only video maps to the video slots; any other kind goes to the audio slot of the transport. The
// control transport and unknown values give -1, so send_item writes such an item on the control
// socket.
int slot_for(uint16_t kind, uint32_t transport) {
    const bool video = kind == packet_kind_video;
    switch (transport) {
        case buffer_item::udp: return video ? slot_video_udp : slot_audio_udp;
        case buffer_item::tcp: return video ? slot_video_tcp : slot_audio_tcp;
        case buffer_item::quic: return video ? slot_video_quic : slot_audio_quic;
        default: return -1;
    }
}

// Packs the message's rate pair for the media sender, first value in the low 32 bits and second in
// the high 32 bits; a pair of (5, 2) gives 0x0000000200000005.
uint64_t rate_value(const packet_buffer& m) {
    return uint64_t{m.rate_pair().first} | (uint64_t{m.rate_pair().second} << 32);
}

}  // namespace

// Addresses are read once here. If either socket is not IPv4, its address and port keep their
// defaults, and name_ is only built from an IPv4 peer. local_address_ later decides multicast
// reach and is the source of every media sender.
connection::connection(server& owner, int socket, uint64_t accept_order)
    : logger_(owner.logger()), server_(owner), socket_(socket), accepted_ns_(clock_ns()), accept_order_(accept_order) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
        local_address_ = local.sin_addr.s_addr;
        local_port_ = ntohs(local.sin_port);
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET) {
        peer_address_ = peer.sin_addr.s_addr;
        peer_port_ = ntohs(peer.sin_port);
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr) {
            name_ = std::string(text) + ":" + std::to_string(peer_port_);
        }
    }
    // "connection opened" waits until the connection takes a stream (see the header).
    logger_->printf(log_debug, "%s: connection accepted", name_.c_str());
}

// thread_count_ is set to 2 before any thread exists, because run decrements it and only the
// thread that brings it to 0 closes the socket and removes the connection. If the send thread
// cannot start, nothing runs and false is returned. If only the receive thread fails, the count is
// 1, and the send thread is shut down and sent an end marker, so it cleans up on its own; true is
// then returned.
bool connection::start() {
    // The thread objects are assigned under the connection mutex: a thread that ends at once detaches
    // its own object under the same mutex.
    bool receive_started = true;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        thread_count_ = 2;
        try {
            send_thread_ = std::thread([this] { run(0); });
        } catch (const std::exception&) {
            thread_count_ = 0;
            return false;
        }
        try {
            receive_thread_ = std::thread([this] { run(1); });
        } catch (const std::exception&) {
            thread_count_ = 1;
            receive_started = false;
        }
    }
    if (!receive_started) {
        logger_->printf(log_warning, "%s: receive thread could not start", name_.c_str());
        shutdown();
        push_entry(nullptr, control_entry);
    }
    return true;
}

// Threads are joined first so no thread touches the state being withdrawn. Anything the last
// thread detached is no longer joinable and is skipped.
connection::~connection() {
    if (send_thread_.joinable()) send_thread_.join();
    if (receive_thread_.joinable()) receive_thread_.join();
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Takes back this receiver's tally share: on program gives -1 to program and, when also on
        // preview, -1 to preview; preview alone gives -1 to preview only.
        if (state_.on_program) {
            server_.update_tally(-1, state_.on_preview ? -1 : 0, false);
        } else if (state_.on_preview) {
            server_.update_tally(0, -1, false);
        }
        // Deltas for the server's receiver counters, filled with what this connection still adds,
        // so the totals drop by exactly its share.
        std::array<int32_t, receiver_counter_count> d{};
        // Moves to the control connection not yet completed still hold their multicast counts.
        d[count_proxy_video_multicast] -= moved_from_multicast_[0].count;
        d[count_full_video_multicast] -= moved_from_multicast_[1].count;
        if (state_.video_enabled || state_.audio_enabled) {
            if (state_.video_enabled) {
                const int stream = state_.quality == 1 ? count_full_video : count_proxy_video;
                const int multicast = state_.quality == 1 ? count_full_video_multicast : count_proxy_video_multicast;
                d[stream] = -1;
                if (state_.video_multicast) d[multicast] -= 1;
                if (!state_.tvk_skip_block) d[count_lacking_skip_block] = -1;
                if (!state_.tvk_short_dc) d[count_lacking_short_dc] = -1;
            }
            if (state_.audio_enabled) {
                d[count_audio] = -1;
                if (state_.audio_multicast) d[count_audio_multicast] = -1;
            }
        }
        // The server is only told when at least one counter changes; a connection that never
        // streamed and has no move still pending adds nothing.
        if (std::any_of(d.begin(), d.end(), [](int32_t v) { return v != 0; })) server_.update_receiver_counts(d, false);
        // Held messages were retained by hold(); this releases the references that no queue_held
        // call gave back.
        for (packet_buffer* m : held_) m->release();
        held_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        // Items still queued are finished without being sent, including items that only the
        // destructor sees after the send thread has ended.
        for (const queue_entry& e : queue_) buffer_item::finish(e.item);
        queue_.clear();
    }
    teardown_transports();
    // Normally run has already closed the socket and set it to -1; this covers a connection whose
    // threads never took that path.
    if (socket_ != -1) ::close(socket_);
    if (took_stream()) logger_->printf(log_info, "connection closed to %s", name_.c_str());
}

bool connection::is_closed() {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return closed_;
}

bool connection::taking_stream() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.video_enabled || state_.audio_enabled;
}

void connection::log_end(int level, const char* why) { server_.log_connection_end(level, name_, why, took_stream()); }

// Counts as drained only when four things are true. The queue is empty and no popped entry is
// still being sent; popped_ stays true until the send thread comes back for the next entry. No
// media send awaits its completion. No media sender holds unsent bytes. The kernel's send queue of
// the control socket is empty. A closed socket or a failed SIOCOUTQ counts as drained, since
// nothing more can leave.
bool connection::drained() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!queue_.empty() || popped_) return false;
    }
    {
        std::lock_guard<std::mutex> lock(inflight_mutex_);
        if (inflight_ != 0) return false;
    }
    for (transport_slot& s : slots_) {
        std::shared_lock<std::shared_mutex> lock(s.lock);
        if (s.sender != nullptr && s.sender->unsent_bytes() != 0) return false;
    }
    std::lock_guard<std::mutex> lock(connection_mutex_);
    int queued = 0;
    return closed_ || socket_ == -1 || ::ioctl(socket_, SIOCOUTQ, &queued) != 0 || queued == 0;
}

// Returns true once drained; false if the connection closes or the deadline passes first. The
// deadline is stored before polling, so teardown_transports also bounds the media senders' closing
// by it.
bool connection::drain(int64_t deadline_ns) {
    // The media senders' ends keep to it too: a QUIC receiver still taking data gets no longer.
    end_deadline_ns_.store(deadline_ns);
    // Polled: the state spans the queue, the media senders' completions and the sockets' queues,
    // and this runs once, at the end.
    constexpr int64_t poll_ns = 2000000;
    for (;;) {
        if (drained()) return true;
        if (is_closed()) return false;
        const int64_t left = deadline_ns - clock_ns();
        if (left <= 0) {
            logger_->printf(log_info, "%s: closing with messages not yet sent", name_.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(left, poll_ns)));
    }
}

// abandon_ is raised even when the socket is already closed, so anything waiting on it stops.
// SHUT_RDWR wakes the blocked recv and send of both threads, but the descriptor stays open until
// the last thread closes it in run, so neither thread meets a reused descriptor number.
void connection::shutdown() {
    abandon_->raise();
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (closed_ || socket_ == -1) return;
        closed_ = true;
        ::shutdown(socket_, SHUT_RDWR);
    }
    // A media send waiting for room at a receiver that stopped reading would hold the send thread,
    // and with it the connection's end, until the transport's own write time-out.
    cancel_media();
}

// A shared lock is enough, because the sender is only told to cancel, not replaced. serve_data
// also calls this alone, without shutdown, when the receiver has ended.
void connection::cancel_media() {
    abandon_->raise();
    for (transport_slot& s : slots_) {
        std::shared_lock<std::shared_mutex> lock(s.lock);
        if (s.sender != nullptr) s.sender->cancel();
    }
}

// A zero-timeout poll. A closed connection reports false, because its end is already under way by
// this side's choice.
bool connection::receiver_ended() {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    if (closed_ || socket_ == -1) return false;
    // The peer's end (or a reset) sets this as it arrives, in order behind everything it wrote, while
    // those bytes may still wait unread.
    pollfd p{socket_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

void connection::push(buffer_item* item) { push_entry(item, frame_entry); }

// A true result from enqueue means a queue limit was passed, so the connection is closed. A null
// item is the send thread's end marker.
void connection::push_entry(buffer_item* item, entry_kind kind, uint64_t video_move) {
    if (enqueue(item, kind, video_move)) {
        log_queue_limit("push");
        shutdown();
    }
}

// A null item is queued even on a closed connection, so the send thread still wakes and ends. Only
// non-null items count toward the frame and control limits and toward queued_video_. The item is
// kept even when it passes a limit; the caller then shuts the connection down. A failed push_back
// finishes the item and is reported as over the limit.
bool connection::enqueue(buffer_item* item, entry_kind kind, uint64_t video_move) {
    if (item != nullptr && is_closed()) {
        buffer_item::finish(item);
        return false;
    }
    bool over = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        try {
            queue_.push_back({item, kind, video_move});
        } catch (const std::exception&) {
            buffer_item::finish(item);
            over = true;
        }
        if (!over && item != nullptr) {
            if (item->packet != nullptr && item->packet->header().kind == packet_kind_video) ++queued_video_;
            if (kind == frame_entry) {
                over = ++frame_entries_ > max_frame_entries;
            } else {
                over = ++control_entries_ > max_control_entries;
            }
        }
    }
    // Notified after the queue mutex is released, so the woken send thread can take the mutex at
    // once.
    queue_changed_.notify_all();
    return over;
}

void connection::log_queue_limit(const char* where) {
    // A receiver's line is always written; a peer that never took a stream (a stranger that does not
    // read) is paced with the other closings, or each of its connections would write one.
    if (took_stream()) {
        logger_->printf(log_warning, "%s reached maximum send queue limit on %s", name_.c_str(), where);
    } else {
        server_.log_closing(Processing::ZAV::Plugins::Lib::closing_rule::send_queue_full, name_, false);
    }
}

namespace {

// Whether a connection in this state takes a metadata message: with metadata on, or a message that
// every receiver gets (flag0 clear). Until the peer speaks it is held, not written (see the header).
bool takes_metadata(const negotiated_state& st, const packet_buffer& m) { return st.metadata_enabled || !m.flag0(); }

}  // namespace

// An empty pack queues the end marker. The metadata form is built outside state_mutex_, so a peer
// that speaks meanwhile can change the choice; if the message was held in the first step, version
// stays 0, no form is built, and queue_held queues it later.
void connection::queue_packet(const buffer_pack& pack) {
    if (!pack.has_content()) {
        push_entry(nullptr, control_entry);
        return;
    }
    // Only the control connection carries these messages.
    if (pack.kind != packet_kind_metadata) return;
    packet_buffer* message = pack.slots[0];
    if (message == nullptr) return;
    // Behind whatever is held for a peer that has not spoken (see the header), else at once. The form
    // is made outside the state mutex; the choice is made again as the item goes in, under the mutex
    // queue_held runs under, as the peer may speak, or a frame be held for it, meanwhile.
    int version = 0;
    bool held_bound_passed = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!takes_metadata(state_, *message)) return;
        if (holds_messages()) {
            held_bound_passed = !hold(*message);
        } else {
            version = state_.metadata_version;
        }
    }
    // Building the form can stamp and copy the whole message, so it happens here, between the two
    // locked steps.
    buffer_item* item = version > 0 ? control_item(*message, version) : nullptr;
    bool over = false;
    if (item != nullptr) {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!takes_metadata(state_, *message)) {
            buffer_item::finish(item);
        } else if (holds_messages()) {
            buffer_item::finish(item);
            held_bound_passed = !hold(*message);
        } else {
            over = enqueue(item, control_entry, 0);
        }
    }
    if (over) {
        log_queue_limit("push");
        shutdown();
    }
    // Logging and shutdown happen after state_mutex_ is released; hold() reports the bound only
    // once, so this runs at most once for a connection.
    if (held_bound_passed) cut_off_holding();
}

// The form is already prepared in place, so the item is marked prepared and the send thread sends
// it without stamping again. The local reference to the form is dropped once the item exists,
// leaving the item's reference as the one that keeps it.
buffer_item* connection::control_item(packet_buffer& message, int version) {
    bool made = false;
    packet_buffer* form = metadata_form(message, version, &made);
    if (made) server_.count_shared_form(false);
    if (form == nullptr) return nullptr;
    buffer_item* item = buffer_item::create(form);
    form->release();
    if (item == nullptr) return nullptr;
    item->stream = buffer_item::audio;
    item->frame_value = 0;
    item->transport = buffer_item::control;
    item->prepared = 1;
    return item;
}

// Forms are shared between receivers by key, the lower of the receiver's version and the message's
// own. For a message of version 3, receivers at 3, 4 and 5 all get key 3, and a receiver at 2 gets
// key 2. The message builds the form with make when it has none for the key; made reports that
// this call built it. Any failure, including an exception, gives null.
packet_buffer* connection::metadata_form(packet_buffer& message, int version, bool* made) {
    if (made != nullptr) *made = false;
    const packet_header h = message.header();
    if (h.kind != packet_kind_metadata || version < 1) return nullptr;
    // One form per header on the wire: the receiver's version when below the message's own.
    const int key = std::min<int>(version, packet_header_version(h));
    auto make = [&]() -> packet_buffer* {
        // The copies a connection would stamp and scramble for itself, made once.
        buffer_item stamped;
        stamped.packet = &message;
        stamp_item(stamped, version, false);
        stamped.packet = nullptr;
        // make refuses whenever the stamped copies do not match the header they came with. For
        // example, a payload part shorter than payload_size makes available differ from it, and no
        // form is built.
        if (stamped.header_copy.size() != packet_header_size) return nullptr;
        const packet_header s = packet_header::read(stamped.header_copy.data());
        const uint8_t* payload = message.part_data(0);
        const uint32_t available = payload != nullptr ? std::min(message.part_size(0), h.payload_size) : 0;
        if (stamped.first_part_copy.size() != s.first_part_size || available != s.payload_size) return nullptr;
        packet_buffer* form = packet_buffer::create(s.kind, s.version, s.first_part_size, available, 0);
        if (form == nullptr) return nullptr;
        if (available > 0 && form->resize_payload(available) == nullptr) {
            form->release();
            return nullptr;
        }
        if (s.first_part_size > 0) std::memcpy(form->header_data(), stamped.first_part_copy.data(), s.first_part_size);
        if (available > 0) std::memcpy(form->writable_payload(), payload, available);
        packet_buffer::copy_marks(message, *form);
        // In place: the form is this message's own, as the copies were the item's.
        if (!packet_header_prepare(*form, nullptr, {}, {})) {
            form->release();
            return nullptr;
        }
        return form;
    };
    try {
        return message.shared_form(key, make, made);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// 0 means no form can be chosen yet: the peer has not spoken, or it does not take this message.
int connection::metadata_version_for(const packet_buffer& message) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.spoke && takes_metadata(state_, message) ? state_.metadata_version : 0;
}

size_t connection::held_messages() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return held_.size();
}

// Runs under state_mutex_. A message fits while fewer than max_held_messages are held and the
// bytes stay within the server's bound. The first message that does not fit sets
// held_bound_passed_ and returns false, which starts the cut-off. Later calls return true, so the
// cut-off is logged and started only once. A message is retained only after it is in held_, so a
// failed push_back leaks no reference.
bool connection::hold(packet_buffer& message) {
    if (held_bound_passed_) return true;  // cut off already; its end is under way
    const uint64_t bytes = message.header().payload_size;
    bool fits = held_.size() < max_held_messages && held_bytes_ + bytes <= server_.max_held_bytes();
    if (fits) {
        try {
            held_.push_back(&message);
        } catch (const std::exception&) {
            fits = false;
        }
    }
    if (!fits) {
        held_bound_passed_ = true;
        return false;
    }
    message.retain();
    held_bytes_ += bytes;
    return true;
}

// The text names both bounds; snprintf cuts it to fit the 160-byte buffer if needed.
void connection::cut_off_holding() {
    char why[160];
    std::snprintf(why, sizeof why,
                  "more was sent to every receiver before it spoke than is held for it (%zu messages, %llu bytes)",
                  max_held_messages, static_cast<unsigned long long>(server_.max_held_bytes()));
    server_.log_closing(Processing::ZAV::Plugins::Lib::closing_rule::send_queue_full, name_, took_stream(), why);
    shutdown();
}

// Runs under state_mutex_ when the peer first speaks, so held messages go ahead of anything
// queue_frame or queue_packet queues afterwards. Once a limit is passed, the remaining held
// messages are released without being queued. Every held reference is released either way, and the
// hold bookkeeping starts empty again.
bool connection::queue_held() {
    bool over = false;
    for (packet_buffer* m : held_) {
        // Still taken as the receiver's first message left it (it may have switched metadata off).
        if (!over && takes_metadata(state_, *m)) {
            if (buffer_item* item = buffer_item::create(m)) {
                item->stream = buffer_item::audio;
                item->frame_value = 0;
                item->transport = buffer_item::control;
                item->prepared = 0;  // the send thread writes the form of the version declared by then
                over = enqueue(item, control_entry, 0);
            }
        }
        m->release();
    }
    held_.clear();
    held_bytes_ = 0;
    return over;
}

namespace {

// First character in the low byte, matching the little-endian load of the first four header bytes
// in message_fourcc.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// A first part shorter than four bytes gives 0, which matches no fourcc.
uint32_t message_fourcc(const packet_buffer& m) { return m.header_size() >= 4 ? zav_le::load32(m.header_data()) : 0; }

// Software versions before this one cannot decode pre-compressed HEVC.
constexpr uint32_t first_hevc_sdk = 40200;

}  // namespace

// Decides under state_mutex_ what this receiver gets from the pack. Metadata is held until the
// peer speaks. Audio needs audio enabled and ready and a version above 1, and flag1 messages need
// above 3. Video takes the key or delta message of the receiver's quality through the checks
// below. The chosen message is stamped and prepared outside the lock. An item for the UDP, TCP or
// QUIC slot is returned to the caller; an item for the control connection is pushed onto the
// queue, and null is returned.
buffer_item* connection::queue_frame(const buffer_pack& pack, bool direct) {
    if (!pack.has_content()) return nullptr;
    // Stand-by pictures built here live until the item holds its own reference.
    buffer_pack local;
    local.init(packet_kind_video, 1);
    packet_buffer* message = nullptr;
    int version = 1;
    uint32_t stream = buffer_item::audio;
    int64_t frame_value = 0;
    uint32_t transport = buffer_item::control;
    uint64_t video_move = 0;
    bool held_bound_passed = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        negotiated_state& st = state_;
        switch (pack.kind) {
            case packet_kind_metadata: {
                packet_buffer* m = pack.slots[0];
                if (m == nullptr || !takes_metadata(st, *m)) break;
                if (!st.spoke) {
                    held_bound_passed = !hold(*m);
                    break;
                }
                message = m;
                version = st.metadata_version;
                break;
            }
            case packet_kind_audio: {
                packet_buffer* m = pack.slots[0];
                if (!st.audio_enabled || !st.audio_ready || m == nullptr) break;
                if (st.audio_version <= 1 || (m->flag1() && st.audio_version <= 3)) break;
                version = st.audio_version;
                // Multicast audio leaves this connection's path entirely. Otherwise unicast, TCP
                // and QUIC are tried in that order, and audio with none of them goes over the
                // control connection.
                if (server_.multicast_enabled() && st.audio_multicast) break;
                if (server_.unicast_enabled() && st.audio_unicast) {
                    transport = buffer_item::udp;
                } else if (server_.tcp_enabled() && st.audio_tcp) {
                    transport = buffer_item::tcp;
                } else if (server_.quic_enabled() && st.audio_quic) {
                    transport = buffer_item::quic;
                }
                message = m;
                break;
            }
            case packet_kind_video: {
                if (!st.video_enabled) break;
                // While the transport changes, nothing: neither the old nor the control connection.
                if (!st.video_ready) break;
                const int base = st.quality == 1 ? buffer_pack::full_key : buffer_pack::proxy_key;
                packet_buffer* key = pack.slots[base];
                packet_buffer* delta = pack.slots[base + 1];
                // A pending keyframe request takes the key message only; otherwise the delta
                // message is preferred, with the key message when there is no delta.
                packet_buffer* candidate = st.keyframe_wanted ? key : (delta != nullptr ? delta : key);
                // served records that a pending keyframe request counts as handled even though
                // this candidate sends nothing; over_control sends an HDR stand-by picture on the
                // control connection whatever transport the video uses.
                bool served = false;
                bool over_control = false;
                bool substituted = false;
                if (candidate != nullptr) {
                    packet_buffer* c = candidate;
                    if (st.video_version <= 2) {
                        c = nullptr;
                    } else if ((c->flag4() && !st.tvk_skip_block) || (c->flag5() && !st.tvk_short_dc)) {
                        c = nullptr;
                    } else if (c->flag1() && st.video_version <= 4) {
                        c = nullptr;
                        served = true;
                    } else if (direct && st.video_version >= 5) {
                        c = nullptr;
                    } else if (c->flag1() &&
                               (message_fourcc(*c) == fourcc('H', 'E', 'V', 'C') ||
                                message_fourcc(*c) == fourcc('A', 'E', 'V', 'C')) &&
                               st.sdk_version < first_hevc_sdk) {
                        // With flag2 set, a stand-by picture replaces the candidate and counts as
                        // sending it. Without flag2 nothing goes out, and served makes the
                        // keyframe request count as handled.
                        if (c->flag2()) {
                            c = server::make_standby_picture(st.quality == 1);
                            local.slots[0] = c;
                            substituted = true;
                        } else {
                            c = nullptr;
                        }
                        served = !candidate->flag2();
                    }
                    if (c != nullptr && !substituted && c->flag3() && st.video_version <= 5) {
                        if (!c->flag1() || c->flag2()) {
                            c = server::make_hdr_standby_picture(st.quality == 1, c->header_data(), c->header_size());
                            local.slots[1] = c;
                            over_control = true;
                        } else {
                            c = nullptr;
                            // Nothing is sent here, and the request counts as handled only if a
                            // key message was wanted and exists.
                            served = st.keyframe_wanted && key != nullptr;
                        }
                    }
                    message = c;
                }
                // Direct sends and HDR stand-by pictures keep the control transport. Other video
                // follows the same order as audio, and multicast video sends nothing on this
                // connection.
                if (message != nullptr && !direct && !over_control) {
                    if (server_.multicast_enabled() && st.video_multicast) {
                        message = nullptr;
                    } else if (server_.unicast_enabled() && st.video_unicast) {
                        transport = buffer_item::udp;
                    } else if (server_.tcp_enabled() && st.video_tcp) {
                        transport = buffer_item::tcp;
                    } else if (server_.quic_enabled() && st.video_quic) {
                        transport = buffer_item::quic;
                    }
                }
                // A pending keyframe request is cleared only when this pack had a key message and
                // something went out or counted as served, so a pack without a key keeps the
                // request open.
                if (key != nullptr && st.keyframe_wanted && (message != nullptr || served)) st.keyframe_wanted = false;
                st.selection_changed = false;
                stream = static_cast<uint32_t>(st.quality);
                frame_value = st.quality_timestamp;
                version = st.video_version;
                // The receiver closes its other video inputs once video arrives on the control
                // connection: its video stays there from now on.
                if (message != nullptr && transport == buffer_item::control &&
                    (st.video_multicast || st.video_unicast || st.video_tcp || st.video_quic)) {
                    move_video_to_control(st);
                }
                // The entry carries the newest move number, so once the send thread has written
                // it, finish_video_move can drop the old video transports.
                if (message != nullptr && transport == buffer_item::control) video_move = last_video_move_;
                break;
            }
            default: break;
        }
    }
    if (held_bound_passed) cut_off_holding();
    if (message == nullptr) return nullptr;
    if (pack.kind == packet_kind_metadata) {
        if (buffer_item* item = control_item(*message, version)) push_entry(item, frame_entry);
        return nullptr;
    }
    buffer_item* item = buffer_item::create(message);
    if (item == nullptr) return nullptr;
    item->stream = stream;
    item->frame_value = frame_value;
    item->transport = buffer_item::control;
    stamp_item(*item, version);
    // For video with a first part of at least 40 bytes, the item's own copy gets the stream at
    // offset 28 and the frame value at offset 32 before preparation, so the shared message bytes
    // stay untouched.
    if (pack.kind == packet_kind_video && item->first_part_copy.size() >= 40) {
        zav_le::store32(item->first_part_copy.data() + 28, stream);
        zav_le::store64(item->first_part_copy.data() + 32, static_cast<uint64_t>(frame_value));
    }
    if (!prepare_item(*item)) {
        buffer_item::finish(item);
        return nullptr;
    }
    item->prepared = 1;
    item->transport = transport;
    if (transport != buffer_item::control) return item;
    push_entry(item, frame_entry, video_move);
    return nullptr;
}

buffer_item* connection::queue_packet_direct(const buffer_pack& pack) { return queue_frame(pack, true); }

// Runs under state_mutex_ inside queue_frame. Each move gets the next number. For multicast, the
// quality's record counts how many moves still hold a multicast count. For each video slot in use,
// the sender's current generation is recorded. All video transport flags are then cleared, so
// later frames choose the control connection. The old senders and counts stay until the send
// thread has written an entry carrying this number.
void connection::move_video_to_control(negotiated_state& st) {
    const uint64_t move = ++last_video_move_;
    if (st.video_multicast) {
        pending_video_move& p = moved_from_multicast_[st.quality == 1 ? 1 : 0];
        p.move = move;
        p.count += 1;
    }
    for (const int slot : {slot_video_udp, slot_video_tcp, slot_video_quic}) {
        if (!slot_in_use(st, slot)) continue;
        // video_ready is set, so no transport change is under way: the slot holds the sender the video
        // used, and a later change of it moves the generation on.
        moved_from_slot_[slot] = {move, slots_[slot].generation.load(), 0};
    }
    video_move_pending_.store(true, std::memory_order_release);
    st.video_multicast = st.video_unicast = st.video_tcp = st.video_quic = false;
}

// Completes every pending move numbered at or below video_move and keeps later ones pending. For
// example, with a slot recorded at move 4, an entry carrying 3 leaves it for a later entry. A
// slot's sender is only dropped if its generation is still the recorded one. Bumping the
// generation makes on_sent ignore late failures from the dropped sender. Senders are destroyed
// after their slot lock is released.
void connection::finish_video_move(uint64_t video_move) {
    if (video_move == 0 || !video_move_pending_.load(std::memory_order_acquire)) return;
    std::array<int32_t, receiver_counter_count> deltas{};
    std::array<std::pair<int, uint64_t>, 3> left{};
    size_t left_count = 0;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        bool remaining = false;
        auto due = [&](pending_video_move& p) {
            if (p.move == 0) return false;
            if (p.move <= video_move) return true;
            remaining = true;
            return false;
        };
        for (const int slot : {slot_video_udp, slot_video_tcp, slot_video_quic}) {
            pending_video_move& p = moved_from_slot_[slot];
            if (!due(p)) continue;
            left[left_count++] = {slot, p.generation};
            p = {};
        }
        for (int quality = 0; quality < 2; ++quality) {
            pending_video_move& p = moved_from_multicast_[quality];
            if (!due(p)) continue;
            deltas[quality == 1 ? count_full_video_multicast : count_proxy_video_multicast] -= p.count;
            p = {};
        }
        video_move_pending_.store(remaining, std::memory_order_relaxed);
    }
    const bool multicast = std::any_of(deltas.begin(), deltas.end(), [](int32_t v) { return v != 0; });
    if (left_count == 0 && !multicast) return;
    for (size_t i = 0; i < left_count; ++i) {
        transport_slot& s = slots_[left[i].first];
        std::unique_ptr<media_sender> gone;
        {
            std::unique_lock<std::shared_mutex> lock(s.lock);
            // A newer generation is a sender the receiver offered after the move: it stays.
            if (s.generation.load() == left[i].second) {
                gone = std::move(s.sender);
                s.generation.fetch_add(1);
                s.failed.store(false);
            }
        }
        gone.reset();
    }
    if (multicast) server_.update_receiver_counts(deltas, true);
    logger_->printf(log_info, "%s video moved to the control connection", name_.c_str());
}

// Fills the item's header copy, first-part copy and, for metadata with copy_payload, payload copy
// in the form of the receiver's version. At or above the message's own version, the first part is
// copied whole. Video at 2 keeps the first 48 bytes; for example, a 64-byte first part of version
// 5 becomes 48 bytes under a version-2 header. Audio at 1 keeps 24 bytes. Any other lower version
// leaves the first-part copy empty, and allocation failure clears all copies; either way
// prepare_item then refuses the item.
void connection::stamp_item(buffer_item& item, int version, bool copy_payload) {
    item.header_copy.clear();
    item.first_part_copy.clear();
    item.payload_copy.clear();
    const packet_buffer& m = *item.packet;
    packet_header h = m.header();
    const uint16_t created = packet_header_version(h);
    const uint8_t* first = m.header_data();
    const size_t first_size = m.header_size();
    try {
        if (h.kind == packet_kind_metadata && copy_payload) {
            const uint8_t* payload = m.part_data(0);
            const uint32_t available = m.part_size(0);
            const uint32_t n = std::min(available, h.payload_size);
            if (payload != nullptr) item.payload_copy.assign(payload, payload + n);
        }
        auto whole = [&] { item.first_part_copy.assign(first, first + first_size); };
        auto prefix = [&](size_t n) { item.first_part_copy.assign(first, first + std::min(n, first_size)); };
        if (version >= created) {
            whole();
        } else {
            switch (h.kind) {
                case packet_kind_video:
                    if (version >= 3) {
                        whole();
                        h.version = static_cast<uint16_t>(version);
                    } else if (version == 2) {
                        prefix(48);
                        h.version = 2;
                        h.first_part_size = 48;
                    }
                    break;
                case packet_kind_audio:
                    if (version >= 2) {
                        whole();
                        h.version = static_cast<uint16_t>(version);
                    } else if (version == 1) {
                        prefix(24);
                        h.version = 1;
                        h.first_part_size = 24;
                    }
                    break;
                case packet_kind_metadata:
                    if (version >= 1) {
                        whole();
                        h.version = static_cast<uint16_t>(version);
                    }
                    break;
                default: break;
            }
        }
        item.header_copy.resize(packet_header_size);
        h.write(item.header_copy.data());
    } catch (const std::exception&) {
        item.header_copy.clear();
        item.first_part_copy.clear();
        item.payload_copy.clear();
    }
}

// Refuses an item whose copies do not have the sizes its stamped header states. The preparation
// then works on the item's copies, not the message's shared bytes.
bool connection::prepare_item(buffer_item& item) {
    if (item.packet == nullptr || item.header_copy.size() != packet_header_size) return false;
    const packet_header h = packet_header::read(item.header_copy.data());
    // Without its own copies the message's shared bytes would be scrambled in place.
    if (item.first_part_copy.size() != h.first_part_size) return false;
    if (h.kind == packet_kind_metadata && item.payload_copy.size() != h.payload_size) return false;
    return packet_header_prepare(*item.packet, item.header_copy.data(),
                                 std::span<uint8_t>(item.first_part_copy.data(), item.first_part_copy.size()),
                                 std::span<uint8_t>(item.payload_copy.data(), item.payload_copy.size()));
}

// Completion of a media send; it may run on a transport's thread. A failure marks the slot failed
// only if the slot still holds the same sender generation and is not already failed, so failed_at
// keeps the first failure time, which grace_expired measures from.
void connection::on_sent(bool success, int slot, uint64_t generation) {
    if (!success && slot >= 0 && slot < transport_slot_count) {
        transport_slot& s = slots_[slot];
        if (s.generation.load() == generation && !s.failed.load()) {
            s.failed_at.store(clock_ns());
            s.failed.store(true);
            { std::lock_guard<std::mutex> lock(queue_mutex_); }
            // The empty lock block above ensures that a send thread holding the queue mutex
            // between its checks and its wait is already waiting when this notification arrives.
            queue_changed_.notify_all();
        }
    }
    // Every send counted in send_item is balanced here; teardown_transports waits for zero.
    std::lock_guard<std::mutex> lock(inflight_mutex_);
    if (--inflight_ == 0) inflight_done_.notify_all();
}

bool connection::negotiated_versions(int& video, int& audio, int& metadata) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_.version_known) return false;
    video = state_.video_version;
    audio = state_.audio_version;
    metadata = state_.metadata_version;
    return true;
}

bool connection::has_tally() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.on_program || state_.on_preview;
}

bool connection::awaits_keyframe() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_.video_enabled && state_.selection_changed;
}

// flag and selection are written only when true is returned; selection is the receiver's current
// quality.
bool connection::pending_keyframe_request(bool& flag, int& selection) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!state_.video_enabled || !state_.keyframe_wanted) return false;
    flag = true;
    selection = state_.quality;
    return true;
}

void connection::local_address(uint32_t& address, uint16_t& port) const {
    address = local_address_;
    port = local_port_;
}

negotiated_state connection::state_snapshot() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_;
}

bool connection::medium_ready(bool video) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return video ? state_.video_ready : state_.audio_ready;
}

// A sender whose send failed counts as absent until the slot is replaced or cleared.
bool connection::has_media_sender(int slot) {
    if (slot < 0 || slot >= transport_slot_count) return false;
    std::shared_lock<std::shared_mutex> lock(slots_[slot].lock);
    return slots_[slot].sender != nullptr && !slots_[slot].failed.load();
}

// which 0 runs the send loop and 1 the receive loop. After a failure in the receive loop, the end
// marker stops the send thread as well. Only the thread that brings thread_count_ to 0 closes the
// socket, detaches its own thread object (it cannot join itself), tears the transports down and
// removes the connection. Nothing of this object is touched after remove_connection.
void connection::run(int which) {
    Processing::ZAV::Plugins::Lib::set_thread_name(which == 0 ? "zavs:send" : "zavs:recv");
    try {
        if (which == 0) {
            serve_data();
        } else {
            receive_thread();
        }
    } catch (const std::exception& e) {
        log_end(log_warning, e.what());
        shutdown();
        if (which == 1) push_entry(nullptr, control_entry);
    } catch (...) {
        log_end(log_warning, "an unknown failure");
        shutdown();
        if (which == 1) push_entry(nullptr, control_entry);
    }
    std::unique_lock<std::mutex> lock(connection_mutex_);
    if (--thread_count_ > 0) return;
    if (socket_ != -1) {
        closed_ = true;
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        socket_ = -1;
    }
    std::thread& own = which == 0 ? send_thread_ : receive_thread_;
    if (own.joinable()) own.detach();
    lock.unlock();
    teardown_transports();
    server_.remove_connection(this);
}

// Every sender is taken out under its slot's unique lock, and the generation is bumped so late
// completions cannot mark a new slot state failed. The taken senders are all told to begin closing
// before any is destroyed, so their closings overlap. The drain deadline is converted from
// clock_ns to steady_clock: 300 ms left gives now plus 300 ms, and without drain the limit stays
// unbounded. The wait on inflight_ logs every 5 s while sends are outstanding.
void connection::teardown_transports() {
    std::unique_ptr<media_sender> taken[transport_slot_count];
    // Video before audio of each transport, as the send thread never holds two slots.
    const int order[] = {slot_video_tcp, slot_audio_tcp,  slot_video_udp,
                         slot_audio_udp, slot_video_quic, slot_audio_quic};
    for (const int slot : order) {
        std::unique_lock<std::shared_mutex> lock(slots_[slot].lock);
        taken[slot] = std::move(slots_[slot].sender);
        slots_[slot].generation.fetch_add(1);
    }
    const int destroy_order[] = {slot_audio_quic, slot_video_quic, slot_audio_udp,
                                 slot_video_udp,  slot_audio_tcp,  slot_video_tcp};
    auto limit = std::chrono::steady_clock::time_point::max();
    if (const int64_t deadline = end_deadline_ns_.load(); deadline != INT64_MAX) {
        limit = std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - clock_ns());
    }
    for (const int slot : destroy_order)
        if (taken[slot]) taken[slot]->begin_close(limit);
    for (const int slot : destroy_order) taken[slot].reset();
    // Completions may still be on their way (a media transport finishing after its owner let go);
    // the items they release point into this connection's bookkeeping.
    std::unique_lock<std::mutex> lock(inflight_mutex_);
    while (!inflight_done_.wait_for(lock, std::chrono::seconds(5), [&] { return inflight_ == 0; })) {
        logger_->printf(log_warning, "%s: waiting for %lld media sends to complete", name_.c_str(),
                        static_cast<long long>(inflight_));
    }
}

// Returns a slot whose failure has lasted the failed-send grace while its transport is still
// negotiated, or -1. next_deadline gets the earliest grace end still ahead. With a 500 ms grace
// and a failure at 10.0 s, a check at 10.2 s returns -1 with 10.5 s. grace_checked makes each
// failure be judged once, so a failed slot no longer in use is skipped until its failure clears.
int connection::grace_expired(int64_t& next_deadline) {
    next_deadline = INT64_MAX;
    const int64_t grace = int64_t{server_.failed_send_grace_ms()} * 1000000;
    const int64_t now = clock_ns();
    for (int slot = 0; slot < transport_slot_count; ++slot) {
        transport_slot& s = slots_[slot];
        if (!s.failed.load()) {
            s.grace_checked = false;
            continue;
        }
        if (s.grace_checked) continue;
        const int64_t deadline = s.failed_at.load() + grace;
        if (now < deadline) {
            next_deadline = std::min(next_deadline, deadline);
            continue;
        }
        s.grace_checked = true;
        bool in_use = false;
        {
            std::lock_guard<std::mutex> lock(state_mutex_);
            in_use = slot_in_use(state_, slot);
        }
        if (in_use) return slot;
    }
    return -1;
}

// The receiver's end is found here when a transport's grace runs out and the control socket has
// already seen the peer hang up. That counts as the receiver leaving rather than a transport
// failure, and entries are finished without being written until the end marker arrives.
void connection::serve_data() {
    // The receiver has ended (see the header): what is queued goes nowhere, and the reading thread ends
    // the connection once it reaches the receiver's end.
    bool receiver_gone = false;
    for (;;) {
        queue_entry entry{nullptr, control_entry};
        bool over = false;
        bool dropped = false;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            popped_ = false;
            for (;;) {
                int64_t deadline = INT64_MAX;
                if (!receiver_gone) {
                    // The queue mutex is released during the grace check because grace_expired
                    // takes state_mutex_, while producers take the queue mutex inside
                    // state_mutex_.
                    lock.unlock();
                    const int expired = grace_expired(deadline);
                    if (expired >= 0 && receiver_ended()) {
                        receiver_gone = true;
                        deadline = INT64_MAX;
                        logger_->printf(log_debug, "%s: %s transport ended with the receiver", name_.c_str(),
                                        slot_is_video(expired) ? "video" : "audio");
                        cancel_media();
                    } else if (expired >= 0) {
                        logger_->printf(log_warning, "%s: %s transport failed", name_.c_str(),
                                        slot_is_video(expired) ? "video" : "audio");
                        shutdown();
                        return;
                    }
                    lock.lock();
                }
                if (!queue_.empty()) break;
                if (deadline == INT64_MAX) {
                    queue_changed_.wait(lock);
                } else {
                    const int64_t wait = std::max<int64_t>(deadline - clock_ns(), 0);
                    // The extra millisecond makes the wait end after the grace deadline, not just
                    // before it.
                    queue_changed_.wait_for(lock, std::chrono::nanoseconds(wait) + std::chrono::milliseconds(1));
                }
            }
            entry = queue_.front();
            queue_.pop_front();
            // popped_ stays true while this entry is handled, so drained() does not report an
            // empty queue while an item is still being written.
            popped_ = true;
            if (entry.item != nullptr) {
                if (entry.kind == frame_entry) {
                    --frame_entries_;
                } else {
                    --control_entries_;
                }
            }
            // The end marker, or an item without a message, ends the send thread; run then decides
            // whether this thread cleans up.
            if (entry.item == nullptr || entry.item->packet == nullptr) {
                lock.unlock();
                buffer_item::finish(entry.item);
                return;
            }
            // The frame limit is checked again after the pop: a queue still above it closes the
            // connection instead of writing.
            over = !receiver_gone && frame_entries_ > max_frame_entries;
            if (entry.item->packet->header().kind == packet_kind_video) {
                --queued_video_;
                // A moving average of queued video with weight 0.01; at 10.0 with 20 queued it
                // becomes 10.1. While it stays above video_average_limit, video items are dropped
                // at pop rather than sent.
                queue_average_ = queue_average_ * 0.99f + static_cast<float>(queued_video_) * 0.01f;
                dropped = queue_average_ > video_average_limit;
            }
        }
        buffer_item* item = entry.item;
        const bool closed = receiver_gone || is_closed();
        bool write_failed = false;
        if (closed || dropped) {
            if (dropped && !closed) logger_->printf(log_warning, "%s buffer dropped on pop", name_.c_str());
            buffer_item::finish(item);
        } else {
            // Items queued unprepared, such as held metadata, are stamped for the version in force
            // when they are popped. A metadata item's message is replaced by its shared form; an
            // item that cannot be prepared is finished unsent.
            if (item->prepared == 0) {
                int version = 1;
                const uint16_t kind = item->packet->header().kind;
                {
                    std::lock_guard<std::mutex> lock(state_mutex_);
                    if (kind == packet_kind_video) version = state_.video_version;
                    if (kind == packet_kind_audio) version = state_.audio_version;
                    if (kind == packet_kind_metadata) version = state_.metadata_version;
                }
                if (kind == packet_kind_metadata) {
                    // The message's shared form at this receiver's version takes its place.
                    bool made = false;
                    packet_buffer* form = metadata_form(*item->packet, version, &made);
                    if (made) server_.count_shared_form(false);
                    if (form != nullptr) {
                        item->packet->release();
                        item->packet = form;
                        item->header_copy.clear();
                        item->first_part_copy.clear();
                        item->payload_copy.clear();
                    }
                    item->prepared = form != nullptr ? 1 : 0;
                } else {
                    stamp_item(*item, version);
                    if (kind == packet_kind_video && item->first_part_copy.size() >= 40) {
                        zav_le::store32(item->first_part_copy.data() + 28, item->stream);
                        zav_le::store64(item->first_part_copy.data() + 32, static_cast<uint64_t>(item->frame_value));
                    }
                    item->prepared = prepare_item(*item) ? 1 : 0;
                }
            }
            if (item->prepared == 0 || over) {
                buffer_item::finish(item);
            } else {
                send_item(item, write_failed);
            }
        }
        // A thinned item completes its moves too: the video already goes over the control connection.
        if (!closed && !over && !write_failed) finish_video_move(entry.video_move);
        if (over) log_queue_limit("pop");
        if (over || write_failed) {
            shutdown();
            return;
        }
    }
}

// Media items go to their slot's sender, and other items are written on the control socket. False
// means the item was dropped or refused. write_failed is set only by a failed socket write, and
// that write closes the connection.
bool connection::send_item(buffer_item* item, bool& write_failed) {
    const uint16_t kind = item->packet->header().kind;
    const bool debug = logger_->is_enabled(log_debug);
    const int64_t started = debug ? clock_ns() : 0;
    const int slot = (kind == packet_kind_video || kind == packet_kind_audio) ? slot_for(kind, item->transport) : -1;
    const char* transport_name = nullptr;
    if (slot >= 0) {
        transport_slot& s = slots_[slot];
        transport_name = item->transport == buffer_item::udp   ? "UDP"
                         : item->transport == buffer_item::tcp ? "TCP"
                                                               : "QUIC";
        // The shared lock keeps the sender in place during the send, since replacing it takes the
        // unique lock.
        std::shared_lock<std::shared_mutex> lock(s.lock);
        // After a failed send the slot's items are dropped until the grace decides (logged there).
        if (s.sender == nullptr || s.failed.load()) {
            if (s.sender == nullptr) {
                logger_->printf(log_warning, "%s %s dropped: no %s sender", name_.c_str(), kind_name(kind),
                                transport_name);
            }
            buffer_item::finish(item);
            return false;
        }
        // A rate goes with the item only when congestion control is on for TCP or unicast; QUIC
        // always gets one.
        uint64_t rate = 0;
        if ((item->transport == buffer_item::tcp && server_.tcp_congestion_control()) ||
            (item->transport == buffer_item::udp && server_.unicast_congestion_control()) ||
            item->transport == buffer_item::quic) {
            rate = rate_value(*item->packet);
        }
        const uint64_t generation = s.generation.load();
        {
            std::lock_guard<std::mutex> inflight(inflight_mutex_);
            // Counted before the send, since the completion can run before send returns.
            ++inflight_;
        }
        const bool taken =
            s.sender->send(item, rate, [this, slot, generation](bool ok) { on_sent(ok, slot, generation); });
        // From here the item belongs to the sender, and the completion may already have run.
        if (!taken) {
            buffer_item::finish(item);
            std::lock_guard<std::mutex> inflight(inflight_mutex_);
            if (--inflight_ == 0) inflight_done_.notify_all();
            return false;
        }
    } else {
        std::vector<packet_part> parts;
        try {
            parts = packet_buffer::gather_parts(*item);
        } catch (const std::exception&) {}
        if (parts.empty()) {
            // Pieces shorter than their header says (or no memory for the list): nothing is written,
            // so the stream stays whole.
            logger_->printf(log_warning, "%s %s dropped: its pieces do not match its header", name_.c_str(),
                            kind_name(kind));
            buffer_item::finish(item);
            return false;
        }
        // errno is read right after the write so the logged reason belongs to this failure; a
        // closed connection is not logged, as its end was already decided.
        const bool ok = send_scatter(parts, 0);
        if (!ok && !is_closed()) {
            const std::string why = std::string("a write failed (") + std::strerror(errno) + ")";
            log_end(log_warning, why.c_str());
        }
        buffer_item::finish(item);
        write_failed = !ok;
    }
    if (debug) {
        const double seconds = static_cast<double>(clock_ns() - started) / 1e9;
        if (transport_name != nullptr) {
            logger_->printf(log_debug, "%s %s send to %s: %f", kind_name(kind), transport_name, name_.c_str(), seconds);
        }
        logger_->printf(log_debug, "%s send to %s: %f", kind_name(kind), name_.c_str(), seconds);
    }
    return true;
}

// Reads exactly n bytes. It returns false on a closed connection, a socket error, or the peer's
// end, with errno set to 0 for the end. It also returns false when the message clock's deadline
// passes, setting errno to ETIMEDOUT and recording the rule in clock->expired.
bool connection::read_exact(void* destination, size_t n, message_clock* clock) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (closed_ || socket_ == -1) return false;
        fd = socket_;
    }
    auto* at = static_cast<uint8_t*>(destination);
    while (n > 0) {
        // Taken afresh after every read: bytes of a message move its stall deadline on.
        const Processing::ZAV::Plugins::Lib::read_deadline deadline =
            clock == nullptr
                ? Processing::ZAV::Plugins::Lib::read_deadline{}
                : Processing::ZAV::Plugins::Lib::next_read_deadline(clock->first_message_deadline, clock->begun,
                                                                    clock->last_progress, clock->stall_timeout_ms);
        const int64_t deadline_ns = deadline.at_ns;
        if (deadline_ns != INT64_MAX) {
            // Woken in time for the deadline, not only at the socket's 1 s receive time-out. Bytes already
            // waiting are read even past it: only a peer that has not sent them is late, not a thread
            // that was scheduled late.
            const int64_t left = std::max<int64_t>(deadline_ns - clock_ns(), 0);
            pollfd p{fd, POLLIN, 0};
            // The poll timeout is rounded up to whole milliseconds and capped at 1 s: 2.5 ms left
            // waits 3 ms, and 4 s left waits 1 s and loops.
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1000)));
            if (ready <= 0) {
                if (left == 0 || clock_ns() >= deadline_ns) {
                    clock->expired = deadline.rule;
                    errno = ETIMEDOUT;
                    return false;
                }
                continue;
            }
        }
        const int64_t started = clock_ns();
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // An EAGAIN after more than 1 ms in recv is the socket's receive time-out, and the
                // read goes on while the connection is open; an immediate EAGAIN ends the read.
                if (clock_ns() - started > 1000000 && !is_closed()) continue;
                return false;
            }
            return false;
        }
        if (got == 0) {
            errno = 0;
            return false;
        }
        if (clock != nullptr) {
            clock->begun = true;
            clock->last_progress = clock_ns();
        }
        at += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// The payload is filled chunk by chunk through room and commit, so memory grows only as bytes
// arrive. A refusal by the server's budget sets the closing rule; any refusal reports ENOMEM.
std::shared_ptr<received_payload> connection::read_payload(uint32_t size, message_clock& clock,
                                                           Processing::ZAV::Plugins::Lib::closing_rule& rule) {
    auto payload = std::make_shared<received_payload>(&server_.budget(), size);
    while (!payload->complete()) {
        uint32_t writable = 0;
        received_payload::refusal refused = received_payload::refusal::none;
        uint8_t* at = payload->room(writable, refused);
        if (at == nullptr) {
            if (refused == received_payload::refusal::budget)
                rule = Processing::ZAV::Plugins::Lib::closing_rule::payload_budget;
            errno = ENOMEM;
            return nullptr;
        }
        if (!read_exact(at, writable, &clock)) return nullptr;
        payload->commit(writable);
    }
    return payload;
}

// Pieces are sent IOV_MAX at a time and resumed after short writes. With pieces of 4096, 4096,
// 1808 and 100 bytes, a write of 5000 bytes drops the first piece and moves the second on by 904
// bytes to 3192. EINTR and EAGAIN retry at once until the connection closes; MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
bool connection::send_scatter(std::span<const packet_part> parts, int flags) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        if (closed_ || socket_ == -1) return false;
        fd = socket_;
    }
    // Pieces of at most 4096 bytes, at most IOV_MAX per call, resumed after short writes. The list is
    // sized up front: one allocation per call, not one per growth step.
    std::vector<iovec> pieces;
    size_t piece_count = 0;
    for (const packet_part& p : parts) piece_count += (p.size + scatter_piece_bytes - 1) / scatter_piece_bytes;
    pieces.reserve(piece_count);
    for (const packet_part& p : parts) {
        auto* data = static_cast<uint8_t*>(const_cast<void*>(p.data));
        for (size_t off = 0; off < p.size; off += scatter_piece_bytes) {
            pieces.push_back({data + off, std::min<size_t>(scatter_piece_bytes, p.size - off)});
        }
    }
    if (pieces.empty()) return true;
    size_t first = 0;
    while (first < pieces.size()) {
        msghdr header_msg{};
        header_msg.msg_iov = pieces.data() + first;
        header_msg.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
        const ssize_t sent = ::sendmsg(fd, &header_msg, flags | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                if (is_closed()) return false;
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(sent);
        while (left > 0 && first < pieces.size()) {
            if (left >= pieces[first].iov_len) {
                left -= pieces[first].iov_len;
                ++first;
            } else {
                pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

// Reads the receiver's messages one at a time: a fixed header checked before anything else is
// read, the first part, then the payload. A message whose parts fail to unscramble is skipped, not
// fatal. Parsed messages change the negotiated state, and a usable text the parser does not handle
// goes to the server in its own storage. Any read failure ends the loop.
void connection::receive_thread() {
    using Processing::ZAV::Plugins::Lib::closing_rule;
    // What ended the receiver's messages, logged unless this side closed the connection: a reconnection
    // in the log then has a cause.
    const char* why = nullptr;
    closing_rule rule = closing_rule::none;
    auto read_failure = [] { return errno == 0 ? "closed by the receiver" : std::strerror(errno); };
    // Until its first receiver message the connection is held to the first-message time-out; a
    // receiver that spoke is never closed by it. A message once begun is held to the stall time-out,
    // so one that stops half-way gives its share of the budget back.
    message_clock clock;
    clock.first_message_deadline =
        Processing::ZAV::Plugins::Lib::first_message_deadline(accepted_ns_, server_.first_message_timeout_ms());
    clock.stall_timeout_ms = server_.message_stall_timeout_ms();
    std::vector<uint8_t> first_part;
    for (;;) {
        uint8_t wire[packet_header_size];
        if (!read_exact(wire, sizeof wire, &clock)) {
            why = read_failure();
            break;
        }
        if (!receiver_header_acceptable(wire)) {
            why = "a message the receiver may not send";
            break;
        }
        const packet_header h = packet_header::read(wire);
        first_part.resize(h.first_part_size);
        // The payload grows as its bytes arrive: an announced size costs nothing until it is sent.
        std::shared_ptr<received_payload> payload;
        if (read_exact(first_part.data(), first_part.size(), &clock)) {
            payload = read_payload(h.payload_size, clock, rule);
        }
        if (payload == nullptr) {
            why = rule == closing_rule::none && errno == ENOMEM ? "no memory for a message" : read_failure();
            break;
        }
        // The stall clock applies only inside a message, so the wait for the next header is not
        // counted as a stall.
        clock.begun = false;
        if (!packet_header_unscramble_parts(wire, first_part, {payload->data(), payload->size()})) continue;
        const packet_part part{payload->data(), payload->size()};
        packet_buffer* m = packet_buffer::create_with_parts(
            h.kind, packet_header_version(h), h.first_part_size,
            payload->size() != 0 ? std::span<const packet_part>(&part, 1) : std::span<const packet_part>(), payload);
        if (m == nullptr) {
            why = "no memory for a message";
            break;
        }
        std::memcpy(m->header_data(), first_part.data(), first_part.size());
        bool unusable = false;
        bool handled = false;
        try {
            handled = parse_receiver_metadata(*m, unusable, true);
        } catch (...) {
            m->release();
            throw;
        }
        // A text for the application goes on in the storage it arrived in.
        if (!handled && !unusable) server_.on_receiver_metadata(*m, std::move(payload));
        payload.reset();
        m->release();
        // Only a handled receiver message lifts the first-message deadline; unhandled text does
        // not.
        if (handled) clock.first_message_deadline = INT64_MAX;  // a receiver message: see the header
    }
    // A clock deadline outranks the reason the read gave.
    if (clock.expired != closing_rule::none) rule = clock.expired;
    if (!is_closed()) {
        if (rule != closing_rule::none) {
            server_.log_closing(rule, name_, took_stream());
        } else if (why != nullptr) {
            log_end(log_info, why);
        }
    }
    // The connection ends here: a send thread blocked in a write to a peer that does not read must not
    // hold it (and its queue) open until the write gives up.
    shutdown();
    // The end marker wakes the send thread so it ends too; shutdown already closed the socket for
    // both.
    push_entry(nullptr, control_entry);
}

// Parses one receiver message and applies it to the negotiated state under state_mutex_. When the
// peer speaks for the first time, held messages are queued under the same lock. Keyframe
// forwarding and version recomputation happen even for unhandled messages; transport changes,
// keyframe requests, tally and counts only follow a handled one. Returns whether the message was
// handled; unusable reports a parse failure.
bool connection::parse_receiver_metadata(packet_buffer& message, bool& unusable, bool terminated) {
    unusable = false;
    receiver_message_parser parser;
    receiver_message_outcome out;
    const packet_header h = message.header();
    const uint8_t* payload = message.part_data(0);
    const std::string_view text(reinterpret_cast<const char*>(payload), payload != nullptr ? message.part_size(0) : 0);
    if (!parser.parse(h.kind, packet_header_version(h), text, out, terminated && payload != nullptr)) {
        unusable = true;
        server_.log_dropped_text(name_, out.error);  // a guard's drop is said (paced); a syntax error is not
        return false;
    }
    transport_switches switches;
    switches.multicast = server_.multicast_enabled() && server_.multicast_reaches(local_address_);
    switches.quic = server_.quic_enabled();
    switches.tcp = server_.tcp_enabled();
    switches.unicast = server_.unicast_enabled();
    bool streaming = false;
    bool held_over = false;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        const bool spoke = state_.spoke;
        parser.apply(state_, switches, out);
        streaming = state_.video_enabled || state_.audio_enabled;
        // Under the same lock as queue_frame's choice: what was held goes before anything sent later.
        if (!spoke && state_.spoke) held_over = queue_held();
    }
    if (held_over) {
        log_queue_limit("push");
        shutdown();
    }
    // The exchange makes "connection opened" appear once, the first time the receiver takes video
    // or audio.
    if (streaming && !took_stream_.exchange(true, std::memory_order_acq_rel)) {
        logger_->printf(log_info, "connection opened to %s", name_.c_str());
    }
    if (out.keyframe_from_owner) server_.request_keyframe_from_owner();
    if (out.recompute_versions) server_.update_min_versions(true);
    if (!out.handled) return false;
    // Transports change before a keyframe request is passed on, so the keyframe goes out over the
    // new senders.
    apply_transport_changes(out);
    if (out.keyframe_request) server_.request_keyframe(this, out.keyframe_video_version);
    if (out.program_delta != 0 || out.preview_delta != 0) {
        server_.update_tally(out.program_delta, out.preview_delta, true);
        server_.send_tally_echo(nullptr, true);
    }
    if (out.counts_changed()) server_.update_receiver_counts(out.counts, true);
    return true;
}

// Replaces the sender of each slot the outcome marks: the old one is removed and destroyed outside
// the lock, and for a positive change a new one is created. A sender that cannot be created clears
// its transport flag, so queue_frame falls back to another route. The medium's ready flag is set
// only after all of that medium's changed slots are done; with video TCP and video UDP both
// changing, video_ready waits for the second.
void connection::apply_transport_changes(const receiver_message_outcome& out) {
    const int order[] = {slot_video_tcp, slot_audio_tcp,  slot_video_udp,
                         slot_audio_udp, slot_video_quic, slot_audio_quic};
    int remaining_video = 0;
    int remaining_audio = 0;
    for (const int slot : order) {
        if (out.transport_change[slot] != 0) (slot_is_video(slot) ? remaining_video : remaining_audio) += 1;
    }
    auto settle = [&](int slot) {
        int& remaining = slot_is_video(slot) ? remaining_video : remaining_audio;
        if (--remaining > 0) return;
        std::lock_guard<std::mutex> lock(state_mutex_);
        (slot_is_video(slot) ? state_.video_ready : state_.audio_ready) = true;
    };
    for (const int slot : order) {
        const int change = out.transport_change[slot];
        if (change == 0) continue;
        transport_slot& s = slots_[slot];
        std::unique_ptr<media_sender> old;
        {
            std::unique_lock<std::shared_mutex> lock(s.lock);
            old = std::move(s.sender);
            // The generation is bumped on removal and again on install, so completions of the old
            // sender never mark the new one failed.
            s.generation.fetch_add(1);
            s.failed.store(false);
        }
        old.reset();
        if (change > 0) {
            media_sender_settings settings;
            settings.address = peer_address_;
            settings.source = local_address_;
            {
                std::lock_guard<std::mutex> lock(state_mutex_);
                const negotiated_state& st = state_;
                switch (slot) {
                    case slot_video_udp:
                        settings.port = static_cast<uint16_t>(st.video_unicast_port);
                        settings.stream_id = st.video_unicast_id;
                        break;
                    case slot_audio_udp:
                        settings.port = static_cast<uint16_t>(st.audio_unicast_port);
                        settings.stream_id = st.audio_unicast_id;
                        break;
                    case slot_video_tcp: settings.port = static_cast<uint16_t>(st.video_tcp_port); break;
                    case slot_audio_tcp: settings.port = static_cast<uint16_t>(st.audio_tcp_port); break;
                    case slot_video_quic:
                        settings.port = static_cast<uint16_t>(st.video_quic_port);
                        settings.stream_id = st.video_quic_id;
                        break;
                    case slot_audio_quic:
                        settings.port = static_cast<uint16_t>(st.audio_quic_port);
                        settings.stream_id = st.audio_quic_id;
                        break;
                    default: break;
                }
            }
            settings.adapters = server_.adapter_list();
            // The connection's abandon signal is shared with each sender, so shutdown and
            // cancel_media stop a sender that is still connecting.
            settings.abandon = abandon_;
            // Created outside the slot's lock: a multi-TCP sender may wait seconds for its first
            // connection, and the send thread must not stall behind it.
            std::unique_ptr<media_sender> created = server_.transports().create(slot_transport(slot), settings);
            if (created == nullptr) {
                std::lock_guard<std::mutex> lock(state_mutex_);
                switch (slot) {
                    case slot_video_udp: state_.video_unicast = false; break;
                    case slot_audio_udp: state_.audio_unicast = false; break;
                    case slot_video_tcp: state_.video_tcp = false; break;
                    case slot_audio_tcp: state_.audio_tcp = false; break;
                    case slot_video_quic: state_.video_quic = false; break;
                    case slot_audio_quic: state_.audio_quic = false; break;
                    default: break;
                }
            } else {
                std::unique_lock<std::shared_mutex> lock(s.lock);
                s.sender = std::move(created);
                s.generation.fetch_add(1);
                s.failed.store(false);
            }
        }
        settle(slot);
    }
}

}  // namespace zav::reference::send
