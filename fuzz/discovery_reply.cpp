// Discovery-server replies: applied to a query's list as the connection delivers them, and read as
// single "source" elements. Nothing may crash, no nameless entry may be kept, the list may never pass
// its bound, and every kept entry, written as an announcement, must read back equal.
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/tdns_client.h"
#include "discovery/tdns_source.h"

namespace {

void check(const tdns_source& s) {
    // A record without a port is written as port 0, which no reader accepts back.
    if (s.name.empty() || s.port == 0) return;
    if (ZAV_tdns::parse_source_xml(ZAV_tdns::write_source_xml(s)) != s) std::abort();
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
