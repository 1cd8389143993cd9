#include "transport/quic/quic_receiver.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "foundation/fork_locks.h"
#include "foundation/packet_header.h"
#include "foundation/thread_utils.h"

namespace ZAV_quic {

namespace {

// A data callback's answer for "everything taken".
constexpr uint32_t consume_all = 0xFFFFFFFFu;

}  // namespace

namespace details {

namespace {

std::shared_mutex g_receiver_lock;
std::weak_ptr<receiver_impl_type> g_receiver;
std::atomic<int64_t> g_prefix_timeout_ms{10000};

// Held while the dispatcher is made (with the device): a fork holds it, so a forked child's receivers
// find the dispatcher and leave QUIC out.
[[maybe_unused]] const bool receiver_lock_forks = Processing::ZAV::Plugins::Lib::hold_lock_across_fork<g_receiver_lock>(
    Processing::ZAV::Plugins::Lib::fork_lock_rank::quic_dispatcher);

}  // namespace

receiver_impl_type::receiver_impl_type() : device(get_device()) {}

void receiver_impl_type::start() {
    if (has_failed()) return;
    std::weak_ptr<receiver_impl_type> weak = shared_from_this();
    // Only weak: the manager may call it once more after this object's end has cleared it.
    callback_token_ = device->connection_manager->set_new_stream_callback([weak](orv_quic::stream_type& stream) {
        if (auto self = weak.lock()) self->on_stream_incoming(stream);
    });
}

// The last reference may go inside one of this object's callbacks on the QUIC worker (a stream's data
// or closed callback, or the new-stream callback): nothing here waits for that worker. The pending
// streams' closes do not wait there (orv_quic_connection.h); the sweeper only posts to the worker and
// never holds a stream's last reference (the pending list still holds them while it is joined); and the
// device does not end here (its end waits for the worker), since the receivers that use a dispatcher
// made the process's server as well, which holds the device to the process's end.
receiver_impl_type::~receiver_impl_type() {
    // Only this object's own callback: once its reference expired, get_receiver may have made the next
    // dispatcher and installed that one's already.
    if (!has_failed()) device->connection_manager->clear_new_stream_callback(callback_token_);
    std::list<std::shared_ptr<stream_incoming_type>> pending;
    std::thread sweeper;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        pending.swap(pending_);
        sweeper.swap(sweeper_);
    }
    sweeper_cv_.notify_all();
    // The sweeper holds no reference, so this never runs on it.
    if (sweeper.joinable()) sweeper.join();
    for (auto& entry : pending) {
        if (entry->stream) entry->stream->close();
    }
    pending.clear();
    waiting_.clear();
    device.reset();
}

void receiver_impl_type::set_prefix_timeout(std::chrono::milliseconds timeout) {
    g_prefix_timeout_ms.store(timeout.count());
}

std::chrono::milliseconds receiver_impl_type::prefix_timeout() {
    return std::chrono::milliseconds(g_prefix_timeout_ms.load());
}

size_t receiver_impl_type::pending_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

void receiver_impl_type::register_consumer(const stream_prefix& prefix, consumer_type consumer) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.emplace(prefix, std::move(consumer));
}

void receiver_impl_type::unregister_consumer(const stream_prefix& prefix) {
    consumer_type dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(prefix);
    if (it != waiting_.end()) {
        dropped = std::move(it->second);
        waiting_.erase(it);
    }
}

void receiver_impl_type::on_stream_incoming(orv_quic::stream_type& stream) {
    auto entry = std::make_shared<stream_incoming_type>();
    entry->stream = std::move(stream);
    entry->arrived = std::chrono::steady_clock::now();
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(entry);
        if (!sweeper_running_ && !stopping_) {
            // The sweeper runs while streams wait for their prefix and ends when none is left. It keeps
            // no reference to this object: the last endpoint's release destroys it, and the destructor
            // wakes and joins the sweeper instead of leaving it (and the device) for a time limit.
            finished.swap(sweeper_);
            sweeper_running_ = true;
            sweeper_ = std::thread([this] {
                Processing::ZAV::Plugins::Lib::set_thread_name("quic:pending");
                sweep();
            });
        }
    }
    if (finished.joinable()) finished.join();
    std::weak_ptr<receiver_impl_type> self = shared_from_this();
    std::weak_ptr<stream_incoming_type> weak_entry = entry;
    entry->stream->open(
        [self, weak_entry] {
            auto s = self.lock();
            auto e = weak_entry.lock();
            if (s && e) s->on_incoming_closed(e);
        },
        [self, weak_entry](const uint8_t* data, uint32_t length) -> uint32_t {
            auto s = self.lock();
            auto e = weak_entry.lock();
            if (!s || !e) return consume_all;
            return s->on_incoming_data(e, data, length);
        });
}

uint32_t receiver_impl_type::on_incoming_data(const std::shared_ptr<stream_incoming_type>& entry, const uint8_t* data,
                                              uint32_t length) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(entry->prefix.size()) - entry->prefix_bytes, length);
    std::memcpy(entry->prefix.data() + entry->prefix_bytes, data, n);
    entry->prefix_bytes += n;
    if (entry->prefix_bytes < entry->prefix.size()) return n;

    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(entry->prefix);
    if (it == waiting_.end()) {
        entry->stream->shutdown();
        return consume_all;
    }
    consumer_type consumer = std::move(it->second);
    waiting_.erase(it);
    auto pending = std::find(pending_.begin(), pending_.end(), entry);
    if (pending == pending_.end()) {
        entry->stream->shutdown();
        return consume_all;
    }
    pending_.erase(pending);
    if (pending_.empty()) sweeper_cv_.notify_all();
    consumer(entry->stream);
    // Taken: the bytes after the prefix go again, to the callbacks of the new owner.
    if (!entry->stream) return n;
    entry->stream->shutdown();
    return consume_all;
}

void receiver_impl_type::on_incoming_closed(const std::shared_ptr<stream_incoming_type>& entry) {
    std::shared_ptr<stream_incoming_type> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(pending_.begin(), pending_.end(), entry);
    if (it != pending_.end()) {
        dropped = std::move(*it);
        pending_.erase(it);
        if (pending_.empty()) sweeper_cv_.notify_all();
    }
}

void receiver_impl_type::sweep() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !pending_.empty()) {
        const auto limit = prefix_timeout();
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<orv_quic::details::stream_type>> late;
        auto next = now + limit;
        for (auto& entry : pending_) {
            if (entry->expired) continue;
            if (now - entry->arrived >= limit) {
                // Shut down; the stream leaves the list when its closing completes.
                entry->expired = true;
                if (entry->stream) late.push_back(entry->stream.impl());
            } else {
                next = std::min(next, entry->arrived + limit);
            }
        }
        lock.unlock();
        for (auto& s : late) s->shutdown();
        late.clear();
        lock.lock();
        sweeper_cv_.wait_until(lock, next, [this] { return stopping_ || pending_.empty(); });
    }
    sweeper_running_ = false;
}

std::shared_ptr<receiver_impl_type> get_receiver() {
    std::unique_lock<std::shared_mutex> lock(g_receiver_lock);
    std::shared_ptr<receiver_impl_type> receiver = g_receiver.lock();
    if (!receiver) {
        receiver.reset(new receiver_impl_type,
                       Processing::ZAV::Plugins::Lib::delete_unless_inherited<receiver_impl_type>);
        receiver->start();
        g_receiver = receiver;
    }
    return receiver;
}

}  // namespace details

receive_type::receive_type(const stream_prefix& prefix, buffer_destination_type& sink) : sink_(sink), prefix_(prefix) {
    dispatcher_ = details::get_receiver();
    server_ = details::get_server();
    if (dispatcher_->has_failed() || server_->has_failed()) return;
    port_ = server_->port();
    dispatcher_->register_consumer(prefix_, [this](orv_quic::stream_type& stream) { on_stream(stream); });
    registered_ = true;
    failed_ = false;
}

void receive_type::begin_close() {
    // Once the prefix is no longer waiting no dispatched stream can arrive, so stream_ stays as it is.
    // Unregistered once: the destruction that follows must not take the prefix from a later consumer.
    if (registered_) dispatcher_->unregister_consumer(prefix_);
    registered_ = false;
    if (stream_) stream_->shutdown();
}

receive_type::~receive_type() {
    // After this no dispatcher call reaches the object; then the stream goes quiet.
    if (registered_) dispatcher_->unregister_consumer(prefix_);
    if (stream_) stream_->close();
    stream_ = orv_quic::stream_type();
    server_.reset();
    dispatcher_.reset();
}

bool receive_type::on_stream(orv_quic::stream_type& stream) {
    if (stream_) return false;
    stream_ = std::move(stream);
    stream_->open([this] { on_closed(); },
                  [this](const uint8_t* data, uint32_t length) { return on_data(data, length); });
    return true;
}

uint32_t receive_type::on_data(const uint8_t* data, uint32_t length) {
    if (header_bytes_ < quic_message_header_size) {
        const uint32_t need = static_cast<uint32_t>(quic_message_header_size) - header_bytes_;
        if (length == 0) return 0;
        const uint32_t n = std::min(need, length);
        uint8_t header[4];
        std::memcpy(header, &length_, 4);
        std::memcpy(header + header_bytes_, data, n);
        std::memcpy(&length_, header, 4);
        header_bytes_ += n;
        if (header_bytes_ == quic_message_header_size) {
            const uint32_t body = uint32_t{header[0]} | (uint32_t{header[1]} << 8) | (uint32_t{header[2]} << 16) |
                                  (uint32_t{header[3]} << 24);
            if (body > max_stream_message_bytes) {
                // No message of the system is that long: the stream is not speaking our framing.
                failed_ = true;
                header_bytes_ = 0;
                stream_->close();
                return consume_all;
            }
            length_ = body;
            accepted_ = sink_.begin_message(body);
            if (body == 0) {
                // An empty body ends at once rather than with the next bytes (which may never come).
                if (accepted_) sink_.end_message(true);
                header_bytes_ = 0;
                accepted_ = false;
            }
        }
        return n;
    }
    const uint32_t n = std::min(length_, length);
    if (accepted_ && n > 0) {
        uint32_t taken = 0;
        while (taken < n) {
            const uint32_t w = sink_.write(data + taken, n - taken);
            if (w == 0) {
                // A sink that takes nothing would stall the stream: the message ends incomplete.
                sink_.end_message(false);
                accepted_ = false;
                break;
            }
            taken += std::min(w, n - taken);
        }
    }
    length_ -= n;
    if (length_ == 0) {
        if (accepted_) sink_.end_message(true);
        header_bytes_ = 0;
        accepted_ = false;
    }
    return n;
}

void receive_type::on_closed() {
    failed_ = true;
    if (header_bytes_ == quic_message_header_size && accepted_) sink_.end_message(false);
    header_bytes_ = 0;
    accepted_ = false;
}

}  // namespace ZAV_quic
