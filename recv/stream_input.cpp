/*
 * Receives one medium of a sender over UDP unicast, UDP multicast, multi-TCP or QUIC, and decides
 * which transport keeps each medium. The create functions build the stream first and then a
 * transport receiver that uses the stream as its sink; the receiver's thread calls begin_message,
 * write and then commit or end_message, which feed the message assembler and pass each finished
 * message to the owner with the stream's seat. stream_slots holds one stream per medium and
 * transport. on_packet lets a seated stream that delivers take the medium's other streams out, and
 * marks each one out so that what it delivers later is refused. Destruction logs statistics, stops
 * the transport receiver and gives its port back to the counter.
 */
#include "recv/stream_input.h"

#include <charconv>

#include "foundation/logger.h"
#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"
#include "foundation/stream_first_part.h"
#include "foundation/stream_scrambling.h"
#include "transport/quic/quic_stream_prefix.h"
#include "transport/tcp/tcp_receive.h"
#include "transport/udp/udp_receiver.h"

namespace zav::reference::recv {

namespace {

// Counter values are reduced modulo this, so next_port yields 1..65534; a result of 0 is skipped.
constexpr uint32_t port_range = 65535;

// Decimal only, and the whole text must be consumed: "", "12a", " 12" and "+12" fail, and so does
// a value above UINT32_MAX, which from_chars reports as out of range.
bool parse_id(const std::string& text, uint32_t& id) {
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), id, 10);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// The next port of a counter, skipping 0.
uint16_t next_port(std::atomic<uint32_t>& counter) {
    // Each call advances the shared counter, so two streams opening at once get different ports.
    // Example: the counter is at 65535, 65535 % 65535 = 0 is skipped, and the next value, 65536,
    // yields 1.
    for (;;) {
        const uint32_t port = counter.fetch_add(1, std::memory_order_relaxed) % port_range;
        if (port != 0) return static_cast<uint16_t>(port);
    }
}

}  // namespace

// A function-local static is initialised once, on first use, in a thread-safe way, and is shared
// by every stream in the process.
std::atomic<uint32_t>& udp_port_counter() {
    static std::atomic<uint32_t> counter{first_stream_port};
    return counter;
}

std::atomic<uint32_t>& tcp_port_counter() {
    static std::atomic<uint32_t> counter{first_stream_port};
    return counter;
}

tcp_udp_stream::tcp_udp_stream(int transport, receiver_owner& owner, uint32_t headroom)
    : owner_(owner), type_(transport), assembler_(headroom, &received_payload_limit) {}

// Statistics are logged first because log_statistics reads the transport receivers before they are
// destroyed.
tcp_udp_stream::~tcp_udp_stream() {
    log_statistics();
    // Each receiver's destruction stops its threads: no sink call follows.
    if (udp_ != nullptr) {
        udp_.reset();
        // The port goes back into the counter, so the next create tries it first. A stream that
        // never opened a port has port_ 0 and leaves the counter unchanged.
        if (port_ != 0) udp_port_counter().store(port_, std::memory_order_relaxed);
    }
    if (tcp_ != nullptr) {
        tcp_.reset();
        if (port_ != 0) tcp_port_counter().store(port_, std::memory_order_relaxed);
    }
    quic_.reset();
    // The assembler is reset only after all three receivers are gone, so no sink call can write
    // into it afterwards.
    assembler_.reset();
}

void tcp_udp_stream::begin_close() {
    if (quic_ != nullptr) quic_->begin_close();
}

// One line per stream that carried anything: what its transport delivered and, by rule, what it lost,
// so that every missing frame can be put down to the rule that dropped it.
void tcp_udp_stream::log_statistics() {
    // Nothing is logged unless the owner's logger is enabled at info level.
    auto log = owner_.get_logger();
    if (!log || !log->is_enabled(Processing::ZAV::Config::log_info)) return;
    using ull = unsigned long long;
    if (const uint64_t refused = seat_.refused.load(std::memory_order_relaxed); refused > 0)
        log->printf(Processing::ZAV::Config::log_info, "%s %s stream: %llu messages refused after it left its slot",
                    owner_.get_source_name().c_str(), transport_name(type_), static_cast<ull>(refused));
    if (tcp_ != nullptr) {
        const ZAV_tcp::receive::statistics st = tcp_->stats();
        // A multi-TCP stream that received no record and refused no connection writes no line.
        if (st.records == 0 && st.refused_connections == 0) return;
        log->printf(Processing::ZAV::Config::log_info,
                    "%s multi-TCP stream on port %u: %llu messages delivered; dropped: %llu gap-give-up, %llu "
                    "overload, %llu refused, %llu oversize; %llu malformed connections, %llu late records, %llu "
                    "connections from other addresses closed",
                    owner_.get_source_name().c_str(), static_cast<unsigned>(port_), static_cast<ull>(st.delivered),
                    static_cast<ull>(st.dropped_gap), static_cast<ull>(st.dropped_overload),
                    static_cast<ull>(st.dropped_refused), static_cast<ull>(st.dropped_oversize),
                    static_cast<ull>(st.malformed_connections), static_cast<ull>(st.late_records),
                    static_cast<ull>(st.refused_connections));
    }
    if (udp_ != nullptr) {
        const ZAV_multicast::udp_receive_statistics& st = udp_->statistics();
        // Reads each atomic counter once and widens it to the printf type.
        const auto n = [](const ZAV_multicast::udp_counter& c) { return static_cast<ull>(c.load()); };
        if (n(st.datagrams) == 0) return;
        log->printf(Processing::ZAV::Config::log_info,
                    "%s %s stream on port %u: %llu messages delivered, %llu datagrams rebuilt from parity; lost: "
                    "%llu runs past parity, %llu failed rebuilds, %llu incomplete at a pause, %llu refused, %llu "
                    "ring full",
                    owner_.get_source_name().c_str(), type_ == transport_udp_multicast ? "multicast" : "UDP",
                    static_cast<unsigned>(port_), n(st.messages_delivered), n(st.packets_recovered),
                    static_cast<ull>(st.event(ZAV_multicast::udp_event::likely_packet_drop)), n(st.messages_failed),
                    n(st.pauses), n(st.messages_refused),
                    static_cast<ull>(st.event(ZAV_multicast::udp_event::ring_full)));
    }
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create(int transport, receiver_owner& owner, const std::string& id_text,
                                                       const subnet_list& adapters, uint32_t headroom,
                                                       const asio::ip::address& sender) {
    // The stream must exist before its receiver, because the receiver is constructed with *s as
    // its packet sink.
    std::unique_ptr<tcp_udp_stream> s(new tcp_udp_stream(transport, owner, headroom));
    if (transport == transport_udp_unicast) {
        uint32_t id = 0;
        // UDP unicast and QUIC need a decimal id; multi-TCP ignores id_text.
        if (!parse_id(id_text, id)) return nullptr;
        // There are at most 65535 attempts, each on the counter's next port, so every port from 1
        // to 65534 is tried at least once. A receiver that failed to open is dropped at the end of
        // the iteration, and the loop tries the next port.
        for (uint32_t attempt = 0; attempt < port_range; ++attempt) {
            const uint16_t port = next_port(udp_port_counter());
            auto r = ZAV_multicast::receive::receive_unicast(asio::ip::address_v4::any(), port, id, adapters, *s);
            if (r != nullptr && !r->failed()) {
                s->udp_ = std::move(r);
                s->port_ = port;
                return s;
            }
        }
        // Returning null destroys s, and because its port_ is still 0, no port is stored back.
        return nullptr;
    }
    if (transport == transport_multi_tcp) {
        for (uint32_t attempt = 0; attempt < port_range; ++attempt) {
            ZAV_tcp::receive::settings settings;
            settings.port = next_port(tcp_port_counter());
            settings.allowed_adapters = adapters;
            // The receiver accepts connections only from this address; an unspecified address
            // accepts connections from anywhere.
            settings.sender = sender;
            auto r = std::make_unique<ZAV_tcp::receive>(settings, *s);
            // A receiver that is already closed after construction could not open this port, so
            // the next one is tried.
            if (!r->is_closed()) {
                s->port_ = settings.port;
                s->tcp_ = std::move(r);
                return s;
            }
        }
        return nullptr;
    }
    if (transport == transport_quic) {
        uint32_t id = 0;
        if (!parse_id(id_text, id)) return nullptr;
        auto r = std::make_unique<ZAV_quic::receive_type>(
            ZAV_quic::derive_id(id), static_cast<ZAV_quic::receive_type::buffer_destination_type&>(*s));
        // QUIC gets one attempt with the port the receiver reports, and a port of 0 counts as a
        // failure.
        if (r->has_failed() || r->port() == 0) return nullptr;
        s->port_ = r->port();
        s->quic_ = std::move(r);
        return s;
    }
    return nullptr;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_without_id(int transport, receiver_owner& owner,
                                                                  const subnet_list& adapters, uint32_t headroom,
                                                                  const asio::ip::address& sender) {
    return create(transport, owner, std::string(), adapters, headroom, sender);
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_multicast(receiver_owner& owner, const std::string& id_text,
                                                                 const multicast_target& group, uint32_t headroom,
                                                                 const asio::ip::address& interface,
                                                                 std::error_code* error) {
    // The port is range-checked before it is narrowed to uint16_t. A multicast stream keeps port_
    // at 0, so its destructor stores nothing into either counter.
    if (group.address.is_unspecified() || group.port == 0 || group.port > 65535) return nullptr;
    uint32_t id = 0;
    if (!parse_id(id_text, id)) return nullptr;
    std::unique_ptr<tcp_udp_stream> s(new tcp_udp_stream(transport_udp_multicast, owner, headroom));
    auto r =
        ZAV_multicast::receive::receive_multicast(group.address, static_cast<uint16_t>(group.port), id, *s, interface);
    if (r == nullptr || r->failed()) {
        // *error is written only when a receiver object exists; if the receive call returns null,
        // the caller's value is left as it was.
        if (error != nullptr && r != nullptr) *error = r->open_error();
        return nullptr;
    }
    s->udp_ = std::move(r);
    return s;
}

std::unique_ptr<tcp_udp_stream> tcp_udp_stream::create_detached(int transport, receiver_owner& owner,
                                                                uint32_t headroom) {
    return std::unique_ptr<tcp_udp_stream>(new tcp_udp_stream(transport, owner, headroom));
}

bool tcp_udp_stream::begin_message(uint64_t size) {
    // The exchange makes the "receiving via" line appear once per stream, on its first message,
    // even if deliveries race.
    if (!logged_.exchange(true, std::memory_order_relaxed)) {
        if (auto log = owner_.get_logger())
            log->printf(Processing::ZAV::Config::log_info, "%s receiving via %s", owner_.get_source_name().c_str(),
                        transport_name(type_));
    }
    // The result is whatever the assembler decides for the announced size.
    return assembler_.begin(size);
}

uint64_t tcp_udp_stream::write(const uint8_t* bytes, uint64_t count) { return assembler_.write(bytes, count); }

// The UDP and TCP receivers end each message here; they finish the same way a complete QUIC
// message does.
void tcp_udp_stream::commit() { end_message(true); }

// The QUIC 32-bit sink calls forward to the 64-bit ones, so every transport shares one assembler
// path.
bool tcp_udp_stream::begin_message(uint32_t size) { return begin_message(uint64_t{size}); }

uint32_t tcp_udp_stream::write(const uint8_t* bytes, uint32_t count) {
    return static_cast<uint32_t>(write(bytes, uint64_t{count}));
}

uint64_t tcp_udp_stream::payload_limit(const packet_header& header, const uint8_t* first_part, size_t available) {
    return received_payload_limit(header, first_part, available);
}

// The owner hears only of messages it could have used, so its oversize count covers video, audio
// and metadata only.
void tcp_udp_stream::over_limit(const packet_header& header, uint64_t limit) {
    // Kinds the receiver does not use, and first parts too short to read, are dropped without a word,
    // as they would be once built.
    if (header.kind > packet_kind_metadata ||
        header.first_part_size < default_first_part_size(header.kind, header.version))
        return;
    owner_.on_oversized(header.kind, header.payload_size, limit, type_);
}

void tcp_udp_stream::end_message(bool complete) {
    if (!complete) {
        // A partial message is discarded, and the assembler starts fresh for the next
        // begin_message.
        assembler_.reset();
        return;
    }
    ZAV_multicast::message_assembler::limit_refusal refusal;
    packet_buffer* message = assembler_.finish(&refusal);
    // The refusal is reported even when finish returns no message, because a message over its
    // limit is refused rather than built.
    if (refusal.refused) over_limit(refusal.header, refusal.limit);
    if (message == nullptr) return;
    const packet_header h = message->header();
    // Whether the first part is long enough is judged from the header as read before
    // packet_header_unscramble runs.
    const bool sized = h.first_part_size >= default_first_part_size(h.kind, h.version);
    const bool unscrambled = packet_header_unscramble(*message);
    // Multicast items carry their own unscrambled header.
    if (sized && (unscrambled || type_ == transport_udp_multicast)) owner_.on_stream_packet(message, type_, seat_);
    // This stream's reference is released whether or not the message was handed to the owner.
    message->release();
}

// ---- stream_slots ----------------------------------------------------------------------------------

int stream_slots::index(int transport) {
    // The column order matches the priority order that on_packet walks; transport_control and
    // unknown numbers have no slot.
    switch (transport) {
        case transport_udp_multicast: return 0;
        case transport_udp_unicast: return 1;
        case transport_multi_tcp: return 2;
        case transport_quic: return 3;
        default: return -1;
    }
}

void stream_slots::mark(tcp_udp_stream* stream, stream_seat::state_type state) {
    // The release store pairs with the acquire loads in on_packet, so a delivery thread sees the
    // change of seat.
    if (stream != nullptr) stream->seat().state.store(state, std::memory_order_release);
}

std::unique_ptr<tcp_udp_stream> stream_slots::put(int medium, int transport, std::unique_ptr<tcp_udp_stream> stream) {
    const int i = index(transport);
    // For an invalid medium or transport, the stream is handed straight back, so the caller still
    // owns it and destroys it.
    if (i < 0 || medium < 0 || medium > 1) return stream;
    std::unique_ptr<tcp_udp_stream> previous = std::move(slots_[medium][i]);
    // The old stream is marked out before the new one is seated, so the two are never both seated.
    mark(previous.get(), stream_seat::out);
    slots_[medium][i] = std::move(stream);
    mark(slots_[medium][i].get(), stream_seat::seated);
    // occupied_ mirrors the slot so that on_packet and holds can check it without the lock.
    occupied_[medium][i].store(slots_[medium][i] != nullptr, std::memory_order_release);
    return previous;
}

std::unique_ptr<tcp_udp_stream> stream_slots::take(int medium, int transport) {
    // Empties the slot, marks its stream out and clears occupied_.
    return put(medium, transport, nullptr);
}

tcp_udp_stream* stream_slots::get(int medium, int transport) const {
    const int i = index(transport);
    if (i < 0 || medium < 0 || medium > 1) return nullptr;
    return slots_[medium][i].get();
}

bool tcp_udp_stream::settled() const {
    if (tcp_ != nullptr) return tcp_->settled();
    // A multicast group may still carry the stream to others: only a unicast stream has ended.
    if (udp_ != nullptr && type_ == transport_udp_unicast) return udp_->settled();
    return true;
}

bool stream_slots::settled() const {
    // Covers both media, with every transport in each.
    for (const auto& medium : slots_)
        for (const auto& s : medium)
            if (s != nullptr && !s->settled()) return false;
    return true;
}

bool stream_slots::holds(int medium, int transport) const {
    const int i = index(transport);
    return i >= 0 && medium >= 0 && medium <= 1 && occupied_[medium][i].load(std::memory_order_acquire);
}

std::vector<std::unique_ptr<tcp_udp_stream>> stream_slots::on_packet(const packet_buffer* packet, int transport,
                                                                     receiver_owner& owner, const stream_seat* from) {
    std::vector<std::unique_ptr<tcp_udp_stream>> taken;
    // A null packet takes nothing and logs nothing.
    if (packet == nullptr) return taken;
    const uint16_t kind = packet->header().kind;
    if (transport == transport_control && kind <= packet_kind_audio &&
        !single_tcp_logged_.exchange(true, std::memory_order_relaxed)) {
        if (auto log = owner.get_logger())
            log->printf(Processing::ZAV::Config::log_info, "%s receiving via single-TCP",
                        owner.get_source_name().c_str());
    }
    // Only video and audio kinds compete for slots; any other kind counts as audio on the next
    // line, because only packet_kind_video maps to video.
    if (kind > packet_kind_audio) return taken;
    const int medium = kind == packet_kind_video ? medium_video : medium_audio;
    const int own = index(transport);
    // A stream wins only from its slot. Judged from the seat first (no lock for a stream already out),
    // then under the lock by identity: a newer stream of the same transport may hold the slot by now.
    if (transport != transport_control &&
        (own < 0 || from == nullptr || from->state.load(std::memory_order_acquire) != stream_seat::seated))
        return taken;
    static constexpr int order[] = {transport_udp_multicast, transport_udp_unicast, transport_multi_tcp,
                                    transport_quic};
    // Example: a seated multi-TCP stream delivers video while the multicast and QUIC video slots
    // are occupied. Both of those streams are marked out and returned, and the empty UDP unicast
    // slot is skipped.
    for (int t : order) {
        if (t == transport) continue;
        const int i = index(t);
        if (!occupied_[medium][i].load(std::memory_order_acquire)) continue;
        // If the lock is busy, only this slot is skipped: the remaining transports are still
        // tried, and this slot is taken on a later packet.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) continue;  // the slot waits for a later packet
        if (transport != transport_control && (slots_[medium][own] == nullptr || &slots_[medium][own]->seat() != from))
            return taken;
        if (slots_[medium][i] != nullptr) {
            mark(slots_[medium][i].get(), stream_seat::out);
            taken.push_back(std::move(slots_[medium][i]));
        }
        // occupied_ is cleared even when the slot was already empty, so the lock-free check skips
        // it from now on.
        occupied_[medium][i].store(false, std::memory_order_release);
    }
    return taken;
}

}  // namespace zav::reference::recv
