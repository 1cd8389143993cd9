// Source-list documents (writer and reader) and discovery-server "source" elements.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "discovery/discovery_server.h"
#include "discovery/nul_splitter.h"
#include "discovery/source_list_document.h"
#include "discovery/tdns_source.h"

namespace zav::testing {
namespace {

using zav::reference::mdns::bounded_xml;
using zav::reference::mdns::discovery_server;
using zav::reference::mdns::read_source_list_document;
using zav::reference::mdns::source_list_reader;
using zav::reference::mdns::source_list_reading;
using outcome = source_list_reading::outcome;

// Builds the document for the given records and returns its text without the terminating NUL,
// checking first that the NUL is there; an empty list yields 23 bytes and so a 22-character
// string.
std::string printed(const std::vector<finder_source>& sources) {
    const auto d = discovery_server::build_document(sources);
    EXPECT_EQ(d->back(), '\0');
    return std::string(d->data(), d->size() - 1);
}

// Fills only the name, port and groups, so routing flags and every other field keep their defaults
// and the writer leaves them out.
finder_source service(const std::string& name, uint16_t port, std::vector<std::string> groups = {}) {
    finder_source s;
    s.name = name;
    s.port = port;
    s.groups = std::move(groups);
    return s;
}

// The routing flags appear as attributes only when set, groups become nested elements, and a
// service with no groups closes itself; the empty list is written as a self-closing services
// element.
TEST(SourceListDocument, WriterForms) {
    EXPECT_EQ(discovery_server::build_document({})->size(), 23u);  // 22 characters and the NUL
    EXPECT_EQ(printed({}), "<zav><services/></zav>");
    finder_source a = service("A", 5961, {"public", "studio"});
    a.routing = 1;
    EXPECT_EQ(printed({a}),
              "<zav><services><service name=\"A\" port=\"5961\" routing=\"true\"><groups><group>public</group>"
              "<group>studio</group></groups></service></services></zav>");
    finder_source b = service("B", 1);
    b.routing_server = 1;
    EXPECT_EQ(printed({b}), "<zav><services><service name=\"B\" port=\"1\" routing_server=\"true\"/></services></zav>");
    // The writer escapes &, < and > in attribute text, so a name cannot break out of its attribute
    // or element.
    EXPECT_EQ(printed({service("x & <y>", 2)}),
              "<zav><services><service name=\"x &amp; &lt;y&gt;\" port=\"2\"/></services></zav>");
}

// One reader test row; trailing fields have defaults so most rows give only description, text,
// outcome and names.
struct reader_case {
    const char* what;
    std::string text;
    bool accepted;
    // These are compared against the whole output vector, which starts with a "previous" record,
    // so an accepted reading must replace what the vector held rather than append to it.
    std::vector<std::string> names;  // accepted records, document order
    // When set, the reader keeps only services in a group matching "public"; the rows show the
    // match ignores case and that groupless services are dropped.
    bool filter = false;
    size_t max_sources = zav::reference::mdns::source_limits::default_per_peer;
    // Counts services left out because the bound was reached, not those rejected for a bad name or
    // port.
    size_t dropped = 0;
    // Handed to bounded_xml as the limit on parser memory; 1 MiB is enough for every row that does
    // not set it.
    size_t parse_budget = size_t{1} << 20;
    bool one_by_one = false;  // too large to parse whole
};

// For example, services_of(2) gives "<zav><services><service name=\"S0\" port=\"1\"/><service
// name=\"S1\" port=\"1\"/></services></zav>".
std::string services_of(size_t n) {
    std::string text = "<zav><services>";
    for (size_t i = 0; i < n; ++i) text += "<service name=\"S" + std::to_string(i) + "\" port=\"1\"/>";
    return text + "</services></zav>";
}

TEST(SourceListDocument, ReaderTable) {
    // 100000 unclosed start tags make a nesting bomb; the reader must fall back to reading one
    // service at a time and then reject it, dropping nothing.
    std::string bomb;
    for (int i = 0; i < 100000; ++i) bomb += "<a>";
    // The rows show the port rules: leading digits are taken ("5961x" gives 5961), while 0,
    // negatives, values over 65535, text without digits and values beyond int drop the service
    // without rejecting the document. An unknown root yields no records but still counts as read.
    const reader_case cases[] = {
        {"written form", printed({service("A", 5961), service("B", 5962)}), true, {"A", "B"}},
        {"legacy root",
         "<zav_service_list><service name=\"A\" port=\"1\"/><service name=\"B\" port=\"2\"/></zav_service_list>",
         true,
         {"A", "B"}},
        {"empty zav root", "<zav/>", true, {}},
        {"other root", "<other><services><service name=\"A\" port=\"1\"/></services></other>", true, {}},
        {"no leading <", " <zav><services/></zav>", false, {}},
        {"truncated", "<zav><services><service name=\"A\" port=\"1\"/>", false, {}},
        {"empty text", "", false, {}},
        {"nesting bomb", bomb, false, {}, false, 4096, 0, size_t{1} << 20, true},
        {"port with letter", "<zav><services><service name=\"A\" port=\"5961x\"/></services></zav>", true, {"A"}},
        {"port 70000 dropped", "<zav><services><service name=\"A\" port=\"70000\"/></services></zav>", true, {}},
        {"port -1 dropped", "<zav><services><service name=\"A\" port=\"-1\"/></services></zav>", true, {}},
        {"port 0 dropped", "<zav><services><service name=\"A\" port=\"0\"/></services></zav>", true, {}},
        {"port without digits", "<zav><services><service name=\"A\" port=\"x\"/></services></zav>", true, {}},
        {"port beyond int", "<zav><services><service name=\"A\" port=\"99999999999\"/></services></zav>", true, {}},
        {"empty name",
         "<zav><services><service name=\"\" port=\"1\"/><service port=\"1\"/></services></zav>",
         true,
         {}},
        {"bad address texts",
         "<zav><addresses><address>nonsense</address><address>fe80::1%zz</address><address/>"
         "</addresses><services><service name=\"A\" port=\"1\"/></services></zav>",
         true,
         {"A"}},
        {"filter keeps Public",
         "<zav><services><service name=\"A\" port=\"1\"><groups><group>Public</group></groups>"
         "</service><service name=\"B\" port=\"2\"/></services></zav>",
         true,
         {"A"},
         true},
        {"no filter keeps groupless", "<zav><services><service name=\"B\" port=\"2\"/></services></zav>", true, {"B"}},
        {"entities", "<zav><services><service name=\"a &amp; b&#33;\" port=\"1\"/></services></zav>", true, {"a & b!"}},
        // One server lists at most its bound; entries dropped for other reasons do not count.
        {"past the bound", services_of(4), true, {"S0", "S1"}, false, 2, 2},
        {"bound counts accepted entries",
         "<zav><services><service name=\"\" port=\"1\"/><service name=\"A\" port=\"0\"/><service name=\"B\" "
         "port=\"1\"/><service name=\"C\" port=\"1\"/><service name=\"D\" port=\"1\"/></services></zav>",
         true,
         {"B", "C"},
         false,
         2,
         1},
        // A document whose nodes need more than the parser may take is read a service at a time: its
        // share is kept, the rest counted; one that breaks off on the way is ignored.
        {"over the parse budget", services_of(5000), true, {"S0", "S1", "S2"}, false, 3, 4997, size_t{64} << 10, true},
        {"over the parse budget and cut short",
         services_of(5000).substr(0, services_of(5000).size() - 6),
         false,
         {},
         false,
         3,
         0,
         size_t{64} << 10,
         true},
        {"within the parse budget", services_of(3), true, {"S0", "S1", "S2"}, false, 16, 0, size_t{64} << 10},
    };
    for (const reader_case& c : cases) {
        source_list_reader reader;
        reader.filter_by_groups = c.filter;
        reader.groups = {"public"};
        // Records take their address from this server address, not from any address element in the
        // document.
        reader.server_ipv4 = inet_addr("192.0.2.7");
        reader.max_sources = c.max_sources;
        // Seeded with one record so an ignored reading can be told apart from an accepted empty
        // one: only the latter empties the vector.
        std::vector<finder_source> out{service("previous", 1)};
        // The reader takes a bare pointer with no length, so the text is copied and
        // NUL-terminated.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        bounded_xml parser(c.parse_budget);
        const source_list_reading reading = read_source_list_document(text.data(), reader, parser, out);
        EXPECT_EQ(reading.result, c.accepted ? outcome::read : outcome::ignored) << c.what;
        EXPECT_EQ(reading.dropped, c.dropped) << c.what;
        EXPECT_EQ(reading.one_by_one, c.one_by_one) << c.what;
        // After each reading the parser must hold no nodes and no mapped storage, whatever the
        // outcome.
        EXPECT_EQ(parser.used(), 0u) << c.what;  // the nodes went with the reading
        EXPECT_FALSE(parser.mapped()) << c.what;
        // A rejected document must leave the caller's vector exactly as it was.
        if (!c.accepted) {
            ASSERT_EQ(out.size(), 1u) << c.what;
            continue;
        }
        std::vector<std::string> names;
        for (const auto& s : out) names.push_back(s.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

// A document read a service at a time gives the records the whole parse gives: the same documents,
// each padded with more nodes than the parser's own memory holds, read with no budget beyond it.
TEST(SourceListDocument, ReadingOneByOneAgreesWithTheWholeParse) {
    // 1000 self-closing nodes with an attribute each, padding the documents past what a parser
    // with a zero budget can hold whole.
    std::string pad = "<pad>";
    for (int i = 0; i < 1000; ++i) pad += "<p a=\"1\"/>";
    pad += "</pad>";
    // The second document hides services in a comment and a CDATA section, which neither mode may
    // turn into records; the third puts a prolog and an unrelated element before the root, nests a
    // service where it must be skipped, and lists two services elements.
    const std::string documents[] = {
        printed({service("A", 5961, {"public", "studio"}), service("x & <y>", 2)}),
        "<zav_service_list><service name=\"A\" port=\"1\"/><!-- <service name=\"no\" port=\"1\"/> -->"
        "<![CDATA[<service name=\"no\" port=\"2\"/>]]><service name=\"B\" port=\"2\">text</service>"
        "</zav_service_list>",
        "<?xml version=\"1.0\"?><other/><zav><addresses><address>10.0.0.1</address></addresses><services>"
        "<service name=\"a &amp; b&#33;\" port=\"5961x\" routing=\"t\"><groups><group>Public</group><group/>"
        "</groups></service><service name=\"\" port=\"1\"/><service port=\"1\"/><nested><service name=\"no\" "
        "port=\"1\"/></nested><service name=\"C\" port=\"70000\"/><service name=\"D\" port=\"3\"></x></services>"
        "<services><service name=\"second list\" port=\"1\"/></services></zav>",
    };
    for (const std::string& document : documents) {
        for (const bool filter : {false, true}) {
            source_list_reader reader;
            reader.filter_by_groups = filter;
            reader.groups = {"public"};
            reader.server_ipv4 = inet_addr("192.0.2.7");
            std::vector<finder_source> whole, one_by_one;
            // This overload parses the whole string and reports success as a bool; its output is
            // the reference the one-by-one reading must match.
            ASSERT_TRUE(read_source_list_document(document, reader, whole)) << document;
            // The pad goes right after the root's start tag.
            const size_t root_end = document.find('>', document.find("<z")) + 1;
            std::string padded = document.substr(0, root_end) + pad + document.substr(root_end);
            padded.push_back('\0');
            // A zero budget forces the one-by-one path for every padded document.
            bounded_xml parser(0);
            const source_list_reading reading = read_source_list_document(padded.data(), reader, parser, one_by_one);
            ASSERT_EQ(reading.result, outcome::read) << document;
            EXPECT_TRUE(reading.one_by_one) << document;
            EXPECT_EQ(one_by_one, whole) << document;
            // Without the filter each document yields records, so the equality above is not
            // satisfied by two empty vectors.
            EXPECT_FALSE(whole.empty() && !filter) << document;
        }
    }
}

// For the routing attributes, the test expects "t" and an empty value to count as set, while
// "TRUE", "yes", "1" and "truex" leave the flag at 0.
TEST(SourceListDocument, RecordFieldsAndRoutingValues) {
    source_list_reader reader;
    reader.server_ipv4 = inet_addr("192.0.2.7");
    std::vector<finder_source> out;
    ASSERT_TRUE(read_source_list_document(
        "<zav><services><service name=\"A\" port=\"5961\" routing=\"t\" routing_server=\"\"><groups><group>g1</group>"
        "<group/><group>g2</group></groups></service>"
        "<service name=\"B\" port=\"2\" routing=\"TRUE\" routing_server=\"yes\"/>"
        "<service name=\"C\" port=\"3\" routing=\"1\" routing_server=\"truex\"/></services></zav>",
        reader, out));
    ASSERT_EQ(out.size(), 3u);
    // The type is fixed, the full name is the service name plus "." and the type, and both address
    // and url are the server address with the listed port.
    EXPECT_EQ(out[0].type, "_zav._tcp");
    EXPECT_EQ(out[0].full_name, "A._zav._tcp");
    EXPECT_EQ(out[0].address, "192.0.2.7:5961");
    EXPECT_EQ(out[0].url, out[0].address);
    EXPECT_EQ(out[0].ipv4, inet_addr("192.0.2.7"));
    EXPECT_EQ(out[0].port, 5961);
    // The empty group element is skipped, so only non-empty groups survive, in order.
    EXPECT_EQ(out[0].groups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(out[0].routing, 1);
    EXPECT_EQ(out[0].routing_server, 1);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(out[i].routing, 0) << out[i].name;
        EXPECT_EQ(out[i].routing_server, 0) << out[i].name;
    }
    // Accepted records written again read back equal.
    std::vector<finder_source> again;
    // Writing the accepted records and reading them back must reproduce every field, flags and
    // groups included.
    ASSERT_TRUE(read_source_list_document(printed(out), reader, again));
    EXPECT_EQ(again, out);
}

TEST(NulSplitter, CutsAtNulAndCapsPendingBytes) {
    // The first argument acts as the cap on bytes held without a NUL: 17 of them are refused
    // below.
    zav::reference::mdns::nul_splitter splitter(16, 32);
    std::vector<std::string> seen;
    // prepare hands out room for the bytes, commit adds them and calls back once per complete
    // document with its start and length, the NUL left in place just after it; commit returns
    // false when the cap is exceeded.
    const auto feed = [&](const std::string& bytes) {
        char* room = splitter.prepare(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room);
        return splitter.commit(bytes.size(), [&](char* d, size_t n) {
            EXPECT_EQ(d[n], '\0');
            seen.emplace_back(d, n);
        });
    };
    // Ten bytes hold two complete documents and the two-byte start of a third, which stays
    // pending.
    EXPECT_TRUE(feed(std::string("one\0two\0th", 10)));
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(splitter.pending(), 2u);
    // The pending "th" joins with later pieces until a NUL completes "three".
    EXPECT_TRUE(feed("re"));
    EXPECT_TRUE(feed(std::string("e\0", 2)));
    EXPECT_EQ(seen.back(), "three");
    // Seventeen bytes with no NUL exceed the cap of 16, so commit fails and discards what was
    // pending.
    EXPECT_FALSE(feed(std::string(17, 'x')));
    EXPECT_EQ(splitter.pending(), 0u);
}

// A document larger than the heap block is gathered in mapped storage, which serves the large
// documents that follow and goes when a small one completes or the stream ends.
TEST(NulSplitter, LargeDocumentsLeaveNoStorageBehind) {
    using zav::reference::mdns::nul_splitter;
    const size_t read = 8192;
    nul_splitter splitter(1u << 20, read);
    // Three times the heap block, so each of these documents must be gathered in mapped storage.
    const std::string large(3 * nul_splitter::small_bytes, 'x');
    const std::string end(1, '\0');
    std::vector<size_t> sizes;
    // Feeds the stream in read-sized chunks. Each document is compared with the stream's own
    // prefix, which holds for the second large document only because both are the same run of x.
    const auto feed = [&](const std::string& stream) {
        for (size_t at = 0; at < stream.size(); at += read) {
            const size_t n = std::min(read, stream.size() - at);
            std::copy_n(stream.data() + at, n, splitter.prepare(n));
            ASSERT_TRUE(splitter.commit(n, [&](char* d, size_t size) {
                EXPECT_EQ(std::string(d, size), stream.substr(0, size));
                sizes.push_back(size);
            }));
        }
    };
    // Two large documents back to back: the mapping made for the first is reused by the second.
    feed(large + end + large + end);
    EXPECT_TRUE(splitter.mapped());  // kept for the next large one
    // The small document completes in heap storage and releases the mapping; "<next" stays pending
    // as 5 bytes.
    feed("<small/>" + end + "<next");
    EXPECT_FALSE(splitter.mapped());
    EXPECT_EQ(splitter.pending(), 5u);
    EXPECT_EQ(sizes, (std::vector<size_t>{large.size(), large.size(), 8}));
    // clear drops pending bytes, and below it also releases a mapping held by an unfinished large
    // document.
    splitter.clear();
    feed(large);
    EXPECT_TRUE(splitter.mapped());
    splitter.clear();
    EXPECT_FALSE(splitter.mapped());
}

// ---- discovery-server "source" elements ----

TEST(TdnsSource, WriterForm) {
    tdns_source s;
    s.name = "N";
    s.port = 5961;
    s.groups = {"public"};
    EXPECT_EQ(
        ZAV_tdns::write_source_xml(s),
        "<source><name>N</name><metadata/><address>0.0.0.0</address><port>5961</port><groups><group>public</group>"
        "</groups></source>");
    s.groups.clear();
    // Metadata is written as escaped text, so markup inside it survives as characters.
    s.metadata = "<a>";
    EXPECT_EQ(
        ZAV_tdns::write_source_xml(s),
        "<source><name>N</name><metadata>&lt;a&gt;</metadata><address>0.0.0.0</address><port>5961</port></source>");
    EXPECT_EQ(ZAV_tdns::parse_source_xml(ZAV_tdns::write_source_xml(s)), s);
}

TEST(TdnsSource, AddressScopes) {
    // The test needs a loopback interface named lo to check that a scope given by name resolves to
    // its index.
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    struct scope_case {
        std::string text;
        uint32_t scope;
    };
    // A name scope resolves to its interface index, a numeric scope is taken as it stands even on
    // a global address, and no scope gives 0.
    const scope_case cases[] = {{"fe80::1%lo", lo}, {"fe80::1%7", 7}, {"2001:db8::1%3", 3}, {"fe80::1", 0}};
    for (const auto& c : cases) {
        const tdns_source s = ZAV_tdns::parse_source_xml("<source><name>x</name><address>" + c.text +
                                                         "</address><port>1</port></source>");
        ASSERT_TRUE(s.address.is_v6()) << c.text;
        EXPECT_EQ(s.address.to_v6().scope_id(), c.scope) << c.text;
        // Written back, the scope survives (as the interface name for lo).
        EXPECT_EQ(ZAV_tdns::parse_source_xml(ZAV_tdns::write_source_xml(s)).address, s.address) << c.text;
    }
}

TEST(TdnsSource, ReaderTable) {
    // The rows check only name, port and groups; a rejected text yields a record with an empty
    // name, port 0 and no groups.
    struct read_case {
        const char* what;
        std::string text;
        std::string name;  // empty: the empty record
        uint16_t port = 0;
        std::vector<std::string> groups = {};
    };
    // The root name is compared in full but ignoring case; a host-name address or a port out of
    // range rejects the whole record, while a missing name still keeps the port; a leading
    // byte-order mark is skipped and unclosed text is rejected.
    const read_case cases[] = {
        {"plain", "<source><name>A</name><address>10.0.0.1</address><port>5959x</port></source>", "A", 5959},
        {"attributes ignored", "<source a=\"1\"><name b=\"2\">A</name><port>1</port></source>", "A", 1},
        {"name test ignores case", "<SOURCE><name>A</name></SOURCE>", "A"},
        {"leading part is not the name", "<sour><name>A</name></sour>", ""},
        {"missing name", "<source><port>1</port></source>", "", 1},
        {"host name address", "<source><name>A</name><address>example.invalid</address></source>", ""},
        {"port 70000", "<source><name>A</name><port>70000</port></source>", ""},
        {"port -1", "<source><name>A</name><port>-1</port></source>", ""},
        {"port without digits", "<source><name>A</name><port>x</port></source>", ""},
        {"empty group", "<source><name>A</name><groups><group/><group>g</group></groups></source>", "A", 0, {"g"}},
        {"entities", "<source><name>a&lt;b&#33;</name></source>", "a<b!"},
        {"byte-order mark", "\xEF\xBB\xBF<source><name>A</name></source>", "A"},
        {"not XML", "<source><name>A</name>", ""},
    };
    for (const auto& c : cases) {
        const tdns_source s = ZAV_tdns::parse_source_xml(c.text);
        EXPECT_EQ(s.name, c.name) << c.what;
        EXPECT_EQ(s.port, c.port) << c.what;
        EXPECT_EQ(s.groups, c.groups) << c.what;
    }
}

}  // namespace
}  // namespace zav::testing
