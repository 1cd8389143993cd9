/*
 * Sends media messages over one QUIC stream. The constructor picks a local address, gets a stream
 * from the device's connection manager and sends the 16-byte prefix as the first flight. After
 * that, each message built by packetize_type goes out as a 4-byte length followed by its parts.
 * Every send is a pooled in_flight record listed in the shared state's unreported list. finish
 * reports its outcome once, returns its credit and runs its release. The destructor fails any
 * outcome still unreported, so a later finish only releases.
 */
#include "transport/quic/quic_sender.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/packet_header.h"
#include "foundation/pool_allocator.h"

namespace ZAV_quic {

namespace {

namespace lib = Processing::ZAV::Plugins::Lib;

}  // namespace

// A receiver on this host gets loopback. Otherwise one of the interfaces inside the allowed
// subnets is used, preferring fast ones. With no subnets or no match, the address is left to the
// stack.
asio::ip::address send_type::choose_local_address(const asio::ip::address& receiver,
                                                  const std::vector<lib::subnet_entry>& subnets,
                                                  const std::vector<lib::interface_entry>& interfaces) {
    if (lib::is_loopback_address(receiver) || lib::interface_list_contains(receiver, interfaces)) {
        return asio::ip::make_address_v4("127.0.0.1");
    }
    if (!subnets.empty()) {
        std::vector<lib::interface_entry> candidates;
        try {
            candidates = lib::prefer_fast_interfaces(lib::filter_interfaces_by_subnets(interfaces, subnets));
        } catch (const std::exception&) {
            candidates.clear();  // a non-IPv4 entry: no usable subnet filter
        }
        if (!candidates.empty()) {
            // A random pick spreads senders over the candidates: with 3 candidates and rand()
            // returning 7, index 1 is used.
            return candidates[static_cast<size_t>(std::rand()) % candidates.size()].address;
        }
    }
    return asio::ip::address_v4::any();
}

// One send on its way: the message (null for the prefix), what releases its parts, and the state it
// reports to. Pooled: steady sending allocates nothing.
struct send_type::in_flight {
    std::shared_ptr<state> shared;
    std::shared_ptr<send_message_t> message;
    std::function<void()> release_parts;

    // Returns null instead of throwing, so every caller can fail the send or the construction
    // without an exception.
    static in_flight* make() {
        lib::memory::allocator<in_flight> pool;
        try {
            return new (pool.allocate(1)) in_flight;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    // Only for records from make: runs the destructor by hand, then gives the memory back to the
    // same pool.
    static void destroy(in_flight* flight) {
        flight->~in_flight();
        lib::memory::allocator<in_flight>().deallocate(flight, 1);
    }
};

send_type::send_type(const config_unicast_type& config) : state_(std::make_shared<state>()) {
    // One slot per credit plus one for the prefix flight, the most that can be unreported at once.
    state_->unreported.reserve(quic_send_credits + 1);
    device_ = details::get_device();
    // failed starts true, so every early return below leaves the object failed.
    if (device_->has_failed()) return;
    const std::vector<lib::interface_entry> interfaces = lib::enumerate_local_interfaces(false);
    const asio::ip::address local = choose_local_address(config.address, config.allowed_subnets, interfaces);

    orv_quic::connection_info info;
    std::string remote_text = config.address.is_v6() ? config.address.to_v6().to_string() : config.address.to_string();
    if (!orv_quic::address_parse(remote_text, info.remote_address())) return;
    orv_quic::address_set_port(info.remote_address(), config.port);
    if (!orv_quic::address_parse(local.to_string(), info.local_address())) return;
    orv_quic::address_set_port(info.local_address(), 0);
    info.set_encryption(false);
    info.set_send_buffering(false);
    info.set_stream_scheduling(0);

    stream_ = device_->connection_manager->acquire_stream(info, config.abandon.get());
    if (!stream_) return;
    std::weak_ptr<state> weak = state_;
    // Closing marks the shared state failed; the weak reference covers a close that arrives after
    // this object is gone. Any data from the receiver is consumed whole and ignored.
    const bool opened = stream_->open(
        [weak] {
            if (auto s = weak.lock()) s->failed = true;
        },
        [](const uint8_t*, uint32_t) -> uint32_t { return 0xFFFFFFFFu; });
    if (!opened) return;
    in_flight* flight = in_flight::make();
    if (flight == nullptr) return;
    // The prefix is copied because the library may read it after config and this object are gone;
    // release_parts frees the copy. The flight has no message, so it takes no credit and carries
    // no completion.
    auto* copy = new uint8_t[16];
    std::memcpy(copy, config.prefix.data(), 16);
    flight->shared = state_;
    flight->release_parts = [copy] { delete[] copy; };
    // Cleared before start so that a failure reported inside start sets it again rather than being
    // overwritten.
    state_->failed = false;
    const uint8_t* parts[1] = {copy};
    const uint32_t lengths[1] = {16};
    start(flight, 1, parts, lengths);
}

void send_type::begin_close(std::chrono::steady_clock::time_point limit) {
    close_limit_ = limit;
    if (stream_) stream_->shutdown();
}

send_type::~send_type() {
    // Waits until the limit given to begin_close, or the default limit if it was never called.
    if (stream_) stream_->close(close_limit_);
    stream_ = orv_quic::stream_type();
    // What the library still holds was not delivered by the end: failed for the owner now, who must not
    // wait for a receiver that stopped answering; the parts go when the library lets go of them.
    std::vector<std::function<void(bool)>> outcomes;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Completions are taken out under the lock and run after it. Clearing the list makes a
        // later finish for these flights report nothing, so each outcome runs once.
        for (in_flight* f : state_->unreported) {
            if (f->message && f->message->completion) outcomes.push_back(std::move(f->message->completion));
        }
        state_->unreported.clear();
    }
    if (!outcomes.empty()) state_->failed = true;
    for (auto& outcome : outcomes) outcome(false);
    device_.reset();
}

// The flight is listed before the send because its completion may run inside send. Listed
// afterwards, finish would not find it and the pointer would stay in the list after destroy.
void send_type::start(in_flight* flight, uint32_t count, const uint8_t* const* parts, const uint32_t* lengths) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->unreported.push_back(flight);
    }
    // Runs exactly once, possibly inside this call; the flight is all it captures, so it is stored
    // without a heap allocation.
    stream_->send(count, parts, lengths, [flight](bool ok) { finish(flight, ok); });
}

// Only the first report wins: a flight no longer listed was already failed by the destructor.
// Removal swaps with the back, so the list keeps no order.
void send_type::finish(in_flight* flight, bool ok) {
    state& s = *flight->shared;
    std::function<void(bool)> outcome;
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = std::find(s.unreported.begin(), s.unreported.end(), flight);
        if (it != s.unreported.end()) {
            mine = true;
            *it = s.unreported.back();
            s.unreported.pop_back();
            if (flight->message) outcome = std::move(flight->message->completion);
        }
    }
    if (mine) {
        if (outcome) outcome(ok);
        if (!ok) s.failed = true;
    }
    // The state is moved out before destroy, which keeps it alive for the credit return. The parts
    // are released after destroy.
    std::shared_ptr<state> shared = std::move(flight->shared);
    const bool took_credit = flight->message != nullptr;
    std::function<void()> release = std::move(flight->release_parts);
    in_flight::destroy(flight);
    if (release) release();
    // An old value below zero means a taker went into debt and waits on the semaphore, so it is
    // woken.
    if (took_credit && shared->credits.fetch_add(1) < 0) shared->semaphore.release();
}

// Counts can go negative: each unit below zero is one waiting taker. The fast path decrements only
// from a positive count, and a failed compare-exchange falls through to fetch_sub.
bool send_type::take_credit() {
    state& s = *state_;
    int32_t current = s.credits.load();
    if (current > 0 && s.credits.compare_exchange_strong(current, current - 1)) return true;
    if (s.credits.fetch_sub(1) > 0) return true;
    // No room: wait for a completion, on the monotonic clock.
    if (s.semaphore.try_acquire_for(std::chrono::milliseconds(quic_send_credit_wait_ms))) return true;
    // Timed out while still counted. Example: credits at -1 for us; fetch_add returns -1, the
    // count is 0, and no post is owed, so the take fails. If a completion already moved -1 to 0,
    // fetch_add returns 0, we take the unit back and spin for its post.
    for (;;) {
        if (s.credits.fetch_add(1) < 0) return false;  // nobody posted for us
        // A completion counted us out already and its post is on the way.
        s.credits.fetch_sub(1);
        if (s.semaphore.try_acquire()) return true;
        sched_yield();
    }
}

// Returns a credit taken for a flight that never started.
void send_type::give_credit() {
    if (state_->credits.fetch_add(1) < 0) state_->semaphore.release();
}

bool send_type::operator()(const std::shared_ptr<send_message_t>& message, std::pair<int, int>,
                           std::function<void(bool)> completion, std::function<void()> release_parts) {
    if (state_->failed || !message) {
        if (completion) completion(false);
        return false;
    }
    if (message->oversized || message->buffer_count == 0 || message->buffer_count > packetize_type::max_buffers) {
        // Refused without touching the stream: the object stays usable.
        if (completion) completion(false);
        return false;
    }
    // Running out of credits fails the object for every later send, unlike the refusals above.
    if (!take_credit()) {
        if (completion) completion(false);
        state_->failed = true;
        return false;
    }
    in_flight* flight = in_flight::make();
    if (flight == nullptr) {
        give_credit();
        if (completion) completion(false);
        return false;
    }
    // Kept on the message so the destructor can reach it through the flight.
    message->completion = std::move(completion);
    flight->shared = state_;
    flight->message = message;
    flight->release_parts = std::move(release_parts);
    start(flight, message->buffer_count, message->buffers.data(), message->buffer_lengths.data());
    return true;
}

// Builds one message per index until part 0 is null. Buffer 0 points at the message's own header,
// so the message must outlive its send, which the flight's reference ensures.
void send_type::packetize_type::operator()(std::vector<std::shared_ptr<send_message_t>>& messages,
                                           const part_provider& provider) const {
    messages.clear();
    for (size_t i = 0;; ++i) {
        const auto first = provider(i, 0);
        if (first.first == nullptr) return;
        auto m = lib::memory::make_pooled<send_message_t>();
        uint64_t total = first.second;
        m->buffer_count = 2;
        m->buffer_lengths[0] = 4;
        m->buffers[0] = m->header;
        m->buffer_lengths[1] = first.second;
        m->buffers[1] = first.first;
        for (size_t j = 1;; ++j) {
            const auto part = provider(i, j);
            if (part.first == nullptr) break;
            // Further parts are only counted out; the oversized message is refused later by
            // operator().
            if (m->buffer_count == max_buffers) {
                m->oversized = true;
                continue;
            }
            m->buffer_lengths[m->buffer_count] = part.second;
            m->buffers[m->buffer_count] = part.first;
            ++m->buffer_count;
            total += part.second;
        }
        if (total > max_stream_message_bytes) m->oversized = true;
        m->length = static_cast<uint32_t>(total);
        // The header holds the body length only, little-endian: parts of 100 and 50 bytes give
        // 150, 0, 0, 0.
        for (int b = 0; b < 4; ++b) m->header[b] = static_cast<uint8_t>(m->length >> (8 * b));
        messages.push_back(std::move(m));
    }
}

}  // namespace ZAV_quic
