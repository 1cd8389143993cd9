/*
 * Builds the XML texts a receiver sends to its sender and packages each into a metadata
 * packet_buffer. tally_text and identify_text produce texts, identify_text escaping the name
 * through attribute_value_text. control_message_version picks the header version, and
 * build_control_message wraps text, timecode and version into one message the caller owns.
 */
#include "recv/control_messages.h"

#include <cstring>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/packet_header.h"

namespace zav::reference::recv {

std::string tally_text(bool on_program, bool on_preview) {
    std::string text = "<zav_tally on_program=\"";
    text += on_program ? "true" : "false";
    text += "\" on_preview=\"";
    text += on_preview ? "true" : "false";
    text += "\"/>";
    return text;
}

// Only these four bytes are replaced; every other byte, control and non-ASCII bytes included, is
// copied unchanged, so a"b becomes a&quot;b.
std::string attribute_value_text(const std::string& value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            default: text += c;
        }
    }
    return text;
}

std::string identify_text(const std::string& name) {
    return "<zav_identify name=\"" + attribute_value_text(name) + "\"/>";
}

uint16_t control_message_version(int32_t sender_version, bool version_1) {
    // Example: sender_version 5 gives 3, 2 gives 2, 0 gives 1.
    if (version_1 || sender_version < 1) return 1;
    return sender_version > max_control_version ? max_control_version : static_cast<uint16_t>(sender_version);
}

packet_buffer* build_control_message(std::string_view text, int64_t timecode, uint16_t version) {
    const size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    // The + 1 counts the NUL appended below, so a text exactly max_metadata_payload_bytes long is
    // refused.
    if (text.empty() || text.size() + 1 > max_metadata_payload_bytes) return nullptr;
    const auto bytes = static_cast<uint32_t>(text.size() + 1);
    packet_buffer* message = packet_buffer::create(packet_kind_metadata, version, 0, bytes, 0);
    if (message == nullptr) return nullptr;
    // The timecode is stored in the first 8 header bytes; a smaller header is released rather than
    // written past.
    if (message->header_size() < 8) {
        message->release();
        return nullptr;
    }
    zav_le::store64(message->header_data(), static_cast<uint64_t>(timecode));
    uint8_t* payload = message->append_payload(bytes);
    if (payload == nullptr) {
        message->release();
        return nullptr;
    }
    std::memcpy(payload, text.data(), text.size());
    payload[text.size()] = 0;
    return message;
}

}  // namespace zav::reference::recv
