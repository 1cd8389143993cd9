// A receiver's source address texts from callers (URLs and host:port) and the decoder-choice texts
// from the application, on arbitrary bytes: nothing may crash; an address that is read is a dotted
// IPv4 address with a port in 1..65535 and prints back to the same text. Host names never reach a
// resolver here: only numeric hosts are read.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "recv/receiver.h"
#include "recv/receiver_wrapper.h"

namespace rcv = zav::reference::recv;
namespace lib = Processing::ZAV::Plugins::Lib;

namespace {

bool numeric_only(const std::string& text, uint32_t& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr a{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1) return false;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long value = std::strtol(digits.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    address = a.s_addr;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    static const std::vector<lib::interface_entry> local = [] {
        lib::interface_entry e;
        e.address = asio::ip::make_address("192.0.2.7");
        e.netmask = asio::ip::make_address("255.255.255.0");
        return std::vector<lib::interface_entry>{e};
    }();
    const rcv::source_address a = rcv::parse_source_address_text(input, local, &numeric_only);
    if (a.text.empty() != (a.ipv4 == 0 || a.port == 0)) std::abort();
    if (!a.text.empty()) {
        const rcv::source_address again = rcv::parse_source_address_text(a.text, local, &numeric_only);
        if (again.text != a.text || again.ipv4 != a.ipv4 || again.port != a.port) std::abort();
    }
    (void)rcv::url_has_scheme(input);
    const std::string text = input.substr(0, input.find('\0'));
    uint64_t flags = 0;
    if (rcv::read_video_codec_flags(text.c_str(), flags) && (flags < 4 || flags > 7)) std::abort();
    return 0;
}
