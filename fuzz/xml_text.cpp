// Metadata texts from the network: the XML validity check, the colour-information reader and the
// entity decoder. Nothing may crash or exhaust the stack; the non-recursive nesting walk must agree with
// the parser on every text the parser is allowed to see.
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/color_info.h"
#include "foundation/xml_text.h"

using namespace Processing::ZAV::Plugins::Lib;

namespace {

int tree_depth(const rapidxml::xml_node<char>* node) {
    int deepest = 0;
    for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
        if (child->type() == rapidxml::node_element) deepest = std::max(deepest, 1 + tree_depth(child));
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    const bool valid = is_valid_xml(text);
    const int depth = xml_nesting_depth(text.c_str(), max_xml_nesting);
    if (depth <= max_xml_nesting) {
        // Within the limit the parser may run; its tree must be no deeper than the walk said.
        bool parsed = true;
        rapidxml::xml_document<char> doc;
        try {
            doc.parse<rapidxml::parse_non_destructive | rapidxml::parse_no_data_nodes>(const_cast<char*>(text.c_str()));
        } catch (const std::exception&) {
            parsed = false;
        }
        if (parsed != valid) std::abort();
        if (parsed && tree_depth(&doc) != depth) std::abort();
    } else if (valid) {
        std::abort();
    }
    parsed_xml guarded;
    const bool guarded_ok = guarded_xml_parse(text.c_str(), guarded);
    if (depth > max_xml_nesting && guarded_ok) std::abort();
    color_info info;
    info.from_xml(text.c_str(), metadata_group_element);
    if (info.absent == 0) {
        color_info back;
        const std::string xml = info.to_xml();
        back.from_xml(xml.c_str(), nullptr);
        if (back.transfer != info.transfer || back.matrix != info.matrix || back.primaries != info.primaries)
            std::abort();
    }
    (void)xml_unescape(text);
    (void)xml_escape(text);
    return 0;
}
