// The receiving end of QUIC media streams.
//
// A receiver makes one receive_type per stream it expects. It registers the stream's 16-byte prefix
// with the process's dispatcher of incoming streams and reports the port of the process's QUIC server.
// The dispatcher reads the first 16 bytes of every stream a sender starts and hands the stream to the
// receive_type waiting under that prefix, which then cuts the stream into messages for its sink.
// Streams that do not send a complete prefix in time are dropped.
//
// Fork: a forked child keeps the dispatcher it inherited as it is (its streams and its "quic:pending"
// sweeper are the parent's: see quic_device.h); a receive_type made in the child fails.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/fork_generation.h"
#include "transport/quic/quic_device.h"
#include "transport/quic/quic_server.h"
#include "transport/quic/quic_stream_prefix.h"
#include "transport/quic/wrapper/orv_quic_connection.h"

namespace ZAV_quic {

namespace details {
class receiver_impl_type;
}

class receive_type {
public:
    // The packet sink: begin a message of a length (false refuses it), take bytes (at least one of
    // every offer), end it (complete or not). Every accepted message is begun, written in order and
    // ended exactly once; a refused one gets no further call.
    class buffer_destination_type {
    public:
        virtual bool begin_message(uint32_t length) = 0;
        virtual uint32_t write(const uint8_t* bytes, uint32_t count) = 0;
        virtual void end_message(bool complete) = 0;

    protected:
        ~buffer_destination_type() = default;
    };

    receive_type(const stream_prefix& prefix, buffer_destination_type& sink);
    ~receive_type();
    receive_type(const receive_type&) = delete;
    receive_type& operator=(const receive_type&) = delete;

    bool has_failed() const { return failed_.load(); }
    // The port to announce; 0 when construction failed.
    uint32_t port() const { return port_; }
    // Takes no stream any more and asks its stream's end, not waiting: the destruction that follows waits
    // for a peer that is gone only what is left of the close wait, so an owner that begins the close of
    // several streams first waits for them together. The owner's thread, before destruction.
    void begin_close();

private:
    // Takes a dispatched stream; false declines it (this object already has one).
    bool on_stream(orv_quic::stream_type& stream);
    uint32_t on_data(const uint8_t* data, uint32_t length);
    void on_closed();

    std::atomic<bool> failed_{true};
    buffer_destination_type& sink_;
    orv_quic::stream_type stream_;
    std::shared_ptr<details::receiver_impl_type> dispatcher_;
    std::shared_ptr<details::server_impl_type> server_;
    stream_prefix prefix_;
    uint32_t port_ = 0;
    uint32_t length_ = 0;  // the header bytes while they come in, then what is left of the message
    uint32_t header_bytes_ = 0;
    bool accepted_ = false;
    bool registered_ = false;  // with the dispatcher (only a dispatcher of this process's own is asked)
};

namespace details {

// The dispatcher of incoming streams.
class receiver_type {
public:
    struct stream_incoming_type {
        orv_quic::stream_type stream;
        uint32_t prefix_bytes = 0;
        stream_prefix prefix{};
        std::chrono::steady_clock::time_point arrived;
        bool expired = false;
    };
    // Takes a stream (moves it out of the handle) or leaves it (declined).
    using consumer_type = std::function<void(orv_quic::stream_type&)>;

    // Adds the entry unless the prefix is already waiting (the first registration stays).
    virtual void register_consumer(const stream_prefix& prefix, consumer_type consumer) = 0;
    virtual void unregister_consumer(const stream_prefix& prefix) = 0;

protected:
    ~receiver_type() = default;
};

class receiver_impl_type final : public receiver_type, public std::enable_shared_from_this<receiver_impl_type> {
public:
    receiver_impl_type();
    ~receiver_impl_type();
    // Installs the new-stream callback; separate from the constructor because it hands out a weak
    // reference to this object.
    void start();

    bool has_failed() const { return !device || device->has_failed(); }
    void register_consumer(const stream_prefix& prefix, consumer_type consumer) override;
    void unregister_consumer(const stream_prefix& prefix) override;

    void on_stream_incoming(orv_quic::stream_type& stream);
    uint32_t on_incoming_data(const std::shared_ptr<stream_incoming_type>& entry, const uint8_t* data, uint32_t length);
    void on_incoming_closed(const std::shared_ptr<stream_incoming_type>& entry);

    // How long a new stream may take to send its prefix before it is dropped.
    static void set_prefix_timeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds prefix_timeout();
    size_t pending_count();
    // Made before a fork that made this process.
    bool inherited() const { return owner_.inherited(); }

    std::shared_ptr<device_impl_type> device;

private:
    void sweep();

    std::mutex mutex_;
    std::map<stream_prefix, consumer_type> waiting_;
    std::list<std::shared_ptr<stream_incoming_type>> pending_;
    std::condition_variable sweeper_cv_;
    std::thread sweeper_;
    bool sweeper_running_ = false;
    bool stopping_ = false;
    uint64_t callback_token_ = 0;  // of the new-stream callback start() installed
    Processing::ZAV::Plugins::Lib::fork_owner owner_;
};

// The process's dispatcher, created on first use.
std::shared_ptr<receiver_impl_type> get_receiver();

}  // namespace details

}  // namespace ZAV_quic
