// The objects behind the QUIC API table's handles: the handle header every object starts with, and the
// registration, configuration and listener. Connections and streams live in quic_connection.h and
// quic_stream.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/quic/lib/quic_api.h"
#include "transport/quic/lib/tls_stub.h"

struct quic_handle {
    enum class kind : uint8_t { registration = 1, configuration, listener, connection, stream };

    explicit quic_handle(kind k) : type(k) {}
    const kind type;
    std::atomic<void*> context{nullptr};
};

namespace quic_lib {

class worker;
class udp_binding;

// An object's event handler and its context: set from any thread, read on the worker for every event.
// The worker keeps a copy and takes the lock only after a change, so that raising an event in steady
// state costs one load. A change made while an event is being raised applies from the next event.
template <class Handler>
class handler_slot {
public:
    handler_slot(Handler handler, void* context)
        : handler_(handler), context_(context), worker_handler_(handler), worker_context_(context) {}

    void set(Handler handler, void* context) {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = handler;
        context_ = context;
        changed_.store(true, std::memory_order_release);
    }
    // Worker thread only: the handler and context to call now.
    Handler get(void*& context) {
        if (changed_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(mutex_);
            worker_handler_ = handler_;
            worker_context_ = context_;
            changed_.store(false, std::memory_order_relaxed);
        }
        context = worker_context_;
        return worker_handler_;
    }

private:
    std::mutex mutex_;
    Handler handler_;
    void* context_;
    std::atomic<bool> changed_{false};
    Handler worker_handler_;
    void* worker_context_;
};

// Settings of one connection after the library defaults, the global settings, the configuration's
// and the connection's own have been applied in that order.
struct quic_effective_settings {
    uint64_t handshake_idle_timeout_ms = 10000;
    uint64_t idle_timeout_ms = 30000;
    uint32_t disconnect_timeout_ms = 16000;
    uint32_t keep_alive_interval_ms = 0;
    uint32_t stream_recv_window = 64 * 1024;
    uint32_t conn_flow_control_window = 16 * 1024 * 1024;
    uint16_t peer_bidi_stream_count = 0;
    uint16_t peer_unidi_stream_count = 0;
    // Sends never copy: the layer behaves as with send buffering off whatever this says.
    bool send_buffering = true;
    // The state machine paces on its own; the flag is kept for GetParam only.
    bool pacing = true;

    void apply(const QUIC_SETTINGS& settings);
};

// Copies every field of from whose IsSet bit is set into into, and marks it set there.
void quic_settings_merge(QUIC_SETTINGS& into, const QUIC_SETTINGS& from);

// The wire form of an ALPN list given as buffers; false when the list is empty or an entry is empty,
// longer than 255 bytes or missing.
bool alpn_wire_from_buffers(const QUIC_BUFFER* alpn, uint32_t count, std::vector<uint8_t>& wire);

// Waits for its children (configurations, listeners, connections) before it closes.
class registration : public quic_handle {
public:
    registration(std::string app_name, QUIC_EXECUTION_PROFILE profile)
        : quic_handle(kind::registration), app_name_(std::move(app_name)), profile_(profile) {}

    void add_child();
    void remove_child();
    void wait_for_children();

    const std::string& app_name() const { return app_name_; }
    QUIC_EXECUTION_PROFILE profile() const { return profile_; }

private:
    std::string app_name_;
    QUIC_EXECUTION_PROFILE profile_;
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t children_ = 0;
};

// ALPN list, settings and the loaded credential. Shared by the connections that use it, so that
// closing the handle does not pull it from under them.
class configuration : public quic_handle, public std::enable_shared_from_this<configuration> {
public:
    configuration(registration* owner, std::vector<uint8_t> alpn_list, const QUIC_SETTINGS& settings);
    ~configuration();

    registration* owner() const { return owner_; }
    const std::vector<uint8_t>& alpn_list() const { return alpn_list_; }
    const QUIC_SETTINGS& settings() const { return settings_; }

    QUIC_STATUS load_credential(const QUIC_CREDENTIAL_CONFIG& credential);
    std::shared_ptr<const tls_stub_sec_config> sec_config() const;

    // The handle's own reference, dropped by ConfigurationClose.
    std::shared_ptr<configuration> handle_reference;

private:
    registration* owner_;
    std::vector<uint8_t> alpn_list_;
    QUIC_SETTINGS settings_;
    mutable std::mutex mutex_;
    std::shared_ptr<const tls_stub_sec_config> sec_config_;
};

// Accepts connections on one UDP binding and raises NEW_CONNECTION for each. Worker-owned state.
class listener : public quic_handle, public std::enable_shared_from_this<listener> {
public:
    listener(registration* owner, worker* w, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context);
    ~listener();

    registration* owner() const { return owner_; }
    worker* home() const { return worker_; }

    // Worker thread.
    QUIC_STATUS start(const QUIC_BUFFER* alpn, uint32_t alpn_count, const QUIC_ADDR* address);
    void stop();
    bool started() const { return binding_ != nullptr; }
    const QUIC_ADDR& local_address() const { return local_address_; }
    const std::vector<uint8_t>& alpn_list() const { return alpn_list_; }
    QUIC_STATUS raise(QUIC_LISTENER_EVENT& event);

    std::shared_ptr<listener> handle_reference;

private:
    registration* owner_;
    worker* worker_;
    QUIC_LISTENER_CALLBACK_HANDLER handler_;
    void* handler_context_;
    std::shared_ptr<udp_binding> binding_;
    std::vector<uint8_t> alpn_list_;
    QUIC_ADDR local_address_{};
};

}  // namespace quic_lib
