// Discovery-server replies: applied to a query's list as the connection delivers them, read as
// single "source" elements, and read both whole and a "source" at a time. Nothing may crash, no
// nameless entry may be kept, the list may never pass its bound, a reply read whole must read the same
// a source at a time, and every kept entry, written as an announcement, must read back equal.
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/bounded_xml.h"
#include "discovery/tdns_client.h"
#include "discovery/tdns_source.h"

namespace {

void check(const tdns_source& s) {
    // A record without a port is written as port 0, which no reader accepts back.
    if (s.name.empty() || s.port == 0) return;
    if (ZAV_tdns::parse_source_xml(ZAV_tdns::write_source_xml(s)) != s) std::abort();
}

// Read whole (nodes within the budget) and a source at a time (no budget beyond the parser's own).
void compare_readings(const std::string& message, size_t bound) {
    static zav::reference::mdns::bounded_xml whole_parser(1u << 20);
    static zav::reference::mdns::bounded_xml element_parser(0);
    std::string a = message, b = message;
    ZAV_tdns::client::reply whole, one_by_one;
    if (!ZAV_tdns::client::read_reply(a.data(), whole_parser, bound, whole) || whole.one_by_one) return;
    // A source at a time, every "source" past the bound counts, named or not.
    if (!ZAV_tdns::client::read_reply(b.data(), element_parser, bound, one_by_one) || one_by_one.kind != whole.kind ||
        one_by_one.sources != whole.sources || !(one_by_one.single == whole.single) ||
        one_by_one.dropped < whole.dropped) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One query for the whole run: its connection aims at a closed local port and never delivers.
    constexpr size_t bound = 16;
    static ZAV_tdns::client::query query(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 1), nullptr, {},
                                         bound);
    std::string text(reinterpret_cast<const char*>(data), size);
    // Several messages per input, as NUL bytes cut them.
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\0', start), text.size());
        const std::string message = text.substr(start, end - start);
        query.on_message(message.c_str());
        check(ZAV_tdns::parse_source_xml(message));
        compare_readings(message, 1 + message.size() % bound);
        start = end + 1;
    }
    const ZAV_tdns::source_list& list = query.lock();
    if (list.size() > bound) std::abort();
    for (const tdns_source& s : list) {
        if (s.name.empty()) std::abort();
        check(s);
    }
    const bool reset = list.size() == bound;
    query.unlock();
    if (reset) query.on_message("<sources/>");
    return 0;
}
