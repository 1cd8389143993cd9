// Counters of the UDP transport, readable from any thread while the transport runs (relaxed atomics:
// each counter is exact, a set of them read together is not a snapshot).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ZAV_multicast {

// Events a receiver reports; each also goes out through report_message under the tag "zav:udp".
enum class udp_event : uint32_t {
    resync,              // "Resync with signal."
    forward_shift,       // "Forward shift signal."
    likely_packet_drop,  // "Likely packet drop."
    packet_error,        // "Packet error detected (serious problem)."
    receive_error,       // "Socket receive error."
    ring_full,           // "Receiving messages to fast."
};
inline constexpr size_t udp_event_count = 6;
const char* udp_event_text(udp_event event);

using udp_counter = std::atomic<uint64_t>;

struct udp_receive_statistics {
    udp_counter datagrams{0};        // every datagram the sockets delivered
    udp_counter short_datagrams{0};  // fewer than 7 bytes: dropped
    udp_counter other_streams{0};    // another stream id: dropped
    udp_counter unknown_types{0};    // type 5-255: dropped
    udp_counter bad_sizes{0};        // length outside the rules of its slot or type: dropped
    udp_counter probes_answered{0};
    udp_counter duplicates{0};          // a slot already held: released
    udp_counter behind_window{0};       // up to 128 numbers behind the window: released
    udp_counter packets_recovered{0};   // rebuilt from parity
    udp_counter messages_delivered{0};  // committed to the sink
    udp_counter messages_refused{0};    // the sink's begin_message said no
    udp_counter messages_failed{0};     // dropped for a failed rebuild or broken size order
    udp_counter pauses{0};              // nothing came for the idle wait after packets had: incomplete ones dropped
    udp_counter events[udp_event_count] = {};

    uint64_t event(udp_event e) const { return events[static_cast<size_t>(e)].load(std::memory_order_relaxed); }
};

struct udp_send_statistics {
    udp_counter messages{0};
    udp_counter groups{0};
    udp_counter datagrams_sent{0};  // accepted by sendmmsg
    udp_counter sendmmsg_calls{0};
    udp_counter segmented_sends{0};     // groups whose data datagrams went out in one segmented send
    udp_counter sendmmsg_failures{0};   // calls that returned an error other than an interruption
    udp_counter datagrams_dropped{0};   // the rest of a group after a failed call
    udp_counter datagrams_withheld{0};  // kept back by a test drop hook
    udp_counter probes_sent{0};
    udp_counter echoes_accepted{0};
    udp_counter destinations_added{0};
};

// Counts the event and hands its text to report_message.
void report_udp_event(udp_receive_statistics& statistics, udp_event event);

inline void count(udp_counter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace ZAV_multicast
