/*
 * Runs the sending side of a media link over TCP. It binds a port taken from a counter shared
 * across the process, accepts receivers on an accept thread, and admits or refuses each one
 * against the connection limits. Each admitted receiver gets a fixed series of opening messages. A
 * resend thread answers keyframe requests: while frames are held it hands out the held keyframes,
 * otherwise it asks the owner for new ones. The same thread runs the owner's maintenance and
 * prints paced summary log lines. The connection list and most stored messages sit under
 * connections_lock_, keyframe waiters and held keyframes under keyframe_mutex_, and paced log
 * counters under paced_mutex_. The empty_signal count lets stop() wait until every connection has
 * removed itself.
 */
#include "send/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>

#include "foundation/buffer_item.h"
#include "foundation/buffer_pack.h"
#include "foundation/clock.h"
#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/received_payload.h"
#include "foundation/thread_utils.h"
#include "foundation/xml_text.h"
#include "send/connection.h"
#include "send/control_messages.h"
#include "send/standby_pictures.h"

namespace zav::reference::send {

using Processing::ZAV::Config::log_error;
using Processing::ZAV::Config::log_info;
using Processing::ZAV::Config::log_warning;

namespace {

// Drops the caller's reference, if there is one, and nulls the pointer. A repeated call is then
// harmless, which stop() relies on when it releases every stored message.
void release_message(packet_buffer*& m) {
    if (m != nullptr) m->release();
    m = nullptr;
}

// accept(2) errors after which the listening socket still works.
bool accept_error_is_transient(int error) {
    // Listed errors make accept_thread retry at once. An error that is neither listed here nor a
    // shortage ends the accept loop for good.
    switch (error) {
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH: return true;
        default: return false;
    }
}

// Descriptor or memory exhaustion: accept_thread sleeps 100 ms and retries, warning at most once
// per 10 s.
bool accept_error_is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

// Applied to every accepted socket before its connection object is built. The 1 s send and receive
// time-outs bound each blocking socket call on it. With probes starting after 5 s of idle and
// repeating every second, several probes fit inside the 10 s user time-out.
void set_accepted_socket_options(int fd) {
    const int one = 1;
    const timeval second{1, 0};
    // With a 60 s idle time the first probe would already lie beyond the 10 s user time-out, so a
    // single probe lost on the way ended an idle receiver's connection (its frames lost while it
    // reconnected).
    const int keep_idle = 5;
    const int keep_interval = 1;
    // Milliseconds, unlike the two keepalive values above, which are seconds: sent data may stay
    // unacknowledged this long before the kernel drops the connection.
    const unsigned user_timeout = 10000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval, sizeof keep_interval);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Function-local static shared by every server in the process. Each fetch_add in open_listener
// gives one attempt its own candidate port, and stop() stores a server's port back here so the
// next server tries it first.
std::atomic<uint32_t>& server::port_counter() {
    static std::atomic<uint32_t> counter{5961};
    return counter;
}

// Null transports or budget options fall back to the process-wide defaults. The closing-log
// interval is widened to 64 bits before being scaled to nanoseconds; for example, 60000 ms becomes
// 60000000000 ns. open_listener comes last because the threads it starts use the messages built
// before it.
server::server(std::shared_ptr<Processing::ZAV::Config::logger> logger, callbacks* owner, bool hold_frames,
               const std::string& source_name, const std::string& full_source_name, const char* web_control_template,
               bool application_compressed, const server_options& options)
    : logger_(std::move(logger)),
      owner_(owner),
      empty_(std::make_shared<empty_signal>()),
      hold_frames_(hold_frames),
      application_compressed_(application_compressed),
      max_connections_(options.max_connections),
      transports_(options.transports != nullptr ? options.transports : &network_transports()),
      held_keyframe_hook_(options.held_keyframe_hook),
      failed_send_grace_ms_(options.failed_send_grace_ms),
      drain_ms_(options.drain_ms),
      max_connections_per_host_(options.max_connections_per_host),
      first_message_timeout_ms_(options.first_message_timeout_ms),
      max_held_bytes_(options.max_held_bytes),
      message_stall_timeout_ms_(options.message_stall_timeout_ms),
      budget_(options.budget != nullptr ? options.budget : &payload_budget::process_wide()),
      closings_(int64_t{options.closing_log_interval_ms} * 1000000) {
    // Every paced log line shares the closing log's interval.
    for (auto& pacer : paced_) pacer.set_interval(closings_.interval_ns());
    distribution_ = make_distribution();
    // %NAME% is filled once here; %IP% is left in place and filled per local address in
    // make_capabilities_message.
    web_control_template_ =
        replace_all(web_control_template != nullptr ? web_control_template : "", "%NAME%", source_name);
    version_message_ = make_version_message();
    identify_message_ = make_identify_message(full_source_name);
    open_listener();
}

server::~server() { stop(); }

// Tries at most 65535 candidates. A failed bind keeps the socket and moves to the next port, while
// a failed listen closes the socket so the next attempt opens a fresh one. If socket creation
// fails, it returns with no threads running, so is_listening reports false.
void server::open_listener() {
    std::unique_lock<std::mutex> lock(listen_mutex_);
    // A sender restarted under the same name must get its port back at once, while the connections the
    // previous process left in TIME_WAIT still hold it: receivers that reconnect by address find it there.
    // With the option two processes may both bind a free port before either listens; only one listen
    // succeeds, so the other takes a fresh socket and tries the next port.
    const int reuse = 1;
    bool listening = false;
    for (uint32_t attempt = 0; attempt < 65535 && !listening; ++attempt) {
        // The modulo keeps candidates below 65535. For example, a counter value of 65535 gives 0,
        // which is skipped, and the next value gives 1.
        const uint32_t candidate = port_counter().fetch_add(1) % 65535;
        // Port 0 would let the kernel pick any port, so it is never tried.
        if (candidate == 0) continue;
        if (listen_socket_ < 0) {
            listen_socket_ = Processing::ZAV::Plugins::Lib::open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (listen_socket_ < 0) {
                logger_->printf(log_error, "server failed to create socket");
                return;
            }
            setsockopt(listen_socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        if (::bind(listen_socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
        if (::listen(listen_socket_, 128) == 0) {
            port_ = static_cast<uint16_t>(candidate);
            listening = true;
        } else {
            ::close(listen_socket_);
            listen_socket_ = -1;
        }
    }
    // The threads are started after the listen mutex is released.
    lock.unlock();
    if (listening) {
        update_multicast_senders();
        try {
            // A failed resend thread is only logged; the accept thread is still started.
            resend_thread_ = std::thread([this] { resend_thread(); });
        } catch (const std::exception&) {
            logger_->printf(log_error, "server failed to start its resend thread");
        }
        try {
            accept_thread_ = std::thread([this] { accept_thread(); });
        } catch (const std::exception&) {}
    }
    // The check is on the accept thread, so an exhausted port search and a failed thread start
    // both end in this line.
    if (!accept_thread_.joinable()) logger_->printf(log_error, "server failed to find a bindable port");
}

// Requires an open socket, a running accept thread and no stop in progress.
bool server::is_listening() {
    std::lock_guard<std::mutex> lock(listen_mutex_);
    return listen_socket_ != -1 && accept_thread_.joinable() && !stopping_.load(std::memory_order_acquire);
}

size_t server::connection_count() {
    std::shared_lock<std::shared_mutex> lock(connections_lock_);
    return connections_.size();
}

// f runs under the shared lock. It must not take connections_lock_ for writing, since
// std::shared_mutex is not recursive and the thread would deadlock.
void server::for_each_connection(const std::function<void(connection&)>& f) {
    std::shared_lock<std::shared_mutex> lock(connections_lock_);
    for (auto& c : connections_) f(*c);
}

void server::accept_thread() {
    Processing::ZAV::Plugins::Lib::set_thread_name("zavs:accept");
    // Covers a stop() that began before this thread got to run.
    if (stopping_.load(std::memory_order_acquire)) return;
    int64_t last_shortage_warning = INT64_MIN;
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(listen_socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        // stop() shuts the listening socket down so a blocked accept4 returns. A connection
        // accepted during shutdown is closed here instead of being added.
        if (stopping_.load(std::memory_order_acquire)) {
            if (fd >= 0) ::close(fd);
            break;
        }
        if (fd < 0) {
            const int error = errno;
            if (accept_error_is_transient(error)) continue;
            if (accept_error_is_shortage(error)) {
                const int64_t now = Processing::ZAV::Plugins::Lib::clock_ns();
                // The INT64_MIN start means the first shortage always gets a warning; later ones
                // are warned at most every 10000000000 ns, which is 10 s.
                if (last_shortage_warning == INT64_MIN || now - last_shortage_warning >= int64_t{10} * 1000000000) {
                    last_shortage_warning = now;
                    logger_->printf(log_warning, "server cannot accept a connection now (%s); retrying",
                                    std::strerror(error));
                }
                // The predicate plus stop()'s notify end this 100 ms pause early once stopping
                // begins.
                std::unique_lock<std::mutex> lock(accept_wait_mutex_);
                accept_wait_.wait_for(lock, std::chrono::milliseconds(100),
                                      [&] { return stopping_.load(std::memory_order_acquire); });
                continue;
            }
            // Any other error ends the loop, and it is logged below unless a stop caused it.
            break;
        }
        // The receiver is reached through this connection's interface: where no route leads to the
        // groups, they are sent there.
        sockaddr_in local{};
        socklen_t local_length = sizeof local;
        // Stays default-constructed when getsockname fails or the socket is not IPv4.
        asio::ip::address interface;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 && local.sin_family == AF_INET)
            interface = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
        update_multicast_senders(interface);
        set_accepted_socket_options(fd);
        add_connection(fd, peer.sin_addr.s_addr);
    }
    if (!stopping_.load(std::memory_order_acquire))
        logger_->printf(log_error, "server failed to accept new connection");
}

// Holds the write lock from the admission decision through insertion and the opening messages. A
// second accept or a removal therefore cannot change the list between the count and the insert.
void server::add_connection(int fd, uint32_t peer_address) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    char peer_text[INET_ADDRSTRLEN] = "UNK";
    {
        in_addr a{};
        a.s_addr = peer_address;
        ::inet_ntop(AF_INET, &a, peer_text, sizeof peer_text);
    }
    std::unique_lock<std::shared_mutex> lock(connections_lock_);
    // Connections already shut down (their threads are ending) hold no slot.
    std::vector<lib::held_connection> held;
    std::vector<connection*> open;
    for (const auto& c : connections_) {
        if (c->is_closed()) continue;
        held.push_back({c->peer_address(), c->accept_order(), c->taking_stream()});
        open.push_back(c.get());
    }
    // A rule other than none refuses the newcomer. Otherwise made_room may name one open
    // connection to shut down for it.
    const lib::admission admitted =
        lib::admit_or_make_room({max_connections_, max_connections_per_host_}, held, peer_address);
    if (admitted.rule != lib::closing_rule::none) {
        lock.unlock();
        ::close(fd);
        log_closing(admitted.rule, peer_text);
        return;
    }
    if (const lib::eviction& e = admitted.made_room; e.index != lib::eviction::none) {
        // open was filled in step with held, so an index into held picks the same connection here.
        connection* victim = open[e.index];
        victim->shutdown();
        char detail[160] = {};
        std::snprintf(detail, sizeof detail,
                      "the server was full and its host held %zu connections; it gave its slot to %s, whose host "
                      "held %zu",
                      e.victim_host, peer_text, e.new_host);
        log_closing(lib::closing_rule::made_room, victim->name(), false, detail);
    }
    std::unique_ptr<connection> c;
    try {
        // The pre-increment gives each connection its accept order. A failed construction still
        // uses up a number.
        c = std::make_unique<connection>(*this, fd, ++accepted_count_);
    } catch (const std::exception&) {
        lock.unlock();
        ::close(fd);
        logger_->printf(log_error, "server could not set up a connection");
        return;
    }
    connection* added = c.get();
    try {
        connections_.push_back(std::move(c));
    } catch (const std::exception&) {
        lock.unlock();
        logger_->printf(log_error, "server could not set up a connection");
        return;  // c still owns it; its destructor closes the socket
    }
    {
        // Counted before start(). Any remove_connection for this connection decrements only after
        // finding it in connections_, which it cannot do while this write lock is held, so the
        // count never falls below the list.
        std::lock_guard<std::mutex> empty_lock(empty_->mutex);
        ++empty_->live;
    }
    if (!added->start()) {
        // Popping destroys the connection, which closes its socket.
        connections_.pop_back();
        {
            std::lock_guard<std::mutex> empty_lock(empty_->mutex);
            --empty_->live;
        }
        lock.unlock();
        logger_->printf(log_error, "server could not start the threads of a connection");
        return;
    }
    // Opening messages, in this order, each only when it exists.
    queue_message(*added, version_message_);
    queue_message(*added, identify_message_);
    send_capabilities(added);
    send_multicast_streams(added);
    send_failover(added);
    queue_message(*added, tally_echo_message_);
    send_connection_metadata(added);
    // Reported while the write lock is held, so counts reach the owner in the order the list
    // changed.
    owner_->on_connection_count(static_cast<uint32_t>(connections_.size()));
}

// The 160-byte buffer truncates longer text. ended_without_stream and none yield an empty string.
std::string server::rule_words(Processing::ZAV::Plugins::Lib::closing_rule rule) const {
    using Processing::ZAV::Plugins::Lib::closing_rule;
    char why[160] = {};
    switch (rule) {
        case closing_rule::server_full:
            std::snprintf(why, sizeof why, "%zu receivers already connected", max_connections_);
            break;
        case closing_rule::host_share:
            std::snprintf(why, sizeof why, "its host already holds %zu connections", max_connections_per_host_);
            break;
        case closing_rule::first_message_timeout:
            std::snprintf(why, sizeof why, "no receiver message within %u ms", first_message_timeout_ms_);
            break;
        case closing_rule::payload_budget:
            std::snprintf(why, sizeof why, "its message would pass the %llu-byte budget for partly received messages",
                          static_cast<unsigned long long>(budget_->limit()));
            break;
        case closing_rule::made_room:
            std::snprintf(why, sizeof why, "the server was full; it gave its slot to a host that held fewer");
            break;
        case closing_rule::message_stall:
            std::snprintf(why, sizeof why, "its message stopped half-way for %u ms", message_stall_timeout_ms_);
            break;
        case closing_rule::send_queue_full:
            std::snprintf(why, sizeof why, "more messages waited for it to read them than its queue holds (%zu frames)",
                          connection::max_frame_entries);
            break;
        case closing_rule::ended_without_stream:
        case closing_rule::none: break;
    }
    return why;
}

// none and ended_without_stream are never logged here. A non-empty detail replaces the rule's own
// words. Closings of receivers that took no stream are paced per rule; for example, if due()
// reports unsaid as 3, the line ends "(and 3 more by this rule since its last line)".
void server::log_closing(Processing::ZAV::Plugins::Lib::closing_rule rule, const std::string& peer, bool took_stream,
                         const std::string& detail) {
    using Processing::ZAV::Plugins::Lib::closing_rule;
    if (rule == closing_rule::none || rule == closing_rule::ended_without_stream) return;
    const std::string why = detail.empty() ? rule_words(rule) : detail;
    // A receiver taking a stream always gets its line; it does not use up the strangers' pace.
    if (took_stream) {
        logger_->printf(log_warning, "server closed a connection from %s: %s", peer.c_str(), why.c_str());
        return;
    }
    uint64_t unsaid = 0;
    if (!closings_.due(rule, Processing::ZAV::Plugins::Lib::clock_ns(), unsaid)) return;
    const std::string more =
        unsaid == 0 ? std::string() : " (and " + std::to_string(unsaid) + " more by this rule since its last line)";
    logger_->printf(log_warning, "server closed a connection from %s: %s%s", peer.c_str(), why.c_str(), more.c_str());
}

// Connections that took no stream all share the ended_without_stream pace. Their suppressed count
// is summed into the next printed line or into a summary from log_overdue_closings.
void server::log_connection_end(int level, const std::string& peer, const char* why, bool took_stream) {
    using Processing::ZAV::Plugins::Lib::closing_rule;
    if (took_stream) {
        logger_->printf(level, "%s: connection ended: %s", peer.c_str(), why);
        return;
    }
    uint64_t unsaid = 0;
    if (!closings_.due(closing_rule::ended_without_stream, Processing::ZAV::Plugins::Lib::clock_ns(), unsaid)) return;
    const std::string more = unsaid == 0 ? std::string()
                                         : " (and " + std::to_string(unsaid) +
                                               (unsaid == 1 ? " more connection" : " more connections") +
                                               " that took no stream ended since its last line)";
    logger_->printf(level, "%s: connection ended: %s%s", peer.c_str(), why, more.c_str());
}

std::string server::dropped_text_words(paced_line line) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    switch (line) {
        case dropped_nested_text: return lib::xml_refusal_words(lib::xml_refused_nesting);
        case dropped_text_of_many_nodes: return lib::xml_refusal_words(lib::xml_refused_nodes);
        case dropped_text_without_parser_memory: return lib::xml_refusal_words(lib::xml_refused_parser_memory);
        default: return {};
    }
}

// Only the three known refusal reasons are counted; any other reason returns without a line. The
// pacer is checked under paced_mutex_, but printing happens outside it.
void server::log_dropped_text(const std::string& peer, const std::string& reason) {
    namespace lib = Processing::ZAV::Plugins::Lib;
    paced_line line = paced_line_count;
    if (reason == lib::xml_refused_nesting) line = dropped_nested_text;
    if (reason == lib::xml_refused_nodes) line = dropped_text_of_many_nodes;
    if (reason == lib::xml_refused_parser_memory) line = dropped_text_without_parser_memory;
    if (line == paced_line_count) return;
    uint64_t unsaid = 0;
    {
        std::lock_guard<std::mutex> lock(paced_mutex_);
        if (!paced_[line].due(lib::clock_ns(), unsaid)) return;
    }
    const std::string more =
        unsaid == 0 ? std::string() : " (and " + std::to_string(unsaid) + " more by this guard since its last line)";
    logger_->printf(log_warning, "server dropped a text from %s unread: %s%s", peer.c_str(),
                    dropped_text_words(line).c_str(), more.c_str());
}

void server::log_multicast_failure(const std::string& why) {
    uint64_t unsaid = 0;
    {
        std::lock_guard<std::mutex> lock(paced_mutex_);
        // Stored even when the line is not due, so the later summary can name the latest cause.
        last_multicast_failure_ = why;
        if (!paced_[multicast_failure].due(Processing::ZAV::Plugins::Lib::clock_ns(), unsaid)) return;
    }
    const std::string more =
        unsaid == 0 ? std::string() : " (and " + std::to_string(unsaid) + " more failed attempts since its last line)";
    logger_->printf(log_warning, "error creating multicast senders%s", more.c_str());
    // Receivers are not offered multicast meanwhile: each gets its media by its next transport.
    if (!why.empty()) {
        logger_->printf(log_warning, "multicast cannot be sent (%s); receivers get their media by another transport",
                        why.c_str());
    }
}

// With made, the pending count is taken by flush(now); otherwise it is taken by overdue(now). An
// empty stored cause is reported as no streams having been chosen.
void server::log_overdue_multicast_failures(int64_t now, bool made) {
    std::string why;
    uint64_t unsaid = 0;
    {
        std::lock_guard<std::mutex> lock(paced_mutex_);
        unsaid = made ? paced_[multicast_failure].flush(now) : paced_[multicast_failure].overdue(now);
        why = last_multicast_failure_;
    }
    if (unsaid == 0) return;
    if (why.empty()) why = "no multicast streams were chosen";
    logger_->printf(log_warning,
                    "multicast senders could not be made at %llu more %s since the last such line (the last: %s); "
                    "receivers get their media by another transport",
                    static_cast<unsigned long long>(unsaid), unsaid == 1 ? "attempt" : "attempts", why.c_str());
}

// Called by the resend thread on each wake. stop() calls it with INT64_MAX so every pending count
// is due and printed before the server goes.
void server::log_overdue_closings(int64_t now) {
    using Processing::ZAV::Plugins::Lib::closing_rule;
    for (const paced_line line :
         {dropped_nested_text, dropped_text_of_many_nodes, dropped_text_without_parser_memory}) {
        uint64_t unsaid = 0;
        {
            std::lock_guard<std::mutex> lock(paced_mutex_);
            unsaid = paced_[line].overdue(now);
        }
        if (unsaid == 0) continue;
        logger_->printf(log_warning, "server dropped %llu more %s unread since its last line by this guard: %s",
                        static_cast<unsigned long long>(unsaid), unsaid == 1 ? "text" : "texts",
                        dropped_text_words(line).c_str());
    }
    log_overdue_multicast_failures(now);
    // Starts at 1, so the rule with value 0 is never summarised.
    for (size_t i = 1; i < Processing::ZAV::Plugins::Lib::closing_rule_count; ++i) {
        const auto rule = static_cast<closing_rule>(i);
        const uint64_t unsaid = closings_.overdue(rule, now);
        if (unsaid == 0) continue;
        const auto n = static_cast<unsigned long long>(unsaid);
        const char* noun = n == 1 ? "connection" : "connections";
        if (rule == closing_rule::ended_without_stream) {
            logger_->printf(log_info, "%llu more %s that took no stream ended since the last such line", n, noun);
        } else {
            logger_->printf(log_warning, "server closed %llu more %s since its last line by this rule: %s", n, noun,
                            rule_words(rule).c_str());
        }
    }
}

// Null messages are skipped, so optional messages such as the failover or tally echo can be passed
// unconditionally.
void server::queue_message(connection& c, packet_buffer* message) {
    if (message == nullptr) return;
    buffer_pack pack;
    pack.init(packet_kind_metadata, 0);
    pack.slots[0] = message;
    c.queue_packet(pack);
}

// The connection leaves the keyframe waiters first, so the resend thread can no longer reach it
// once it is destroyed below.
void server::remove_connection(connection* c) {
    {
        std::lock_guard<std::mutex> lock(keyframe_mutex_);
        keyframe_waiters_.remove(c);
    }
    // The local copy keeps the signal alive: once live reaches 0, stop() may return and the server
    // may be destroyed while this thread still holds the signal's mutex.
    std::shared_ptr<empty_signal> empty = empty_;
    std::unique_lock<std::shared_mutex> lock(connections_lock_);
    std::unique_ptr<connection> owned;
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == c) {
            owned = std::move(*it);
            connections_.erase(it);
            break;
        }
    }
    if (!owned) return;
    owner_->on_connection_count(static_cast<uint32_t>(connections_.size()));
    // Read before reset() destroys the connection. Its tally share is then echoed to everyone,
    // with take_lock false because the write lock is already held.
    const bool had_tally = owned->has_tally();
    owned.reset();
    if (had_tally) send_tally_echo(nullptr, false);
    update_min_versions(false);
    lock.unlock();
    std::lock_guard<std::mutex> empty_lock(empty->mutex);
    // Reaching zero wakes stop(), which waits for exactly this.
    if (--empty->live == 0) empty->changed.notify_all();
}

// Only the first call acts. The nullptr pushed into keyframe_waiters_ is the stop marker that
// makes the resend thread skip keyframe work. Threads are joined before the listening socket is
// closed, connections are drained before they are shut down, and stored messages are released only
// after every connection has removed itself.
void server::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopping_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(keyframe_mutex_);
        keyframe_waiters_.push_back(nullptr);
    }
    resend_wake_.notify_all();
    { std::lock_guard<std::mutex> lock(accept_wait_mutex_); }
    accept_wait_.notify_all();
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        // shutdown, not close: it wakes the blocked accept4, while the descriptor stays valid
        // until the thread has been joined.
        if (listen_socket_ != -1) ::shutdown(listen_socket_, SHUT_RDWR);
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    if (resend_thread_.joinable()) resend_thread_.join();
    {
        std::lock_guard<std::mutex> lock(listen_mutex_);
        if (listen_socket_ != -1) ::close(listen_socket_);
        listen_socket_ = -1;
    }
    {
        // The last frames an application sent before ending its sender are still queued: let them
        // go out first. One deadline for all: the connections drain at once on their own threads,
        // and a receiver that stops reading holds destruction no longer than the bound. Held for
        // reading: a connection that ends meanwhile waits to remove itself.
        const int64_t deadline = Processing::ZAV::Plugins::Lib::clock_ns() + int64_t{drain_ms_} * 1000000;
        std::shared_lock<std::shared_mutex> lock(connections_lock_);
        for (auto& c : connections_) c->drain(deadline);
    }
    {
        std::unique_lock<std::shared_mutex> lock(connections_lock_);
        for (auto& c : connections_) c->shutdown();
    }
    {
        std::unique_lock<std::mutex> lock(empty_->mutex);
        empty_->changed.wait(lock, [&] { return empty_->live == 0; });
    }
    {
        // Sent under the write lock, so it follows any count reported by a remove_connection that
        // ran earlier.
        std::unique_lock<std::shared_mutex> lock(connections_lock_);
        owner_->on_connection_count(0);
    }
    stop_multicast_senders();
    release_message(tally_echo_message_);
    release_message(failover_message_);
    for (auto& entry : capabilities_by_address_) release_message(entry.second);
    capabilities_by_address_.clear();
    for (auto*& m : connection_metadata_) release_message(m);
    connection_metadata_.clear();
    release_message(identify_message_);
    release_message(version_message_);
    {
        std::lock_guard<std::mutex> lock(keyframe_mutex_);
        keyframe_waiters_.clear();
        release_message(held_full_keyframe_);
        release_message(held_proxy_keyframe_);
    }
    // The next server in this process is handed this port first, since fetch_add returns the
    // stored value.
    if (port_ != 0) port_counter().store(port_);
    // Whatever the pace left unsaid, counted before the server goes.
    log_overdue_closings(INT64_MAX);
}

// Takes, field by field, the lowest version across connections that have negotiated, skipping the
// rest. A field with no negotiated connection becomes 1, and video never drops below 2. For
// example, video 5 and 3 give 3; with no connections the result is 2, 1, 1. The owner hears only
// when a value changed. take_lock is false when the caller already holds connections_lock_.
void server::update_min_versions(bool take_lock) {
    std::unique_lock<std::shared_mutex> lock(connections_lock_, std::defer_lock);
    if (take_lock) lock.lock();
    const int32_t before[3] = {min_video_version_, min_audio_version_, min_metadata_version_};
    int32_t video = INT_MAX;
    int32_t audio = INT_MAX;
    int32_t metadata = INT_MAX;
    for (auto& c : connections_) {
        int v = 0;
        int a = 0;
        int m = 0;
        if (!c->negotiated_versions(v, a, m)) continue;
        video = std::min(video, v);
        audio = std::min(audio, a);
        metadata = std::min(metadata, m);
        // Stops scanning early once all three fields reach 1.
        if (video == 1 && audio == 1 && metadata == 1) break;
    }
    if (video == INT_MAX) video = 1;
    if (audio == INT_MAX) audio = 1;
    if (metadata == INT_MAX) metadata = 1;
    if (video < 2) video = 2;
    min_video_version_ = video;
    min_audio_version_ = audio;
    min_metadata_version_ = metadata;
    if (before[0] != video || before[1] != audio || before[2] != metadata) owner_->on_versions(video, audio, metadata);
}

// The owner gets the new totals on every call. Feature support is reported only when a lacking
// count moved; each flag is true when no receiver lacks that feature.
void server::update_receiver_counts(const std::array<int32_t, receiver_counter_count>& deltas, bool take_lock) {
    std::unique_lock<std::shared_mutex> lock(connections_lock_, std::defer_lock);
    if (take_lock) lock.lock();
    for (int i = 0; i < receiver_counter_count; ++i) receiver_counters_[i] += deltas[i];
    owner_->on_receiver_counts(receiver_counters_[count_proxy_video], receiver_counters_[count_full_video],
                               receiver_counters_[count_audio]);
    if (deltas[count_lacking_skip_block] != 0 || deltas[count_lacking_short_dc] != 0) {
        owner_->on_feature_support(receiver_counters_[count_lacking_skip_block] == 0,
                                   receiver_counters_[count_lacking_short_dc] == 0);
    }
}

// Totals are summed over receivers, and a flag is on while its total is above 0. The echo message
// is rebuilt and the owner told on every call, even when nothing changed.
void server::update_tally(int32_t program_delta, int32_t preview_delta, bool take_lock) {
    std::unique_lock<std::shared_mutex> lock(connections_lock_, std::defer_lock);
    if (take_lock) lock.lock();
    tally_program_total_ += program_delta;
    tally_preview_total_ += preview_delta;
    const bool program = tally_program_total_ > 0;
    const bool preview = tally_preview_total_ > 0;
    release_message(tally_echo_message_);
    tally_echo_message_ = make_tally_echo_message(program, preview);
    owner_->on_tally(program, preview);
}

void server::on_receiver_metadata(const packet_buffer& message, std::shared_ptr<received_payload> text) {
    // Messages whose header is shorter than 8 bytes, and texts still arriving, are dropped.
    if (message.header_size() < 8 || text == nullptr || !text->complete()) return;
    // The budget is for messages still arriving: a complete text is its holder's to bound. Handed on,
    // not copied: a copy per hand-over would double what strangers' large texts cost, outside any bound.
    text->release_charge();
    owner_->on_received_metadata(message.header_data(), std::move(text));
}

// The fixed rate 30000/1001 is used for the standard stand-by picture.
packet_buffer* server::make_standby_picture(bool full) { return make_standby_message(false, full, 30000, 1001); }

// The frame rate is read as two little-endian 32-bit values at bytes 12 and 16 of the replaced
// header. A missing header, one shorter than 20 bytes, or a non-positive value falls back to
// 30000/1001.
packet_buffer* server::make_hdr_standby_picture(bool full, const uint8_t* replaced_header, size_t header_size) {
    int32_t numerator = 0;
    int32_t denominator = 0;
    if (replaced_header != nullptr && header_size >= 20) {
        numerator = static_cast<int32_t>(zav_le::load32(replaced_header + 12));
        denominator = static_cast<int32_t>(zav_le::load32(replaced_header + 16));
    }
    if (numerator <= 0 || denominator <= 0) {
        numerator = 30000;
        denominator = 1001;
    }
    return make_standby_message(true, full, numerator, denominator);
}

// Cached per local address: the cache keeps one reference, and each return adds one for the
// caller. Nothing is made when neither a capabilities text nor a web-control template exists.
packet_buffer* server::make_capabilities_message(uint32_t local_address) {
    for (auto& entry : capabilities_by_address_) {
        if (entry.first == local_address) {
            entry.second->retain();
            return entry.second;
        }
    }
    if (capabilities_text_.empty() && web_control_template_.empty()) return nullptr;
    char dotted[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = local_address;
    if (::inet_ntop(AF_INET, &a, dotted, sizeof dotted) == nullptr) return nullptr;
    packet_buffer* m = nullptr;
    try {
        std::string text;
        if (!capabilities_text_.empty()) {
            text = replace_all(capabilities_text_, "%IP%", dotted);
        } else {
            text = "<zav_capabilities web_control=\"" +
                   Processing::ZAV::Plugins::Lib::xml_attribute_escape(
                       replace_all(web_control_template_, "%IP%", dotted)) +
                   "\"/>";
        }
        m = make_metadata_message(text, 0, 0, false);
        if (m == nullptr) return nullptr;
        capabilities_by_address_.emplace_back(local_address, m);
    } catch (const std::exception&) {
        // Raised after m was made, for example by emplace_back, so m is returned with only its
        // creation reference and the caller releases it.
        return m;  // not cached; the caller's reference
    }
    m->retain();
    return m;
}

void server::send_capabilities(connection* c) {
    uint32_t address = 0;
    uint16_t port = 0;
    c->local_address(address, port);
    packet_buffer* m = make_capabilities_message(address);
    if (m == nullptr) return;
    queue_message(*c, m);
    // Drops the reference make_capabilities_message gave this caller; the cache keeps its own.
    m->release();
}

// The message is swapped under the write lock so no reader sees a released one. The new message is
// then sent to every connection; a null one sends nothing.
void server::set_failover(const char* name, const char* address) {
    packet_buffer* m = make_failover_message(name, address);
    {
        std::unique_lock<std::shared_mutex> lock(connections_lock_);
        release_message(failover_message_);
        failover_message_ = m;
    }
    send_failover(nullptr);
}

void server::send_failover(connection* c) {
    if (c != nullptr) {
        queue_message(*c, failover_message_);
        return;
    }
    std::shared_lock<std::shared_mutex> lock(connections_lock_);
    for (auto& each : connections_) queue_message(*each, failover_message_);
}

// A text counts as capabilities when flagged or when it starts with the 18-character prefix. It
// then replaces the stored text, empties the per-address cache and is re-sent to every connection.
// Any other text is stored, sent to current connections now, and sent to later ones by
// send_connection_metadata.
void server::add_metadata_text(const char* text, int64_t timecode, bool is_capabilities, bool take_lock) {
    if (text == nullptr) return;
    std::unique_lock<std::shared_mutex> lock(connections_lock_, std::defer_lock);
    if (take_lock) lock.lock();
    if (is_capabilities || std::strncmp(text, "<zav_capabilities ", 18) == 0) {
        for (auto& entry : capabilities_by_address_) release_message(entry.second);
        capabilities_by_address_.clear();
        try {
            capabilities_text_ = text;
        } catch (const std::exception&) {
            return;
        }
        for (auto& c : connections_) send_capabilities(c.get());
        return;
    }
    packet_buffer* m = make_application_message(text, static_cast<uint64_t>(timecode));
    if (m == nullptr) return;
    try {
        connection_metadata_.push_back(m);
    } catch (const std::exception&) {
        m->release();
        return;
    }
    // Queued while the write lock is still held, so a connection accepted meanwhile cannot get the
    // text twice (once stored, once sent); queuing never blocks.
    for (auto& c : connections_) queue_message(*c, m);
}

// Runs only inside add_connection, which already holds the write lock.
void server::send_connection_metadata(connection* c) {
    for (packet_buffer* m : connection_metadata_) queue_message(*c, m);
}

void server::clear_connection_metadata(bool take_lock) {
    std::unique_lock<std::shared_mutex> lock(connections_lock_, std::defer_lock);
    if (take_lock) lock.lock();
    for (auto*& m : connection_metadata_) release_message(m);
    connection_metadata_.clear();
}

// Clearing and adding happen under one lock, so a connection accepted in between never sees an
// empty or half-replaced set.
void server::replace_connection_metadata(const char* text, int64_t timecode) {
    std::unique_lock<std::shared_mutex> lock(connections_lock_);
    for (auto*& m : connection_metadata_) release_message(m);
    connection_metadata_.clear();
    add_metadata_text(text, timecode, false, false);
}

// Sets q_change_slow on the first element of the capabilities text and keeps one such attribute.
// When the text is empty or fails to parse, it builds a fresh element carrying
// web_control_template_, whose %IP% is later filled per address. The result is stored as the new
// capabilities text.
void server::merge_capabilities(bool q_change_slow) {
    std::unique_lock<std::shared_mutex> lock(connections_lock_);
    // Points at a string literal, so it outlives the document, which stores pointers rather than
    // copies.
    const char* value = q_change_slow ? "true" : "false";
    std::string text;
    try {
        // The whole document is printed again (children, text and later elements included), every
        // value escaped by the printer; only the first element's q_change_slow changes.
        Processing::ZAV::Plugins::Lib::parsed_xml parsed;
        rapidxml::xml_node<>* first = nullptr;
        if (!capabilities_text_.empty() &&
            Processing::ZAV::Plugins::Lib::application_xml_parse(capabilities_text_, parsed)) {
            for (auto* n = parsed.document.first_node(); n != nullptr && first == nullptr; n = n->next_sibling()) {
                if (n->type() == rapidxml::node_element) first = n;
            }
        }
        rapidxml::xml_document<>& document = parsed.document;
        if (first != nullptr) {
            bool set = false;
            for (auto* a = first->first_attribute(); a != nullptr;) {
                // Taken before a possible removal so the walk can go on.
                auto* next = a->next_attribute();
                if (std::string_view(a->name(), a->name_size()) == "q_change_slow") {
                    if (set) {
                        first->remove_attribute(a);
                    } else {
                        a->value(value);
                        set = true;
                    }
                }
                a = next;
            }
            if (!set) first->append_attribute(document.allocate_attribute("q_change_slow", value));
        } else {
            document.clear();
            auto* e = document.allocate_node(rapidxml::node_element, "zav_capabilities");
            document.append_node(e);
            e->append_attribute(document.allocate_attribute("q_change_slow", value));
            if (!web_control_template_.empty()) {
                e->append_attribute(document.allocate_attribute("web_control", web_control_template_.c_str(), 0,
                                                                web_control_template_.size()));
            }
        }
        rapidxml::print(std::back_inserter(text), document, rapidxml::print_no_indenting);
    } catch (const std::exception&) {
        return;
    }
    // is_capabilities is passed as true so the printed text is stored as capabilities whatever it
    // starts with; take_lock is false because the lock is held.
    add_metadata_text(text.c_str(), 0, true, false);
}

// When frames are not held, stand-by pictures have already gone out and the receiver's video
// version is 4 or lower, it gets a stand-by picture at once. Otherwise it is listed once as a
// waiter and the resend thread is woken.
void server::request_keyframe(connection* c, int video_version) {
    {
        std::unique_lock<std::mutex> lock(keyframe_mutex_);
        // Old receivers cannot show pre-compressed video: they get the stand-by pictures instead.
        if (!hold_frames_.load() && standby_sent_.load() && video_version <= 4) {
            lock.unlock();
            send_standby_picture_to(c);
            return;
        }
        bool present = false;
        for (connection* waiter : keyframe_waiters_) present = present || waiter == c;
        if (!present) keyframe_waiters_.push_back(c);
    }
    resend_wake_.notify_all();
}

void server::stop_holding_frames() {
    // Fast check without the lock, repeated under keyframe_mutex_, so the held keyframes are
    // released only once.
    if (!hold_frames_.load(std::memory_order_acquire)) return;
    {
        std::lock_guard<std::mutex> lock(keyframe_mutex_);
        if (!hold_frames_.load()) return;
        hold_frames_.store(false, std::memory_order_release);
        release_message(held_full_keyframe_);
        release_message(held_proxy_keyframe_);
    }
    // Wakes the resend thread, so waiters are served by asking the owner instead.
    resend_wake_.notify_all();
}

namespace {

void fill_standby_pack(buffer_pack& pack) {
    pack.init(packet_kind_video, 1);
    pack.slots[buffer_pack::full_key] = server::make_standby_picture(true);
    pack.slots[buffer_pack::proxy_key] = server::make_standby_picture(false);
}

}  // namespace

void server::send_standby_picture() {
    // exchange lets only the first call broadcast. Receivers that ask later get the picture
    // through request_keyframe.
    if (standby_sent_.exchange(true)) return;
    buffer_pack pack;
    fill_standby_pack(pack);
    if (!pack.has_content()) return;
    std::shared_lock<std::shared_mutex> lock(connections_lock_);
    for (auto& c : connections_) {
        buffer_item* item = c->queue_packet_direct(pack);
        if (item != nullptr) buffer_item::finish(item);
    }
}

void server::send_standby_picture_to(connection* c) {
    buffer_pack pack;
    fill_standby_pack(pack);
    if (!pack.has_content() || c == nullptr) return;
    buffer_item* item = c->queue_packet_direct(pack);
    if (item != nullptr) buffer_item::finish(item);
}

// The idle wait is the shorter of the maintenance period and the closing-log interval, at least 1
// ms. For example, a 1000 ms period and a 60000 ms interval give 1000 ms. With waiters it wakes
// every 250 ms while holding frames, otherwise every 50 ms. Owner calls for new keyframes are made
// after keyframe_mutex_ is released.
void server::resend_thread() {
    Processing::ZAV::Plugins::Lib::set_thread_name("zavs:resend");
    const uint32_t period_ms = owner_->maintenance_period_ms();
    const auto period = std::chrono::milliseconds(period_ms);
    // Monotonic, so a wall-clock step cannot stall keyframe service or housekeeping.
    auto last_maintenance = std::chrono::steady_clock::now();
    while (!stopping_.load(std::memory_order_acquire)) {
        bool want_proxy = false;
        bool want_full = false;
        {
            std::unique_lock<std::mutex> lock(keyframe_mutex_);
            // Idle, it still wakes once per closing-log interval for the summary lines.
            const auto idle = std::min<std::chrono::milliseconds>(
                period, std::chrono::milliseconds(std::max<int64_t>(closings_.interval_ns() / 1000000, 1)));
            const auto wait = keyframe_waiters_.empty() ? idle
                              : hold_frames_.load()     ? std::chrono::milliseconds(250)
                                                        : std::chrono::milliseconds(50);
            resend_wake_.wait_until(lock, std::chrono::steady_clock::now() + wait);
            const auto now = std::chrono::steady_clock::now();
            // Measured on steady_clock, so maintenance runs at most once per period however often
            // the thread is woken.
            if (now - last_maintenance >= period) {
                last_maintenance = now;
                owner_->on_maintenance();
            }
            log_overdue_closings(Processing::ZAV::Plugins::Lib::clock_ns());
            bool stop_marker = false;
            for (connection* waiter : keyframe_waiters_) stop_marker = stop_marker || waiter == nullptr;
            // The nullptr stop marker skips keyframe work; the loop then ends on stopping_.
            if (keyframe_waiters_.empty() || stop_marker) continue;
            if (hold_frames_.load()) {
                if (held_full_keyframe_ == nullptr && held_proxy_keyframe_ == nullptr) continue;
                buffer_pack pack;
                pack.init(packet_kind_video, 0);
                pack.slots[buffer_pack::full_key] = held_full_keyframe_;
                pack.slots[buffer_pack::proxy_key] = held_proxy_keyframe_;
                // Each waiter still awaiting a keyframe is sent the held ones on every pass, and
                // it leaves the list once awaits_keyframe turns false.
                for (auto it = keyframe_waiters_.begin(); it != keyframe_waiters_.end();) {
                    if ((*it)->awaits_keyframe()) {
                        if (held_keyframe_hook_) held_keyframe_hook_();
                        send_held_keyframes(pack, **it);
                    }
                    it = (*it)->awaits_keyframe() ? std::next(it) : keyframe_waiters_.erase(it);
                }
                continue;
            }
            for (connection* waiter : keyframe_waiters_) {
                bool flag = false;
                int selection = 0;
                // A selection of 1 asks for the full stream; any other value asks for the proxy.
                if (waiter->pending_keyframe_request(flag, selection) && flag) {
                    (selection == 1 ? want_full : want_proxy) = true;
                }
            }
            // Cleared each pass: a waiter whose request was not flagged needs to register again
            // through request_keyframe.
            keyframe_waiters_.clear();
        }
        if (!want_proxy && !want_full) continue;
        if (application_compressed_) {
            const uint8_t timecode[8] = {};
            owner_->on_metadata(timecode, keyframe_request_text);
        } else {
            // The code is 2 for both streams, 1 for full only and 0 for proxy only.
            owner_->on_keyframe_request(want_proxy && want_full ? 2 : want_full ? 1 : 0);
        }
    }
}

// Always asks for both streams, either as the keyframe-request text with a zero timecode or as
// code 2.
void server::request_keyframe_from_owner() {
    if (application_compressed_) {
        const uint8_t timecode[8] = {};
        owner_->on_metadata(timecode, keyframe_request_text);
    } else {
        owner_->on_keyframe_request(2);
    }
}

void server::send_version(connection* c) {
    if (c != nullptr) queue_message(*c, version_message_);
}

void server::send_identify(connection* c) {
    if (c != nullptr) queue_message(*c, identify_message_);
}

// A null c sends the echo to every connection. take_lock is false for callers that already hold
// connections_lock_.
void server::send_tally_echo(connection* c, bool take_lock) {
    std::shared_lock<std::shared_mutex> lock(connections_lock_, std::defer_lock);
    if (take_lock) lock.lock();
    if (tally_echo_message_ == nullptr) return;
    if (c != nullptr) {
        queue_message(*c, tally_echo_message_);
        return;
    }
    for (auto& each : connections_) queue_message(*each, tally_echo_message_);
}

// Returns a copy of the owner's allowed adapters, or an empty list when the owner gives none.
std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> server::adapter_list() {
    const auto* list = owner_->allowed_adapters();
    return list != nullptr ? *list : std::vector<Processing::ZAV::Plugins::Lib::subnet_entry>{};
}

}  // namespace zav::reference::send
