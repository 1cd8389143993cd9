// A recording owner of a sender (the five reports) and a recording publication service, for sender
// tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/little_endian.h"
#include "foundation/logger.h"
#include "send/callbacks.h"
#include "send/publication.h"
#include "send/sender.h"
#include "tests/send/send_fakes.h"

namespace zav::testing {

// Records each of the five owner reports into its own vector under one mutex and wakes any waiter.
// Tests can then block until the sender has reported something and read the history in order.
class recording_owner : public zav::reference::send::callbacks {
public:
    struct metadata_call {
        uint64_t timecode;
        std::string text;
    };

    void on_metadata(const uint8_t* timecode, const char* text) override {
        // The 8 timecode bytes are read as a little-endian integer, and the text is copied into
        // the record.
        record([&] { metadata.push_back({zav_le::load64(timecode), text}); });
    }
    void on_tally(bool program, bool preview) override {
        record([&] { tally.push_back({program, preview}); });
    }
    void on_connection_count(uint32_t count) override {
        record([&] { counts.push_back(count); });
    }
    void on_receiver_counts(int32_t proxy, int32_t full, int32_t audio) override {
        record([&] { receivers.push_back({proxy, full, audio}); });
    }
    void on_keyframe_request(int32_t stream) override {
        record([&] { keyframe_requests.push_back(stream); });
    }

    // Holds the mutex while the predicate runs, so predicates may read the vectors directly.
    // Returns false if the limit passes with the predicate still false.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    // Guards every vector below; tests lock it themselves when reading outside wait.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<metadata_call> metadata;
    std::vector<std::pair<bool, bool>> tally;
    std::vector<uint32_t> counts;
    std::vector<std::array<int32_t, 3>> receivers;
    std::vector<int32_t> keyframe_requests;

private:
    // Runs the change under the mutex and notifies after unlocking, so woken waiters do not
    // immediately block on the lock.
    template <class F>
    void record(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        changed.notify_all();
    }
};

// Records what a sender publishes, and each withdrawal in order.
class recording_publication : public zav::reference::send::publication_service {
public:
    struct mdns_call {
        std::string name;
        std::string type;
        uint16_t port;
        uint16_t source_list_port;
        std::string groups;
        bool routing;
    };
    struct announce_call {
        asio::ip::tcp::endpoint server;
        tdns_source source;
    };

    // Records the call and returns an entry whose destruction is the withdrawal; the entry probes
    // the published port.
    std::unique_ptr<zav::reference::send::publication> publish_mdns(const std::string& full_name,
                                                                    const char* service_type, uint16_t port,
                                                                    uint16_t source_list_port,
                                                                    const std::string& groups_text,
                                                                    bool routing) override {
        std::lock_guard<std::mutex> lock(mutex);
        mdns.push_back({full_name, service_type, port, source_list_port, groups_text, routing});
        return std::make_unique<entry>(*this, "mdns " + full_name, port);
    }
    std::unique_ptr<zav::reference::send::publication> announce(const asio::ip::tcp::endpoint& server,
                                                                const tdns_source& source) override {
        std::lock_guard<std::mutex> lock(mutex);
        announces.push_back({server, source});
        // The entry probes the announced source's port and is labelled with the server's port.
        return std::make_unique<entry>(*this, "announce " + std::to_string(server.port()), source.port);
    }

    // A withdrawal, and whether the sender's port still accepted connections then.
    struct withdrawal {
        std::string what;
        bool server_listening;
    };

    // Probe the sender's port at each withdrawal (that probe is a connection the server sees).
    bool probe_on_withdrawal = false;
    std::mutex mutex;
    std::vector<mdns_call> mdns;
    std::vector<announce_call> announces;
    std::vector<withdrawal> withdrawals;

private:
    // The withdrawal handle returned for each publication. It keeps a reference to its
    // recording_publication, which must outlive it.
    class entry : public zav::reference::send::publication {
    public:
        entry(recording_publication& owner, std::string what, uint16_t port)
            : owner_(owner), what_(std::move(what)), port_(port) {}
        ~entry() override;

    private:
        recording_publication& owner_;
        std::string what_;
        uint16_t port_;
    };
};

// Whether something listens on 127.0.0.1:port.
bool loopback_port_accepts(uint16_t port);

// Each call builds a new logger named "sender_test".
inline std::shared_ptr<Processing::ZAV::Config::logger> test_logger() {
    return std::make_shared<Processing::ZAV::Config::logger>("sender_test");
}

// A configuration from a JSON text alone (no global file).
inline std::unique_ptr<Processing::ZAV::Config::config> json_config(const std::string& text) {
    return std::make_unique<Processing::ZAV::Config::config>(text.c_str(), true);
}

// A sender with a recording owner and publication and fake media transports (the control connection
// stays real).
struct created {
    // These members are declared before s, so s is destroyed first and its publications are
    // withdrawn while the owner, publication and transports still exist.
    recording_owner owner;
    recording_publication publication;
    fake_transports transports;
    std::unique_ptr<Processing::ZAV::Config::config> configuration;
    std::unique_ptr<zav::reference::send::sender> s;
};

// Builds the configuration, points the environment at the recording publication and fake
// transports, and creates the sender with this owner. s is null when creation fails, which the
// tests assert against.
inline std::unique_ptr<created> make_sender(const std::string& json, const char* groups = nullptr, bool routing = false,
                                            const char* source = "source") {
    auto c = std::make_unique<created>();
    c->configuration = json_config(json);
    zav::reference::send::sender_environment environment;
    environment.publication = &c->publication;
    environment.server.transports = &c->transports;
    // 5960 is the source-list port that the routing row expects back in its mDNS record.
    c->s = zav::reference::send::sender::create(*c->configuration, test_logger(), source, &c->owner, 5960, groups, true,
                                                routing, nullptr, false, environment);
    return c;
}

}  // namespace zav::testing
