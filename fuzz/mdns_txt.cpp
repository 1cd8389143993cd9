// TXT records of announced services: random rdata read as a string list, then the entries a finder
// takes from it. Peers on the link send these unauthenticated.
#include <avahi-common/strlst.h>

#include <cstddef>
#include <cstdint>

#include "discovery/mdns_txt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AvahiStringList* list = nullptr;
    if (avahi_string_list_parse(data, size, &list) < 0) return 0;
    const auto record = zav::reference::mdns::read_mdns_txt(list);
    volatile size_t total = record.txt_name.size();
    for (const auto& g : record.groups) total = total + g.size();
    avahi_string_list_free(list);
    return 0;
}
