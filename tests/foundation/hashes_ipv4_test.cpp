/*
 * Checks the FNV-1a hashes and the IPv4 helpers against fixed cases. The hash test compares known
 * values, chaining (one result used as the next basis) and one hand-computed step for a high byte.
 * The CIDR test runs a table of texts through parse_ipv4_cidr with both outputs preset to a
 * sentinel, so it can tell which outputs were written. The interface test checks this machine's
 * list for exactly one loopback entry and no repeats.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/hashes.h"
#include "foundation/ipv4_utils.h"

using namespace Processing::ZAV::Plugins::Lib;

TEST(Hashes, Fnv1aPublishedVectors) {
    struct fnv_case {
        const char* text;
        uint32_t h32;
        uint64_t h64;
    };
    // Published FNV-1a test vectors.
    for (const fnv_case& c : std::vector<fnv_case>{{"", 0x811c9dc5u, 0xcbf29ce484222325ull},
                                                   {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
                                                   {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull}}) {
        // fnv1a_32 takes an explicit length and fnv1a_64 only the text, so the 32-bit call needs
        // strlen; the empty string must give back the basis itself.
        EXPECT_EQ(c.h32, fnv1a_32(c.text, std::strlen(c.text), fnv1a_32_offset_basis)) << c.text;
        EXPECT_EQ(c.h64, fnv1a_64(c.text, fnv1a_64_offset_basis)) << c.text;
    }
    EXPECT_EQ(3826002220u, fnv1a_32("a", 1, 2166136261u));
    EXPECT_EQ(1234u, fnv1a_32(nullptr, 0, 1234u)) << "an empty range returns the starting value";

    // Chaining: hashing "foo" then "bar" from the first result equals hashing "foobar".
    EXPECT_EQ(fnv1a_64("foobar", fnv1a_64_offset_basis), fnv1a_64("bar", fnv1a_64("foo", fnv1a_64_offset_basis)));
    EXPECT_EQ(fnv1a_32("foobar", 6, fnv1a_32_offset_basis),
              fnv1a_32("bar", 3, fnv1a_32("foo", 3, fnv1a_32_offset_basis)));

    // High bytes mix in as unsigned values: one step by hand.
    const unsigned char high[] = {0xFF};
    // One step is the basis XORed with the byte, then multiplied by 16777619 modulo 2^32. If the
    // byte were read as a signed char, 0xFF would sign-extend to 0xFFFFFFFF and the XOR would
    // differ.
    EXPECT_EQ((fnv1a_32_offset_basis ^ 0xFFu) * 16777619u, fnv1a_32(high, 1, fnv1a_32_offset_basis));
    EXPECT_EQ((fnv1a_64_offset_basis ^ 0xFFull) * 1099511628211ull, fnv1a_64("\xFF", fnv1a_64_offset_basis));
}

TEST(Ipv4Utils, ParseCidr) {
    struct cidr_case {
        const char* text;
        bool ok;
        const char* address;  // expected stored address, or null when nothing is stored
        const char* netmask;  // expected netmask, or null when none is written
    };
    // A prefix above 32, even 4294967304 (2^32 + 8), gives a full mask rather than wrapping to /8,
    // while a number too large to parse fails. A bad prefix still leaves the address stored but
    // writes no netmask; a bad address writes neither.
    for (const cidr_case& c : std::vector<cidr_case>{
             {"192.168.1.7", true, "192.168.1.7", "255.255.255.255"},
             {"10.0.0.0/8", true, "10.0.0.0", "255.0.0.0"},
             {"10.1.2.3/24", true, "10.1.2.3", "255.255.255.0"},
             {"10.0.0.0/1", true, "10.0.0.0", "128.0.0.0"},
             {"10.0.0.0/31", true, "10.0.0.0", "255.255.255.254"},
             {"10.0.0.0/32", true, "10.0.0.0", "255.255.255.255"},
             {"10.0.0.0/40", true, "10.0.0.0", "255.255.255.255"},
             {"10.0.0.0/4294967304", true, "10.0.0.0", "255.255.255.255"},
             {"10.0.0.0/0", true, "10.0.0.0", "0.0.0.0"},
             {"10.0.0.0/ 8", true, "10.0.0.0", "255.0.0.0"},
             {"10.0.0.0/x", false, "10.0.0.0", nullptr},
             {"10.0.0.0/", false, "10.0.0.0", nullptr},
             {"10.0.0.0/99999999999999999999999", false, "10.0.0.0", nullptr},
             {"10.0.0/8", false, nullptr, nullptr},
             {"", false, nullptr, nullptr},
         }) {
        // The sentinel 0xDEADBEEF marks an output as untouched, so the checks below can tell
        // written from unwritten.
        uint32_t address = 0xDEADBEEF;
        uint32_t netmask = 0xDEADBEEF;
        EXPECT_EQ(c.ok, parse_ipv4_cidr(c.text, address, netmask)) << c.text;
        in_addr a{};
        if (c.address != nullptr) {
            // inet_pton yields the address in network byte order, which is the order the parser's
            // output is compared in.
            inet_pton(AF_INET, c.address, &a);
            EXPECT_EQ(a.s_addr, address) << c.text;
        } else {
            EXPECT_EQ(0xDEADBEEF, address) << c.text;
        }
        if (c.netmask != nullptr) {
            inet_pton(AF_INET, c.netmask, &a);
            EXPECT_EQ(a.s_addr, netmask) << c.text;
        } else {
            EXPECT_EQ(0xDEADBEEF, netmask) << c.text;
        }
    }
    uint32_t a = 0, m = 0;
    EXPECT_FALSE(parse_ipv4_cidr(nullptr, a, m));
}

TEST(Ipv4Utils, InterfaceListHoldsLoopbackOnceAndNoRepeats) {
    const std::vector<uint32_t> list = list_ipv4_interfaces();
    ASSERT_FALSE(list.empty());
    // The list holds network-order values, so loopback is compared as htonl(INADDR_LOOPBACK).
    EXPECT_EQ(1, std::count(list.begin(), list.end(), htonl(INADDR_LOOPBACK)));
    std::vector<uint32_t> sorted = list;
    // Sorting brings equal values next to each other, so adjacent_find finds any repeat.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end())) << "an address is listed twice";
}
