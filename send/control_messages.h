// The control messages the send server builds itself, and the text helper it uses for templates.
//
// Every control message is a metadata stream message: an 8-byte first part (0, or the application's
// timecode), the text and one NUL as payload. The server's own messages have flag0 clear so they
// reach receivers that switched metadata off; an application text has flag0 set unless it begins
// with "<zav_". Connections stamp their receiver's version into their copies before sending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class packet_buffer;

namespace zav::reference::send {

// The text a keyframe request reaches an application with, when it compresses its own video.
inline constexpr const char* keyframe_request_text = "<zav_video request_keyframe=\"true\"/>";

// A metadata message carrying text (and a NUL) at header version `version` (0: the current one), with count 1; null
// when memory is short or the text is too long for a control connection.
packet_buffer* make_metadata_message(std::string_view text, uint64_t timecode, uint16_t version, bool flag0);
// An application text: timecode in the first part, flag0 set unless the text begins with "<zav_".
packet_buffer* make_application_message(std::string_view text, uint64_t timecode);

// The sender's protocol versions and software version (header version 1).
packet_buffer* make_version_message();
// The sender's full name (header version 1).
packet_buffer* make_identify_message(std::string_view full_name);
// Where receivers go when this sender fails; both values empty withdraw the target. Null counts as
// empty.
packet_buffer* make_failover_message(const char* name, const char* address);
// The tally over all receivers, echoed to each of them.
packet_buffer* make_tally_echo_message(bool on_program, bool on_preview);

// Every occurrence of pattern replaced, searching on after each inserted replacement (a replacement
// containing the pattern is not replaced again). An empty pattern changes nothing.
std::string replace_all(std::string text, std::string_view pattern, std::string_view replacement);

}  // namespace zav::reference::send
