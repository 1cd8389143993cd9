// What a finder reads from a published service's TXT entries: its groups, the full source name when
// the service label is a hash of it, and the two routing flags. TXT data comes from any host on the
// link, so values are taken by the sizes the string list reports and end at their first NUL byte.
// Limits: only the four keys below are read; unknown keys are ignored.
#pragma once

#include <avahi-common/strlst.h>

#include <string>
#include <vector>

namespace zav::reference::mdns {

struct mdns_txt_record {
    std::vector<std::string> groups;  // "groups" split at spaces and commas; empty when absent or empty
    std::string txt_name;             // value of "n", or empty
    bool routing = false;             // "routing" present, with or without a value
    bool routing_server = false;      // "routing_server" present, with or without a value
};

// Reads a TXT list (null means no entries).
mdns_txt_record read_mdns_txt(AvahiStringList* txt);

}  // namespace zav::reference::mdns
