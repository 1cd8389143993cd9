// A peer's XML document parsed in place, with the parser's memory bounded and handed back.
//
// rapidxml builds a node of about 100 bytes for every element, attribute and (unless told not to)
// text, so the nodes of a 16 MiB document of small elements take hundreds of MiB, and a heap arena
// keeps much of that after the document is gone. Here the nodes come from one region of address
// space, reserved the first time the parser's own 64 KiB are not enough and filled in order; a
// document that would need more than the budget is refused as a whole (its reader may then take it an
// element at a time, parse_element with xml_for_each_child, so that what is kept stays bounded). The
// region is unmapped when the document is cleared, or, for a parser told to keep it, when a
// document that did not need it is cleared: a peer that sends large documents one after another then
// reuses the pages instead of taking fresh ones for each. Documents nested deeper than
// max_xml_nesting are refused before the recursive parser runs.
//
// Limits: one parse at a time per object, and the parse runs on the calling thread; the text is
// modified in place (as rapidxml does) and must outlive the document's use.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstddef>

#include "foundation/xml_text.h"

namespace zav::reference::mdns {

class bounded_xml {
public:
    enum class outcome { parsed, malformed, too_deep, over_budget };

    explicit bounded_xml(size_t budget, bool keep_region = false);
    ~bounded_xml();
    bounded_xml(const bounded_xml&) = delete;
    bounded_xml& operator=(const bounded_xml&) = delete;

    // Whether the nodes of `text` surely fit the budget when parsed with `Flags`, counted without
    // parsing: an element or a text for every '<', an attribute for every '='. A parse that ran out of
    // budget half-way would have overwritten the text already, so a reader asks this first and
    // takes a text that may not fit an element at a time instead.
    template <int Flags>
    bool fits(const char* text) const {
        return fits(text, (Flags & rapidxml::parse_no_data_nodes) == 0);
    }
    // Parses the NUL-terminated `text` in place with rapidxml's `Flags`; the document is valid only
    // when the result is parsed.
    template <int Flags>
    outcome parse(char* text);
    // Parses one element of a larger text where it lies: its bytes are overwritten, the byte after
    // it is kept. For documents over the budget, read an element at a time (xml_for_each_child).
    template <int Flags>
    outcome parse_element(const Processing::ZAV::Plugins::Lib::xml_child& element);

    rapidxml::xml_document<char>& document() { return document_; }
    // Drops the nodes; gives the region back unless it is kept for the next large document.
    void clear();
    // Drops the nodes and gives the region back.
    void release();

    size_t budget() const { return budget_; }
    // Bytes of the region handed to the parser since the last clear (0 while its own 64 KiB sufficed).
    size_t used() const { return used_; }
    bool mapped() const { return region_ != nullptr; }

private:
    bool fits(const char* text, bool data_nodes) const;
    outcome run(char* text, void (*parse)(rapidxml::xml_document<char>&, char*));
    static void* allocate(size_t size);
    static void give_back(void*) {}

    size_t budget_;
    bool keep_region_;
    char* region_ = nullptr;
    size_t used_ = 0;
    rapidxml::xml_document<char> document_;
};

template <int Flags>
bounded_xml::outcome bounded_xml::parse(char* text) {
    return run(text, [](rapidxml::xml_document<char>& d, char* t) { d.template parse<Flags>(t); });
}

template <int Flags>
bounded_xml::outcome bounded_xml::parse_element(const Processing::ZAV::Plugins::Lib::xml_child& element) {
    const char after = *element.end;
    *element.end = '\0';
    const outcome result = parse<Flags>(element.begin);
    *element.end = after;
    return result;
}

}  // namespace zav::reference::mdns
