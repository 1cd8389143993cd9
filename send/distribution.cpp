// Frame distribution: each connection's item of a pack, the multicast copies, one packetizer call
// per transport and stream, and the hand-off in audio-first order.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/clock.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "send/server.h"
#include "transport/quic/quic_sender.h"
#include "transport/udp/udp_sender.h"

namespace zav::reference::send {

using Processing::ZAV::Config::log_info;
using Processing::ZAV::Config::log_warning;

namespace {

// A QUIC message takes its length and at most 7 parts: header, first part and 5 payload pieces.
constexpr size_t quic_payload_pieces = 5;

// These index the work lists of hand_off, lists[transport][stream]. take uses an item's transport
// value directly as the first index, so list_transport follows the transport numbers items carry.
// Multicast items are filed under list_udp.
enum list_stream : int { list_audio = 0, list_proxy = 1, list_full = 2 };
enum list_transport : int { list_udp = 0, list_tcp = 1, list_quic = 2 };

// One item on its way out during a hand-off. owner is the connection whose queue receives it, and
// multicast_slot picks the entry of distribution::multicast_senders for a multicast item. parts
// holds the pieces gather prepares for the packetizer.
struct item_ref {
    connection* owner = nullptr;  // null for a multicast item
    buffer_item* item = nullptr;
    int multicast_slot = -1;  // 0 proxy, 1 full quality, 2 audio
    std::vector<packet_part> parts;
};

using work_list = std::vector<item_ref>;

// A message with the same header, first part and marks whose payload parts are gathered into one;
// null when memory is short.
packet_buffer* gathered_message(const packet_buffer& m) {
    // The form is created with the original's kind, version and sizes, and each non-empty payload
    // part is appended in order. Parts of 100, 0 and 50 bytes become one 150-byte payload. The
    // first part and the marks are copied afterwards, and a failed append releases the half-built
    // message.
    const packet_header h = m.header();
    packet_buffer* form = packet_buffer::create(h.kind, h.version, h.first_part_size, h.payload_size, 0);
    if (form == nullptr) return nullptr;
    for (uint32_t i = 0; i < m.part_count(); ++i) {
        const uint8_t* p = m.part_data(i);
        const uint32_t n = m.part_size(i);
        if (p == nullptr || n == 0) continue;
        if (!form->append_payload_copy(p, n)) {
            form->release();
            return nullptr;
        }
    }
    if (h.first_part_size > 0) std::memcpy(form->header_data(), m.header_data(), h.first_part_size);
    packet_buffer::copy_marks(m, *form);
    return form;
}

}  // namespace

// State shared by every hand-off. The UDP and QUIC packetizers are each used under their own
// mutex. The multicast senders and announcement are read by hand-offs under the shared lock and
// replaced only under the exclusive one.
struct server::distribution {
    // The announcement of the three multicast streams. It is made once and then kept; this struct
    // owns one reference to it, released on destruction.
    packet_buffer* multicast_message = nullptr;  // multicast_lock
    ~distribution() {
        if (multicast_message != nullptr) multicast_message->release();
    }
    std::mutex udp_mutex;
    ZAV_multicast::send::packetize udp_packetizer;
    std::mutex quic_mutex;
    ZAV_quic::send_type::packetize_type quic_packetizer;
    std::shared_mutex multicast_lock;
    std::array<std::unique_ptr<ZAV_multicast::send>, 3> multicast_senders;
    // The local IPv4 address (host order) whose interface the groups go out on, no route leading to
    // them; 0 while the routing table carries them.
    uint32_t multicast_interface = 0;
};

// Defined here, where distribution is a complete type, as delete requires.
void server::distribution_deleter::operator()(distribution* d) const { delete d; }

std::unique_ptr<server::distribution, server::distribution_deleter> server::make_distribution() {
    return std::unique_ptr<distribution, distribution_deleter>(new distribution);
}

// Runs when a multicast send is done and finishes the item whatever the outcome.
void server::on_multicast_sent(bool, buffer_item* item) { buffer_item::finish(item); }

packet_buffer* server::make_multicast_message(const Processing::ZAV::Plugins::Lib::net_address& proxy,
                                              const Processing::ZAV::Plugins::Lib::net_address& full,
                                              const Processing::ZAV::Plugins::Lib::net_address& audio) {
    char text[512];
    int n =
        std::snprintf(text, sizeof text,
                      "<zav_multicast_v2><stream type=\"%s\" address=\"%s\" id=\"%s\"/><stream type=\"%s\" "
                      "address=\"%s\" id=\"%s\"/><stream type=\"%s\" address=\"%s\" id=\"%s\"/></zav_multicast_v2>",
                      "vmclq", proxy.endpoint_text.c_str(), proxy.id_text.c_str(), "vmchq", full.endpoint_text.c_str(),
                      full.id_text.c_str(), "amc", audio.endpoint_text.c_str(), audio.id_text.c_str());
    if (n < 0) return nullptr;
    // snprintf returns the length the whole text would need. A text needing 600 characters is cut
    // to the 511 actually written, so the view never reaches past the buffer.
    n = std::min<int>(n, sizeof text - 1);
    return make_metadata_message(std::string_view(text, static_cast<size_t>(n)), 0, 0, false);
}

// Ready only when all three senders exist. A failed update resets all of them, so ready means the
// last update succeeded.
bool server::multicast_senders_ready() {
    std::shared_lock<std::shared_mutex> lock(distribution_->multicast_lock);
    for (const auto& s : distribution_->multicast_senders) {
        if (s == nullptr) return false;
    }
    return true;
}

bool server::multicast_reaches(uint32_t local_address) {
    std::shared_lock<std::shared_mutex> lock(distribution_->multicast_lock);
    for (const auto& s : distribution_->multicast_senders) {
        if (s == nullptr) return false;
    }
    // The interface address is stored in host order, while local_address arrives in network order.
    // The answer is true when the groups are routed normally (0) or when local_address is the
    // address of the interface they go out on.
    const uint32_t on = distribution_->multicast_interface;
    return on == 0 || on == ntohl(local_address);
}

void server::update_multicast_senders(const asio::ip::address& interface) {
    if (!owner_->multicast_enabled()) return;
    distribution& d = *distribution_;
    // Complete means the announcement and all three senders exist. The first check runs under the
    // shared lock so the usual case takes no exclusive lock. It is repeated under the exclusive
    // lock because another thread may have finished the work in between.
    auto complete = [&] {
        return d.multicast_message != nullptr && d.multicast_senders[0] && d.multicast_senders[1] &&
               d.multicast_senders[2];
    };
    {
        std::shared_lock<std::shared_mutex> lock(d.multicast_lock);
        if (complete()) return;
    }
    std::unique_lock<std::shared_mutex> lock(d.multicast_lock);
    if (complete()) return;
    // Each stream record reports its TTL through these.
    int32_t ttl[3] = {};
    const Processing::ZAV::Plugins::Lib::net_address* records[3] = {owner_->video_multicast_stream(0, &ttl[0]),
                                                                    owner_->video_multicast_stream(1, &ttl[1]),
                                                                    owner_->audio_multicast_stream(&ttl[2])};
    // Without all three records nothing is built, and the next call tries again.
    if (records[0] == nullptr || records[1] == nullptr || records[2] == nullptr) {
        log_multicast_failure({});
        return;
    }
    // The announcement is made only once. After a failed open it is kept, and later calls rebuild
    // only the senders.
    if (d.multicast_message == nullptr) {
        logger_->printf(log_info, "video multicast @ %s (%s) (lowQ)", records[0]->endpoint_text.c_str(),
                        records[0]->id_text.c_str());
        logger_->printf(log_info, "video multicast @ %s (%s) (highQ)", records[1]->endpoint_text.c_str(),
                        records[1]->id_text.c_str());
        logger_->printf(log_info, "audio multicast @ %s (%s)", records[2]->endpoint_text.c_str(),
                        records[2]->id_text.c_str());
        d.multicast_message = make_multicast_message(*records[0], *records[1], *records[2]);
    }
    // Old senders and the stored interface are dropped before rebuilding, so a mix of old and new
    // senders never remains.
    for (auto& s : d.multicast_senders) s.reset();
    d.multicast_interface = 0;
    // A loopback connection names no interface: multicast is not for receivers on this machine.
    const bool named = interface.is_v4() && !interface.is_unspecified() && !interface.is_loopback();
    bool failed = false;
    bool on_interface = false;
    std::string why;
    // The loop stops at the first stream whose sender could not be made or opened. why keeps the
    // first reason: the exception text if there was one, otherwise the sender's open error.
    for (int i = 0; i < 3 && !failed; ++i) {
        try {
            // Clamped rather than cut to 8 bits, so 256 does not become 0 (the system default).
            const int32_t hops = std::clamp<int32_t>(ttl[i], 0, 255);
            d.multicast_senders[i] = ZAV_multicast::send::send_multicast(
                records[i]->address, static_cast<uint16_t>(records[i]->port), records[i]->stream_id, {}, hops,
                named ? interface : asio::ip::address{});
        } catch (const std::exception& e) {
            d.multicast_senders[i].reset();
            why = records[i]->endpoint_text + ": " + e.what();
        }
        const auto& s = d.multicast_senders[i];
        if (s != nullptr && s->open_failed() && why.empty())
            why = records[i]->endpoint_text + ": " + s->open_error().message();
        failed = s == nullptr || s->open_failed();
        // Set if any created sender reports that it sends on the interface.
        on_interface = on_interface || (s != nullptr && s->sends_on_interface());
    }
    if (!failed) {
        // The failed attempts before, counted first.
        log_overdue_multicast_failures(Processing::ZAV::Plugins::Lib::clock_ns(), true);
        logger_->printf(log_info, "multicast senders created");
        if (on_interface) {
            // Stored in host order, which is what multicast_reaches compares against.
            d.multicast_interface = interface.to_v4().to_uint();
            logger_->printf(log_info, "multicast sent on the interface of %s: no route leads to the groups",
                            interface.to_string().c_str());
        }
        return;
    }
    // Any failure drops all three senders, so multicast_senders_ready stays false and the next
    // call starts over.
    for (auto& s : d.multicast_senders) s.reset();
    // Every accept tries again: paced, as a stranger's connections could repeat it at will.
    log_multicast_failure(why);
}

void server::send_multicast_streams(connection* c) {
    packet_buffer* m = nullptr;
    {
        std::shared_lock<std::shared_mutex> lock(distribution_->multicast_lock);
        m = distribution_->multicast_message;
        // The announcement is retained under the lock so it stays valid after the lock is dropped.
        // This function's own reference is released once the message is queued.
        if (m != nullptr) m->retain();
    }
    if (m == nullptr) return;
    queue_message(*c, m);
    m->release();
}

void server::stop_multicast_senders() {
    // The exclusive lock waits for hand-offs still sending through the senders. The announcement
    // is kept for a later update.
    std::unique_lock<std::shared_mutex> lock(distribution_->multicast_lock);
    for (auto& s : distribution_->multicast_senders) s.reset();
}

void server::held_keyframes(packet_buffer*& full, packet_buffer*& proxy) {
    // Each non-null pointer comes back with a reference of its own, which the caller releases.
    std::lock_guard<std::mutex> lock(keyframe_mutex_);
    full = held_full_keyframe_;
    proxy = held_proxy_keyframe_;
    if (full != nullptr) full->retain();
    if (proxy != nullptr) proxy->retain();
}

// Unordered: for video, hand_off takes the video order lock itself.
void server::send(const buffer_pack& pack, connection* only) { hand_off(pack, only, false); }

void server::send_held_keyframes(const buffer_pack& pack, connection& c) {
    // The mutex is held across both the check and the hand-off. Passing ordered=true tells
    // hand_off not to lock it again, which a std::mutex does not allow.
    std::lock_guard<std::mutex> order(video_order_mutex_);
    // A newer frame may have been handed to it since the resend thread looked: this one would follow it.
    if (c.awaits_keyframe()) hand_off(pack, &c, true);
}

void server::hand_off(const buffer_pack& pack, connection* only, bool ordered) {
    // A metadata message is scrambled for each version its receivers take now, without the connections
    // lock: the hand-offs below then only take references, and a version that appears meanwhile is
    // made by its first connection.
    if (only == nullptr && pack.kind == packet_kind_metadata && pack.slots[0] != nullptr) {
        packet_buffer& m = *pack.slots[0];
        // Each version that receivers need sets one bit. Connections at versions 2 and 5 give
        // 0b100100, so forms are made for 2 and 5 only. A version above 31 sets bit 31, and
        // versions of 0 or below set nothing.
        uint32_t versions = 0;
        {
            std::shared_lock<std::shared_mutex> lock(connections_lock_);
            for (auto& c : connections_) {
                const int v = c->metadata_version_for(m);
                if (v > 0) versions |= uint32_t{1} << std::min(v, 31);
            }
        }
        for (int v = 1; v < 32; ++v) {
            if ((versions & (uint32_t{1} << v)) == 0) continue;
            bool made = false;
            packet_buffer* form = connection::metadata_form(m, v, &made);
            if (form != nullptr) form->release();  // kept with the message for the hand-offs
            if (made) count_shared_form(true);
        }
    }
    // The connections lock is taken only when iterating over all connections.
    std::shared_lock<std::shared_mutex> connections(connections_lock_, std::defer_lock);
    if (only == nullptr) connections.lock();
    // Video reaches each connection in the order it is handed over, from its choice to its queue: a held
    // key frame resent to a new receiver and a newer frame distributed meanwhile would otherwise arrive
    // the other way round.
    std::unique_lock<std::mutex> video_order(video_order_mutex_, std::defer_lock);
    // A caller passing ordered already holds this mutex.
    if (pack.kind == packet_kind_video && !ordered) video_order.lock();
    distribution& d = *distribution_;
    // Items are sorted by transport and stream so each list needs a single packetizer call.
    work_list lists[3][3];  // [transport][stream]
    bool any_multicast = false;

    // Multicast copies go out unstamped at the message's own version, once for all receivers. While
    // the senders are missing nobody takes multicast, so nothing is made.
    if (only == nullptr && (pack.kind == packet_kind_video || pack.kind == packet_kind_audio)) {
        std::shared_lock<std::shared_mutex> multicast(d.multicast_lock);
        // Builds a multicast item for the sender in slot, skipping a null message or a missing
        // sender. With zero_stream_word, and only when the first part is at least 32 bytes and the
        // word is non-zero, the item gets its own copy of the first part with the 32-bit word at
        // offset 28 cleared. The shared message stays unchanged, and a failed copy finishes the
        // item.
        auto add = [&](packet_buffer* m, int slot, int stream, bool zero_stream_word) {
            if (m == nullptr || d.multicast_senders[slot] == nullptr) return;
            buffer_item* item = buffer_item::create(m);
            if (item == nullptr) return;
            item->stream = static_cast<uint32_t>(stream);
            item->transport = buffer_item::control;
            item->prepared = 1;
            if (zero_stream_word && m->header_size() >= 32 && zav_le::load32(m->header_data() + 28) != 0) {
                try {
                    item->first_part_copy.assign(m->header_data(), m->header_data() + m->header_size());
                } catch (const std::exception&) {
                    buffer_item::finish(item);
                    return;
                }
                zav_le::store32(item->first_part_copy.data() + 28, 0);
            }
            // Slots map to streams: 0 proxy, 1 full quality, 2 audio.
            const int list = slot == 0 ? list_proxy : slot == 1 ? list_full : list_audio;
            lists[list_udp][list].push_back({nullptr, item, slot, {}});
            any_multicast = true;
        };
        if (pack.kind == packet_kind_video) {
            // The key frame is preferred to the delta frame of the same quality.
            packet_buffer* proxy = pack.slots[buffer_pack::proxy_key] != nullptr ? pack.slots[buffer_pack::proxy_key]
                                                                                 : pack.slots[buffer_pack::proxy_delta];
            packet_buffer* full = pack.slots[buffer_pack::full_key] != nullptr ? pack.slots[buffer_pack::full_key]
                                                                               : pack.slots[buffer_pack::full_delta];
            // A multicast item is made only while the receiver counter for that multicast stream
            // is non-zero.
            if (receiver_counters_[count_proxy_video_multicast] != 0) add(proxy, 0, buffer_item::proxy_video, true);
            if (receiver_counters_[count_full_video_multicast] != 0) add(full, 1, buffer_item::full_video, false);
        } else if (receiver_counters_[count_audio_multicast] != 0) {
            add(pack.slots[0], 2, buffer_item::audio, false);
        }
    }

    // The connection picks its item from the pack, or returns none. Items whose kind and stream
    // fit no list, or whose transport is beyond QUIC, are finished here instead of sent.
    auto take = [&](connection& c) {
        buffer_item* item = c.queue_frame(pack, false);
        if (item == nullptr) return;
        const uint16_t kind = item->packet->header().kind;
        int stream = -1;
        if (kind == packet_kind_video && item->stream == buffer_item::proxy_video) stream = list_proxy;
        if (kind == packet_kind_video && item->stream == buffer_item::full_video) stream = list_full;
        if (kind == packet_kind_audio) stream = list_audio;
        if (stream < 0 || item->transport > buffer_item::quic) {
            buffer_item::finish(item);
            return;
        }
        lists[item->transport][stream].push_back({&c, item, -1, {}});
    };
    if (only != nullptr) {
        take(*only);
    } else {
        for (auto& c : connections_) take(*c);
    }

    // Audio goes first, then proxy, then full quality, both when packetizing and when handing off.
    const int order[3] = {list_audio, list_proxy, list_full};
    auto gather = [](work_list& list, bool quic) {
        for (item_ref& r : list) {
            if (quic && r.item->packet->part_count() > quic_payload_pieces && r.item->payload_copy.empty()) {
                // Gathered into one piece so the QUIC message stays within its part limit: once per
                // message, shared by every QUIC item of it (and kept with it for its resends). The item's
                // copies of header and first part stay as they are.
                packet_buffer& m = *r.item->packet;
                packet_buffer* gathered =
                    m.shared_form(packet_buffer::shared_form_gathered, [&m] { return gathered_message(m); });
                // The gathered form is used only if it could be made. The item's reference then
                // moves to it and the original's is released; otherwise the item keeps the
                // original.
                if (gathered != nullptr) {
                    r.item->packet = gathered;
                    m.release();
                }
            }
            r.parts = packet_buffer::gather_parts(*r.item);
        }
    };
    auto has_items = [&](int transport) {
        return !lists[transport][0].empty() || !lists[transport][1].empty() || !lists[transport][2].empty();
    };
    if (has_items(list_udp)) {
        std::lock_guard<std::mutex> lock(d.udp_mutex);
        for (const int s : order) {
            work_list& list = lists[list_udp][s];
            if (list.empty()) continue;
            gather(list, false);
            // One call per stream list. The callback returns piece j of item i, or {nullptr, 0}
            // past the end, and result i belongs to item i. Multicast items get their UDP message
            // here too.
            const auto& results = d.udp_packetizer([&](size_t i, size_t j) -> std::pair<const void*, uint64_t> {
                if (i >= list.size() || j >= list[i].parts.size()) return {nullptr, 0};
                return {list[i].parts[j].data, list[i].parts[j].size};
            });
            for (size_t i = 0; i < list.size() && i < results.size(); ++i) list[i].item->udp_message = results[i];
        }
    }
    // TCP items are not packetized here; their sender does that when it sends.
    if (has_items(list_quic)) {
        std::lock_guard<std::mutex> lock(d.quic_mutex);
        std::vector<std::shared_ptr<ZAV_quic::send_type::send_message_t>> results;
        for (const int s : order) {
            work_list& list = lists[list_quic][s];
            if (list.empty()) continue;
            gather(list, true);
            d.quic_packetizer(results, [&](size_t i, size_t j) -> std::pair<const uint8_t*, uint32_t> {
                if (i >= list.size() || j >= list[i].parts.size()) return {nullptr, 0};
                return {static_cast<const uint8_t*>(list[i].parts[j].data), list[i].parts[j].size};
            });
            for (size_t i = 0; i < list.size() && i < results.size(); ++i) list[i].item->quic_message = results[i];
        }
    }

    {
        // The multicast lock is held while the senders are used, so stop_multicast_senders cannot
        // drop one during a send. Within each stream, UDP items go out first, then TCP, then QUIC.
        std::shared_lock<std::shared_mutex> multicast(d.multicast_lock, std::defer_lock);
        if (any_multicast) multicast.lock();
        // With congestion control on, the message's rate pair paces the multicast send; otherwise
        // {0, 0} is passed.
        const bool paced = any_multicast && owner_->multicast_congestion_control();
        for (const int s : order) {
            for (int t = 0; t < 3; ++t) {
                for (item_ref& r : lists[t][s]) {
                    if (r.owner != nullptr) {
                        r.owner->push(r.item);
                        continue;
                    }
                    ZAV_multicast::send* sender = d.multicast_senders[r.multicast_slot].get();
                    auto message = std::static_pointer_cast<ZAV_multicast::send::send_message_t>(r.item->udp_message);
                    // If the sender is gone or the packetizer produced no message, the item ends
                    // here.
                    if (sender == nullptr || !message) {
                        buffer_item::finish(r.item);
                        continue;
                    }
                    const auto& rate = r.item->packet->rate_pair();
                    const std::pair<int, int> pair =
                        paced ? std::pair<int, int>{static_cast<int>(rate.first), static_cast<int>(rate.second)}
                              : std::pair<int, int>{0, 0};
                    buffer_item* item = r.item;
                    (*sender)(std::move(message), pair, [item](bool ok) { on_multicast_sent(ok, item); });
                }
            }
        }
    }
    // Both locks are released before the key frames are kept, which takes keyframe_mutex_.
    if (video_order.owns_lock()) video_order.unlock();
    if (connections.owns_lock()) connections.unlock();

    if (only == nullptr && pack.kind == packet_kind_video && hold_frames_.load()) {
        std::lock_guard<std::mutex> lock(keyframe_mutex_);
        // hold_frames_ is read again under the lock because it may have been cleared in between.
        if (hold_frames_.load()) {
            // The new frame is retained before the old one is released. A null slot leaves the
            // held frame as it is.
            auto keep = [](packet_buffer*& held, packet_buffer* m) {
                if (m == nullptr) return;
                m->retain();
                if (held != nullptr) held->release();
                held = m;
            };
            keep(held_full_keyframe_, pack.slots[buffer_pack::full_key]);
            keep(held_proxy_keyframe_, pack.slots[buffer_pack::proxy_key]);
        }
    }
}

}  // namespace zav::reference::send
