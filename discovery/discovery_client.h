// A source-list client: one kept TCP connection to another machine's source-list server (port 5960
// by default), the latest list of sources it pushed, and a reconnect with growing delays when the
// connection fails. All clients of the process share one I/O service with two threads.
// Limits: IPv4 servers only (records carry the server's IPv4 address); a pending document above
// max_source_list_document ends the connection; a silent server is found by TCP keep-alive; one
// server lists at most max_sources sources (the rest dropped and logged, rate-limited), a document
// that needs more parser memory than that bound allows is read a "service" at a time
// (peer_limits.h), and a server that sends faster than its pace is read more slowly (read_pacer.h).
//
// Fork: a forked child inherits the service without its threads, and its descriptors (the epoll set
// among them) are shared with the parent's: a client the child made on it would never end (nothing runs
// its handlers) and would register the child's sockets in the parent's epoll set. So a client made in a
// child gets a service of the child's own, and the inherited one is kept as it is, never ended there.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/bounded_xml.h"
#include "discovery/i_discovery_update.h"
#include "discovery/nul_splitter.h"
#include "discovery/peer_limits.h"
#include "discovery/read_pacer.h"
#include "discovery/source_list_document.h"
#include "foundation/config.h"
#include "foundation/finder_source.h"
#include "foundation/fork_generation.h"
#include "foundation/latch.h"

namespace zav::reference::mdns {

struct discovery_client_timing {
    std::chrono::milliseconds connect_timeout{2000};
    // Indexed by the failed attempts since the last connect; the last entry repeats.
    std::vector<std::chrono::milliseconds> reconnect_delays{
        std::chrono::milliseconds(500), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
        std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
    size_t max_document = max_source_list_document;
    // Sources one server may list (create_all takes it from the configuration).
    size_t max_sources = source_limits::default_per_peer;
    read_pace pace;
};

class discovery_client {
public:
    // The process-wide I/O service of every client: one context, two threads, alive while a client
    // holds a share.
    class io_service {
    public:
        io_service();
        ~io_service();
        io_service(const io_service&) = delete;
        io_service& operator=(const io_service&) = delete;
        static std::shared_ptr<io_service> instance();
        asio::io_context& context() { return context_; }
        // Made before a fork that made this process.
        bool inherited() const { return owner_.inherited(); }

    private:
        Processing::ZAV::Plugins::Lib::fork_owner owner_;
        asio::io_context context_;
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
        std::vector<std::thread> threads_;
    };

    using timing = discovery_client_timing;

    using client_list = std::vector<std::unique_ptr<discovery_client>>;

    discovery_client(i_discovery_update* owner, const asio::ip::tcp::endpoint& server, bool filter_by_groups,
                     std::vector<std::string> groups, timing t = {});
    ~discovery_client();
    discovery_client(const discovery_client&) = delete;
    discovery_client& operator=(const discovery_client&) = delete;

    // One client per IPv4 endpoint of the address text, or of "zav.networks.ips" when it is empty; the
    // per-server bound comes from the configuration.
    static client_list create_all(i_discovery_update* owner, const Processing::ZAV::Config::config& configuration,
                                  const std::string& addresses, bool filter_by_groups,
                                  const std::vector<std::string>& groups, const timing& t = {});
    static void destroy_all(client_list& clients);

    // Appends copies of the current records (sorted).
    void get_sources(std::vector<finder_source>& out) const;
    size_t count_sources() const;
    const asio::ip::tcp::endpoint& server() const { return server_; }
    // Connection attempts started so far (for tests and diagnostics).
    uint64_t attempts() const;
    // When the first attempts started (at most 16 kept), taken as each starts, so that a test reads
    // the spacing of attempts without depending on how promptly it looks.
    std::vector<std::chrono::steady_clock::time_point> attempt_start_times() const;

private:
    void connect();
    void on_connect(const std::error_code& error, uint64_t attempt);
    void on_connect_timeout(const std::error_code& error, uint64_t attempt);
    void start_read();
    void on_read(const std::error_code& error, size_t bytes);
    void on_read_pause(const std::error_code& error);
    // False when the connection should end.
    bool on_data(size_t bytes, uint64_t& documents);
    void parse_document(char* text);
    void on_disconnect();
    void schedule_reconnect();
    void on_reconnect_timer(const std::error_code& error);
    void close_socket();

    std::shared_ptr<io_service> service_;
    i_discovery_update* owner_;
    asio::ip::tcp::endpoint server_;
    std::vector<std::string> groups_;
    bool filter_by_groups_;
    timing timing_;
    Processing::ZAV::Plugins::Lib::latch outstanding_;

    mutable std::mutex client_lock_;  // every member below except the list
    bool stopped_ = false;
    bool connected_ = false;
    std::optional<asio::ip::tcp::socket> socket_;
    uint64_t attempt_ = 0;  // number of the current connect attempt
    std::vector<std::chrono::steady_clock::time_point> attempt_starts_;
    unsigned failed_attempts_ = 0;  // since the last successful connect
    std::optional<asio::steady_timer> connect_timer_;
    std::optional<asio::steady_timer> reconnect_timer_;
    std::optional<asio::steady_timer> read_pause_timer_;
    read_pacer pacer_;
    nul_splitter splitter_;
    bounded_xml parser_;
    drop_note dropped_note_;

    mutable std::mutex list_lock_;
    std::vector<finder_source> sources_;
};

}  // namespace zav::reference::mdns
