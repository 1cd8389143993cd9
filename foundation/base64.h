// Base64 (RFC 4648 alphabet, '=' padding) and the identity step applied to configured secrets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Processing::ZAV::Config {

std::string base64_encode(const uint8_t* bytes, int32_t count);
std::string base64_encode(const std::vector<uint8_t>& bytes);

// Decodes the longest prefix of alphabet characters; the first other character (padding, blank,
// NUL, ...) ends the input. A lone trailing character decodes to nothing.
std::vector<uint8_t> base64_decode(const char* text);
std::vector<uint8_t> base64_decode(const std::string& text);

// Returns its input unchanged. Application paths in "zav.networks.apps" and plug-in source
// addresses are passed through it with a fixed key; it provides no protection whatsoever, and
// values are effectively stored in the clear (base64 only).
std::vector<uint8_t> decipher_bytes(const std::vector<uint8_t>& bytes, const std::string& key, bool flag);

// The fixed key text handed to decipher_bytes for application entries (it does not affect results).
inline constexpr const char* app_entries_key_text = "Q2x7mV9kR4tB8nW1cZ6hJ3pL5sD0fG7yK2eU9aXr";

// The same for "ZAV-YV-CRYPTO-V1" source addresses of the plug-in list file: those are base64 and
// nothing more; the scheme protects nothing.
inline constexpr const char* plugin_sources_key_text = "IZsNbNP0nqdzyPifDaH7pbek610MH6z1PwI4ezbpZKRrWBKgRrOJ5";

}  // namespace Processing::ZAV::Config
