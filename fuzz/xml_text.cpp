// Metadata texts from the network: the XML validity check, the colour-information reader and the
// entity decoder. Nothing may crash or exhaust the stack; the non-recursive walks (of nesting and nodes,
// and of child elements) must agree with the parser on every text the parser is allowed to see, and
// the node walk must stop where its limits say.
#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Whether the walk of child elements meets, level by level, the elements the parser built.
bool walk_matches(const rapidxml::xml_node<char>* node, char* contents, bool top_level) {
    const rapidxml::xml_node<char>* next = node->first_node();
    bool same = true;
    const bool ok = xml_for_each_child(contents, top_level, [&](const xml_child& child) {
        while (next != nullptr && next->type() != rapidxml::node_element) next = next->next_sibling();
        same = next != nullptr && std::string_view(next->name(), next->name_size()) == child.name &&
               (child.contents == nullptr ? next->first_node() == nullptr : walk_matches(next, child.contents, false));
        if (next != nullptr) next = next->next_sibling();
        return same;
    });
    while (same && next != nullptr && next->type() != rapidxml::node_element) next = next->next_sibling();
    return ok && same && next == nullptr;
}

// Elements, attributes, texts and CDATA sections below `node`.
uint64_t node_count(const rapidxml::xml_node<char>* node) {
    uint64_t n = 0;
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) ++n;
    for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling()) n += 1 + node_count(child);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    const bool valid = is_valid_xml(text);
    const int depth = xml_nesting_depth(text.c_str(), max_xml_nesting);
    const xml_shape shape = xml_measure(text.c_str(), max_xml_nesting, UINT64_MAX);
    if (shape.depth != depth) std::abort();
    const bool allowed = xml_refusal(text.c_str()) == nullptr;
    if (allowed != (depth <= max_xml_nesting && shape.nodes() <= max_xml_nodes)) std::abort();
    // A walk with a lower node limit stops just past it, or counts what the whole walk counts.
    const uint64_t node_limit = size > 0 ? data[0] % 64 : 0;
    const uint64_t counted = xml_measure(text.c_str(), max_xml_nesting, node_limit).nodes();
    if (depth <= max_xml_nesting && (shape.nodes() <= node_limit ? counted != shape.nodes() : counted <= node_limit))
        std::abort();
    if (depth <= max_xml_nesting) {
        // Within the limit the parser may run; its tree must be no deeper than the walk said, and hold
        // the elements and attributes it counted.
        bool parsed = true;
        rapidxml::xml_document<char> doc;
        try {
            doc.parse<rapidxml::parse_non_destructive | rapidxml::parse_no_data_nodes>(const_cast<char*>(text.c_str()));
        } catch (const std::exception&) {
            parsed = false;
        }
        if (parsed != valid) std::abort();  // the application's check counts no nodes
        if (parsed && tree_depth(&doc) != depth) std::abort();
        std::string walked(text.c_str());  // as far as the parser read
        if (parsed && !walk_matches(&doc, walked.data(), true)) std::abort();
        if (parsed && node_count(&doc) != shape.elements + shape.attributes) std::abort();
    } else if (valid) {
        std::abort();
    }
    parsed_xml guarded;
    const bool guarded_ok = guarded_xml_parse(text.c_str(), guarded);
    if (!allowed && guarded_ok) std::abort();
    // The default parse keeps texts as nodes too.
    if (guarded_ok && node_count(&guarded.document) != shape.nodes()) std::abort();
    parsed_xml checked;
    if (guarded_xml_check(text.c_str(), checked) != (valid && allowed)) std::abort();
    // The application's own texts: the same parse, refused only for nesting or syntax, reusing a record
    // that held a text from outside.
    const bool own_ok = application_xml_parse(text.c_str(), checked);
    if (own_ok && depth > max_xml_nesting) std::abort();
    if (allowed && own_ok != guarded_ok) std::abort();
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
