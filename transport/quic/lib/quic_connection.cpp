// The connection driver: a QUIC connection on the ngtcp2 state machine. One of the two files that
// know ngtcp2 (the other is the provider glue, tls_stub_ngtcp2.cpp).
#include "transport/quic/lib/quic_connection.h"

#include <ngtcp2/ngtcp2.h>
#include <sys/random.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>

#include "foundation/clock.h"
#include "transport/quic/lib/quic_library.h"
#include "transport/quic/lib/quic_stream.h"
#include "transport/quic/lib/quic_tag_shim.h"
#include "transport/quic/lib/quic_worker.h"

namespace quic_lib {

namespace {

// Upper bound on the bytes of one send batch: write_packets divides it by the path's largest
// datagram to get segments per batch. With 1200-byte datagrams that allows 54 segments, or fewer
// if quic_max_gso_segments is smaller.
constexpr size_t max_gso_bytes = 65000;
// Most spans one stream may hand over for a single packet. The span and ngtcp2_vec arrays in
// write_packets are stack arrays of this size.
constexpr size_t max_spans = 16;
// Once 2^38 stream bytes have been written since the last key update, drive asks the state machine
// for a new one. The counter restarts only when that request succeeds.
constexpr uint64_t key_update_bytes = uint64_t{1} << 38;
// Cap on how often a connection in its closing period answers an incoming datagram with its stored
// close. Each received datagram costs one resend; from the ninth on they are ignored.
constexpr uint32_t max_close_resends = 8;
// How long a peer reported unreachable must stay silent before the connection ends (at least; three
// probe time-outs when those are longer).
constexpr uint32_t unreachable_confirmation_ms = 1000;

// The state machine's timestamps are unsigned nanoseconds. Statistics divide this by 1000 for
// microseconds.
uint64_t now_ns() { return static_cast<uint64_t>(Processing::ZAV::Plugins::Lib::clock_ns()); }

// Fills with bytes from a per-thread 64-bit Mersenne Twister, one generator call per byte. It
// supplies connection ids, stateless reset tokens, path challenges and the state machine's rand
// callback.
void fill_random(uint8_t* out, size_t length) {
    // Seeded once per thread on first use. Threads never share the generator, so no locking is
    // needed.
    thread_local std::mt19937_64 generator{[] {
        uint64_t seed = 0;
        // A short or failed getrandom read falls back to std::random_device for the seed.
        if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = std::random_device{}();
        return seed;
    }()};
    // Each output byte is bits 24 to 31 of one 64-bit draw.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(generator() >> 24);
}

// Builds an ngtcp2 view of a net_path without copying. The returned addresses point into p, so p
// must outlive every use of the result; const_cast is needed only because ngtcp2_path holds
// non-const pointers.
ngtcp2_path to_ngtcp2_path(const net_path& p) {
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&p.local));
    path.local.addrlen = p.local_length;
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&p.remote));
    path.remote.addrlen = p.remote_length;
    return path;
}

// Maps the transport error code of a peer's CONNECTION_CLOSE to a status. Only the shown codes get
// their own status; every other code becomes PROTOCOL_ERROR.
QUIC_STATUS status_for_transport_error(uint64_t code) {
    if (code == NGTCP2_CONNECTION_REFUSED) return QUIC_STATUS_CONNECTION_REFUSED;
    // Crypto errors fill the range 0x100 to 0x1FF, with the TLS alert in the low byte. For example
    // 0x12A masks to 0x100, so it is a crypto error with alert 0x2A; unless that alert equals
    // tls_alert_no_application_protocol it becomes HANDSHAKE_FAILURE.
    if ((code & ~uint64_t{0xFF}) == NGTCP2_CRYPTO_ERROR) {
        return (code & 0xFF) == tls_alert_no_application_protocol ? QUIC_STATUS_ALPN_NEG_FAILURE
                                                                  : QUIC_STATUS_HANDSHAKE_FAILURE;
    }
    if (code == NGTCP2_INTERNAL_ERROR) return QUIC_STATUS_INTERNAL_ERROR;
    return QUIC_STATUS_PROTOCOL_ERROR;
}

// Shared copy-out for get_param: it always leaves the needed size in *length. A null buffer or one
// shorter than size copies nothing and returns false, which callers turn into BUFFER_TOO_SMALL.
// For example, asking for an 8-byte value with *length 4 sets *length to 8, so the caller can size
// a buffer and ask again.
bool put_param(uint32_t* length, void* buffer, const void* value, uint32_t size) {
    if (*length < size || buffer == nullptr) {
        *length = size;
        return false;
    }
    std::memcpy(buffer, value, size);
    *length = size;
    return true;
}

}  // namespace

// ---- ngtcp2 callbacks of the connection ---------------------------------------------------------------------

struct connection::callbacks {
    // Every callback gets the connection back from the user data passed to ngtcp2_conn_*_new in
    // create_state_machine.
    static connection* self(void* user_data) { return static_cast<connection*>(user_data); }

    // Marks the connection established and restarts both acknowledgement clocks, so the disconnect
    // check does not count time spent in the handshake. It then reports CONNECTED with the local
    // address the path actually uses.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        connection* c = self(user_data);
        c->handshake_completed_ = true;
        c->phase_ = phase::connected;
        c->ack_wait_start_ = c->last_acknowledged_ = now_ns();  // the handshake just heard from the peer
        quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&c->path_.local), c->path_.local_length,
                                c->local_address_);
        QUIC_CONNECTION_EVENT event{};
        event.Type = QUIC_CONNECTION_EVENT_CONNECTED;
        event.CONNECTED.SessionResumed = false;
        const std::vector<uint8_t>& alpn = c->handshake_.state.negotiated_alpn;
        // negotiated_alpn is length-prefixed: byte 0 is the name's length and the name follows. An
        // empty vector reports no ALPN at all.
        event.CONNECTED.NegotiatedAlpnLength = alpn.empty() ? 0 : alpn[0];
        event.CONNECTED.NegotiatedAlpn = alpn.empty() ? nullptr : alpn.data() + 1;
        c->raise(event);
        return 0;
    }

    // Delivers stream data as a single-buffer RECEIVE event. The state machine's stream and
    // connection windows are extended before anything else, so data for unknown, refused or closed
    // streams is still credited and the peer is never stalled by it.
    static int recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t offset,
                                const uint8_t* data, size_t length, void* user_data, void*) {
        connection* c = self(user_data);
        // Everything delivered counts as consumed: the windows open again at once.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        c->statistics_.RecvTotalStreamBytes += length;
        std::shared_ptr<stream> s = c->find_stream(stream_id);
        // Data for a stream the application cannot see is dropped here after it has been credited.
        if (!s || s->handle_closed || s->refused) return 0;
        if (length > 0) {
            QUIC_BUFFER buffer{static_cast<uint32_t>(length), const_cast<uint8_t*>(data)};
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_RECEIVE;
            event.RECEIVE.AbsoluteOffset = offset;
            event.RECEIVE.TotalBufferLength = length;
            event.RECEIVE.Buffers = &buffer;
            event.RECEIVE.BufferCount = 1;
            event.RECEIVE.Flags = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0 ? QUIC_RECEIVE_FLAG_FIN : 0;
            // The handler takes everything; partial consumption is not part of this layer.
            s->raise(event);
            // received_offset moves only after the handler returns, which assumes the whole buffer
            // was taken.
            s->received_offset = offset + length;
        }
        // A FIN raises PEER_SEND_SHUTDOWN after the RECEIVE for the same frame. A FIN with no data
        // raises only this event.
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
            s->raise(event);
        }
        return 0;
    }

    // Passes the acknowledged byte range to the stream, which can then complete the sends that
    // cover it. Ranges for streams no longer in the map are ignored.
    static int acked_stream_data_offset(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t length,
                                        void* user_data, void*) {
        connection* c = self(user_data);
        if (std::shared_ptr<stream> s = c->find_stream(stream_id)) s->on_acked(offset, length);
        return 0;
    }

    // A peer opened a stream. It goes into streams_ at once so that later callbacks for its id
    // find it, even if it is then refused.
    static int stream_open(ngtcp2_conn*, int64_t stream_id, void* user_data) {
        connection* c = self(user_data);
        auto s = std::make_shared<stream>(c->shared_from_this(), false, nullptr, nullptr);
        s->id = stream_id;
        s->started = true;
        c->streams_[stream_id] = s;
        // handle_closed_ is still set on a server connection before NEW_CONNECTION hands it over.
        // A stream opened then has nobody to receive it and is refused.
        if (!ngtcp2_is_bidi_stream(stream_id) || c->handle_closed_) {
            // Only bidirectional streams are used; anything else is refused.
            s->refused = true;
        } else {
            // handle_reference keeps the stream alive for the application until close_stream drops
            // it.
            s->handle_reference = s;
            QUIC_CONNECTION_EVENT event{};
            event.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
            event.PEER_STREAM_STARTED.Stream = s.get();
            event.PEER_STREAM_STARTED.Flags = QUIC_STREAM_OPEN_FLAG_NONE;
            const QUIC_STATUS status = c->raise(event);
            // Failure includes a connection without a handler: raise returns NOT_SUPPORTED then.
            if (QUIC_FAILED(status)) {
                s->refused = true;
                s->handle_reference.reset();
            }
        }
        // A refused stream is marked for abort in both directions. The scheduled drive lets
        // apply_stream_requests reset and stop it; it stays in streams_ until the state machine
        // reports it closed.
        if (s->refused) {
            s->handle_closed = true;
            s->abort_send_requested = true;
            s->abort_receive_requested = true;
            c->worker_->schedule(c->shared_from_this());
        }
        return 0;
    }

    // The stream's loss count is added to lost_on_closed_streams_ before the stream disappears, so
    // the SendSuspectedLostPackets statistic keeps it.
    static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
        connection* c = self(user_data);
        c->lost_on_closed_streams_ += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
        // Each closed peer-opened bidirectional stream returns one unit of stream credit to the
        // peer, keeping its allowance at the initial count.
        if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        c->stream_closed_by_state_machine(stream_id);
        return 0;
    }

    // The peer reset its sending side: the stream learns the peer's application error code.
    static int stream_reset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data,
                            void*) {
        connection* c = self(user_data);
        if (std::shared_ptr<stream> s = c->find_stream(stream_id)) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
            event.PEER_SEND_ABORTED.ErrorCode = app_error_code;
            s->raise(event);
        }
        return 0;
    }

    // New credit for local bidirectional streams matters only if starts are queued in
    // pending_open_; the scheduled drive hands them ids.
    static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
        connection* c = self(user_data);
        if (!c->pending_open_.empty()) c->worker_->schedule(c->shared_from_this());
        return 0;
    }

    // The peer raised a stream's window. A flow-control stall in progress is closed and its length
    // in microseconds added to the stream's statistics; for example a stall from 5,000,000 ns to
    // 7,300,000 ns adds 2300 us. The connection is scheduled either way, as more can be sent.
    static int extend_max_stream_data(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
        connection* c = self(user_data);
        if (std::shared_ptr<stream> s = c->find_stream(stream_id)) {
            if (s->flow_blocked_since != 0) {
                const int64_t now = Processing::ZAV::Plugins::Lib::clock_ns();
                s->statistics.StreamBlockedByFlowControlUs += static_cast<uint64_t>(now - s->flow_blocked_since) / 1000;
                s->flow_blocked_since = 0;
            }
        }
        c->worker_->schedule(c->shared_from_this());
        return 0;
    }

    static void rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

    // Issues a random connection id and stateless reset token. On a server with a binding the id
    // is registered there, so datagrams carrying it reach this connection, and kept in cids_ so
    // finish can remove it.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cid_length,
                                     void* user_data) {
        connection* c = self(user_data);
        fill_random(cid->data, cid_length);
        cid->datalen = cid_length;
        fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        if (c->server_ && c->binding_) {
            c->binding_->add_cid(cid->data, cid->datalen, c->shared_from_this());
            c->cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
        }
        return 0;
    }

    // Mirror of get_new_connection_id: a retired id stops routing to this connection and leaves
    // cids_.
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        connection* c = self(user_data);
        if (c->server_ && c->binding_) {
            c->binding_->remove_cid(cid->data, cid->datalen);
            const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
            c->cids_.erase(std::remove(c->cids_.begin(), c->cids_.end(), key), c->cids_.end());
        }
        return 0;
    }

    static int get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void*) {
        fill_random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
        return 0;
    }

    // Only a successfully validated path to a different remote address changes anything. The whole
    // QUIC_ADDR is compared, so a change of port alone counts. path_ and remote_address_ are
    // updated before the application hears PEER_ADDRESS_CHANGED.
    static int path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result result,
                               void* user_data) {
        connection* c = self(user_data);
        if (result != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
        QUIC_ADDR remote;
        quic_addr_from_sockaddr(path->remote.addr, path->remote.addrlen, remote);
        if (std::memcmp(&remote, &c->remote_address_, sizeof remote) == 0) return 0;
        c->remote_address_ = remote;
        std::memcpy(&c->path_.remote, path->remote.addr, path->remote.addrlen);
        c->path_.remote_length = path->remote.addrlen;
        QUIC_CONNECTION_EVENT event{};
        event.Type = QUIC_CONNECTION_EVENT_PEER_ADDRESS_CHANGED;
        event.PEER_ADDRESS_CHANGED.Address = &c->remote_address_;
        c->raise(event);
        return 0;
    }

    // Starts from the handshake glue's callbacks and removes the ones for the other role: a server
    // never sends a client Initial or receives Retry, and a client never receives a client
    // Initial. The connection's own handlers are then added on top.
    static ngtcp2_callbacks table(bool server) {
        ngtcp2_callbacks cb{};
        quic_handshake_set_callbacks(cb);
        if (server) {
            cb.client_initial = nullptr;
            cb.recv_retry = nullptr;
        } else {
            cb.recv_client_initial = nullptr;
        }
        cb.handshake_completed = handshake_completed;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_open = stream_open;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
        cb.extend_max_stream_data = extend_max_stream_data;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.get_path_challenge_data = get_path_challenge_data;
        cb.path_validation = path_validation;
        return cb;
    }
};

// ---- life cycle -----------------------------------------------------------------------------------------------

// The allocator of one connection's state machine: every block carries a header that links it into
// the arena's list, so that whatever is still held once ngtcp2_conn_del has run is freed with it.
// ngtcp2 (0.12) loses stream frame records otherwise: a record for four or more buffers is allocated
// on its own, one for fewer comes from a pool, and which way it goes back is decided by the count at
// release; a queued frame whose count shrank in place (merged into a retransmission, or trimmed to its
// unacknowledged part) goes to the pool, which never frees it. A lossy connection lost one per such
// frame. Used on the connection's worker thread only, as the state machine itself.
struct connection::arena {
    // Each block is this header followed by the caller's bytes. Aligning the header to max_align_t
    // keeps the returned pointer (h + 1) suitably aligned for any type.
    struct alignas(alignof(std::max_align_t)) header {
        header* prev;
        header* next;
    };

    // Sentinel of a circular doubly linked list of live blocks. The list is empty when head points
    // to itself.
    header head{&head, &head};
    ngtcp2_mem mem{};

    // The lambdas capture nothing, so they convert to the plain function pointers ngtcp2_mem
    // needs. user_data points at this arena, which is why copying is deleted: a copy would leave
    // the callbacks aimed at the original.
    arena() {
        mem.user_data = this;
        mem.malloc = [](size_t size, void* self) { return static_cast<arena*>(self)->take(size, false); };
        mem.calloc = [](size_t count, size_t size, void* self) -> void* {
            // Rejects a count and size whose product would wrap, returning null as calloc does.
            if (size != 0 && count > SIZE_MAX / size) return nullptr;
            return static_cast<arena*>(self)->take(count * size, true);
        };
        mem.free = [](void* p, void* self) { static_cast<arena*>(self)->give(p); };
        mem.realloc = [](void* p, size_t size, void* self) { return static_cast<arena*>(self)->resize(p, size); };
    }
    ~arena() { release(); }
    arena(const arena&) = delete;
    arena& operator=(const arena&) = delete;

    // Inserts the block right after the sentinel, so the newest block is first.
    void link(header* h) {
        h->prev = &head;
        h->next = head.next;
        head.next->prev = h;
        head.next = h;
    }
    static void unlink(header* h) {
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    void* take(size_t size, bool zero) {
        // Refuses sizes so large that adding the header would wrap.
        if (size > SIZE_MAX - sizeof(header)) return nullptr;
        auto* h =
            static_cast<header*>(zero ? std::calloc(1, sizeof(header) + size) : std::malloc(sizeof(header) + size));
        if (h == nullptr) return nullptr;
        link(h);
        return h + 1;
    }
    void give(void* p) {
        // Freeing null is a no-op, as with free.
        if (p == nullptr) return;
        header* h = static_cast<header*>(p) - 1;
        unlink(h);
        std::free(h);
    }
    // Resizing moves the block, so it is unlinked first and relinked at whichever address is valid
    // afterwards. Without this, its neighbours would keep pointing at memory realloc may have
    // released. A null pointer behaves like malloc.
    void* resize(void* p, size_t size) {
        if (p == nullptr) return take(size, false);
        if (size > SIZE_MAX - sizeof(header)) return nullptr;
        header* h = static_cast<header*>(p) - 1;
        unlink(h);
        auto* moved = static_cast<header*>(std::realloc(h, sizeof(header) + size));
        link(moved != nullptr ? moved : h);  // a failed realloc leaves the block as it was
        return moved != nullptr ? moved + 1 : nullptr;
    }
    // After ngtcp2_conn_del: what is left belongs to nobody.
    void release() {
        // Frees every block still linked. Run while the state machine still held blocks, this
        // would free memory it still uses; reap calls it only after ngtcp2_conn_del.
        while (head.next != &head) {
            header* h = head.next;
            unlink(h);
            std::free(h);
        }
    }
};

// Registers the connection as a child of its registration (undone in the destructor) and starts
// from the library's default settings. A server connection is created through accept with no
// handler.
connection::connection(registration* owner, worker* home, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                       bool server)
    : quic_handle(kind::connection), owner_(owner), worker_(home), server_(server), handler_(handler, context) {
    handshake_.host = this;
    owner_->add_child();
    if (library* lib = library::get()) settings_ = lib->default_settings();
}

connection::~connection() {
    // A state machine reap never deleted goes here. Its leftover blocks go with arena_ when the
    // unique_ptr destroys the arena.
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    owner_->remove_child();
}

void connection::set_handler(QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context) {
    handler_.set(handler, context);
}

// Delivers an event to the application. Once the handle is closed events are swallowed and
// reported as success. Without a handler the result is NOT_SUPPORTED, a failure status, which for
// example makes stream_open refuse the stream.
QUIC_STATUS connection::raise(QUIC_CONNECTION_EVENT& event) {
    if (handle_closed_) return QUIC_STATUS_SUCCESS;
    void* context = nullptr;
    const QUIC_CONNECTION_CALLBACK_HANDLER handler = handler_.get(context);
    if (handler == nullptr) return QUIC_STATUS_NOT_SUPPORTED;
    return handler(this, context, &event);
}

// On the worker thread the connection is scheduled directly. From any other thread only the first
// request posts to the worker; later ones are absorbed until drive clears drive_requested_.
void connection::request_drive() {
    auto self = shared_from_this();
    if (worker_->on_worker()) {
        worker_->schedule(self);
    } else if (!drive_requested_.exchange(true)) {
        worker_->request_drive(std::move(self));
    }
}

// Layers settings with the last layer winning: library defaults, then the configuration's, then
// those set on this connection through QUIC_PARAM_CONN_SETTINGS.
void connection::apply_settings() {
    settings_ = library::get() ? library::get()->default_settings() : quic_effective_settings{};
    if (config_) settings_.apply(config_->settings());
    settings_.apply(connection_settings_);
}

void connection::fill_transport_parameters(ngtcp2_transport_params& params) const {
    params.initial_max_stream_data_bidi_local = settings_.stream_recv_window;
    params.initial_max_stream_data_bidi_remote = settings_.stream_recv_window;
    params.initial_max_stream_data_uni = settings_.stream_recv_window;
    params.initial_max_data = settings_.conn_flow_control_window;
    params.initial_max_streams_bidi = settings_.peer_bidi_stream_count;
    params.initial_max_streams_uni = settings_.peer_unidi_stream_count;
    // Settings hold milliseconds; the state machine counts nanoseconds.
    params.max_idle_timeout = settings_.idle_timeout_ms * NGTCP2_MILLISECONDS;
}

// Creates the ngtcp2 state machine for either role from the current settings_ and path_. On
// failure conn_ is left null and the caller abandons the connection.
bool connection::create_state_machine(const uint8_t* dcid, size_t dcid_length, const uint8_t* scid, size_t scid_length,
                                      const uint8_t* original_dcid, size_t original_dcid_length, uint32_t version) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    settings.handshake_timeout = settings_.handshake_idle_timeout_ms * NGTCP2_MILLISECONDS;
    settings.max_window = settings_.conn_flow_control_window;
    // The per-stream window's upper limit is the connection window too, so one stream may grow to
    // take the whole connection allowance.
    settings.max_stream_window = settings_.conn_flow_control_window;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    fill_transport_parameters(params);
    params.active_connection_id_limit = 4;
    // A server must echo the client's first destination id as original_dcid in its transport
    // parameters.
    if (server_) ngtcp2_cid_init(&params.original_dcid, original_dcid, original_dcid_length);

    // The local id is kept because handshake_accept must put it back when it replaces the
    // transport parameters.
    scid_.assign(scid, scid + scid_length);
    ngtcp2_cid d;
    ngtcp2_cid s;
    ngtcp2_cid_init(&d, dcid, dcid_length);
    ngtcp2_cid_init(&s, scid, scid_length);
    const ngtcp2_path path = to_ngtcp2_path(path_);
    const ngtcp2_callbacks cb = callbacks::table(server_);
    // The arena is created once and kept; reap releases its blocks after deleting the state
    // machine.
    if (!arena_) arena_ = std::make_unique<arena>();
    const ngtcp2_mem* mem = &arena_->mem;
    const int rv = server_ ? ngtcp2_conn_server_new(&conn_, &d, &s, &path, version, &cb, &settings, &params, mem, this)
                           : ngtcp2_conn_client_new(&conn_, &d, &s, &path, version, &cb, &settings, &params, mem, this);
    if (rv != 0) {
        conn_ = nullptr;
        return false;
    }
    // The handshake glue reaches this connection's TLS state through the native handle.
    ngtcp2_conn_set_tls_native_handle(conn_, &handshake_);
    if (settings_.keep_alive_interval_ms > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t{settings_.keep_alive_interval_ms} * NGTCP2_MILLISECONDS);
    }
    statistics_.TimingStart = now_ns() / 1000;
    return true;
}

// Turns a datagram that opens a new connection into a server connection, then feeds that datagram
// to it. Any datagram ngtcp2_accept does not take as an opening packet is dropped without a
// connection.
void connection::accept(const std::shared_ptr<listener>& l, const std::shared_ptr<udp_binding>& binding,
                        const net_path& path, uint8_t* data, size_t length, size_t capacity) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, length) != 0) return;
    // Not yet registered with the worker; if anything below fails, the connection is destroyed
    // when c goes out of scope.
    auto c = std::make_shared<connection>(l->owner(), l->home(), nullptr, nullptr, true);
    // Until NEW_CONNECTION hands it to the application the connection is the library's alone.
    c->handle_closed_ = true;
    c->listener_ = l;
    c->binding_ = binding;
    c->path_ = path;
    quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&path.local), path.local_length, c->local_address_);
    quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&path.remote), path.remote_length, c->remote_address_);
    c->handshake_.server_alpn_list = l->alpn_list();
    tls_stub_config tls;
    tls.is_server = true;
    tls.alpn_list = l->alpn_list();
    tls_stub_initialize(std::move(tls), c->handshake_.tls);
    uint8_t scid[quic_cid_length];
    fill_random(scid, sizeof scid);
    // Seen from the server, the client's source id is the destination, a fresh random id is the
    // source, and the client's first destination id is the original one.
    if (!c->create_state_machine(hd.scid.data, hd.scid.datalen, scid, sizeof scid, hd.dcid.data, hd.dcid.datalen,
                                 hd.version)) {
        return;
    }
    // Both the id the client chose and the server's own route to this connection, since the client
    // may use either for a while. cids_ lets finish remove them again.
    binding->add_cid(hd.dcid.data, hd.dcid.datalen, c);
    binding->add_cid(scid, sizeof scid, c);
    c->cids_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
    c->cids_.emplace_back(reinterpret_cast<const char*>(scid), sizeof scid);
    c->phase_ = phase::handshaking;
    // The worker must own the connection before the first datagram is read, as reading may
    // schedule it.
    c->worker_->adopt(c);
    c->on_datagram(path, data, length, capacity, now_ns());
    c->worker_->schedule(c);
}

// Starts a client connection; valid only once, on an idle client whose handle is open. The order
// matters: a UDP binding to the remote, then the path and addresses, then TLS, then the state
// machine. Each failure after the binding opens releases the binding again.
QUIC_STATUS connection::start(std::shared_ptr<configuration> config, const sockaddr_storage& remote,
                              socklen_t remote_length, std::string server_name) {
    if (phase_ != phase::idle || server_ || handle_closed_) return QUIC_STATUS_INVALID_STATE;
    if (!config || !config->sec_config()) return QUIC_STATUS_INVALID_PARAMETER;
    config_ = std::move(config);
    apply_settings();
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    binding_ = udp_binding::open_client(*worker_, reinterpret_cast<const sockaddr*>(&remote), remote_length,
                                        local_address_set_ ? &requested_local_ : nullptr, &status);
    if (!binding_) return status;
    binding_->set_client(shared_from_this());
    std::memcpy(&path_.local, &binding_->local_address(), sizeof path_.local);
    path_.local_length = binding_->local_length();
    std::memcpy(&path_.remote, &remote, sizeof path_.remote);
    path_.remote_length = remote_length;
    quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&path_.local), path_.local_length, local_address_);
    quic_addr_from_sockaddr(reinterpret_cast<const sockaddr*>(&remote), remote_length, remote_address_);

    tls_stub_config tls;
    tls.is_server = false;
    tls.sec_config = config_->sec_config();
    tls.alpn_list = config_->alpn_list();
    tls.server_name = std::move(server_name);
    status = tls_stub_initialize(std::move(tls), handshake_.tls);
    if (QUIC_FAILED(status)) {
        binding_.reset();
        return status;
    }
    handshake_.want_tagless = disable_1rtt_encryption_;

    uint8_t dcid[quic_cid_length];
    uint8_t scid[quic_cid_length];
    fill_random(dcid, sizeof dcid);
    fill_random(scid, sizeof scid);
    // Client ids are random; a client has no original destination id to report.
    if (!create_state_machine(dcid, sizeof dcid, scid, sizeof scid, nullptr, 0, NGTCP2_PROTO_VER_V1)) {
        binding_.reset();
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    phase_ = phase::handshaking;
    worker_->adopt(shared_from_this());
    worker_->schedule(shared_from_this());
    return QUIC_STATUS_SUCCESS;
}

// A server connection takes its configuration at most once, normally from inside the
// NEW_CONNECTION event.
QUIC_STATUS connection::set_configuration(std::shared_ptr<configuration> config) {
    if (!config || !server_ || config_) return QUIC_STATUS_INVALID_STATE;
    if (!config->sec_config()) return QUIC_STATUS_INVALID_PARAMETER;
    config_ = std::move(config);
    return QUIC_STATUS_SUCCESS;
}

// Called by the handshake glue when a client's first flight arrives; returning false refuses the
// connection. An ALPN mismatch also sets a TLS alert. The application meets the connection here,
// and the transport parameters are rebuilt from the configuration it supplies.
bool connection::handshake_accept(const tls_stub_client_initial_view& client_initial, uint8_t* alert) {
    std::shared_ptr<listener> l = listener_.lock();
    // The listener may be gone or stopped by the time the handshake starts.
    if (!l || !l->started()) return false;
    std::vector<uint8_t> negotiated = tls_stub_select_alpn(l->alpn_list().data(), l->alpn_list().size(),
                                                           client_initial.alpn_list, client_initial.alpn_list_length);
    // No protocol both the listener and the client offer: the handshake fails with
    // no_application_protocol.
    if (negotiated.empty()) {
        *alert = tls_alert_no_application_protocol;
        return false;
    }
    const std::string server_name(reinterpret_cast<const char*>(client_initial.server_name),
                                  client_initial.server_name_length);
    QUIC_NEW_CONNECTION_INFO info{};
    info.QuicVersion = NGTCP2_PROTO_VER_V1;
    info.LocalAddress = &local_address_;
    info.RemoteAddress = &remote_address_;
    info.ClientAlpnListLength = client_initial.alpn_list_length;
    info.ClientAlpnList = client_initial.alpn_list;
    info.NegotiatedAlpnLength = negotiated[0];
    info.NegotiatedAlpn = negotiated.data() + 1;
    info.ServerNameLength = static_cast<uint16_t>(server_name.size());
    info.ServerName = server_name.c_str();

    // The application sees the connection from here on; it configures it inside the event.
    handle_closed_ = false;
    QUIC_LISTENER_EVENT event{};
    event.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
    event.NEW_CONNECTION.Info = &info;
    event.NEW_CONNECTION.Connection = this;
    const QUIC_STATUS status = l->raise(event);
    if (QUIC_FAILED(status) || !config_) {
        // Refused, or accepted without a configuration (configuring later is not supported here): the
        // library owns the connection and ends it.
        handle_closed_ = true;
        return false;
    }
    // From here on the application holds a reference to the connection, released by close_handle.
    handle_reference = shared_from_this();
    const std::vector<uint8_t>& offered = config_->alpn_list();
    // The configuration the application supplied must also list the negotiated protocol.
    if (tls_stub_select_alpn(negotiated.data(), negotiated.size(), offered.data(), offered.size()).empty()) {
        *alert = tls_alert_no_application_protocol;
        return false;
    }
    // The settings may differ now that a configuration exists, so windows, stream counts and idle
    // time-out are filled in again.
    apply_settings();
    ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn_);
    // Replacing the parameters drops the connection id the state machine filled in itself.
    ngtcp2_cid_init(&params.initial_scid, scid_.data(), scid_.size());
    fill_transport_parameters(params);
    if (ngtcp2_conn_set_local_transport_params(conn_, &params) != 0) return false;
    ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t{settings_.keep_alive_interval_ms} * NGTCP2_MILLISECONDS);
    handshake_.want_tagless = disable_1rtt_encryption_;
    handshake_.tls.sec_config = config_->sec_config();
    handshake_.tls.server_name = server_name;
    handshake_.state.negotiated_alpn = std::move(negotiated);
    return true;
}

// The application sees the peer's certificate event; a failure status from it rejects the
// certificate.
bool connection::handshake_peer_certificate() {
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_PEER_CERTIFICATE_RECEIVED;
    return !QUIC_FAILED(raise(event));
}

// ---- parameters ---------------------------------------------------------------------------------------------

QUIC_STATUS connection::set_param(uint32_t param, uint32_t length, const void* buffer) {
    // A null buffer is accepted only for a zero length; each case then checks the exact length it
    // needs.
    if (buffer == nullptr && length > 0) return QUIC_STATUS_INVALID_PARAMETER;
    switch (param) {
        case QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION: {
            if (length != 1) return QUIC_STATUS_INVALID_PARAMETER;
            // Only before the handshake is set up: a client before start, a server before configuration.
            if (phase_ != phase::idle && !(server_ && !config_)) return QUIC_STATUS_INVALID_STATE;
            disable_1rtt_encryption_ = *static_cast<const uint8_t*>(buffer) != 0;
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_PARAM_CONN_SETTINGS: {
            if (length != sizeof(QUIC_SETTINGS)) return QUIC_STATUS_INVALID_PARAMETER;
            QUIC_SETTINGS given;
            std::memcpy(&given, buffer, sizeof given);
            // Later settings override earlier ones field by field.
            quic_settings_merge(connection_settings_, given);
            // A keep-alive interval among the given settings reaches a live state machine at once.
            // Other settings take effect through settings_ wherever they are read next.
            if (quic_setting_is_set(given, QUIC_SETTING_BIT_KEEP_ALIVE_INTERVAL) && conn_ != nullptr) {
                ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t{given.KeepAliveIntervalMs} * NGTCP2_MILLISECONDS);
            }
            // settings_ takes the given values directly too, so they apply before the next
            // apply_settings rebuilds the layers.
            settings_.apply(given);
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME: {
            if (length != sizeof(uint32_t)) return QUIC_STATUS_INVALID_PARAMETER;
            uint32_t scheme;
            std::memcpy(&scheme, buffer, sizeof scheme);
            // Values above ROUND_ROBIN are rejected; pick_stream treats every other accepted value
            // as lowest id first.
            if (scheme > QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN) return QUIC_STATUS_INVALID_PARAMETER;
            scheduling_scheme_ = scheme;
            return QUIC_STATUS_SUCCESS;
        }
        case QUIC_PARAM_CONN_LOCAL_ADDRESS: {
            if (length != sizeof(QUIC_ADDR)) return QUIC_STATUS_INVALID_PARAMETER;
            // Moving a running connection to another local address (active migration) is not done.
            if (phase_ != phase::idle || server_) return QUIC_STATUS_INVALID_STATE;
            std::memcpy(&requested_local_, buffer, sizeof requested_local_);
            local_address_set_ = true;
            return QUIC_STATUS_SUCCESS;
        }
        default: return QUIC_STATUS_NOT_SUPPORTED;
    }
}

// Reads a connection value through put_param, so every case shares its rules for short or missing
// buffers. Values that do not exist yet report INVALID_STATE.
QUIC_STATUS connection::get_param(uint32_t param, uint32_t* length, void* buffer) {
    if (length == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    switch (param) {
        case QUIC_PARAM_CONN_LOCAL_ADDRESS: {
            if (phase_ == phase::idle && !local_address_set_) return QUIC_STATUS_INVALID_STATE;
            // Before start the requested address is the only one known; after start the bound one
            // is reported.
            const QUIC_ADDR& a = phase_ == phase::idle ? requested_local_ : local_address_;
            return put_param(length, buffer, &a, sizeof a) ? QUIC_STATUS_SUCCESS : QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        case QUIC_PARAM_CONN_REMOTE_ADDRESS:
            if (phase_ == phase::idle) return QUIC_STATUS_INVALID_STATE;
            return put_param(length, buffer, &remote_address_, sizeof remote_address_) ? QUIC_STATUS_SUCCESS
                                                                                       : QUIC_STATUS_BUFFER_TOO_SMALL;
        case QUIC_PARAM_TLS_NEGOTIATED_ALPN: return tls_stub_param_get(handshake_.state, param, length, buffer);
        case QUIC_PARAM_CONN_STREAM_SCHEDULING_SCHEME:
            return put_param(length, buffer, &scheduling_scheme_, sizeof scheduling_scheme_)
                       ? QUIC_STATUS_SUCCESS
                       : QUIC_STATUS_BUFFER_TOO_SMALL;
        case QUIC_PARAM_CONN_DISABLE_1RTT_ENCRYPTION: {
            const uint8_t value = disable_1rtt_encryption_ ? 1 : 0;
            return put_param(length, buffer, &value, 1) ? QUIC_STATUS_SUCCESS : QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        case QUIC_PARAM_CONN_ACKNOWLEDGED_AGE: {
            // Zero means no acknowledgement has been seen yet. The age is in microseconds; for
            // example last_acknowledged_ 1,000,000 ns and now 3,500,000 ns give 2500. A clock
            // reading behind the stamp gives 0.
            if (last_acknowledged_ == 0) return QUIC_STATUS_INVALID_STATE;
            const uint64_t now = now_ns();
            const uint64_t age_us = now > last_acknowledged_ ? (now - last_acknowledged_) / 1000 : 0;
            return put_param(length, buffer, &age_us, sizeof age_us) ? QUIC_STATUS_SUCCESS
                                                                     : QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        case QUIC_PARAM_CONN_STATISTICS_V2: {
            QUIC_STATISTICS_V2 s = statistics_;
            if (conn_ != nullptr) {
                ngtcp2_conn_stat stat;
                ngtcp2_conn_get_conn_stat(conn_, &stat);
                // Live values from the state machine overwrite the stored statistics: RTTs from
                // nanoseconds to microseconds, and the congestion window clamped to 32 bits. A
                // min_rtt of UINT64_MAX means no sample yet and is reported as 0.
                s.Rtt = static_cast<uint32_t>(stat.smoothed_rtt / 1000);
                s.MinRtt = stat.min_rtt == UINT64_MAX ? 0 : static_cast<uint32_t>(stat.min_rtt / 1000);
                s.SendCongestionWindow = static_cast<uint32_t>(std::min<uint64_t>(stat.cwnd, UINT32_MAX));
                s.SendPathMtu = static_cast<uint16_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
                // Suspected losses are the counts of closed streams plus those of every stream
                // still in the map.
                uint64_t lost = lost_on_closed_streams_;
                for (const auto& entry : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, entry.first);
                s.SendSuspectedLostPackets = lost;
            }
            return put_param(length, buffer, &s, sizeof s) ? QUIC_STATUS_SUCCESS : QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        default: return QUIC_STATUS_NOT_SUPPORTED;
    }
}

// Reads a stream value through put_param, like get_param.
QUIC_STATUS connection::get_stream_param(stream& s, uint32_t param, uint32_t* length, void* buffer) {
    if (length == nullptr) return QUIC_STATUS_INVALID_PARAMETER;
    switch (param) {
        case QUIC_PARAM_STREAM_ID: {
            // An id is negative until the stream is started; for a local stream that happens in
            // apply_stream_requests.
            if (s.id < 0) return QUIC_STATUS_INVALID_STATE;
            const uint64_t id = static_cast<uint64_t>(s.id);
            return put_param(length, buffer, &id, sizeof id) ? QUIC_STATUS_SUCCESS : QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        case QUIC_PARAM_STREAM_STATISTICS: {
            QUIC_STREAM_STATISTICS statistics = s.statistics;
            // A flow-control stall still in progress is counted up to now in the copy without
            // ending it. For example a stall begun 1,500,000 ns ago adds 1500 us to the reported
            // value.
            if (s.flow_blocked_since != 0) {
                statistics.StreamBlockedByFlowControlUs +=
                    static_cast<uint64_t>(Processing::ZAV::Plugins::Lib::clock_ns() - s.flow_blocked_since) / 1000;
            }
            return put_param(length, buffer, &statistics, sizeof statistics) ? QUIC_STATUS_SUCCESS
                                                                             : QUIC_STATUS_BUFFER_TOO_SMALL;
        }
        default: return QUIC_STATUS_NOT_SUPPORTED;
    }
}

// ---- streams ------------------------------------------------------------------------------------------------

std::shared_ptr<stream> connection::find_stream(int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Queues a local stream for an id. No id is taken here: apply_stream_requests assigns one in drive
// once the connection is established and the peer's credit allows.
QUIC_STATUS connection::start_stream(const std::shared_ptr<stream>& s) {
    if (s->started || s->start_pending) return QUIC_STATUS_INVALID_STATE;
    if (shut_down_ || phase_ == phase::closing || phase_ == phase::draining || phase_ == phase::finished) {
        return QUIC_STATUS_ABORTED;
    }
    s->start_pending = true;
    pending_open_.push_back(s);
    worker_->schedule(shared_from_this());
    return QUIC_STATUS_SUCCESS;
}

// Records what the application asked for; drive carries it out. A graceful shutdown stops new
// sends, pulls in queued data and asks for a FIN after it. Every call replaces the stored error
// code, whichever flags it has.
void connection::shutdown_stream(const std::shared_ptr<stream>& s, QUIC_STREAM_SHUTDOWN_FLAGS flags,
                                 uint64_t error_code) {
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) != 0) {
        s->stop_accepting_sends();
        s->take_intake();
        s->request_fin();
    }
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) != 0) s->abort_send_requested = true;
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE) != 0) s->abort_receive_requested = true;
    s->abort_error_code = error_code;
    worker_->schedule(shared_from_this());
}

// Closes the application's handle on a stream. The state machine's side is ended separately:
// through a full abort if it still knows the stream, otherwise at once.
void connection::close_stream(const std::shared_ptr<stream>& s) {
    if (s->handle_closed) return;
    // Sends the state machine never saw complete (cancelled) before the handle goes quiet; those it
    // may still read complete once it lets go of them. No other event follows.
    s->cancel_sends();
    s->handle_closed = true;
    auto pending = std::find(pending_open_.begin(), pending_open_.end(), s);
    if (pending != pending_open_.end()) pending_open_.erase(pending);
    // The state machine still holds the stream, so it is reset and stopped in
    // apply_stream_requests. The map entry is removed when the state machine reports it closed.
    if (s->started && !s->ngtcp2_closed) {
        s->abort_send_requested = true;
        s->abort_receive_requested = true;
        worker_->schedule(shared_from_this());
    } else {
        s->release_sends();
        if (s->id >= 0) streams_.erase(s->id);
    }
    s->handle_reference.reset();
}

// The state machine forgot the stream. The entry goes first so that handlers raised below cannot
// find it. Sends not yet completed by a delivered FIN end aborted, and SHUTDOWN_COMPLETE reports a
// stream-level rather than connection-level end.
void connection::stream_closed_by_state_machine(int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    std::shared_ptr<stream> s = it->second;
    streams_.erase(it);
    s->ngtcp2_closed = true;
    if (!s->send_shutdown_delivered) s->abort_sending();
    s->release_sends();
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.ConnectionShutdown = false;
    s->raise(event);
}

// Runs at the start of every drive. It settles aborts of queued starts, hands ids to queued
// starts, then carries out the abort requests on started streams.
void connection::apply_stream_requests() {
    // A stream still waiting for an id (no stream credit from the peer) has told the peer nothing: an
    // abort ends it here, as the credit may never come.
    for (size_t i = 0; i < pending_open_.size();) {
        std::shared_ptr<stream> s = pending_open_[i];
        if (!s->abort_send_requested) {
            ++i;
            continue;
        }
        pending_open_.erase(pending_open_.begin() + static_cast<std::ptrdiff_t>(i));
        s->start_pending = false;
        s->abort_send_requested = s->abort_receive_requested = false;
        s->abort_sending();
    }
    // Streams started before an id could be given get one now.
    if (phase_ == phase::connected) {
        while (!pending_open_.empty()) {
            std::shared_ptr<stream> s = pending_open_.front();
            int64_t id = -1;
            // Stops at the first stream the peer's credit does not cover. The queue keeps its
            // order, and extend_max_local_streams_bidi schedules the connection when credit
            // arrives.
            if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;  // blocked: wait for credit
            pending_open_.erase(pending_open_.begin());
            s->id = id;
            s->start_pending = false;
            s->started = true;
            streams_[id] = s;
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
            event.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
            event.START_COMPLETE.ID = static_cast<uint64_t>(id);
            s->raise(event);
        }
    }
    // A copy, as handling a stream may change the map. Its storage is kept between calls (a nested
    // call, from an event handler, finds none and makes its own).
    std::vector<std::shared_ptr<stream>> snapshot;
    // Swapping the stored vector out means a nested call finds an empty one; only the larger
    // buffer is kept afterwards.
    snapshot.swap(stream_snapshot_);
    for (auto& entry : streams_) snapshot.push_back(entry.second);
    for (auto& s : snapshot) {
        // Intake is taken on every stream, even one the state machine has closed.
        s->take_intake();
        if (s->ngtcp2_closed) continue;
        if (s->abort_send_requested && s->abort_receive_requested) {
            s->abort_send_requested = s->abort_receive_requested = false;
            // After a delivered FIN only the receiving side is left to stop.
            const int rv = s->send_shutdown_delivered && !s->refused
                               ? ngtcp2_conn_shutdown_stream_read(conn_, s->id, s->abort_error_code)
                               : ngtcp2_conn_shutdown_stream(conn_, s->id, s->abort_error_code);
            (void)rv;
            if (!s->send_shutdown_delivered) s->abort_sending();
        } else if (s->abort_send_requested) {
            s->abort_send_requested = false;
            ngtcp2_conn_shutdown_stream_write(conn_, s->id, s->abort_error_code);
            s->abort_sending();
        } else if (s->abort_receive_requested) {
            s->abort_receive_requested = false;
            ngtcp2_conn_shutdown_stream_read(conn_, s->id, s->abort_error_code);
        }
    }
    snapshot.clear();
    if (stream_snapshot_.capacity() < snapshot.capacity()) stream_snapshot_.swap(snapshot);
}

// Chooses the next stream that has data or a FIN to send, skipping streams already passed over in
// this write. Round robin starts after the last stream served and wraps to the lowest id. For
// example, with streams 0, 4 and 8 and last_served_ 4 the order tried is 8, then 0, 4, 8 from the
// start. Any other scheme always starts from the lowest id.
std::shared_ptr<stream> connection::pick_stream(std::vector<int64_t>& skipped) {
    auto eligible = [&](const std::shared_ptr<stream>& s) {
        if (s->ngtcp2_closed || s->handle_closed || s->send_shutdown_delivered) return false;
        if (!s->has_unsent() && !s->fin_due()) return false;
        return std::find(skipped.begin(), skipped.end(), s->id) == skipped.end();
    };
    if (scheduling_scheme_ == QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN) {
        for (auto it = streams_.upper_bound(last_served_); it != streams_.end(); ++it) {
            if (eligible(it->second)) return it->second;
        }
    }
    for (auto& entry : streams_) {
        if (eligible(entry.second)) return entry.second;
    }
    return nullptr;
}

// ---- receiving ----------------------------------------------------------------------------------------------

void connection::on_datagram(const net_path& path, uint8_t* data, size_t length, size_t capacity, uint64_t now) {
    // In the closing period a datagram only triggers a resend of the stored close, at most
    // max_close_resends times.
    if (phase_ == phase::closing) {
        if (close_resends_ < max_close_resends) {
            ++close_resends_;
            send_close_packet();
        }
        return;
    }
    if (phase_ != phase::handshaking && phase_ != phase::connected) return;
    ++statistics_.RecvTotalPackets;
    statistics_.RecvTotalBytes += length;
    // With the tag shim active the datagram is rewritten in place before the state machine reads
    // it; capacity is the room available for that.
    if (handshake_.receive_shim()) length = quic_shim_restore(data, length, capacity);
    const ngtcp2_path p = to_ngtcp2_path(path);
    ngtcp2_pkt_info info{};
    // Both counters are read before the packet so that the differences afterwards belong to this
    // packet alone.
    const uint64_t in_flight_before = bytes_in_flight();
    const uint64_t undecryptable_before = handshake_.undecryptable_packets;
    // in_state_machine_ keeps reap from deleting the state machine while this call is still inside
    // it, even if a callback finishes the connection.
    ++in_state_machine_;
    const int rv = ngtcp2_conn_read_pkt(conn_, &p, &info, data, length, now);
    --in_state_machine_;
    // What this layer can see of the received packets the state machine drops: those that failed to
    // decrypt (it discards them silently), and a datagram it turns down by its result. Duplicates and
    // other silent discards are not visible here, nor is reordering.
    const uint64_t undecryptable = handshake_.undecryptable_packets - undecryptable_before;
    statistics_.RecvDecryptionFailures += undecryptable;
    statistics_.RecvDroppedPackets += undecryptable;
    if (undecryptable == 0 && (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DECRYPT))
        ++statistics_.RecvDroppedPackets;
    if (rv != 0) {
        handle_liberr(rv);
    } else {
        note_acknowledgements(in_flight_before, now);
        clear_unreachable();  // the peer answered: whatever reported it unreachable was wrong or stale
    }
    reap();
    // The scheduled flag avoids queuing a connection twice.
    if ((phase_ == phase::handshaking || phase_ == phase::connected) && !scheduled)
        worker_->schedule(shared_from_this());
}

// Only ECONNREFUSED from the socket is acted on; other errors are ignored.
void connection::on_socket_error(int error) {
    auto self = shared_from_this();
    if (error != ECONNREFUSED) return;
    // An ICMP "port unreachable" ends a handshake at once.
    if (phase_ == phase::handshaking) {
        shutdown_transport(QUIC_STATUS_UNREACHABLE, 0);
        begin_shutdown();
        finish();
        return;
    }
    // On an established connection it means the peer's process is most likely gone (killed, crashed),
    // which the disconnect time-out would notice only after many seconds. A report alone cannot be
    // trusted (forged, or late from an earlier path), so it ends the connection only when the peer then
    // stays silent for unreachable_confirmation(); meanwhile frequent keep-alive probes make an idle but
    // live peer answer.
    if (phase_ != phase::connected || conn_ == nullptr || unreachable_since_ != 0) return;
    unreachable_since_ = now_ns();
    // Probes four times per confirmation window. With a 200 ms PTO, three PTOs are 600 ms, below
    // the 1000 ms floor, so the window is 1 s and a probe goes out every 250 ms.
    ngtcp2_conn_set_keep_alive_timeout(conn_, unreachable_confirmation() / 4);
    worker_->schedule(self);
}

// The silence needed to believe an unreachable report: 1000 ms or three PTOs, whichever is longer.
// A PTO of 500 ms gives 1.5 s.
uint64_t connection::unreachable_confirmation() const {
    const uint64_t floor = uint64_t{unreachable_confirmation_ms} * NGTCP2_MILLISECONDS;
    const uint64_t ptos = conn_ != nullptr ? 3 * ngtcp2_conn_get_pto(conn_) : 0;
    return std::max(floor, ptos);
}

// The subtraction is unsigned and relies on now being at or after unreachable_since_.
bool connection::unreachable_due(uint64_t now) const {
    return phase_ == phase::connected && unreachable_since_ != 0 &&
           now - unreachable_since_ >= unreachable_confirmation();
}

// Any successfully read packet ends a confirmation and puts back the configured keep-alive
// interval.
void connection::clear_unreachable() {
    if (unreachable_since_ == 0 || conn_ == nullptr) return;
    unreachable_since_ = 0;
    ngtcp2_conn_set_keep_alive_timeout(conn_, uint64_t{settings_.keep_alive_interval_ms} * NGTCP2_MILLISECONDS);
}

// The socket drained. The waiting batch goes out first, and writing resumes only if that send was
// not blocked again.
void connection::on_writable() {
    auto self = shared_from_this();
    if (!tx_blocked_) return;
    tx_blocked_ = false;
    if (flush_batch()) worker_->schedule(self);
}

// Timer entry from the worker. Closing and draining periods end here; live connections run the
// disconnect and unreachable checks before the state machine's own timers.
void connection::on_timer(uint64_t now) {
    auto self = shared_from_this();
    if (phase_ == phase::closing || phase_ == phase::draining) {
        if (now >= period_end_) finish();
        return;
    }
    if (phase_ != phase::handshaking && phase_ != phase::connected) return;
    if (disconnect_due(now)) {
        // The peer has acknowledged nothing for the disconnect time-out: it is gone.
        shutdown_transport(QUIC_STATUS_CONNECTION_TIMEOUT, 0);
        begin_shutdown();
        finish();
        reap();
        return;
    }
    if (unreachable_due(now)) {
        // Reported unreachable and silent since: the peer is gone.
        shutdown_transport(QUIC_STATUS_UNREACHABLE, 0);
        begin_shutdown();
        finish();
        reap();
        return;
    }
    ++in_state_machine_;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    --in_state_machine_;
    // An idle close after the handshake is CONNECTION_IDLE; one during the handshake counts as a
    // time-out.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        shutdown_transport(handshake_completed_ ? QUIC_STATUS_CONNECTION_IDLE : QUIC_STATUS_CONNECTION_TIMEOUT, 0);
        begin_shutdown();
        finish();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        shutdown_transport(QUIC_STATUS_CONNECTION_TIMEOUT, 0);
        begin_shutdown();
        finish();
    } else if (rv != 0) {
        handle_liberr(rv);
    }
    reap();
    if (phase_ == phase::handshaking || phase_ == phase::connected) worker_->schedule(self);
}

// The time on_timer must next run: the earliest of the state machine's expiry, the disconnect
// deadline and the unreachable deadline. For example, with an expiry 40 ms away, a 16000 ms
// disconnect time-out whose wait began 15990 ms ago and no unreachable report, the answer is 10 ms
// from now.
uint64_t connection::deadline() const {
    // A full socket wakes us when it drains; until then there is nothing to do on time.
    if (tx_blocked_) return UINT64_MAX;
    switch (phase_) {
        case phase::closing:
        case phase::draining: return period_end_;
        case phase::handshaking: return conn_ != nullptr ? ngtcp2_conn_get_expiry(conn_) : UINT64_MAX;
        case phase::connected: {
            if (conn_ == nullptr) return UINT64_MAX;
            uint64_t due = ngtcp2_conn_get_expiry(conn_);
            // The disconnect deadline exists only while data waits for acknowledgement; a
            // disconnect time-out of 0 turns it off.
            if (settings_.disconnect_timeout_ms != 0 && bytes_in_flight() != 0) {
                due = std::min(due, ack_wait_start_ + uint64_t{settings_.disconnect_timeout_ms} * NGTCP2_MILLISECONDS);
            }
            if (unreachable_since_ != 0) due = std::min(due, unreachable_since_ + unreachable_confirmation());
            return due;
        }
        default: return UINT64_MAX;
    }
}

uint64_t connection::bytes_in_flight() const {
    if (conn_ == nullptr) return 0;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    return stat.bytes_in_flight;
}

// Data leaves the flight only when acknowledged (a loss is declared only on the strength of later
// acknowledgements), so less in flight after a packet means the peer answered.
void connection::note_acknowledgements(uint64_t in_flight_before, uint64_t now) {
    const uint64_t in_flight = bytes_in_flight();
    if (in_flight < in_flight_before) last_acknowledged_ = now;
    if (in_flight == 0 || in_flight < in_flight_before) ack_wait_start_ = now;
}

// For example, with a 16000 ms time-out and data in flight since ack_wait_start_, the connection
// is declared gone 16 s after the last acknowledgement, or after the send that started the wait.
bool connection::disconnect_due(uint64_t now) const {
    if (phase_ != phase::connected || settings_.disconnect_timeout_ms == 0 || bytes_in_flight() == 0) return false;
    return now - ack_wait_start_ >= uint64_t{settings_.disconnect_timeout_ms} * NGTCP2_MILLISECONDS;
}

// ---- shutting down -------------------------------------------------------------------------------------------

void connection::handle_liberr(int rv) {
    // The peer closed. An application close is reported with the peer's code; a transport close is
    // reported as a transport shutdown, mapped to a status. Either way streams end and a draining
    // period of three PTOs follows, in which nothing is sent.
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            QUIC_CONNECTION_EVENT event{};
            event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
            event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = error.error_code;
            raise(event);
        } else {
            shutdown_transport(status_for_transport_error(error.error_code), error.error_code);
        }
        begin_shutdown();
        phase_ = phase::draining;
        period_end_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
        return;
    }
    // Dropping ends the connection at once, with no close sent.
    if (rv == NGTCP2_ERR_DROP_CONN) {
        shutdown_transport(QUIC_STATUS_ABORTED, 0);
        begin_shutdown();
        finish();
        return;
    }
    // A callback failure after the handshake glue marked the connection refused becomes a
    // CONNECTION_REFUSED close.
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE && handshake_.refused) {
        close_with_error(rv, 0, true);
        return;
    }
    // A TLS failure closes with the alert the TLS layer produced.
    if (rv == NGTCP2_ERR_CRYPTO) {
        close_with_error(rv, ngtcp2_conn_get_tls_alert(conn_), false);
        return;
    }
    // These results concern one packet only; the connection goes on.
    if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DECRYPT) return;
    close_with_error(rv, 0, false);
}

// Raises SHUTDOWN_INITIATED_BY_TRANSPORT; error_code is the wire code, or 0 when none went over
// the wire.
void connection::shutdown_transport(QUIC_STATUS status, uint64_t error_code) {
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = error_code;
    raise(event);
}

// Closes because of a local transport problem. The application hears the reason first, then its
// streams end, then the close is written. Only a live connection can do this, so a second error
// cannot start a second close.
void connection::close_with_error(int liberr, uint8_t alert, bool connection_refused) {
    if (phase_ != phase::handshaking && phase_ != phase::connected) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    QUIC_STATUS status = QUIC_STATUS_PROTOCOL_ERROR;
    if (connection_refused) {
        ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
        status = QUIC_STATUS_CONNECTION_REFUSED;
    } else if (alert != 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        status =
            alert == tls_alert_no_application_protocol ? QUIC_STATUS_ALPN_NEG_FAILURE : QUIC_STATUS_HANDSHAKE_FAILURE;
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        // An error with no alert goes on the wire as the state machine's own mapping of liberr;
        // only running out of memory gets a status of its own.
        status = liberr == NGTCP2_ERR_NOMEM ? QUIC_STATUS_OUT_OF_MEMORY : QUIC_STATUS_PROTOCOL_ERROR;
    }
    shutdown_transport(status, error.error_code);
    begin_shutdown();
    enter_closing(error);
}

// Closes at the application's request with its error code. No transport shutdown event is raised,
// as the application started it.
void connection::close_with_application_error(uint64_t error_code) {
    if (phase_ != phase::handshaking && phase_ != phase::connected) return;
    begin_shutdown();
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(&error, error_code, nullptr, 0);
    enter_closing(error);
}

// Writes a CONNECTION_CLOSE for the error and starts the closing period. If no close can be
// written the connection finishes at once.
void connection::enter_closing(const ngtcp2_connection_close_error& error) {
    uint8_t buffer[quic_max_datagram];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, buffer, sizeof buffer, &error, now_ns());
    if (n <= 0) {
        finish();
        return;
    }
    // The closing period: the close is repeated to a peer that keeps sending, then we are done.
    close_packet_.assign(buffer, buffer + n);
    phase_ = phase::closing;
    period_end_ = now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
    send_close_packet();
    // A connection the application never saw has nobody to wait for: a client that missed the close
    // and tries again is simply refused again.
    if (server_ && handshake_.refused) finish();
}

// Sends the stored close once. A copy is modified, as the shim strips in place and the stored
// close must stay intact for later resends.
void connection::send_close_packet() {
    if (close_packet_.empty() || !binding_) return;
    std::vector<uint8_t> packet = close_packet_;
    size_t length = packet.size();
    if (handshake_.tagless()) length = quic_shim_strip(packet.data(), length);
    // Segment size equal to the length: a single datagram.
    binding_->send(path_, packet.data(), length, length);
}

// Ends every stream's sending side; it may run more than once. Queued starts are dropped from the
// queue and end too.
void connection::begin_shutdown() {
    shut_down_ = true;
    // Every stream ends with the connection: sending sides reported shut down, and every send still
    // waiting completes cancelled, as from here on no stream data is written (a closing or draining
    // period sends only its close) and the state machine goes with the connection.
    std::vector<std::shared_ptr<stream>> all;
    for (auto& entry : streams_) all.push_back(entry.second);
    for (auto& s : pending_open_) all.push_back(s);
    pending_open_.clear();
    for (auto& s : all) {
        if (!s->send_shutdown_delivered) s->abort_sending();
        s->release_sends();
    }
}

// Ends the connection for good and reports it; only the first call does anything. The extra
// reference keeps the connection alive through handlers that may release it.
void connection::finish() {
    if (phase_ == phase::finished) return;
    auto self = shared_from_this();
    phase_ = phase::finished;
    shut_down_ = true;
    begin_shutdown();
    std::map<int64_t, std::shared_ptr<stream>> ended;
    // The map is emptied before the events, so handlers that close streams cannot change it during
    // the loop. Each stream is marked closed by the state machine so that close_stream later just
    // drops it.
    ended.swap(streams_);
    for (auto& entry : ended) {
        entry.second->ngtcp2_closed = true;
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
        event.SHUTDOWN_COMPLETE.ConnectionShutdown = true;
        entry.second->raise(event);
    }
    // Every id the connection registered stops routing to it.
    if (binding_) {
        for (const std::string& cid : cids_)
            binding_->remove_cid(reinterpret_cast<const uint8_t*>(cid.data()), cid.size());
    }
    cids_.clear();
    binding_.reset();
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.HandshakeCompleted = handshake_completed_;
    event.SHUTDOWN_COMPLETE.PeerAcknowledgedShutdown = false;
    // AppCloseInProgress tells the application it had already closed its handle; in that case
    // raise swallows the event anyway.
    event.SHUTDOWN_COMPLETE.AppCloseInProgress = handle_closed_;
    raise(event);
    reap();
}

// Deletes the state machine once the connection is finished and no call into it is on the stack,
// then frees what its allocator still holds. Only a connection whose handle is closed is released
// from the worker; otherwise close_handle does that later.
void connection::reap() {
    if (phase_ != phase::finished || in_state_machine_ > 0) return;
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        arena_->release();
    }
    if (handle_closed_) worker_->release(this);
}

// Application request to end the connection. A connection never started finishes at once.
// Otherwise the request is stored and carried out by the next drive, so the state machine is only
// touched on the worker.
void connection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t error_code) {
    if (phase_ == phase::idle) {
        shut_down_ = true;
        // finish ignores a connection already finished, so an idle one is moved to handshaking so
        // it runs and reports SHUTDOWN_COMPLETE.
        phase_ = phase::handshaking;  // so that finish reports it
        finish();
        return;
    }
    // A silent shutdown also cuts a closing or draining period short: the peer was sent the close
    // already, and the application that asks no longer waits for a peer that may be gone.
    if ((flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) != 0 &&
        (phase_ == phase::closing || phase_ == phase::draining)) {
        finish();
        return;
    }
    if (phase_ != phase::handshaking && phase_ != phase::connected) return;
    shut_down_ = true;
    shutdown_requested_ = true;
    shutdown_silent_ = (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) != 0;
    shutdown_error_code_ = error_code;
    worker_->schedule(shared_from_this());
}

// The application gives up the connection; the first call alone counts.
void connection::close_handle() {
    if (handle_closed_) return;
    auto self = shared_from_this();
    handle_closed_ = true;
    shut_down_ = true;
    handle_reference.reset();
    // An idle connection has no state machine and nothing to report: it goes straight to finished
    // and is released.
    if (phase_ == phase::idle) {
        phase_ = phase::finished;
        reap();
        return;
    }
    // Already finished: all that is left is releasing it, which reap does once no call into the
    // state machine is running.
    if (phase_ == phase::finished) {
        reap();
        return;
    }
    // Closing a live handle ends the connection without a word to the peer or the application.
    begin_shutdown();
    finish();
}

// ---- sending --------------------------------------------------------------------------------------------------

void connection::drive() {
    auto self = shared_from_this();
    drive_requested_ = false;
    if (phase_ != phase::handshaking && phase_ != phase::connected) {
        reap();
        return;
    }
    // Stream requests go first, so that aborts and new starts are in the state machine before a
    // shutdown or a write.
    apply_stream_requests();
    if (shutdown_requested_) {
        shutdown_requested_ = false;
        if (shutdown_silent_) {
            begin_shutdown();
            finish();
        } else {
            close_with_application_error(shutdown_error_code_);
        }
        reap();
        return;
    }
    // Key updates start only after the handshake; a refused request keeps the count, so a later
    // drive tries again.
    if (handshake_completed_ && bytes_since_key_update_ >= key_update_bytes) {
        if (ngtcp2_conn_initiate_key_update(conn_, now_ns()) == 0) bytes_since_key_update_ = 0;
    }
    // While the socket is blocked nothing is written; on_writable resumes.
    if (!tx_blocked_) write_packets();
    reap();
}

// Sends the collected batch. It returns false only when the socket is full: the batch is then kept
// whole and the binding asked to wake the connection. Any other result clears the batch.
bool connection::flush_batch() {
    if (tx_length_ == 0) return true;
    const send_result r =
        binding_ ? binding_->send(tx_path_, tx_buffer_.data(), tx_length_, tx_segment_) : send_result::failed;
    if (r == send_result::blocked) {
        tx_blocked_ = true;
        binding_->wait_writable(shared_from_this());
        return false;
    }
    statistics_.SendTotalPackets += tx_count_;
    statistics_.SendTotalBytes += tx_length_;
    tx_length_ = 0;
    tx_segment_ = 0;
    tx_count_ = 0;
    tx_last_short_ = false;
    return true;
}

// Writes packets from the state machine into batches of equal-size datagrams for one path. Each
// packet carries data from at most one stream, chosen by pick_stream. The loop stops at the
// budget, when the state machine has nothing more or when the socket is full.
void connection::write_packets() {
    const size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    const size_t per_batch = std::max<size_t>(1, std::min(quic_max_gso_segments, max_gso_bytes / max_udp));
    // Packets this call may write: the send quantum, in whole batches where it holds one (a quantum a
    // little above a batch would otherwise send a lone datagram after every batch).
    size_t budget = std::max<size_t>(1, std::min<size_t>(4 * per_batch, quantum / max_udp));
    if (budget > per_batch) budget -= budget % per_batch;
    // Room for a full batch plus the packet being written.
    if (tx_buffer_.size() < (per_batch + 1) * max_udp) tx_buffer_.resize((per_batch + 1) * max_udp);

    // Streams passed over in this call (kept between calls, so that skipping allocates nothing).
    std::vector<int64_t>& skipped = skipped_;
    skipped.clear();
    size_t written = 0;
    bool more = false;
    const uint64_t now = now_ns();
    // Whatever goes out now is the oldest data waiting for the peer.
    if (bytes_in_flight() == 0) ack_wait_start_ = now;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    while (true) {
        if (written >= budget) {
            more = true;
            break;
        }
        // With no eligible stream, s is null and the call below writes only what the state machine
        // has to say itself, such as acknowledgements.
        std::shared_ptr<stream> s = pick_stream(skipped);
        byte_span spans[max_spans];
        ngtcp2_vec vecs[max_spans];
        size_t count = 0;
        uint64_t gathered = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        bool fin = false;
        if (s) {
            // No packet carries more than a datagram's worth.
            bool all = false;
            count = s->gather(spans, max_spans, max_udp, all);
            for (size_t i = 0; i < count; ++i) {
                vecs[i].base = const_cast<uint8_t*>(spans[i].data);
                vecs[i].len = spans[i].length;
                gathered += spans[i].length;
            }
            // The FIN rides on the last data when everything left is in this call.
            if (s->fin_requested() && (all || !s->has_unsent())) fin = true;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        uint8_t* out = tx_buffer_.data() + tx_length_;
        ngtcp2_ssize data_written = -1;
        ngtcp2_pkt_info info{};
        ++in_state_machine_;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out, max_udp, &data_written, flags,
                                                         s ? s->id : -1, count ? vecs : nullptr, count, now);
        --in_state_machine_;
        if (n < 0) {
            // The stream's window is exhausted: the start of the stall is noted for the
            // statistics, and other streams get their turn.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
                if (s->flow_blocked_since == 0) s->flow_blocked_since = Processing::ZAV::Plugins::Lib::clock_ns();
                skipped.push_back(s->id);
                continue;
            }
            if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
                // The peer stopped this stream (or it is gone): its sends end cancelled.
                skipped.push_back(s->id);
                s->abort_sending();
                continue;
            }
            handle_liberr(static_cast<int>(n));
            return;
        }
        // data_written is the part of the gathered bytes the packet took; the stream moves past
        // exactly that much.
        if (s && data_written >= 0) {
            s->advance(static_cast<size_t>(data_written));
            statistics_.SendTotalStreamBytes += static_cast<uint64_t>(data_written);
            bytes_since_key_update_ += static_cast<uint64_t>(data_written);
            // The FIN counts as sent only if every gathered byte went out and nothing is left.
            if (fin && static_cast<uint64_t>(data_written) == gathered && !s->has_unsent()) s->mark_fin_sent();
            last_served_ = s->id;
        }
        // Zero bytes means congestion control or pacing allows nothing more now, or there is
        // nothing to send.
        if (n == 0) break;  // congestion limited, or nothing left to say
        ++written;
        size_t length = static_cast<size_t>(n);
        // With tagless packets the shim shortens the packet in place.
        if (handshake_.tagless()) length = quic_shim_strip(out, length);
        const ngtcp2_addr& remote = ps.path.remote;
        const bool same_path = tx_count_ == 0 || (remote.addrlen == tx_path_.remote_length &&
                                                  std::memcmp(remote.addr, &tx_path_.remote, remote.addrlen) == 0);
        // Segments of one batch are equal; a shorter one ends it, a longer one starts a new one.
        if (tx_count_ > 0 && (!same_path || tx_last_short_ || length > tx_segment_)) {
            if (!flush_batch()) {
                // The batch waits for the socket; this packet is lost and will be repeated.
                break;
            }
            // The packet was written behind the old batch; it moves to the front of the emptied
            // buffer.
            std::memmove(tx_buffer_.data(), out, length);
            out = tx_buffer_.data();
        }
        // The first packet of a batch sets its segment size and path.
        if (tx_count_ == 0) {
            tx_segment_ = length;
            std::memcpy(&tx_path_.local, ps.path.local.addr, ps.path.local.addrlen);
            tx_path_.local_length = ps.path.local.addrlen;
            std::memcpy(&tx_path_.remote, remote.addr, remote.addrlen);
            tx_path_.remote_length = remote.addrlen;
        } else if (length < tx_segment_) {
            tx_last_short_ = true;
        }
        tx_length_ += length;
        ++tx_count_;
        // A full batch, or one ended by a short segment, goes out at once.
        if (tx_count_ >= per_batch || tx_last_short_) {
            if (!flush_batch()) break;
        }
    }
    // A partial batch left over goes out now; if the socket is blocked it waits for on_writable.
    flush_batch();
    // Tells the state machine when this round of packets went out, for its pacing.
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    // Each drop of the congestion window between writes counts as one congestion event.
    if (last_cwnd_ != 0 && stat.cwnd < last_cwnd_) ++statistics_.SendCongestionCount;
    last_cwnd_ = stat.cwnd;
    const uint32_t rtt_us = static_cast<uint32_t>(stat.latest_rtt / 1000);
    if (rtt_us > statistics_.MaxRtt) statistics_.MaxRtt = rtt_us;
    // The budget ran out with more to send: the connection gets another turn unless the socket is
    // full.
    if (more && !tx_blocked_) worker_->schedule(shared_from_this());
}

}  // namespace quic_lib
