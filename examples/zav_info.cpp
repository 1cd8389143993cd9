// Starts the library through its C interface and prints its version and the effective configuration:
// every key, its value and the layer that gave it (environment, file or default).
#include <cstdio>

#include "foundation/config.h"
#include "foundation/config_keys.h"
#include "zav/zav.h"

int main() {
    using namespace Processing::ZAV::Config;
    if (!ZAVlib_initialize()) {
        std::fprintf(stderr, "this processor is not supported\n");
        return 1;
    }
    std::printf("%s\n\n", ZAVlib_version());

    const config& cfg = config::global();
    std::printf("configuration files tried, in order:\n");
    for (const auto& path : config_search_directories()) std::printf("  %s\n", path.c_str());
    std::printf("\n%-40s %-9s %s\n", "key", "from", "value");
    for (const auto& [key, option] : config_key_table()) {
        const char* from = "default";
        switch (cfg.find_layer(key)) {
            case config_layer::environment: from = "env"; break;
            case config_layer::file: from = "file"; break;
            default: break;
        }
        std::string value = cfg.get_string(key);
        if (option.type == config_value_type::json_array) {
            value = std::to_string(cfg.get_json_array(key).size()) + " entries";
        }
        if (!is_config_key_supported(key)) value += "  (unsupported on this system)";
        std::printf("%-40s %-9s %s\n", key.c_str(), from, value.c_str());
    }
    std::printf("\nmachine name: %s\n", cfg.machine_name().c_str());
    ZAVlib_destroy();
    return 0;
}
