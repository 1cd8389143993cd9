// The codec framework behind the receiver's codec seam: adapters from the framework's video and audio
// codec holders and its compressed-frame gate to the seam's interfaces, and the conversions between the
// seam's format records and the framework's (same fields, same order, the receiver's names).
//
// These are what a default `codec_services` makes, so every receiver decodes through the real codecs;
// tests replace single members to drive the receiver's own logic (admission, drops) deterministically.
#pragma once

#include <memory>

#include "codecs/codec_interface.h"
#include "recv/codec_seam.h"

namespace zav::reference::recv {

Processing::ZAV::Codecs::codec_video_format to_codec_format(const codec_video_format& f);
codec_video_format from_codec_format(const Processing::ZAV::Codecs::codec_video_format& f);
Processing::ZAV::Codecs::codec_audio_format to_codec_format(const codec_audio_format& f);
codec_audio_format from_codec_format(const Processing::ZAV::Codecs::codec_audio_format& f);

// Key bit of the compressed packet header in front of a compressed payload; false when the header is
// unusable (too short, a header size below its fields, data and extra data beyond the payload).
bool compressed_payload_is_key(const uint8_t* payload, uint64_t size);

}  // namespace zav::reference::recv
