// How a sending side reports to its owner.
//
// The send server raises five events (slots 0-4 of the sender's table); the owner overrides the ones
// it wants. Each has an empty default, and calling the default is how the server "skips" an event the
// owner did not take; a receiver's metadata comes through on_received_metadata, whose default hands the
// text to on_metadata, so an owner takes either the storage or the plain text. The owner's overrides
// run on server threads (accept, resend, a connection's send and receive threads, the transports'
// completion threads), so they must be thread-safe and must not destroy the sender. on_tally,
// on_connection_count and on_receiver_counts run with the server's connections lock held (as do the
// server's on_versions and on_feature_support): an owner must not call back into the server's locking
// operations from them.
//
// There is no virtual destructor: the owner owns its object and never deletes it through this base.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/received_payload.h"

namespace zav::reference::send {

class callbacks {
public:
    // A receiver sent metadata outside the control protocol (through on_received_metadata's default),
    // or a keyframe is needed while the application compresses its own video (then the timecode is 0
    // and the text asks for a keyframe). timecode points at an 8-byte first part; text is NUL-terminated.
    virtual void on_metadata(const uint8_t* timecode, const char* text) {}
    // A receiver sent metadata outside the control protocol: the text in the storage it arrived in
    // (complete, read with text(), charged to no budget). An owner that keeps it keeps that storage, not
    // a copy, and bounds what it keeps: a receiver may send 16 MiB a message. The default passes the
    // text to on_metadata.
    virtual void on_received_metadata(const uint8_t* timecode, std::shared_ptr<received_payload> text) {
        if (text != nullptr) on_metadata(timecode, text->text());
    }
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
