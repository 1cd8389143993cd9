// The process-wide source-list server: listens on TCP 5960 of every IPv4 interface (with address and
// port reuse, so every sending process of a machine can), and pushes to each connected client a
// document listing this process's senders followed by the other sources of this machine that its
// own finder sees. A fresh document goes out on every change; whatever a client sends is discarded.
// Threads: "disc:accept" and "disc:find", and per connection "disc:send" and "disc:recv".
// Limits: at most max_connections clients, and at most max_connections_per_host of them from one host
// address (further ones are closed at once). Clients never speak here, so there is no first-message
// time-out, and an idle client may stay as long as it likes; so when the server is full, a client from
// a host that holds at least two fewer than another takes the slot of that host's newest client (the
// eviction rule of connection_admission.h; no client here takes a stream). A stranger holding idle
// connections from many addresses therefore cannot lock out another machine's finder. Each closing is
// logged with its rule, at most one line per rule every 10 s, and the unsaid ones are counted at the
// next accept after that. A connection holds only the document it is sending and the newest unsent
// one, each a full snapshot.
// Fork: a forked child that inherited the process's server keeps it as it is at its end (its threads
// are the parent's, and its listening socket and connections too: shutting them down would end them for
// the parent). A sender the child makes is not listed by it.
#pragma once

#include <netinet/in.h>
#include <rapidxml/rapidxml.hpp>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/connection_admission.h"
#include "foundation/finder_source.h"
#include "foundation/fork_generation.h"
#include "foundation/library_context.h"
#include "foundation/logger.h"

namespace zav::reference::mdns {

class finder;

struct source_list_server_settings {
    size_t max_connections = 256;
    int port = 5960;
    // 0: no share. The process's server takes "zav.send.connections_per_host".
    size_t max_connections_per_host = 0;
};

class discovery_server : public zavlib_init {
public:
    using document = std::shared_ptr<const std::string>;  // printed text with its terminating NUL

    using settings = source_list_server_settings;

    class connection {
    public:
        // peer_address: the client's IPv4 address, network order; accept_order: larger for a later accept.
        connection(discovery_server& owner, int socket, uint32_t peer_address, uint64_t accept_order = 0);
        ~connection();
        connection(const connection&) = delete;
        connection& operator=(const connection&) = delete;

        // Replaces the newest unsent document and wakes the send thread.
        void queue_document(document d);
        // Stops the send thread and shuts the socket down; the last thread closes it.
        void close();
        bool send_all(const char* bytes, size_t count);
        bool recv_all(char* buffer, size_t count);

    private:
        friend class discovery_server;
        void run(int role);
        void send_loop();
        void receive_loop();
        void stop_sending();

        discovery_server& owner_;
        uint32_t peer_address_;
        uint64_t accept_order_;
        std::mutex state_lock_;
        int socket_;
        int live_threads_ = 2;
        bool shut_ = false;
        std::mutex queue_lock_;
        std::condition_variable queue_condition_;
        document next_;
        bool stop_ = false;
        std::thread send_thread_;
        std::thread receive_thread_;
    };

    // The server of this process, created on first use on the process-wide configuration (kept, not
    // ended, in a forked child that inherited it).
    static std::shared_ptr<discovery_server> instance();

    // A server whose finder reads `configuration`, which must outlive it.
    explicit discovery_server(const Processing::ZAV::Config::config& configuration, settings s = {});
    ~discovery_server();
    discovery_server(const discovery_server&) = delete;
    discovery_server& operator=(const discovery_server&) = delete;

    int add_service(const std::string& name, int port, const std::vector<std::string>& groups, bool routing,
                    bool routing_server);
    void remove_service(int id);
    // 5960, also when the port could not be bound.
    int port() const { return port_; }
    bool listening() const;
    size_t connection_count();
    // Made before a fork that made this process.
    bool inherited() const { return owner_.inherited(); }

    // The "service" element of one record, attached to nothing; the record must outlive the printing.
    static rapidxml::xml_node<>* make_service_node(rapidxml::xml_document<>& doc, const finder_source& source);
    // The whole document for these records, printed compactly, with its NUL.
    static document build_document(const std::vector<finder_source>& sources);

private:
    void accept_loop();
    void publish_loop();
    void remove_connection(connection* c);
    void reap_finished();
    // Admits a client from peer (under the list lock): true, or false with the rule that refuses it;
    // on a full server a client of a bigger host may be closed to make room.
    bool admit(uint32_t peer, Processing::ZAV::Plugins::Lib::closing_rule& rule);
    void log_closing(Processing::ZAV::Plugins::Lib::closing_rule rule, uint32_t peer, const std::string& detail = {});
    // Summary lines for the closings left unsaid whose interval has passed at now_ns.
    void log_overdue_closings(int64_t now_ns);

    // Kept for the server's life: a line logged while descriptors or memory run short must not have
    // to build its logger first.
    std::shared_ptr<Processing::ZAV::Config::logger> log_;
    settings settings_;
    std::atomic<bool> stop_{false};
    int port_;
    mutable std::mutex listen_lock_;
    std::condition_variable listen_condition_;
    int listener_ = -1;
    std::thread accept_thread_;

    std::mutex list_lock_;
    std::condition_variable list_empty_;
    std::list<std::unique_ptr<connection>> connections_;
    std::vector<std::unique_ptr<connection>> finished_;
    uint64_t accepted_count_ = 0;  // list lock

    std::mutex services_lock_;
    std::map<int, finder_source> services_;
    int next_id_ = 0;

    std::unique_ptr<finder> finder_;
    std::thread publish_thread_;

    std::mutex document_lock_;
    document current_;

    Processing::ZAV::Plugins::Lib::closing_log closings_;
    Processing::ZAV::Plugins::Lib::fork_owner owner_;
};

}  // namespace zav::reference::mdns
