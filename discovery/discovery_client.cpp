/*
 * Keeps one TCP connection per client to a source-list server, on an I/O service shared by every
 * client of the process. connect starts an attempt with its own time-out; on_connect starts
 * reading; on_read hands the bytes to the splitter, whose complete documents parse_document turns
 * into a new sorted list in sources_. A failure or an oversized document goes through
 * on_disconnect to schedule_reconnect, whose timer calls connect again. Each handler holds
 * client_lock_ and counts down outstanding_, which the destructor waits on before freeing the
 * socket and timers. list_lock_ guards only sources_, so readers of the list never wait on network
 * work.
 */
#include "discovery/discovery_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include "foundation/clock.h"
#include "foundation/fork_locks.h"
#include "foundation/guarded_sort.h"
#include "foundation/logger.h"
#include "foundation/net_address.h"
#include "foundation/string_utils.h"

namespace zav::reference::mdns {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;
using Processing::ZAV::Config::logger;

constexpr uint16_t source_list_default_port = 5960;
// Bytes asked of each read; the splitter is built with the same size, so each prepare has that
// much room.
constexpr size_t read_size = 8192;

std::shared_ptr<logger> log() { return logger::get("zav_discovery"); }

// A function-local static exists from its first use, so the fork hook and instance() both see the
// same lock whatever the order of static initialisation.
std::shared_mutex& service_lock() {
    static std::shared_mutex lock;
    return lock;
}
// Held only to look at or make the service (its threads start; none is waited for): a fork holds it, so a
// forked child can make its clients.
[[maybe_unused]] const bool service_lock_forks =
    lib::hold_lock_across_fork<service_lock>(lib::fork_lock_rank::source_list_clients);

std::string trim_blanks(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

// The work guard keeps run() from returning while no handler is queued. With two threads, handlers
// of one client may run at once, which is why each handler takes client_lock_.
discovery_client::io_service::io_service() : work_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
}

// Dropping the guard lets run() return once the queued handlers are done, so the joins end. Every
// client holds a share, so this runs only after the last client's destructor has drained its own
// handlers.
discovery_client::io_service::~io_service() {
    work_.reset();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

// The weak_ptr lets the service end with its last client; the next client then makes a new one.
// The lock makes two clients created at once share one service.
std::shared_ptr<discovery_client::io_service> discovery_client::io_service::instance() {
    static std::weak_ptr<io_service> current;
    std::unique_lock<std::shared_mutex> guard(service_lock());
    if (auto live = current.lock(); live && !live->inherited()) return live;
    // A child's inherited service stays with the clients that hold it (kept there, never ended).
    std::shared_ptr<io_service> fresh(new io_service, lib::delete_unless_inherited<io_service>);
    current = fresh;
    return fresh;
}

discovery_client::discovery_client(i_discovery_update* owner, const asio::ip::tcp::endpoint& server,
                                   bool filter_by_groups, std::vector<std::string> groups, timing t)
    : service_(io_service::instance()),
      owner_(owner),
      server_(server),
      groups_(std::move(groups)),
      filter_by_groups_(filter_by_groups),
      timing_(std::move(t)),
      pacer_(timing_.pace),
      splitter_(timing_.max_document, read_size),
      parser_(source_limits{timing_.max_sources}.parse_budget(), true) {
    // schedule_reconnect indexes with size() - 1, so the list must never be empty.
    if (timing_.reconnect_delays.empty()) timing_.reconnect_delays.push_back(std::chrono::milliseconds(500));
    // connect() must run under the client lock, because its handlers may already run on the
    // service threads.
    std::lock_guard<std::mutex> guard(client_lock_);
    connect();
}

// stopped_ is set under the lock, so a handler that runs after this returns at once. Closing the
// socket and cancelling the timers makes every pending operation complete with an error. The lock
// is released before the wait, because those handlers take it; only once the count is zero can the
// socket and timers go.
discovery_client::~discovery_client() {
    {
        std::lock_guard<std::mutex> guard(client_lock_);
        stopped_ = true;
        if (socket_) {
            std::error_code ignored;
            socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket_->cancel(ignored);
            socket_->close(ignored);
        }
        if (connect_timer_) connect_timer_->cancel();
        if (reconnect_timer_) reconnect_timer_->cancel();
        if (read_pause_timer_) read_pause_timer_->cancel();
    }
    outstanding_.wait(0);
    std::lock_guard<std::mutex> guard(client_lock_);
    socket_.reset();
    connect_timer_.reset();
    reconnect_timer_.reset();
    read_pause_timer_.reset();
}

discovery_client::client_list discovery_client::create_all(i_discovery_update* owner,
                                                           const Processing::ZAV::Config::config& configuration,
                                                           const std::string& addresses, bool filter_by_groups,
                                                           const std::vector<std::string>& groups, const timing& t) {
    const std::string text = addresses.empty() ? configuration.get_string("zav.networks.ips") : addresses;
    timing settings = t;
    settings.max_sources = source_limits::from(configuration).per_peer;
    client_list clients;
    for (const std::string& piece : Processing::ZAV::Plugins::Lib::split_at_char(text, ',')) {
        // Blanks around an item would otherwise reach the system resolver and lose the item.
        const std::string item = trim_blanks(piece);
        if (item.empty()) continue;
        const lib::socket_address a = lib::resolve_endpoint(item, source_list_default_port);
        if (a.base.sa_family == AF_INET6) {
            log()->printf(Processing::ZAV::Config::log_debug, "source-list server %s skipped: IPv6 is not supported",
                          item.c_str());
            continue;
        }
        if (a.v4.sin_addr.s_addr == 0 || a.v4.sin_port == 0) continue;
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &a.v4.sin_addr, 4);
        clients.push_back(std::make_unique<discovery_client>(
            owner, asio::ip::tcp::endpoint(asio::ip::address_v4(bytes), ntohs(a.v4.sin_port)), filter_by_groups, groups,
            settings));
    }
    return clients;
}

// Each reset runs a destructor that waits for that client's handlers before the next one goes.
void discovery_client::destroy_all(client_list& clients) {
    for (auto& c : clients) c.reset();
    clients.clear();
}

void discovery_client::get_sources(std::vector<finder_source>& out) const {
    std::lock_guard<std::mutex> guard(list_lock_);
    out.insert(out.end(), sources_.begin(), sources_.end());
}

size_t discovery_client::count_sources() const {
    std::lock_guard<std::mutex> guard(list_lock_);
    return sources_.size();
}

uint64_t discovery_client::attempts() const {
    std::lock_guard<std::mutex> guard(client_lock_);
    return attempt_;
}

std::vector<std::chrono::steady_clock::time_point> discovery_client::attempt_start_times() const {
    std::lock_guard<std::mutex> guard(client_lock_);
    return attempt_starts_;
}

void discovery_client::close_socket() {
    if (!socket_) return;
    std::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
}

// Under the client lock.
void discovery_client::connect() {
    // Two completions are armed below, the connect and its time-out, so outstanding_ is counted up
    // once for each.
    if (!connect_timer_) connect_timer_.emplace(service_->context());
    close_socket();
    socket_.emplace(service_->context());
    // Each completion carries this number, so one from an earlier attempt can tell that a newer
    // socket has replaced its own.
    const uint64_t attempt = ++attempt_;
    if (attempt_starts_.size() < 16) attempt_starts_.push_back(std::chrono::steady_clock::now());
    outstanding_.count_up();
    std::error_code error;
    socket_->open(server_.protocol(), error);
    if (error) {
        // When open fails, the error is posted rather than handled here, so on_connect still runs
        // on the service and takes the count it owns.
        asio::post(service_->context(), [this, error, attempt] { on_connect(error, attempt); });
    } else {
        socket_->async_connect(server_, [this, attempt](const std::error_code& e) { on_connect(e, attempt); });
    }
    outstanding_.count_up();
    connect_timer_->expires_after(timing_.connect_timeout);
    connect_timer_->async_wait([this, attempt](const std::error_code& e) { on_connect_timeout(e, attempt); });
}

// A time-out that finds the attempt connected, replaced or cancelled does nothing.
void discovery_client::on_connect_timeout(const std::error_code& error, uint64_t attempt) {
    lib::latch_guard done(outstanding_);
    std::lock_guard<std::mutex> guard(client_lock_);
    if (error || stopped_ || connected_ || attempt != attempt_) return;
    // Aborts the pending connect; its completion then counts the attempt as failed.
    close_socket();
}

void discovery_client::on_connect(const std::error_code& error, uint64_t attempt) {
    lib::latch_guard done(outstanding_);
    std::lock_guard<std::mutex> guard(client_lock_);
    try {
        // A completion that lost the race with its time-out finds its socket gone.
        const bool current = attempt == attempt_ && socket_ && socket_->is_open();
        if (error || !current || stopped_) {
            connected_ = false;
            if (current) close_socket();
            if (!stopped_) schedule_reconnect();
            return;
        }
        // The cancelled time-out completes with an error and returns, which releases its count.
        if (connect_timer_) connect_timer_->cancel();
        // The next failure after a working connection waits the first delay again.
        failed_attempts_ = 0;
        connected_ = true;
        splitter_.clear();
        // A server that vanishes without closing is noticed by keep-alive.
        const int fd = socket_->native_handle();
        // With these values, probes start after 60 s without traffic and repeat every 10 s.
        const int on = 1, idle = 60, interval = 10;
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        start_read();
    } catch (const std::exception& e) {
        log()->printf(Processing::ZAV::Config::log_warning, "source-list client: %s", e.what());
    }
}

// Under the client lock, with a connected socket.
void discovery_client::start_read() {
    // Only one read is ever pending; the next starts from on_read or on_read_pause.
    char* room = splitter_.prepare(read_size);
    outstanding_.count_up();
    socket_->async_read_some(asio::buffer(room, read_size),
                             [this](const std::error_code& e, size_t n) { on_read(e, n); });
}

void discovery_client::on_read(const std::error_code& error, size_t bytes) {
    lib::latch_guard done(outstanding_);
    std::lock_guard<std::mutex> guard(client_lock_);
    if (stopped_) return;
    try {
        uint64_t documents = 0;
        if (!error && socket_ && on_data(bytes, documents)) {
            // charge returns the nanoseconds to wait before the next read. Zero or less reads at
            // once; a positive wait arms the pause timer instead, which slows a server that sends
            // too fast.
            const int64_t wait_ns = pacer_.charge(documents, bytes, lib::clock_ns());
            if (wait_ns <= 0) {
                start_read();
                return;
            }
            if (!read_pause_timer_) read_pause_timer_.emplace(service_->context());
            outstanding_.count_up();
            read_pause_timer_->expires_after(std::chrono::nanoseconds(wait_ns));
            read_pause_timer_->async_wait([this](const std::error_code& e) { on_read_pause(e); });
            return;
        }
        // Reached on a read error (end of stream included), a missing socket, or a document over
        // the limit.
        on_disconnect();
        if (!stopped_) schedule_reconnect();
    } catch (const std::exception& e) {
        log()->printf(Processing::ZAV::Config::log_warning, "source-list client: %s", e.what());
    }
}

void discovery_client::on_read_pause(const std::error_code& error) {
    lib::latch_guard done(outstanding_);
    std::lock_guard<std::mutex> guard(client_lock_);
    // The connection may have ended while the pause ran; then no read is started.
    if (error || stopped_ || !connected_ || !socket_) return;
    try {
        start_read();
    } catch (const std::exception& e) {
        log()->printf(Processing::ZAV::Config::log_warning, "source-list client: %s", e.what());
    }
}

// Under the client lock.
bool discovery_client::on_data(size_t bytes, uint64_t& documents) {
    // commit calls the callback once for each complete document in the new bytes. It returns false
    // when a pending document has grown past max_document.
    const bool kept = splitter_.commit(bytes, [this, &documents](char* document, size_t) {
        ++documents;
        parse_document(document);
    });
    if (!kept) {
        log()->printf(Processing::ZAV::Config::log_debug,
                      "source-list server %s: document over %zu bytes, disconnecting",
                      server_.address().to_string().c_str(), timing_.max_document);
    }
    return kept;
}

// Under the client lock.
void discovery_client::parse_document(char* text) {
    source_list_reader reader;
    reader.filter_by_groups = filter_by_groups_;
    reader.groups = groups_;
    reader.max_sources = timing_.max_sources;
    // The reader stores the server address as its four bytes in network order.
    if (server_.address().is_v4()) {
        const auto bytes = server_.address().to_v4().to_bytes();
        std::memcpy(&reader.server_ipv4, bytes.data(), 4);
    }
    std::vector<finder_source> records;
    try {
        const source_list_reading reading = read_source_list_document(text, reader, parser_, records);
        // A document that is not read leaves the previous list as it was.
        if (reading.result != source_list_reading::outcome::read) return;
        if (reading.dropped > 0) {
            note_dropped_sources(dropped_note_,
                                 lib::format_string("source-list server %s:%u", server_.address().to_string().c_str(),
                                                    static_cast<unsigned>(server_.port())),
                                 reading.dropped, timing_.max_sources);
        }
    } catch (const std::exception& e) {
        // Gives the parser's region back, so a failed document keeps none of its memory.
        parser_.release();
        log()->printf(Processing::ZAV::Config::log_warning, "source-list client: %s", e.what());
        return;
    }
    // Sorting lets the comparison below find an unchanged list and skip the owner's callback; it
    // also makes get_sources return records in order.
    lib::guarded_sort(records, finder_source_order);
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(list_lock_);
        if (records != sources_) {
            sources_.swap(records);
            changed = true;
        }
    }
    // The replaced list is freed outside the list lock, and before the owner reads the new one.
    std::vector<finder_source>().swap(records);
    if (changed) owner_->on_discovery_update(this);
}

// Under the client lock.
void discovery_client::on_disconnect() {
    connected_ = false;
    close_socket();
    splitter_.clear();
    // The parser's region goes with the connection; the next server's documents map a new one if
    // they need it.
    parser_.release();
    std::vector<finder_source> gone;
    {
        std::lock_guard<std::mutex> guard(list_lock_);
        gone.swap(sources_);
    }
    // The list's memory goes with its server: freed outside the list lock, before the owner hears.
    const bool had_records = !gone.empty();
    std::vector<finder_source>().swap(gone);
    if (had_records) owner_->on_discovery_update(this);
}

// Under the client lock.
void discovery_client::schedule_reconnect() {
    if (!reconnect_timer_) reconnect_timer_.emplace(service_->context());
    // With the default delays {500, 500, 1000, 5000, 10000} ms, failures 0, 1, 2, 3 wait 500, 500,
    // 1000, 5000 ms, and every later one waits 10000 ms.
    const size_t index = std::min<size_t>(failed_attempts_, timing_.reconnect_delays.size() - 1);
    ++failed_attempts_;
    outstanding_.count_up();
    reconnect_timer_->expires_after(timing_.reconnect_delays[index]);
    reconnect_timer_->async_wait([this](const std::error_code& e) { on_reconnect_timer(e); });
}

// Cancellation from the destructor arrives as an error, and then no new connect is started.
void discovery_client::on_reconnect_timer(const std::error_code& error) {
    lib::latch_guard done(outstanding_);
    std::lock_guard<std::mutex> guard(client_lock_);
    if (error || stopped_) return;
    try {
        connect();
    } catch (const std::exception& e) {
        log()->printf(Processing::ZAV::Config::log_warning, "source-list client: %s", e.what());
    }
}

}  // namespace zav::reference::mdns
