// The seam between a send connection and the media transports it drives for its receiver: UDP
// unicast, multi-TCP and QUIC. A connection asks a factory for a sender of one medium and hands it
// prepared items; tests put fakes behind the same interfaces.
//
// The network implementation wraps the transport classes: UDP unicast senders take the item's
// packetized UDP form (the rate is not used and sends always complete with true), multi-TCP senders
// cut the item's scatter list themselves (the rate pair goes as one 64-bit value, first in the low
// half), QUIC senders take the item's packetized QUIC form and fail a send, and from then on every
// send, after 16 ms without credit. Creating a multi-TCP sender waits up to 2.5 s for its first
// connection; creating a QUIC sender waits for its handshake, which the settings' abandon signal ends.
// A QUIC sender reports every send's outcome by its own end at the latest, but may keep the item a
// while after (the QUIC library holds the pieces of what a receiver that stopped answering has not
// acknowledged until it lets go of them), so items are handed over and finished by the sender, possibly
// after the connection and the sending object that made the message have ended: an item's message
// must keep what its pieces point into alive by itself (a payload block of a pool that outlives its
// owner, bytes of its own, or a keep-alive that reaches nothing ending first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/abandon_signal.h"
#include "foundation/local_interfaces.h"

namespace zav::reference {
struct buffer_item;
}

namespace zav::reference::send {

enum class media_transport : uint32_t { udp_unicast = 0, tcp = 1, quic = 2 };

struct media_sender_settings {
    uint32_t address = 0;  // the receiver's IPv4 address, network order
    uint32_t source = 0;   // this machine's address on the receiver's control connection, network order
    uint16_t port = 0;
    uint32_t stream_id = 0;  // UDP unicast and QUIC
    std::vector<Processing::ZAV::Plugins::Lib::subnet_entry> adapters;
    // Raised when the connection that asks ends: a QUIC sender still waiting for its handshake gives up.
    std::shared_ptr<Processing::ZAV::Plugins::Lib::abandon_signal> abandon;
};

class media_sender {
public:
    using completion_type = std::function<void(bool)>;
    virtual ~media_sender() = default;
    // Starts sending one item. False when the item lacks the form this transport needs: the sender
    // did not take it (it is still the caller's) and the completion is not called. True: the sender owns
    // the item and finishes it (buffer_item::finish) once nothing reads its pieces any more, on any
    // thread, possibly after the completion, after the sender's own end and after the end of the source
    // whose message it carries (see above); the completion is called exactly once with the outcome,
    // possibly before this returns. rate is the message's duration pair (first in the low half) or 0.
    virtual bool send(zav::reference::buffer_item* item, uint64_t rate, completion_type completion) = 0;
    // Bytes of completed sends that have not yet left this machine (multi-TCP: written to a socket,
    // not yet acknowledged by the receiver). Destroying the sender would lose them.
    virtual uint64_t unsent_bytes() { return 0; }
    // The receiver is being given up: a send waiting for it completes (false) at once, and so do later
    // ones. Any thread.
    virtual void cancel() {}
    // The sender is about to be destroyed and sends no more: a QUIC sender asks its stream's end now, so
    // that the senders of one connection destroyed together wait for a receiver that is gone once, and
    // gives a receiver still taking what was sent until limit at most (time_point::max(): no bound of
    // the caller's; the transport's own applies).
    virtual void begin_close(std::chrono::steady_clock::time_point limit) { (void)limit; }
};

class transport_factory {
public:
    virtual ~transport_factory() = default;
    // A sender to one receiver; null when it could not be opened. May block (multi-TCP waits for its
    // first connection); never throws.
    virtual std::unique_ptr<media_sender> create(media_transport kind, const media_sender_settings& settings) = 0;
};

// The process's real transports.
transport_factory& network_transports();

}  // namespace zav::reference::send
