#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dynamic_library.h"
#include "foundation/process_info.h"
#include "foundation/received_payload.h"
#include "foundation/xml_text.h"

using namespace Processing::ZAV::Plugins::Lib;

namespace {

// Sets (or unsets) an environment variable for one scope.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~scoped_env() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(ProcessInfo, TempDirectoryFromTmpdir) {
    struct tmpdir_case {
        const char* value;
        const char* expected;
    };
    for (const tmpdir_case& c : std::vector<tmpdir_case>{
             {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"", "/tmp/"}, {nullptr, "/tmp/"}}) {
        scoped_env env("TMPDIR", c.value);
        EXPECT_EQ(c.expected, temp_directory()) << (c.value ? c.value : "(unset)");
    }
}

TEST(ProcessInfo, ExecutableNameIsTheFileNameWithoutExtension) {
    // This test binary is test_foundation (no extension).
    EXPECT_EQ("test_foundation", executable_name());
    struct path_case {
        const char* path;
        const char* name;
    };
    for (const path_case& c : std::vector<path_case>{{"/opt/app/studio.bin.x", "studio.bin"},
                                                     {"/usr/bin/.hidden", ""},
                                                     {"/usr/bin/plain", "plain"},
                                                     {"relative.exe", "relative"},
                                                     {"/dir.d/noext", "noext"},
                                                     {"/", ""}}) {
        EXPECT_EQ(c.name, program_name_from_path(c.path)) << c.path;
    }
}

TEST(XmlText, EscapeAndUnescape) {
    EXPECT_EQ("a&lt;b&amp;c", xml_escape("a<b&c"));
    EXPECT_EQ("&quot;&apos;&gt;\x01\xC3\xA9", xml_escape(std::string("\"'>\x01\xC3\xA9")));
    EXPECT_EQ("", xml_escape(static_cast<const char*>(nullptr)));
    struct unescape_case {
        const char* in;
        const char* out;
    };
    for (const unescape_case& c : std::vector<unescape_case>{{"&amp;lt;", "&lt;"},
                                                             {"&#38;", "&#38;"},
                                                             {"a&", "a&"},
                                                             {"&am", "&am"},
                                                             {"&quot;&apos;&lt;&gt;&amp;", "\"'<>&"},
                                                             {"&&lt;", "&<"}}) {
        EXPECT_EQ(c.out, xml_unescape(c.in)) << c.in;
    }
    const std::string all = "<a b=\"x&y\" c='1'>z</a>";
    EXPECT_EQ(all, xml_unescape(xml_escape(all)));
}

TEST(XmlText, ValidityCheck) {
    struct xml_case {
        const char* text;
        bool valid;
    };
    for (const xml_case& c : std::vector<xml_case>{
             {"<a/>", true},
             {"<a></b>", true},  // closing tags are not compared
             {"<a", false},
             {"plain text", false},
             {"", true},
             {" \r\n\t", true},
             {"<a/><b/>", true},
             {"\xEF\xBB\xBF<a/>", true},
             {"<a/>tail", false},
             {"<?xml version=\"1.0\"?><a x='1' y=\"2\">text &unknown; <![CDATA[<<]]><!-- c --></a>", true},
             {"<!DOCTYPE a [ <!ELEMENT a ANY> ]><a/>", true},
             {"<a x=1/>", false},
             {"<a><b></a>", false},  // b is closed by </a>, then a is never closed
             {"<a>", false},
             {"<a x='1\"/>", false},
             {"<!-- open", false},
         }) {
        EXPECT_EQ(c.valid, is_valid_xml(c.text)) << c.text;
        EXPECT_EQ(c.valid, is_valid_xml(std::string(c.text))) << c.text;
    }
    EXPECT_FALSE(is_valid_xml(static_cast<const char*>(nullptr)));
}

TEST(XmlText, GuardedParseRefusesDeepOrBrokenTextAndParsesACopy) {
    std::string deep;
    for (int i = 0; i < max_xml_nesting + 1; ++i) deep += "<a>";
    for (int i = 0; i < max_xml_nesting + 1; ++i) deep += "</a>";
    std::string deepest_allowed = deep.substr(3, deep.size() - 7);
    struct parse_case {
        std::string text;
        bool parses;
    };
    parsed_xml parsed;
    for (const parse_case& c : std::vector<parse_case>{
             {"<a x='1'>v&amp;w</a>", true},
             {"\xEF\xBB\xBF<a/>", true},
             {"<a", false},
             {"<a/>tail", false},
             {deep, false},
             {deepest_allowed, true},
         }) {
        EXPECT_EQ(c.parses, guarded_xml_parse(c.text.c_str(), parsed)) << c.text.substr(0, 40);
        EXPECT_EQ(c.parses, parsed.document.first_node() != nullptr) << c.text.substr(0, 40);
    }
    // The copy is parsed, never the caller's text; entities are translated in the copy.
    const std::string text = "<a x='1'>v&amp;w</a>";
    ASSERT_TRUE(guarded_xml_parse(text.c_str(), parsed));
    EXPECT_EQ(std::string("v&w"), parsed.document.first_node("a")->value());
    EXPECT_EQ("<a x='1'>v&amp;w</a>", text);
    EXPECT_FALSE(guarded_xml_parse(nullptr, parsed));
}

// A large text's copy is pages of its own, sized to the text, that go back to the system when the next
// parse starts or the record ends, whichever thread that is on: a heap copy would stay in the arena of
// the thread that parsed it.
TEST(XmlText, ALargeParsedCopyGoesBackToTheSystem) {
    const std::string text = "<a>" + std::string(3u << 20, 'v') + "</a>";
    const uint64_t before = received_payload::mapped_bytes();
    auto parsed = std::make_unique<parsed_xml>();
    ASSERT_TRUE(guarded_xml_parse(text, *parsed));
    EXPECT_GE(received_payload::mapped_bytes() - before, text.size());
    EXPECT_LT(received_payload::mapped_bytes() - before, text.size() + (64u << 10));
    ASSERT_TRUE(guarded_xml_parse("<b/>", *parsed));
    EXPECT_EQ(before, received_payload::mapped_bytes());
    ASSERT_TRUE(guarded_xml_parse(text, *parsed));
    std::thread([held = std::move(parsed)]() mutable { held.reset(); }).join();
    EXPECT_EQ(before, received_payload::mapped_bytes());
}

TEST(XmlText, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::string shallow;
    for (int i = 0; i < max_xml_nesting; ++i) shallow += "<a>";
    for (int i = 0; i < max_xml_nesting; ++i) shallow += "</a>";
    EXPECT_TRUE(is_valid_xml(shallow));
    EXPECT_EQ(max_xml_nesting, xml_nesting_depth(shallow.c_str(), max_xml_nesting));

    std::string deep;
    for (int i = 0; i < 1000000; ++i) deep += "<a>";
    EXPECT_FALSE(is_valid_xml(deep));
    EXPECT_EQ(max_xml_nesting + 1, xml_nesting_depth(deep.c_str(), max_xml_nesting));

    // Skipped sections do not nest; a self-closed element is one level below its parent.
    EXPECT_EQ(2, xml_nesting_depth("<a><!-- <b><c> --><![CDATA[<d>]]><e/><f x='<g>'/></a>", 10));
}

// The elements of a text walked without nodes: what a whole parse would see at that level, in order,
// each with its bytes and its contents.
TEST(XmlText, ChildElementsAreWalkedWithoutNodes) {
    struct walk_case {
        std::string text;
        bool top_level;
        bool ok;
        std::vector<std::string> children;  // name, then its bytes
    };
    const walk_case cases[] = {
        {"<?xml version='1.0'?><!-- c --><!DOCTYPE x [<!ELEMENT x ANY>]> <a x='>'/>\n<b><c/></b>",
         true,
         true,
         {"a", "<a x='>'/>", "b", "<b><c/></b>"}},
        {"text<a>1</a><![CDATA[<no/>]]><!-- <no/> --><b\ty=\"</b>\"><a/></b  >x</parent>tail",
         false,
         true,
         {"a", "<a>1</a>", "b", "<b\ty=\"</b>\"><a/></b  >"}},
        {"<a></a>", false, false, {"a", "<a></a>"}},  // no closing tag of the parent
        {"<a><b></a>", true, false, {}},              // <b> is not closed before the text ends
        {"<a x=1/>", true, false, {}},
        {"x<a/>", true, false, {}},
    };
    for (const walk_case& c : cases) {
        std::string text = c.text;
        std::vector<std::string> seen;
        const bool ok = xml_for_each_child(text.data(), c.top_level, [&](const xml_child& child) {
            seen.emplace_back(child.name);
            seen.emplace_back(child.begin, child.end);
            if (child.contents != nullptr) {
                EXPECT_EQ(child.contents[-1], '>') << c.text;
            }
            return true;
        });
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(seen, c.children) << c.text;
    }
    // The walk stops when asked, and a child's contents are walked the same way.
    std::string text = "<a><b><c/><d/></b></a><e/>";
    std::vector<std::string> seen;
    EXPECT_TRUE(xml_for_each_child(text.data(), true, [&](const xml_child& a) {
        return xml_for_each_child(a.contents, false,
                                  [&](const xml_child& b) {
                                      return xml_for_each_child(b.contents, false, [&](const xml_child& leaf) {
                                          seen.emplace_back(leaf.name);
                                          return false;
                                      });
                                  }) &&
               false;
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"c"});
}

// Nodes a parse built: elements, attributes, texts and CDATA sections, the document's own not counted.
uint64_t built_nodes(const rapidxml::xml_node<char>* node) {
    uint64_t n = 0;
    for (auto* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) ++n;
    for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling()) n += 1 + built_nodes(child);
    return n;
}

// Sets the parser budget's limit for one scope.
class scoped_parser_budget {
public:
    explicit scoped_parser_budget(uint64_t limit) : old_(xml_parser_budget().limit()) {
        xml_parser_budget().set_limit(limit);
    }
    ~scoped_parser_budget() { xml_parser_budget().set_limit(old_); }

private:
    uint64_t old_;
};

TEST(XmlText, TheWalkCountsTheNodesTheParserBuilds) {
    const char* text = "<a x='1'>t<![CDATA[c]]><b/> <!-- n --> <?p?>\n<c y=\"2\" z='3'> u &amp; </c></a>";
    const xml_shape shape = xml_measure(text, max_xml_nesting, max_xml_nodes);
    EXPECT_EQ(3u, shape.elements);
    EXPECT_EQ(3u, shape.attributes);
    EXPECT_EQ(3u, shape.texts);  // white space alone between tags is no text
    EXPECT_EQ(2, shape.depth);
    parsed_xml parsed;
    ASSERT_TRUE(guarded_xml_parse(text, parsed));
    EXPECT_EQ(shape.nodes(), built_nodes(&parsed.document));
    ASSERT_TRUE(guarded_xml_check(text, parsed));  // keeps no texts
    EXPECT_EQ(shape.elements + shape.attributes, built_nodes(&parsed.document));
    EXPECT_EQ(3u, xml_measure("<a/><b/><c/><d/>", max_xml_nesting, 2).nodes());  // stops past the limit
}

// A text of many tiny nodes from outside is refused by counting them, before the parser builds any:
// rapidxml takes about 100 bytes a node, so the 4 million "<a/>" of a 16 MiB text would take 400 MiB.
// Elements, attributes and texts count alike, in every check, whether or not the parse keeps texts as
// nodes. The application's own texts are checked and parsed whatever their nodes, as before.
TEST(XmlText, TextsOfTooManyNodesAreRefusedBeforeAnyNodeIsBuilt) {
    struct kind_case {
        const char* name;
        const char* open;
        const char* unit;  // repeated inside the root element, which is one node itself
        const char* close;
        xml_shape per_unit;
    };
    const kind_case kinds[] = {
        {"elements", "<r>", "<a/>", "</r>", {0, 1, 0, 0}},
        {"attributes", "<r", " a=''", "/>", {0, 0, 1, 0}},
        {"texts", "<r>", "x<!---->", "</r>", {0, 0, 0, 1}},
        {"CDATA sections", "<r>", "<![CDATA[]]>", "</r>", {0, 0, 0, 1}},
        {"all three", "<r>", "<e k='v'>t</e>", "</r>", {0, 1, 1, 1}},
    };
    for (const kind_case& k : kinds) {
        const uint64_t per = k.per_unit.nodes();
        const uint64_t at_limit = (max_xml_nodes - 1) / per;
        for (const uint64_t units : {at_limit, at_limit + 1}) {
            const bool allowed = 1 + units * per <= max_xml_nodes;
            SCOPED_TRACE(std::string(k.name) + (allowed ? ", at the limit" : ", past it"));
            std::string text = k.open;
            for (uint64_t i = 0; i < units; ++i) text += k.unit;
            text += k.close;
            const xml_shape shape = xml_measure(text.c_str(), max_xml_nesting, UINT64_MAX);
            EXPECT_EQ(1 + units * k.per_unit.elements, shape.elements);
            EXPECT_EQ(units * k.per_unit.attributes, shape.attributes);
            EXPECT_EQ(units * k.per_unit.texts, shape.texts);
            EXPECT_EQ(allowed, xml_refusal(text.c_str()) == nullptr);
            EXPECT_TRUE(is_valid_xml(text));
            EXPECT_EQ(text, valid_xml_or_empty(text.c_str()));
            parsed_xml parsed;
            std::string error;
            {
                const scoped_parser_budget none(0);  // the application's nodes are not charged
                ASSERT_TRUE(application_xml_parse(text, parsed, &error)) << error;
                EXPECT_EQ(shape.nodes(), built_nodes(&parsed.document));
            }
            if (allowed) {
                ASSERT_TRUE(guarded_xml_parse(text, parsed, &error)) << error;
                EXPECT_EQ(shape.nodes(), built_nodes(&parsed.document));
                EXPECT_TRUE(guarded_xml_check(text.c_str(), parsed, &error)) << error;
                continue;
            }
            // With no parser memory at all, a parse that ran would be refused for want of it (these
            // nodes need far more than the document's own 64 KiB): the count refused it first.
            const scoped_parser_budget none(0);
            EXPECT_FALSE(guarded_xml_parse(text, parsed, &error));
            EXPECT_EQ("too many nodes", error);
            EXPECT_EQ(nullptr, parsed.document.first_node());
            error.clear();
            EXPECT_FALSE(guarded_xml_check(text.c_str(), parsed, &error));
            EXPECT_EQ("too many nodes", error);
            EXPECT_EQ(0u, xml_parser_budget().used());
        }
    }
}

// The nodes of documents from outside beyond each one's own 64 KiB are charged to one budget for the
// process while the documents hold them: a parse at the limit stays within twice its nodes' own size,
// a second one that would pass the budget is refused while a control message still parses, and all
// of it comes back when the documents end, whichever thread ends them.
TEST(XmlText, ParsedNodesAreChargedToTheProcessWideParserBudget) {
    std::string largest = "<r>";
    for (uint64_t i = 1; i < max_xml_nodes; ++i) largest += "<a/>";
    largest += "</r>";
    const uint64_t nodes_bytes = max_xml_nodes * sizeof(rapidxml::xml_node<char>);
    const scoped_parser_budget bound(2 * nodes_bytes);
    ASSERT_EQ(0u, xml_parser_budget().used());
    auto first = std::make_unique<parsed_xml>();
    std::string error;
    ASSERT_TRUE(guarded_xml_parse(largest, *first, &error)) << error;
    const uint64_t held = xml_parser_budget().used();
    EXPECT_GT(held, nodes_bytes - (64u << 10));
    EXPECT_LE(held, 2 * nodes_bytes);

    xml_parser_budget().set_limit(held + (64u << 10));
    parsed_xml second;
    EXPECT_FALSE(guarded_xml_parse(largest, second, &error));
    EXPECT_EQ("parser memory taken by other texts", error);
    EXPECT_EQ(nullptr, second.document.first_node());
    EXPECT_FALSE(guarded_xml_check(largest.c_str(), second, &error));
    EXPECT_EQ("parser memory taken by other texts", error);
    EXPECT_EQ(held, xml_parser_budget().used());
    EXPECT_TRUE(guarded_xml_parse("<zav_tally on_program=\"true\"/>", second, &error)) << error;
    // The application's own texts are not charged.
    EXPECT_TRUE(is_valid_xml(largest));
    parsed_xml own;
    ASSERT_TRUE(application_xml_parse(largest, own, &error)) << error;
    EXPECT_EQ(held, xml_parser_budget().used());
    own.document.clear();
    // The same record may parse a text from outside next, charged again.
    ASSERT_TRUE(guarded_xml_parse("<r><a/></r>", own, &error)) << error;

    std::thread([held_document = std::move(first)]() mutable { held_document.reset(); }).join();
    EXPECT_EQ(0u, xml_parser_budget().used());
    ASSERT_TRUE(guarded_xml_parse(largest, second, &error)) << error;
    second.document.clear();
    EXPECT_EQ(0u, xml_parser_budget().used());
}

TEST(DynamicLibrary, LoadsTheFirstCandidateThatLoads) {
    dynamic_library lib;
    EXPECT_TRUE(lib.not_loaded());
    EXPECT_EQ(nullptr, lib.symbol("cos"));
    const char* candidates[] = {nullptr, "libzav-does-not-exist.so.9", "libm.so.6"};
    lib.open(candidates, 3);
    ASSERT_FALSE(lib.not_loaded());
    EXPECT_EQ("libm.so.6", lib.loaded_name());
    EXPECT_NE(nullptr, lib.symbol("cos"));
    EXPECT_EQ(nullptr, lib.symbol("zav_no_such_symbol"));
    EXPECT_TRUE(lib.close());
    EXPECT_FALSE(lib.close());
    EXPECT_TRUE(lib.not_loaded());

    dynamic_library none;
    const char* missing[] = {"libzav-does-not-exist.so.9"};
    none.open(missing, 1);
    EXPECT_TRUE(none.not_loaded());
    EXPECT_EQ("", none.loaded_name());
}
