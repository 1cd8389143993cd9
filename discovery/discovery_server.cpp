/*
 * Serves a list of sources over TCP to every client that connects, and pushes a fresh list
 * whenever that list changes. The accept thread admits each client under a server-wide limit and a
 * per-host limit, then gives it a connection with one send thread and one receive thread. The
 * publish thread waits for finder changes (add_service and remove_service signal them too), builds
 * an XML document from the registered services plus the finder's other sources, and queues it on
 * every connection. A connection takes itself off the list when its last thread ends, and is
 * joined later by reap_finished. The process-wide instance sits behind a weak pointer guarded by
 * two fork-aware locks.
 */
#include "discovery/discovery_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rapidxml/rapidxml_print.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>

#include "discovery/finder.h"
#include "foundation/clock.h"
#include "foundation/fork_locks.h"
#include "foundation/logger.h"
#include "foundation/thread_utils.h"

namespace zav::reference::mdns {

namespace {

using Processing::ZAV::Config::logger;
namespace lib = Processing::ZAV::Plugins::Lib;

// Size of the buffer the receive thread fills and throws away; nothing a client sends is ever
// parsed.
constexpr size_t discard_block = 8192;

// Looks the logger up by name on every call.
std::shared_ptr<logger> server_log() { return logger::get("zav_discovery"); }

// The process's server. Its slot is looked at and set under a lock held briefly, which a fork holds; the
// making of a server (whose finder may resolve discovery servers' names) is serialised by a lock of
// its own that a fork does not wait for: a forked child makes it anew, and should a thread of its
// parent have been making a server then, the slot is still empty there and the child makes its own.
std::mutex server_slot_lock;
std::mutex server_making_lock;

// Both flags exist only for the side effect of registering their lock with the fork handling at
// the given rank; no shown code reads them.
[[maybe_unused]] const bool server_slot_forks =
    lib::hold_lock_across_fork<server_slot_lock>(lib::fork_lock_rank::source_list_server);
[[maybe_unused]] const bool server_making_forks =
    lib::renew_lock_after_fork<server_making_lock>(lib::fork_lock_rank::source_list_server_making);

// A refused option is ignored, so the socket keeps the kernel default for it.
void set_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

// Whole seconds only; tv_usec stays zero. With SO_SNDTIMEO or SO_RCVTIMEO, a blocked send or recv
// returns EAGAIN after that long instead of waiting for good.
void set_timeout(int fd, int name, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

}  // namespace

// ---- documents ----

rapidxml::xml_node<>* discovery_server::make_service_node(rapidxml::xml_document<>& doc, const finder_source& source) {
    using rapidxml::node_element;
    // The name attribute and the group texts point into the record's strings without copying them,
    // which is why the record must outlive the printing. The port text is a temporary, so it is
    // copied into the document's pool with allocate_string.
    rapidxml::xml_node<>* service = doc.allocate_node(node_element, "service");
    service->append_attribute(doc.allocate_attribute("name", source.name.c_str(), 0, source.name.size()));
    const std::string port = std::to_string(source.port);
    service->append_attribute(
        doc.allocate_attribute("port", doc.allocate_string(port.c_str(), port.size()), 0, port.size()));
    // A flag is written as "true" only when it is set; a clear flag leaves no attribute at all.
    if (source.routing) service->append_attribute(doc.allocate_attribute("routing", "true"));
    if (source.routing_server) service->append_attribute(doc.allocate_attribute("routing_server", "true"));
    // The groups element appears only when there is at least one group.
    if (!source.groups.empty()) {
        rapidxml::xml_node<>* groups = doc.allocate_node(node_element, "groups");
        service->append_node(groups);
        for (const std::string& g : source.groups)
            groups->append_node(doc.allocate_node(node_element, "group", g.c_str(), 0, g.size()));
    }
    return service;
}

discovery_server::document discovery_server::build_document(const std::vector<finder_source>& sources) {
    // Linked with prepend_node only, the services back to front: append_node reads a node's last-child
    // link, which rapidxml leaves unset while the node has no children, and after a call the compiler
    // cannot see into it cannot tell that the read never happens then (-Wmaybe-uninitialized).
    rapidxml::xml_document<> doc;
    rapidxml::xml_node<>* root = doc.allocate_node(rapidxml::node_element, "zav");
    doc.prepend_node(root);
    rapidxml::xml_node<>* services = doc.allocate_node(rapidxml::node_element, "services");
    root->prepend_node(services);
    // Going backwards with prepend keeps the input order: for sources A, B, C it prepends C, then
    // B, then A, which gives A, B, C.
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) services->prepend_node(make_service_node(doc, *it));
    auto text = std::make_shared<std::string>();
    rapidxml::print(std::back_inserter(*text), doc, rapidxml::print_no_indenting);
    // The NUL counts in size(), so send_all sends it too: a printed document of n characters goes
    // out as n+1 bytes.
    text->push_back('\0');
    return text;
}

// ---- connection ----

discovery_server::connection::connection(discovery_server& owner, int socket, uint32_t peer_address,
                                         uint64_t accept_order)
    : owner_(owner), peer_address_(peer_address), accept_order_(accept_order), socket_(socket) {
    // Role 0 sends and role 1 receives; live_threads_ starts at 2 to match these two threads.
    send_thread_ = std::thread([this] { run(0); });
    // If the receive thread cannot start, the sender is stopped and joined before rethrowing,
    // because destroying a joinable std::thread terminates the process. live_threads_ never
    // reaches zero here, so the descriptor stays open for the caller to close.
    try {
        receive_thread_ = std::thread([this] { run(1); });
    } catch (...) {
        stop_sending();
        send_thread_.join();
        throw;
    }
}

// Runs from reap_finished on another thread, after both threads have ended. By then run has
// normally closed the socket and set it to -1, so the close here covers only a descriptor nothing
// else closed.
discovery_server::connection::~connection() {
    if (send_thread_.joinable()) send_thread_.join();
    if (receive_thread_.joinable()) receive_thread_.join();
    if (socket_ >= 0) ::close(socket_);
}

void discovery_server::connection::queue_document(document d) {
    {
        std::lock_guard<std::mutex> guard(queue_lock_);
        next_ = std::move(d);  // each document is a full snapshot: an unsent older one is not needed
    }
    queue_condition_.notify_one();
}

void discovery_server::connection::stop_sending() {
    {
        std::lock_guard<std::mutex> guard(queue_lock_);
        stop_ = true;
    }
    queue_condition_.notify_one();
}

void discovery_server::connection::close() {
    stop_sending();
    // Only shut down: the descriptor stays ours until the last thread closes it, so its number cannot
    // be handed to another socket while a thread still uses it.
    std::lock_guard<std::mutex> guard(state_lock_);
    if (socket_ >= 0 && !shut_) {
        ::shutdown(socket_, SHUT_RDWR);
        shut_ = true;
    }
}

// Retries after EINTR and after the 1 s send time-out (EAGAIN), so a client that stops reading
// keeps this loop going until the kernel reports a hard error. MSG_NOSIGNAL makes a closed peer
// give EPIPE instead of raising SIGPIPE.
bool discovery_server::connection::send_all(const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::send(socket_, bytes, count, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Returns true only once the whole buffer is full. A peer that closes (n == 0) or any other error
// gives false.
bool discovery_server::connection::recv_all(char* buffer, size_t count) {
    while (count > 0) {
        const auto start = std::chrono::steady_clock::now();
        const ssize_t n = ::recv(socket_, buffer, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The receive time-out expired: go on. Back within 1 ms it is a real failure.
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(1)) continue;
            return false;
        }
        if (n <= 0) return false;
        buffer += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Takes the pending document out under the lock and sends it outside the lock, so queue_document
// never waits on a slow send. A stop request wins over a pending document, and a failed send ends
// the thread.
void discovery_server::connection::send_loop() {
    lib::set_thread_name("disc:send");
    for (;;) {
        document d;
        {
            std::unique_lock<std::mutex> guard(queue_lock_);
            queue_condition_.wait(guard, [this] { return stop_ || next_ != nullptr; });
            if (stop_) return;
            d = std::move(next_);
        }
        if (!send_all(d->data(), d->size())) return;
    }
}

// Reads and discards until the peer closes or an error occurs, then stops the sender so that both
// threads end together.
void discovery_server::connection::receive_loop() {
    lib::set_thread_name("disc:recv");
    std::vector<char> block(discard_block);
    while (recv_all(block.data(), block.size())) {}
    stop_sending();
}

// Example: the client disconnects, so the receive thread stops the sender and drops live_threads_
// from 2 to 1 and returns. The sender wakes on stop_, drops the count to 0, closes the descriptor
// and removes the connection.
void discovery_server::connection::run(int role) {
    try {
        if (role == 0) {
            send_loop();
        } else {
            receive_loop();
        }
    } catch (const std::exception& e) {
        server_log()->printf(Processing::ZAV::Config::log_warning, "source-list connection: %s", e.what());
        // Stops the sender on the way out, so an exception in either thread also ends the other
        // one.
        stop_sending();
    }
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(state_lock_);
        // Counting under state_lock_ makes exactly one thread the last, and only that thread
        // closes the descriptor.
        last = --live_threads_ == 0;
        if (last && socket_ >= 0) {
            ::shutdown(socket_, SHUT_RDWR);
            ::close(socket_);
            socket_ = -1;
        }
    }
    if (!last) {
        // The other thread may be blocked in a receive: shut the socket down so it ends too.
        std::lock_guard<std::mutex> guard(state_lock_);
        if (role == 0 && socket_ >= 0 && !shut_) {
            ::shutdown(socket_, SHUT_RDWR);
            shut_ = true;
        }
        return;
    }
    // Moves this object to finished_. This thread must not touch any member after this call, since
    // reap_finished may destroy the object.
    owner_.remove_connection(this);
}

// ---- server ----

std::shared_ptr<discovery_server> discovery_server::instance() {
    // The server lives only while some caller holds the shared pointer; once every holder drops
    // it, the next call makes a new one.
    static std::weak_ptr<discovery_server> current;
    {
        std::lock_guard<std::mutex> guard(server_slot_lock);
        if (auto live = current.lock()) return live;
    }
    // Serialises construction so that two callers never both build a server and both bind the
    // port; the slot is checked again under it.
    std::lock_guard<std::mutex> making(server_making_lock);
    {
        std::lock_guard<std::mutex> guard(server_slot_lock);
        if (auto live = current.lock()) return live;
    }
    auto& configuration = Processing::ZAV::Config::config::global();
    settings s;
    // A negative configuration value is clamped to 0, which means no per-host share.
    s.max_connections_per_host =
        static_cast<size_t>(std::max(0, configuration.get_int("zav.send.connections_per_host")));
    // Deleted through delete_unless_inherited rather than plain delete.
    std::shared_ptr<discovery_server> fresh(new discovery_server(configuration, s),
                                            Processing::ZAV::Plugins::Lib::delete_unless_inherited<discovery_server>);
    std::lock_guard<std::mutex> guard(server_slot_lock);
    current = fresh;
    return fresh;
}

discovery_server::discovery_server(const Processing::ZAV::Config::config& configuration, settings s)
    : log_(logger::get("zav_discovery")), settings_(s), port_(s.port) {
    // SO_REUSEPORT lets several processes bind the same port. If any step fails, listener_ stays
    // -1 and no finder or thread is made, so listening() returns false.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    bool ok = fd >= 0;
    if (ok) {
        const int on = 1;
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Listen backlog of 128 pending connections.
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 128) == 0;
    }
    if (!ok) {
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
        log_->printf(Processing::ZAV::Config::log_debug, "source-list server: port %d not available", port_);
        return;
    }
    listener_ = fd;
    // The finder must exist before the publish thread starts, because that thread dereferences it
    // without checking.
    finder_ = std::make_unique<finder>(configuration, "_zav._tcp", false, "", false, "", true, false, false, false);
    accept_thread_ = std::thread([this] { accept_loop(); });
    publish_thread_ = std::thread([this] { publish_loop(); });
}

// The order matters. Setting stop and shutting the listener down wakes accept; joining the accept
// thread ensures no new connections; then every connection is closed and the destructor waits
// until all have left the list.
discovery_server::~discovery_server() {
    stop_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(listen_lock_);
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
    }
    listen_condition_.notify_all();
    if (accept_thread_.joinable()) accept_thread_.join();
    {
        std::lock_guard<std::mutex> guard(listen_lock_);
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }
    {
        std::unique_lock<std::mutex> guard(list_lock_);
        for (auto& c : connections_) c->close();
        // The wait releases list_lock_, so the connection threads can call remove_connection.
        list_empty_.wait(guard, [this] { return connections_.empty(); });
    }
    reap_finished();
    // INT64_MAX makes every rule's interval count as passed, so all unsaid counts are logged
    // before the object goes.
    log_overdue_closings(INT64_MAX);
    if (finder_) {
        // Sets the finder's change flag, which wakes the publish thread blocked in
        // wait_for_change; it then sees stop_ and returns before the finder is destroyed.
        finder_->on_changed();
        if (publish_thread_.joinable()) publish_thread_.join();
        finder_.reset();
    }
}

bool discovery_server::listening() const {
    std::lock_guard<std::mutex> guard(listen_lock_);
    return listener_ >= 0;
}

size_t discovery_server::connection_count() {
    std::lock_guard<std::mutex> guard(list_lock_);
    return connections_.size();
}

// Ids start at 0 and only grow, so an id is never reused during the server's life. The port is cut
// to 16 bits, so 70000 is stored as 4464.
int discovery_server::add_service(const std::string& name, int port, const std::vector<std::string>& groups,
                                  bool routing, bool routing_server) {
    // Its threads and its listing are the parent's: a forked child's sender is not listed, and takes
    // none of the locks and waits that the parent's threads may have held at the fork.
    if (inherited()) return -1;
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(services_lock_);
        id = next_id_++;
        finder_source& record = services_[id];
        record.name = name;
        record.port = static_cast<uint16_t>(port);
        record.groups = groups;
        record.routing = routing ? 1 : 0;
        record.routing_server = routing_server ? 1 : 0;
    }
    // The change signal wakes the publish loop, which builds and pushes a new document; without a
    // finder nothing is published.
    if (finder_) finder_->on_changed();
    return id;
}

// An unknown or already removed id erases nothing and signals no change.
void discovery_server::remove_service(int id) {
    if (inherited()) return;
    size_t erased = 0;
    {
        std::lock_guard<std::mutex> guard(services_lock_);
        erased = services_.erase(id);
    }
    if (erased > 0 && finder_) finder_->on_changed();
}

// Called on a connection's own thread, which cannot destroy the object (that would join itself),
// so the object is parked in finished_.
void discovery_server::remove_connection(connection* c) {
    std::lock_guard<std::mutex> guard(list_lock_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() != c) continue;
        // Joined later, by the accept loop or the destructor: this thread is one of its own.
        finished_.push_back(std::move(*it));
        connections_.erase(it);
        break;
    }
    // Wakes the destructor, which is waiting for the list to empty.
    if (connections_.empty()) list_empty_.notify_all();
}

// Swaps under the lock and destroys outside it, so the thread joins done by the connection
// destructors do not hold list_lock_.
void discovery_server::reap_finished() {
    std::vector<std::unique_ptr<connection>> done;
    {
        std::lock_guard<std::mutex> guard(list_lock_);
        done.swap(finished_);
    }
    done.clear();
}

void discovery_server::accept_loop() {
    lib::set_thread_name("disc:accept");
    while (!stop_.load(std::memory_order_acquire)) {
        // Finished connections are joined each time round the loop, that is, whenever a client
        // arrives or accept fails.
        reap_finished();
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // An error after stop_ is set is the shutdown from the destructor, so the loop ends.
            if (stop_.load(std::memory_order_acquire)) break;
            if (error == EINTR || error == ECONNABORTED) continue;
            // Out of descriptors or memory: serving goes on once some are free again.
            log_->printf(Processing::ZAV::Config::log_warning, "source-list server: accept failed: %s",
                         std::strerror(error));
            std::unique_lock<std::mutex> guard(listen_lock_);
            // Backs off 100 ms, or less if the destructor notifies, before trying accept again.
            listen_condition_.wait_for(guard, std::chrono::milliseconds(100), [this] { return stop_.load(); });
            continue;
        }
        set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
        set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        set_timeout(fd, SO_SNDTIMEO, 1);
        set_timeout(fd, SO_RCVTIMEO, 1);
        // The kernel counts the user time-out from the last packet received: probes that started after
        // 60 s would lie beyond the 10 s at once, and one probe lost on a quiet connection would end it.
        // Starting after 5 s and probing every second fits several probes inside it.
        set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 5);
        set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
        set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, 10000);
        // Logs summary lines for any rule whose interval has passed.
        log_overdue_closings(lib::clock_ns());
        // The same pair of locks as the publish loop. A new connection therefore either gets the
        // document current here and joins the list before the next publish, or sees the newer one;
        // no document is missed in between.
        std::scoped_lock both(document_lock_, list_lock_);
        lib::closing_rule rule = lib::closing_rule::none;
        if (!admit(peer.sin_addr.s_addr, rule)) {
            ::close(fd);
            log_closing(rule, peer.sin_addr.s_addr);
            continue;
        }
        try {
            // Accept order counts from 1. A client accepted before the first publish receives
            // nothing until that publish happens.
            auto c = std::make_unique<connection>(*this, fd, peer.sin_addr.s_addr, ++accepted_count_);
            if (current_) c->queue_document(current_);
            connections_.push_back(std::move(c));
        } catch (const std::exception& e) {
            // The failed constructor has already joined its send thread and did not close the
            // descriptor, so it is closed here.
            log_->printf(Processing::ZAV::Config::log_warning, "source-list server: no connection: %s", e.what());
            ::close(fd);
        }
    }
}

namespace {

std::string dotted_ipv4(uint32_t address) {
    // "UNK" stays in the buffer if inet_ntop fails.
    char text[INET_ADDRSTRLEN] = "UNK";
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

// Runs with list_lock_ held. An index in held matches the same index in open, so an eviction's
// index picks out the connection to close.
bool discovery_server::admit(uint32_t peer, lib::closing_rule& rule) {
    // Clients already closed (their threads are ending) hold no slot; no client takes a stream.
    std::vector<lib::held_connection> held;
    std::vector<connection*> open;
    for (const auto& c : connections_) {
        {
            std::lock_guard<std::mutex> guard(c->state_lock_);
            if (c->shut_ || c->socket_ < 0) continue;
        }
        held.push_back({c->peer_address_, c->accept_order_, false});
        open.push_back(c.get());
    }
    const lib::admission admitted =
        lib::admit_or_make_room({settings_.max_connections, settings_.max_connections_per_host}, held, peer);
    rule = admitted.rule;
    if (const lib::eviction& e = admitted.made_room;
        rule == lib::closing_rule::none && e.index != lib::eviction::none) {
        connection* victim = open[e.index];
        // The victim is only shut down; its own threads then end and remove it. The new client is
        // still admitted.
        victim->close();
        log_closing(lib::closing_rule::made_room, victim->peer_address_,
                    "the server was full and its host held " + std::to_string(e.victim_host) +
                        " clients; it gave its slot to " + dotted_ipv4(peer) + ", whose host held " +
                        std::to_string(e.new_host));
    }
    return rule == lib::closing_rule::none;
}

// Each rule logs at most once per interval; unsaid counts the lines suppressed since then.
// Example: with max_connections 256, a server_full line reads "it already serves 256 clients".
void discovery_server::log_closing(lib::closing_rule rule, uint32_t peer, const std::string& detail) {
    uint64_t unsaid = 0;
    if (!closings_.due(rule, lib::clock_ns(), unsaid)) return;
    std::string why = detail;
    if (why.empty()) {
        const bool full = rule == lib::closing_rule::server_full;
        why = std::string(full ? "it already serves " : "its host already holds ") +
              std::to_string(full ? settings_.max_connections : settings_.max_connections_per_host) + " clients";
    }
    const std::string more =
        unsaid == 0 ? std::string() : " (and " + std::to_string(unsaid) + " more by this rule since its last line)";
    log_->printf(Processing::ZAV::Config::log_warning, "source-list server closed a connection from %s: %s%s",
                 dotted_ipv4(peer).c_str(), why.c_str(), more.c_str());
}

// Only the three closing rules are checked. A rule with suppressed closings gets a line once its
// interval has passed at now_ns.
void discovery_server::log_overdue_closings(int64_t now_ns) {
    for (const lib::closing_rule rule :
         {lib::closing_rule::server_full, lib::closing_rule::host_share, lib::closing_rule::made_room}) {
        const uint64_t unsaid = closings_.overdue(rule, now_ns);
        if (unsaid == 0) continue;
        const char* why = rule == lib::closing_rule::server_full  ? "the server was full"
                          : rule == lib::closing_rule::host_share ? "their host already held its share"
                                                                  : "they gave their slots to hosts that held fewer";
        log_->printf(Processing::ZAV::Config::log_warning,
                     "source-list server closed %llu more %s since its last line by this rule: %s",
                     static_cast<unsigned long long>(unsaid), unsaid == 1 ? "connection" : "connections", why);
    }
}

void discovery_server::publish_loop() {
    lib::set_thread_name("disc:find");
    for (;;) {
        if (stop_.load(std::memory_order_acquire)) return;
        // With the maximum timeout the wait is untimed; it returns on a change, and the
        // destructor's on_changed is such a change.
        finder_->wait_for_change(std::numeric_limits<int64_t>::max());
        if (stop_.load(std::memory_order_acquire)) return;
        std::vector<finder_source> records;
        {
            std::lock_guard<std::mutex> guard(services_lock_);
            // Copied under services_lock_; the map keeps the service records in id order, so they
            // are listed in the order they were registered.
            for (const auto& [id, record] : services_) records.push_back(record);
        }
        std::set<uint16_t> own_ports;
        for (const auto& r : records) own_ports.insert(r.port);
        // A finder source on the port of a registered sender is that sender, announced again.
        for (finder_source& s : finder_->get_current_sources()) {
            // Any finder source whose port matches a registered service's port is dropped, from
            // whatever address it comes.
            if (own_ports.count(s.port) == 0) records.push_back(std::move(s));
        }
        document d = build_document(records);
        std::scoped_lock both(document_lock_, list_lock_);
        // current_ is what later-accepted clients receive first; every open connection gets the
        // same shared document.
        current_ = d;
        for (auto& c : connections_) c->queue_document(d);
    }
}

}  // namespace zav::reference::mdns
