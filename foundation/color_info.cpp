/*
 * Parses the colour description of a frame out of metadata XML and writes it back. from_xml resets
 * the record, refuses over-deep text, parses with rapidxml without writing to the text, finds
 * zav_color_info at the root or as a direct child of the group element, and reads its three
 * attributes. Transfer is read first because a matrix or primaries code of 9 is resolved through
 * it. Each value is matched against the name tables first and then taken as an H.273 code; to_xml
 * writes only table names, so its output reads back to the same values.
 */
#include "foundation/color_info.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>
#include <exception>
#include <string_view>

#include "foundation/config.h"
#include "foundation/xml_text.h"

namespace Processing::ZAV::Plugins::Lib {

namespace {

// Index i holds the name of enum value i; index 0 (none) is null, so find_name never matches it
// and name_of leaves the attribute out.
constexpr const char* transfer_names[] = {nullptr, "bt_601", "bt_709", "bt_2020", "bt_2100_hlg", "bt_2100_pq"};
constexpr const char* matrix_names[] = {nullptr, "bt_601", "bt_709", "bt_2020", "bt_2100"};
constexpr const char* primaries_names[] = {nullptr, "bt_601", "bt_709", "bt_2020", "bt_2100"};

template <size_t N>
int find_name(const char* const (&names)[N], std::string_view value) {
    // Starts at 1 so the null at index 0 is never compared with the value; -1 means the text is
    // not a name.
    for (size_t i = 1; i < N; ++i) {
        if (value == names[i]) return static_cast<int>(i);
    }
    return -1;
}

template <size_t N>
const char* name_of(const char* const (&names)[N], int32_t value) {
    // Zero or out of range gives null: transfer 5 gives "bt_2100_pq", while 0 or 6 gives null.
    return value > 0 && static_cast<size_t>(value) < N ? names[value] : nullptr;
}

std::string_view name_view(const rapidxml::xml_base<char>* node) { return {node->name(), node->name_size()}; }

// Value of the first attribute of that exact name; empty when missing.
std::string_view attribute(const rapidxml::xml_node<char>* node, const char* name) {
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
        if (name_view(a) == name) return {a->value(), a->value_size()};
    }
    return {};
}

// A number as strtol reads it; false when none or out of the signed 32-bit range.
bool read_code(std::string_view value, int& code) {
    // Copied because the view points into the parsed text and is not NUL-terminated; trailing
    // characters are ignored, so "16abc" reads as 16.
    const std::string text(value);
    return Config::parse_leading_int(text.c_str(), code);
}

// H.273 code 9 is shared by BT.2020 and BT.2100; the transfer tells them apart.
int32_t bt2020_or_2100(color_transfer transfer) {
    // Returns the shared value of color_matrix and color_primaries: none or bt_2020 give 3
    // (bt_2020), HLG or PQ give 4 (bt_2100), and bt_601 or bt_709 give 0 (none).
    switch (transfer) {
        case color_transfer::none:
        case color_transfer::bt_2020: return 3;
        case color_transfer::bt_2100_hlg:
        case color_transfer::bt_2100_pq: return 4;
        default: return 0;
    }
}

color_transfer read_transfer(std::string_view value) {
    if (value.empty()) return color_transfer::none;
    // A table name wins over a code; a text that is neither, such as "bt709", reads as none.
    // Example: "18" gives bt_2100_hlg.
    if (const int i = find_name(transfer_names, value); i > 0) return static_cast<color_transfer>(i);
    int code = 0;
    if (!read_code(value, code)) return color_transfer::none;
    switch (code) {
        case 1: return color_transfer::bt_709;
        case 6: return color_transfer::bt_601;
        case 14:
        case 15: return color_transfer::bt_2020;
        case 16: return color_transfer::bt_2100_pq;
        case 18: return color_transfer::bt_2100_hlg;
        default: return color_transfer::none;
    }
}

color_matrix read_matrix(std::string_view value, color_transfer transfer) {
    if (value.empty()) return color_matrix::none;
    if (const int i = find_name(matrix_names, value); i > 0) return static_cast<color_matrix>(i);
    int code = 0;
    if (!read_code(value, code)) return color_matrix::none;
    switch (code) {
        case 1: return color_matrix::bt_709;
        case 5:
        case 6: return color_matrix::bt_601;
        // Example: matrix "9" with transfer bt_2100_pq gives bt_2100; with transfer bt_709 it
        // gives none.
        case 9: return static_cast<color_matrix>(bt2020_or_2100(transfer));
        // Code 10 gives bt_2020 whatever the transfer.
        case 10: return color_matrix::bt_2020;
        default: return color_matrix::none;
    }
}

color_primaries read_primaries(std::string_view value, color_transfer transfer) {
    if (value.empty()) return color_primaries::none;
    if (const int i = find_name(primaries_names, value); i > 0) return static_cast<color_primaries>(i);
    int code = 0;
    if (!read_code(value, code)) return color_primaries::none;
    switch (code) {
        case 1: return color_primaries::bt_709;
        case 5:
        case 6: return color_primaries::bt_601;
        // Code 9 is the only code here for bt_2020 or bt_2100 primaries, so both depend on the
        // transfer.
        case 9: return static_cast<color_primaries>(bt2020_or_2100(transfer));
        default: return color_primaries::none;
    }
}

}  // namespace

bool color_info::from_xml(const char* text, const char* group_element) {
    // Every field is reset first, so any false return leaves absent at 1 and all three values
    // none.
    absent = 1;
    primaries = color_primaries::none;
    transfer = color_transfer::none;
    matrix = color_matrix::none;
    if (text == nullptr || text[0] == 0) return false;
    // The parser recurses per nesting level: refuse what could exhaust the stack.
    if (xml_nesting_depth(text, max_xml_nesting) > max_xml_nesting) return false;
    try {
        rapidxml::xml_document<char> doc;
        // Non-destructive: the caller's text is never written to (the parser skips a byte-order mark).
        doc.parse<rapidxml::parse_non_destructive>(const_cast<char*>(text));
        const rapidxml::xml_node<char>* root = doc.first_node();
        if (root == nullptr) return false;
        const rapidxml::xml_node<char>* element = nullptr;
        // Only the root or one of its direct children is looked at; an element nested deeper is
        // not found.
        if (name_view(root) == "zav_color_info") {
            element = root;
        } else if (group_element != nullptr && name_view(root) == group_element) {
            for (auto* child = root->first_node(); child != nullptr; child = child->next_sibling()) {
                // The first matching child wins; children that are not elements are skipped.
                if (child->type() == rapidxml::node_element && name_view(child) == "zav_color_info") {
                    element = child;
                    break;
                }
            }
        }
        if (element == nullptr) return false;
        // Set once the element is found; missing or unreadable attributes still read as none.
        absent = 0;
        // Transfer first: the matrix and primaries readers need it to resolve code 9.
        transfer = read_transfer(attribute(element, "transfer"));
        matrix = read_matrix(attribute(element, "matrix"), transfer);
        primaries = read_primaries(attribute(element, "primaries"), transfer);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool color_info::assign_from_xml(const char* text, const char* group_element) {
    *this = color_info{};
    return from_xml(text, group_element);
}

std::string color_info::to_xml() const {
    // Nothing is written when all three values are none, even after a successful parse.
    if (!any_set()) return {};
    std::string out = "<zav_color_info";
    const auto add = [&out](const char* name, const char* value) {
        // Null names are left out. Example: primaries bt_709, transfer none, matrix bt_709 give
        // <zav_color_info primaries="bt_709" matrix="bt_709"/>. Values come only from the tables,
        // so they need no escaping.
        if (value == nullptr) return;
        out += ' ';
        out += name;
        out += "=\"";
        out += value;
        out += '"';
    };
    add("primaries", name_of(primaries_names, static_cast<int32_t>(primaries)));
    add("transfer", name_of(transfer_names, static_cast<int32_t>(transfer)));
    add("matrix", name_of(matrix_names, static_cast<int32_t>(matrix)));
    out += "/>";
    return out;
}

bool color_info::is_hdr_transfer() const {
    return transfer == color_transfer::bt_2100_hlg || transfer == color_transfer::bt_2100_pq;
}

bool color_info::any_set() const {
    return primaries != color_primaries::none || transfer != color_transfer::none || matrix != color_matrix::none;
}

bool is_hdr_color_info_text(const char* text, const char* group_element) {
    // A fresh record each call; false when no colour element is found or its transfer is not HLG
    // or PQ.
    color_info info;
    return info.from_xml(text, group_element) && info.is_hdr_transfer();
}

}  // namespace Processing::ZAV::Plugins::Lib
