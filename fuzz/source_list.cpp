// Source-list bytes from another machine: cut into reads at fuzzer-chosen points, split at NUL and
// read as documents. Nothing may crash; every accepted record, written again, must read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/discovery_server.h"
#include "discovery/source_list_document.h"

using namespace zav::reference::mdns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t chunk = 1 + data[0] % 64;  // read size
    source_list_reader reader;
    reader.filter_by_groups = (data[1] & 1) != 0;
    reader.groups = {"public"};
    reader.server_ipv4 = 0x0100007f;
    data += 2;
    size -= 2;
    source_list_splitter splitter(4096);
    const auto on_document = [&](std::string_view text) {
        std::vector<finder_source> records;
        if (!read_source_list_document(text, reader, records)) return;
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
