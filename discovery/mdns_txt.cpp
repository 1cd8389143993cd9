/*
 * Reads the four keys a finder uses from a TXT list, each through find_value. A key present
 * without "=" therefore counts as present with an empty value.
 */
#include "discovery/mdns_txt.h"

#include <avahi-common/malloc.h>

#include <cstring>

#include "foundation/string_utils.h"

namespace zav::reference::mdns {

namespace {

// The value of a key: false when the key is absent; a key without "=" gives an empty value.
bool find_value(AvahiStringList* txt, const char* key, std::string& value) {
    value.clear();
    AvahiStringList* item = avahi_string_list_find(txt, key);
    if (item == nullptr) return false;
    char* found_key = nullptr;
    char* found_value = nullptr;
    size_t size = 0;
    // A key that is found but cannot be split still counts as present, with an empty value.
    if (avahi_string_list_get_pair(item, &found_key, &found_value, &size) < 0) return true;
    // strnlen keeps the value within the reported size and cuts it at the first NUL byte.
    if (found_value != nullptr) value.assign(found_value, strnlen(found_value, size));
    avahi_free(found_key);
    avahi_free(found_value);
    return true;
}

}  // namespace

mdns_txt_record read_mdns_txt(AvahiStringList* txt) {
    mdns_txt_record record;
    std::string value;
    if (find_value(txt, "groups", value) && !value.empty()) {
        record.groups = Processing::ZAV::Plugins::Lib::split_string_list(value, "");
    }
    if (find_value(txt, "n", value)) record.txt_name = value;
    record.routing = find_value(txt, "routing", value);
    record.routing_server = find_value(txt, "routing_server", value);
    return record;
}

}  // namespace zav::reference::mdns
