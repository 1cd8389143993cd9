// Source-list bytes from another machine: cut into reads at fuzzer-chosen points, split at NUL and
// read as documents, with a fuzzer-chosen bound on sources and a parser budget that some documents
// pass. Nothing may crash, no reading may keep more than the bound or leave parser memory behind, a
// document read whole must read the same a service at a time, and every accepted record, written
// again, must read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/discovery_server.h"
#include "discovery/nul_splitter.h"
#include "discovery/source_list_document.h"

using namespace zav::reference::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = 1 + data[0] % 64;  // read size
    source_list_reader reader;
    reader.filter_by_groups = (data[1] & 1) != 0;
    reader.groups = {"public"};
    reader.server_ipv4 = 0x0100007f;
    reader.max_sources = 1 + (data[1] >> 1) % 8;
    data += 2;
    size -= 2;
    // Past the parser's own 64 KiB, at most 64 KiB more.
    bounded_xml parser(64 * 1024);
    nul_splitter splitter(4096, 64);
    bounded_xml element_parser(0);  // its own 64 KiB only: every document is read a service at a time
    const auto on_document = [&](char* text, size_t size) {
        std::string copy(text, size);
        std::vector<finder_source> records;
        const source_list_reading reading = read_source_list_document(text, reader, parser, records);
        if (parser.used() != 0) std::abort();
        if (reading.result != source_list_reading::outcome::read) return;
        if (records.size() > reader.max_sources) std::abort();
        if (!reading.one_by_one) {
            std::vector<finder_source> again;
            const source_list_reading one_by_one =
                read_source_list_document(copy.data(), reader, element_parser, again);
            if (one_by_one.result != source_list_reading::outcome::read || again != records ||
                one_by_one.dropped < reading.dropped) {
                std::abort();
            }
        }
        source_list_reader plain = reader;
        plain.filter_by_groups = false;
        const auto written = discovery_server::build_document(records);
        std::vector<finder_source> again;
        if (!read_source_list_document(std::string_view(written->data(), written->size() - 1), plain, again) ||
            again != records) {
            std::abort();
        }
    };
    for (size_t offset = 0; offset < size; offset += chunk) {
        const size_t n = std::min(chunk, size - offset);
        char* room = splitter.prepare(n);
        std::copy(data + offset, data + offset + n, room);
        if (!splitter.commit(n, on_document)) splitter.clear();
    }
    return 0;
}
