/*
 * Checks URL::parser and the URL helper functions against fixed tables. A url_case gives an input
 * text and either the exact parse_error message, or every expected component plus the text build()
 * makes from them; fails() builds the error form. The tests cover parsing on construction and on
 * demand, and setters that refuse bad values without changing the parser. They also cover building
 * with escaping and default-port dropping, copying, moving and printing, and the path, address,
 * port and decoding helpers on their own.
 */
#include "foundation/url_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace URL = Processing::ZAV::Plugins::Lib::URL;
using URL::parser;

namespace {

struct url_case {
    std::string input;
    std::string error;  // expected parse_error text; empty when the text parses
    std::string scheme, user_info, host;
    int kind = -1;
    std::string port, path;
    parser::query_list query;
    std::string fragment;
    std::string built;  // build() of the parsed text
};

// Only input and error are set; the component fields keep their defaults and are never compared
// for a failing case.
url_case fails(std::string input, std::string error) {
    url_case c;
    c.input = std::move(input);
    c.error = std::move(error);
    return c;
}

std::vector<url_case> url_cases() {
    // 1 + 7999 = 8000 characters, the longest text accepted; the case with one more 'a' fails.
    const std::string long_path = "/" + std::string(7999, 'a');
    return {
        {"HTTP://User@Cam1:8080/a/./b/../c?x=1&y=a+b#top",
         "",
         "http",
         "User",
         "cam1",
         0,
         "8080",
         "/a/c",
         {{"x", "1"}, {"y", "a b"}},
         "top",
         "http://User@cam1:8080/a/c?x=1&y=a+b#top"},
        {"https://h:443/p", "", "https", "", "h", 0, "443", "/p", {}, "", "https://h/p"},
        {"http://h:443/p", "", "http", "", "h", 0, "443", "/p", {}, "", "http://h:443/p"},
        {"zav://[FE80::0001]:5961", "", "zav", "", "fe80::1", 6, "5961", "", {}, "", "zav://[fe80::1]:5961"},
        {"//[v7.zone]", "", "", "", "zone", 7, "", "", {}, "", "//[v7.zone]"},
        {"//[::1]junk/x", "", "", "", "::1", 6, "", "/x", {}, "", "//[::1]/x"},
        {"localhost:5960", "", "localhost", "", "", -1, "", "5960", {}, "", "localhost:5960"},
        fails("192.168.1.10:5960", "Scheme in '192.168.1.10:5960' is invalid"),
        {"//192.168.1.10:5960", "", "", "", "192.168.1.10", 4, "5960", "", {}, "", "//192.168.1.10:5960"},
        fails("//host:/", "Port '' in '//host:/' is invalid"),
        fails("//host:65536", "Port '65536' in '//host:65536' is invalid"),
        fails("//host:080", "Port '080' in '//host:080' is invalid"),
        fails("/a%2x", "Invalid percent encoding"),
        fails("/a%2", "Invalid percent encoding"),
        {"/%7e", "", "", "", "", -1, "", "/~", {}, "", "/~"},
        {"?a=1&", "", "", "", "", -1, "", "", {{"a", "1"}, {"", ""}}, "", ""},
        {"?=1", "", "", "", "", -1, "", "", {{"", "1"}}, "", ""},
        {"?a=b=c;d&e", "", "", "", "", -1, "", "", {{"a", "b=c"}, {"d", ""}, {"e", ""}}, "", "?a=b=c&d&e"},
        {"urn:isbn:123", "", "urn", "", "", -1, "", "isbn:123", {}, "", ""},
        {"file:///x", "", "file", "", "", 0, "", "/x", {}, "", "file:/x"},
        {"", "", "", "", "", -1, "", "", {}, "", ""},
        {"x:", "", "x", "", "", -1, "", "", {}, "", "x:"},
        {long_path, "", "", "", "", -1, "", long_path, {}, "", long_path},
        fails(long_path + "a", "URI is longer than 8000 characters"),
        fails("//a b@h/", "User info in '//a b@h/' is invalid"),
        {"//u%41@h/", "", "", "uA", "h", 0, "", "/", {}, "", "//uA@h/"},
        fails("//[::1/x", "Missing ] in '//[::1/x'"),
        fails("//[v7]", "Host address in '//[v7]' is invalid"),
        fails("//[vz.a]", "Host address in '//[vz.a]' is invalid"),
        fails("//[v6.abc]", "Host address in '//[v6.abc]' is invalid"),
        fails("//[zz]", "Host address in '//[zz]' is invalid"),
        fails("//ho%20st/", "Host address in '//ho%20st/' is invalid"),
        fails("//[1:2]", "IPv6 [1:2] is invalid"),
        fails("/a b", "Path '/a b' in '/a b' is invalid"),
        fails("a b", "Path 'a b' in 'a b' is invalid"),
        fails("/p#a b", "Fragment 'a b' in '/p#a b' is invalid"),
        fails("/p?a b=1", "Query key 'a b' in '/p?a b=1' is invalid"),
        fails("/p?a=b c", "Query value 'b c' in '/p?a=b c' is invalid"),
        fails("/p?a=%zz", "Invalid percent encoding"),
        {"//h/a//b/./..", "", "", "", "h", 0, "", "/a", {}, "", "//h/a"},
        {"mailto:a@b?subject=hi%20there#x%3Fy",
         "",
         "mailto",
         "",
         "",
         -1,
         "",
         "a@b",
         {{"subject", "hi there"}},
         "x?y",
         "mailto:a@b?subject=hi+there#x?y"},
        {"//h?k=%2B%3D%26%3B", "", "", "", "h", 0, "", "", {{"k", "+=&;"}}, "", "//h?k=%2B=%26%3B"},
        {"//1.2.3.999", "", "", "", "1.2.3.999", 4, "", "", {}, "", "//1.2.3.999"},
        {"//[::ffff:1.2.3.4]", "", "", "", "::ffff:1.2.3.4", 6, "", "", {}, "", "//[::ffff:1.2.3.4]"},
    };
}

}  // namespace

TEST(UrlParser, ParsesAndBuildsTheEdgeCases) {
    for (const url_case& c : url_cases()) {
        // Traces are cut to 80 characters so the 8000-character path cases stay readable.
        SCOPED_TRACE(c.input.size() > 80 ? c.input.substr(0, 80) + "..." : c.input);
        parser p(c.input);
        if (!c.error.empty()) {
            // A failing case must throw parse_error with the exact message.
            try {
                p.parse();
                ADD_FAILURE() << "parsed";
            } catch (const parser::parse_error& e) {
                EXPECT_EQ(c.error, e.what());
            }
            // On-demand access keeps the message and leaves the components empty.
            EXPECT_EQ("", p.host());
            EXPECT_EQ(c.error, p.error());
            continue;
        }
        ASSERT_NO_THROW(p.parse());
        EXPECT_EQ(c.scheme, p.scheme());
        EXPECT_EQ(c.user_info, p.user_info());
        EXPECT_EQ(c.host, p.host());
        EXPECT_EQ(c.kind, p.host_kind());
        EXPECT_EQ(c.port, p.port());
        EXPECT_EQ(c.path, p.path());
        EXPECT_EQ(c.query, p.query());
        EXPECT_EQ(c.fragment, p.fragment());
        EXPECT_EQ("", p.error());
        // build() must reproduce the expected canonical text.
        EXPECT_EQ(c.built, p.build());
        // An empty build has nothing to parse again. Otherwise, building from the built text must
        // return it unchanged, so canonical output is a fixed point.
        if (!c.built.empty()) {
            parser again(c.built);
            EXPECT_EQ(c.built, again.build()) << "building is not stable";
        }
    }
}

TEST(UrlParser, SettersCheckTheirArgumentsWithExactMessages) {
    struct setter_case {
        std::function<void(parser&)> call;
        std::string error;
    };
    // Limits: user info and fragment 256 characters, path 8000, host 253. Ports above 65535 or
    // with a leading zero are refused, and a scheme must not be empty or start with a digit.
    // Passing 7 asks set_host for an IPvFuture address.
    const std::vector<setter_case> cases = {
        {[](parser& p) { p.set_scheme("1x"); }, "Invalid scheme '1x'"},
        {[](parser& p) { p.set_scheme(""); }, "Invalid scheme ''"},
        {[](parser& p) { p.set_port("99999"); }, "Invalid port '99999'"},
        {[](parser& p) { p.set_port("08"); }, "Invalid port '08'"},
        {[](parser& p) { p.set_user_info(std::string(257, 'u')); },
         "User info is longer than 256 characters '" + std::string(257, 'u') + "'"},
        {[](parser& p) { p.set_fragment(std::string(257, 'f')); },
         "Fragment is longer than 256 characters '" + std::string(257, 'f') + "'"},
        {[](parser& p) { p.set_path(std::string(8001, 'p')); },
         "Path is longer than 8000 characters '" + std::string(8001, 'p') + "'"},
        {[](parser& p) { p.set_host(std::string(254, 'h')); },
         "Host is longer than 253 characters '" + std::string(254, 'h') + "'"},
        {[](parser& p) { p.set_host("1.2.3.256"); }, "Invalid IPv4 address '1.2.3.256'"},
        {[](parser& p) { p.set_host("cafe"); }, "Invalid IPv6 address 'cafe'"},
        {[](parser& p) { p.set_host("zone", 7); }, "Invalid IPvFuture address 'zone'"},
        {[](parser& p) { p.set_host("a b"); }, "Invalid host 'a b'"},
    };
    for (const setter_case& c : cases) {
        SCOPED_TRACE(c.error.substr(0, 60));
        // Every call starts from the same parsed URL, so the build() check afterwards shows
        // whether a refused value changed anything.
        parser p("zav://h:5961/x");
        try {
            c.call(p);
            ADD_FAILURE() << "no exception";
        } catch (const parser::parse_error& e) {
            EXPECT_EQ(c.error, e.what());
        }
        EXPECT_EQ("zav://h:5961/x", p.build()) << "a refused value changed the parser";
    }
    parser p("//h?a=1");
    // query_at returns the pair at an index; an index past the end throws std::out_of_range naming
    // the index.
    EXPECT_EQ("1", p.query_at(0).second);
    try {
        p.query_at(5);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("Invalid parser query index (5)", e.what());
    }
}

TEST(UrlParser, BuildsFromComponentsWithEscapingAndDefaultPorts) {
    parser p;
    // In the build, scheme and host are lowercased and '@' in user info becomes %40. The path is
    // normalised and its space escaped as %20. In the query a space becomes '+', while '+', '&'
    // and ';' are percent-encoded and '=' inside a value stays. The fragment's space becomes %20.
    p.set_scheme("ZAV");
    p.set_host("Cam.Local");
    p.set_port("5961");
    p.set_user_info("me@home");
    p.set_path("/a/../b c");
    p.add_query("k y", "a b+c=&;");
    p.add_query("flag");
    p.set_fragment("f g");
    const std::string built = p.build();
    EXPECT_EQ("zav://me%40home@cam.local:5961/b%20c?k+y=a+b%2Bc=%26%3B&flag#f%20g", built);

    // Parsing the built text recovers each component as it was set.
    parser back(built);
    EXPECT_EQ("me@home", back.user_info());
    EXPECT_EQ("/b c", back.path());
    EXPECT_EQ((parser::query_list{{"k y", "a b+c=&;"}, {"flag", ""}}), back.query());
    EXPECT_EQ("f g", back.fragment());

    // The default port of the scheme is not stored, and a scheme change drops a port that became default.
    parser web("ftp://h:443/");
    // 443 is the default port of https, so switching the scheme drops it.
    web.set_scheme("HTTPS");
    EXPECT_EQ("", web.port());
    web.set_port("80");
    EXPECT_EQ("80", web.port());
    // 80 was kept under https but is http's default, so it goes when the scheme changes.
    web.set_scheme("http");
    EXPECT_EQ("", web.port());
    EXPECT_EQ("http://h/", web.build());

    parser hosts("//x");
    hosts.set_host_ipv4(0x0A01A8C0u);  // 192.168.1.10 in network order on a little-endian host
    EXPECT_EQ(4, hosts.host_kind());
    // A host with colons is stored as IPv6 in canonical form and built inside brackets.
    hosts.set_host("FE80:0:0:0:0:0:0:0001");
    EXPECT_EQ("//[fe80::1]", hosts.build());
    hosts.set_host("zone", 0);
    // Kind 7 with the text "abcd" builds as the IPvFuture literal [v7.abcd].
    hosts.set_host("abcd", 7);
    EXPECT_EQ("//[v7.abcd]", hosts.build());
    // An empty host resets the host kind to -1.
    hosts.set_host("");
    EXPECT_EQ(-1, hosts.host_kind());

    // Build failures leave the text empty and do not touch the error.
    parser bad("//h/x");
    bad.set_host("");
    // User info without a host cannot be built.
    bad.set_user_info("u");
    EXPECT_EQ("", bad.build());
    EXPECT_EQ("", bad.error());
    parser relative;
    // A host with a path that does not start with '/' cannot be built either.
    relative.set_host("h");
    relative.set_path("rel");
    EXPECT_EQ("", relative.build());
}

TEST(UrlParser, OnDemandParseCopiesAndPrint) {
    // "1bad" cannot be a scheme. The accessor returns empty text and records the message instead
    // of throwing, and an explicit parse() still throws.
    parser p("1bad:x");
    EXPECT_EQ("", p.scheme());
    EXPECT_EQ("Scheme in '1bad:x' is invalid", p.error());
    EXPECT_THROW(p.parse(), parser::parse_error);

    parser original("HTTP://User@Cam1:8080/a?x=1#top");
    // Calling host() parses the original, so the copy and the move below carry parsed components.
    original.host();
    parser copy(original);
    parser moved(std::move(original));
    EXPECT_EQ("http://User@cam1:8080/a?x=1#top", copy.build());
    EXPECT_EQ("http://User@cam1:8080/a?x=1#top", moved.build());
    EXPECT_TRUE(original.query().empty());  // NOLINT(bugprone-use-after-move): the move takes the query list

    parser unparsed("//h/x");
    parser assigned;
    assigned = unparsed;  // carries the text, parses on first use
    EXPECT_EQ("h", assigned.host());

    // print() lists the built text, each component, the host kind as IPv(...) and each query pair;
    // a key with no value prints an empty val().
    std::ostringstream out;
    parser printed("HTTP://User@Cam1:8080/a?x=1&y#top");
    printed.print(out);
    EXPECT_EQ(
        "parser:{parser(http://User@cam1:8080/a?x=1&y#top) scheme(http) user_info(User) host(cam1) IPv(0) "
        "port(8080) path(/a) query(<key(x) val(1)> <key(y) val()>)fragment(top) }",
        out.str());
    std::ostringstream cleared;
    // Streaming a parser with no text prints only the empty header.
    parser empty("");
    cleared << empty;
    EXPECT_EQ("parser:{parser()}", cleared.str());
}

TEST(UrlParser, Helpers) {
    struct path_case {
        const char* in;
        const char* out;
    };
    // normalize_path removes '.' and '..' segments and collapses double slashes. '..' never climbs
    // above the start, so "/.." gives "/" and "a/../.." gives "". A final '.' or './' keeps the
    // trailing slash.
    for (const path_case& c : std::vector<path_case>{{"/a/b/../c", "/a/c"},
                                                     {"/a/./b/.", "/a/b/"},
                                                     {"/a//b", "/a/b"},
                                                     {"/a/b/..", "/a"},
                                                     {"a/../..", ""},
                                                     {"/..", "/"},
                                                     {"", ""},
                                                     {".", ""},
                                                     {"a/./", "a/"}}) {
        EXPECT_EQ(c.out, URL::normalize_path(c.in)) << c.in;
    }
    // ipv6_canonical lowercases and drops leading zeros. It replaces the longest run of two or
    // more zero groups with '::', taking the first run when two tie ("1::2:0:0:3:4"). A single
    // zero group stays, so a trailing '::' that stands for one group is written as ":0". An IPv4
    // tail stays dotted.
    for (const path_case& c : std::vector<path_case>{{"FE80:0:0:0:0:0:0:0001", "fe80::1"},
                                                     {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
                                                     {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
                                                     {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
                                                     {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
                                                     {"::", "::"},
                                                     {"0:0:0:0:0:0:1.2.3.4", "::1.2.3.4"},
                                                     {"::FFFF:1.2.3.4", "::ffff:1.2.3.4"},
                                                     {"1::", "1::"}}) {
        EXPECT_EQ(c.out, URL::ipv6_canonical(c.in)) << c.in;
    }
    for (const char* valid : {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "1::8", "1:2:3:4:5:6:1.2.3.4", "::1.2.3.4"}) {
        EXPECT_TRUE(URL::is_ipv6_address(valid)) << valid;
    }
    // Refused forms: a lone colon at either end, ':::', more than one '::', too few or too many
    // groups, a group of over four hex digits, and an IPv4 part that is not at the end or has a
    // leading zero. Non-hex digits are refused too, and so is '::' when all eight groups are
    // already present.
    for (const char* invalid : {":", ":::", "1:::2", ":1::2", "1::2:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3",
                                "12345::", "1.2.3.4::", "1:2:3:4:5:6:7::8", "::1.2.3.04", "g::"}) {
        EXPECT_FALSE(URL::is_ipv6_address(invalid)) << invalid;
    }
    for (const char* valid : {"0.0.0.0", "255.255.255.255", "10.0.0.1"}) EXPECT_TRUE(URL::is_ipv4_address(valid));
    // Each octet must be 0 to 255 with no leading zero, and there must be exactly four non-empty
    // parts.
    for (const char* invalid : {"256.0.0.1", "01.0.0.1", "1.2.3", "1.2.3.4.", "1..2.3"}) {
        EXPECT_FALSE(URL::is_ipv4_address(invalid)) << invalid;
    }
    // Ports run from 0 to 65535; an empty text and a 20-digit number are both refused.
    EXPECT_TRUE(URL::is_port("0"));
    EXPECT_TRUE(URL::is_port("65535"));
    EXPECT_FALSE(URL::is_port(""));
    EXPECT_FALSE(URL::is_port("99999999999999999999"));
    // query_decode also turns '+' into a space; percent_decode leaves '+' as it is.
    EXPECT_EQ("a +", URL::query_decode("a%20%2B"));
    EXPECT_EQ("a b", URL::query_decode("a+b"));
    EXPECT_EQ("a+b", URL::percent_decode("a+b"));
}
