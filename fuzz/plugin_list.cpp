// The plug-in list reader on arbitrary bytes: nothing is loaded, only read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/plugin_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto list =
        Processing::ZAV::plugins::read_plugin_list(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)list;
    return 0;
}
