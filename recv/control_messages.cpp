#include "recv/control_messages.h"

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include <cstring>
#include <iterator>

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

// The library's node initialisation is beyond the compiler's sight; the warning is about its own members.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::string identify_text(const std::string& name) {
    rapidxml::xml_document<> doc;
    rapidxml::xml_node<>* node = doc.allocate_node(rapidxml::node_element, "zav_identify");
    node->append_attribute(doc.allocate_attribute("name", name.c_str(), 0, name.size()));
    doc.append_node(node);
    std::string text;
    rapidxml::print(std::back_inserter(text), doc, rapidxml::print_no_indenting);
    return text;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

uint16_t control_message_version(int32_t sender_version, bool version_1) {
    if (version_1 || sender_version < 1) return 1;
    return sender_version > max_control_version ? max_control_version : static_cast<uint16_t>(sender_version);
}

packet_buffer* build_control_message(std::string_view text, int64_t timecode, uint16_t version) {
    const size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    if (text.empty() || text.size() + 1 > max_metadata_payload_bytes) return nullptr;
    const auto bytes = static_cast<uint32_t>(text.size() + 1);
    packet_buffer* message = packet_buffer::create(packet_kind_metadata, version, 0, bytes, 0);
    if (message == nullptr) return nullptr;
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
