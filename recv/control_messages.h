// The control messages a receiver writes to its sender, and how each is packaged.
//
// Every control message is one metadata stream message: kind 2, an 8-byte first part holding the
// timecode (0 for the receiver's own messages), and the XML text with its terminating NUL as the
// payload. The header version is 1 for the version message; for every other message the metadata
// version the sender announced, capped at 3 (1 until the sender's version has been read).
// The texts below are exactly what the sender expects; do not reformat them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class packet_buffer;

namespace zav::reference::recv {

// What the receiver understands: metadata version 3, video 6, audio 4.
inline constexpr char version_message_text[] =
    "<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>";
inline constexpr char keyframe_request_text[] = "<zav_video request_keyframe=\"true\"/>";
inline constexpr char video_quality_low_text[] = "<zav_video quality=\"low\"/>";
inline constexpr char video_quality_high_text[] = "<zav_video quality=\"high\"/>";
// Texts the receiver takes itself (decoder choice) and never sends.
inline constexpr char video_codec_prefix[] = "<zav_video_codec ";
// Connection metadata starting with these is neither sent nor kept.
inline constexpr char video_prefix[] = "<zav_video ";
inline constexpr char enabled_streams_prefix[] = "<zav_enabled_streams ";

// Highest metadata version the receiver sends.
inline constexpr uint16_t max_control_version = 3;

// "<zav_tally on_program=\"...\" on_preview=\"...\"/>".
std::string tally_text(bool on_program, bool on_preview);
// An attribute value for double quotes: '&', '<', '>' and '"' as entities, every other byte as is
// (the bytes the XML library prints for a value without a double quote).
std::string attribute_value_text(const std::string& value);
// The "zav_identify" element with the attribute "name", without indentation. A name holding a double
// quote is written with "&quot;", like every other text the library builds.
std::string identify_text(const std::string& name);

// Header version of a control message: 1 for the version message, else the sender's announced
// metadata version capped at max_control_version (values below 1 never reach here: the metadata
// state keeps the previous version for them).
uint16_t control_message_version(int32_t sender_version, bool version_1);

// A metadata message with the text (up to its first NUL) plus one NUL as payload and the timecode in
// its first part; count 1, owned by the caller. Null when the text is empty or too long.
packet_buffer* build_control_message(std::string_view text, int64_t timecode, uint16_t version);

}  // namespace zav::reference::recv
