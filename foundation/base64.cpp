/*
 * Converts bytes to base64 text and back: encoding takes whole three-byte groups then pads the
 * rest with '=', and decoding measures the run of alphabet characters through a compile-time table
 * and rebuilds the bytes.
 */
#include "foundation/base64.h"

#include <array>

namespace Processing::ZAV::Config {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t invalid = 0xFF;

// Every byte value maps to invalid except the 64 alphabet characters, which map to their index, so
// '=' and NUL stop decoding.
constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = invalid;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return t;
}
constexpr std::array<uint8_t, 256> decode_table = make_decode_table();

}  // namespace

std::string base64_encode(const uint8_t* bytes, int32_t count) {
    // A null pointer or a non-positive count yields an empty string without reading bytes.
    if (count <= 0 || bytes == nullptr) return {};
    const size_t n = static_cast<size_t>(count);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint8_t b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        out += alphabet[b0 >> 2];
        out += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out += alphabet[b2 & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "="; for
    // example 4 bytes give 8 characters ending in "==".
    if (n - i == 1) {
        const uint8_t b0 = bytes[i];
        out += alphabet[b0 >> 2];
        out += alphabet[(b0 & 3) << 4];
        out += "==";
    } else if (n - i == 2) {
        const uint8_t b0 = bytes[i], b1 = bytes[i + 1];
        out += alphabet[b0 >> 2];
        out += alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out += alphabet[(b1 & 15) << 2];
        out += '=';
    }
    return out;
}

std::string base64_encode(const std::vector<uint8_t>& bytes) {
    return base64_encode(bytes.data(), static_cast<int32_t>(bytes.size()));
}

std::vector<uint8_t> base64_decode(const char* text) {
    std::vector<uint8_t> out;
    if (text == nullptr) return out;
    size_t m = 0;
    while (decode_table[static_cast<uint8_t>(text[m])] != invalid) ++m;  // NUL is invalid too
    out.reserve(m / 4 * 3 + 2);
    auto v = [&](size_t i) { return decode_table[static_cast<uint8_t>(text[i])]; };
    size_t i = 0;
    // With m = 6 the loop runs once (6 > 4), leaving rest 2 for the tail, which adds one byte for
    // four in all; rest 1 adds none.
    for (; m - i > 4; i += 4) {
        const uint8_t a = v(i), b = v(i + 1), c = v(i + 2), d = v(i + 3);
        out.push_back(static_cast<uint8_t>((a << 2) | (b >> 4)));
        out.push_back(static_cast<uint8_t>((b << 4) | (c >> 2)));
        out.push_back(static_cast<uint8_t>((c << 6) | d));
    }
    const size_t rest = m - i;
    if (rest >= 2) out.push_back(static_cast<uint8_t>((v(i) << 2) | (v(i + 1) >> 4)));
    if (rest >= 3) out.push_back(static_cast<uint8_t>((v(i + 1) << 4) | (v(i + 2) >> 2)));
    if (rest == 4) out.push_back(static_cast<uint8_t>((v(i + 2) << 6) | v(i + 3)));
    return out;
}

std::vector<uint8_t> base64_decode(const std::string& text) { return base64_decode(text.c_str()); }

// The key and flag are ignored; the result is a copy of bytes.
std::vector<uint8_t> decipher_bytes(const std::vector<uint8_t>& bytes, const std::string&, bool) { return bytes; }

}  // namespace Processing::ZAV::Config
