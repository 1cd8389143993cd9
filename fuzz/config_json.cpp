// Configuration texts are outside input: any bytes must give a layer (possibly empty), never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/config_keys.h"
#include "foundation/string_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Processing::ZAV::Config;
    // No name lookups from fuzzed discovery lists: only "localhost" resolves.
    set_discovery_host_resolver(
        [](const std::string& host) { return host == "localhost" ? std::string("127.0.0.1") : std::string(); });
    const std::string text(reinterpret_cast<const char*>(data), size);
    config layer(text.c_str(), true);
    for (const auto& [key, option] : config_key_table()) {
        (void)layer.get_string(key);
        (void)layer.get_int(key);
        (void)layer.get_json_array(key);
    }
    (void)Processing::ZAV::Plugins::Lib::split_quoted_list(text);
    (void)Processing::ZAV::Plugins::Lib::split_at_char(text, ',');
    (void)base64_decode(text);
    return 0;
}
