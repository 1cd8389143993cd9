/*
 * Builds the metadata messages the send server produces itself. Each goes through
 * make_metadata_message, which creates a packet with an 8-byte first part and room for the text
 * plus one NUL, copies the text in, writes the timecode into the first part and sets the header
 * version and flag0. The other builders only format or escape their XML text and choose the
 * version and flag0. A string-building exception comes back as null, the same result as short
 * memory.
 */
#include "send/control_messages.h"

#include <cstring>
#include <exception>

#include "foundation/little_endian.h"
#include "foundation/packet_buffer.h"
#include "foundation/xml_text.h"

namespace zav::reference::send {

packet_buffer* make_metadata_message(std::string_view text, uint64_t timecode, uint16_t version, bool flag0) {
    // The NUL counts against the limit, so a text exactly max_metadata_payload_bytes long is
    // refused.
    if (text.size() + 1 > max_metadata_payload_bytes) return nullptr;
    const auto payload_size = static_cast<uint32_t>(text.size() + 1);
    packet_buffer* m = packet_buffer::create(packet_kind_metadata, metadata_version_current, 8, payload_size, 0);
    if (m == nullptr) return nullptr;
    uint8_t* payload = m->resize_payload(payload_size);
    if (payload == nullptr) {
        m->release();
        return nullptr;
    }
    std::memcpy(payload, text.data(), text.size());
    // The terminator is written by hand because the view's text need not end in a NUL.
    payload[text.size()] = 0;
    zav_le::store64(m->header_data(), timecode);
    // 0 asks for the current version, as with every message constructor.
    if (version != 0) m->set_header_version(version);
    m->flag0() = flag0 ? 1 : 0;
    return m;
}

packet_buffer* make_application_message(std::string_view text, uint64_t timecode) {
    // A text shorter than five characters gives a shorter prefix, which never matches, so flag0 is
    // set for it.
    const bool protocol_text = text.substr(0, 5) == "<zav_";
    return make_metadata_message(text, timecode, 0, !protocol_text);
}

packet_buffer* make_version_message() {
    return make_metadata_message("<zav_version text=\"3\" video=\"6\" audio=\"4\" sdk=\"6.0.0\" platform=\"LINUX\"/>",
                                 0, 1, false);
}

packet_buffer* make_identify_message(std::string_view full_name) {
    try {
        // The escape and the concatenations can throw on allocation; the catch turns that into the
        // same null that short memory gives in make_metadata_message.
        const std::string text =
            "<zav_identify name=\"" + Processing::ZAV::Plugins::Lib::xml_attribute_escape(full_name) + "\"/>";
        return make_metadata_message(text, 0, 1, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

packet_buffer* make_failover_message(const char* name, const char* address) {
    using Processing::ZAV::Plugins::Lib::xml_attribute_escape;
    try {
        const std::string text = "<zav_failover name=\"" + xml_attribute_escape(name != nullptr ? name : "") +
                                 "\" ip=\"" + xml_attribute_escape(address != nullptr ? address : "") + "\"/>";
        return make_metadata_message(text, 0, 0, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

packet_buffer* make_tally_echo_message(bool on_program, bool on_preview) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, "<zav_tally_echo on_program=\"%s\" on_preview=\"%s\"/>",
                                on_program ? "true" : "false", on_preview ? "true" : "false");
    return make_metadata_message(std::string_view(text, static_cast<size_t>(n)), 0, 0, false);
}

std::string replace_all(std::string text, std::string_view pattern, std::string_view replacement) {
    if (pattern.empty()) return text;
    // Searching resumes after the inserted text. With text "aa", pattern "a" and replacement "ab",
    // the text becomes "aba", then "abab", and the loop ends instead of matching the "a" it just
    // wrote.
    size_t at = 0;
    while ((at = text.find(pattern, at)) != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        at += replacement.size();
    }
    return text;
}

}  // namespace zav::reference::send
