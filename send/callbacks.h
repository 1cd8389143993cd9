// How a sending side reports to its owner.
//
// The send server raises five events (slots 0-4 of the sender's table); the owner overrides the ones
// it wants. Each has an empty default, and calling the default is how the server "skips" an event the
// owner did not take. The owner's overrides run on server threads (accept, resend, a connection's
// send and receive threads, the transports' completion threads), so they must be thread-safe and
// must not destroy the sender. on_tally, on_connection_count and on_receiver_counts run with the
// server's connections lock held (as do the server's on_versions and on_feature_support): an owner
// must not call back into the server's locking operations from them.
//
// There is no virtual destructor: the owner owns its object and never deletes it through this base.
#pragma once

#include <cstdint>

namespace zav::reference::send {

class callbacks {
public:
    // A receiver sent metadata outside the control protocol, or a keyframe is needed while the
    // application compresses its own video (then the timecode is 0 and the text asks for a keyframe).
    // timecode points at the message's 8-byte first part; text is NUL-terminated.
    virtual void on_metadata(const uint8_t* timecode, const char* text) {}
    // The tally over all receivers and the application changed.
    virtual void on_tally(bool on_program, bool on_preview) {}
    // A receiver connected (after its opening messages were queued) or a connection ended.
    virtual void on_connection_count(uint32_t count) {}
    // Receivers of proxy video, of full-quality video and of audio.
    virtual void on_receiver_counts(int32_t proxy_video, int32_t full_video, int32_t audio) {}
    // A receiver needs a keyframe of the sender's own video: 0 proxy, 1 full quality, 2 both.
    virtual void on_keyframe_request(int32_t stream) {}

protected:
    ~callbacks() = default;
};

}  // namespace zav::reference::send
