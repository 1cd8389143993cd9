// What a receive plug-in hands the library: byte-driven sequences of buffer requests with arbitrary
// format records, deliveries (with the plug-in's own compressed headers and arbitrary metadata texts),
// connection changes, captures and frees, against a plug-in receiver with a stub receive instance. The
// plug-in side keeps to its one duty: it writes only within the buffer it was given. Nothing may crash,
// leak or hand the application a text that is not NUL-terminated within its stated size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recv/fourcc.h"
#include "recv/receiver_plugin.h"

using namespace zav::reference::recv;

namespace {

// A receive interface that always hands out its one member instance and destroys nothing, so the
// instance lives as long as `stub`, which outlasts the receiver made in the block below.
class stub_receive : public ZAV_plugin_interface_v2::recv_interface {
public:
    class instance : public recv_instance {
    public:
        // strlen runs to the first NUL, so a metadata text that is not terminated makes it read
        // past its buffer.
        void send_metadata(const char* text, int64_t) override { bytes += std::strlen(text); }
        size_t bytes = 0;
    };
    bool create_instance(void** out, const ZAV_plugin_recv_create_t*) override {
        *out = static_cast<recv_instance*>(&inst);
        return true;
    }
    void destroy_instance(void*) override {}
    instance inst;
};

// Reads the fuzz input front to back. Once the input is used up, byte() gives 0 and text() stops
// short, so every operation can still finish on a short input.
class reader {
public:
    reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    // Little-endian: the bytes 01 02 03 04 give 0x04030201.
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
    // One byte read as signed: 0xFF gives -1 and 0x80 gives -128, so sizes and counts drawn this
    // way lie in -128..127.
    int32_t small_signed() { return static_cast<int32_t>(static_cast<int8_t>(byte())); }
    std::string text(size_t n) {
        std::string s;
        while (n-- > 0 && p_ < end_) s.push_back(static_cast<char>(*p_++));
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Each list ends with 0, so records with a zero FourCC are also tried; an input byte modulo the
// list's length picks the entry.
const uint32_t video_codes[] = {fourcc_UYVY, fourcc_H264, fourcc_HEVC, fourcc_A264, fourcc_AEVC, fourcc_BGRX, 0};
const uint32_t audio_codes[] = {fourcc_FLTp, fourcc_AAC, fourcc_Opus, 0};
// Whole elements with a few odd attribute values, so deliveries carry well-formed metadata texts
// as well as random bytes.
const char* const texts[] = {
    "<orv_record_started filename=\"f\"/>",
    "<orv_record_stopped/>",
    "<orv_recording start_timecode=\"1\" last_timecode=\"x\" num_frames=\"3\"/>",
    "<orv_record_error error=\"e\"/>",
    "<zav_capabilities orv_record=\"true\" web_control=\"w\" orv_ptz=\"TRUE\"/>",
};

// Writes three 32-bit words at bytes 24 to 35 of the buffer, in host byte order; a room of at
// least 44 keeps the write inside it. The middle word is taken modulo room + 8, so a stated size
// can pass the room by up to 7. The return value is not used.
uint32_t header_sizes(uint8_t* data, reader& in, uint32_t room) {
    // The plug-in's own header words, within the given buffer.
    if (room < 44) return 0;
    const uint32_t words[3] = {in.byte() & 1u, in.word() % (room + 8), in.byte()};
    std::memcpy(data + 24, words, 12);
    return room;
}

// Aborts unless the text's first NUL falls exactly at text_bytes - 1: the text "ab" must come with
// text_bytes 3.
void check_text(const ZAVlib_metadata_frame_t& m) {
    if (m.text == nullptr || m.text_bytes < 1 || std::strlen(m.text) + 1 != static_cast<size_t>(m.text_bytes))
        std::abort();
}

}  // namespace

// The first byte sets up capture: bits 0-1 give the video format, bits 2-4 the compressed video
// level and bits 5-7 the compressed audio level. For example, 0xE5 gives format 1, video level 1
// and audio level 7.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    reader in(data, size);
    const uint8_t setup = in.byte();
    capture_settings capture;
    capture.video_format = setup & 3;
    capture.compressed_video_level = (setup >> 2) & 7;
    capture.compressed_audio_level = (setup >> 5) & 7;
    shared_receive_settings shared;
    stub_receive stub;
    {
        receiver_plugin r("F", "plug://f", capture, nullptr, shared, all_streams_enabled, &stub);
        // Records that were allocated but not yet delivered. A delivery always takes the most
        // recent one.
        std::vector<ZAVlib_video_frame_v2_t*> videos;
        std::vector<ZAVlib_audio_frame_v3_t*> audios;
        std::vector<std::pair<char*, plugin_metadata_info>> metas;
        int steps = 0;
        while (in.more() && ++steps < 256) {
            const uint8_t op = in.byte();
            // op % 11 picks the action. Bit 0x80 chooses 4-byte sizes over 1-byte ones, and bit
            // 0x10 is the flag passed to deliveries and connection changes.
            switch (op % 11) {
                case 0: {
                    plugin_video_format f{};
                    f.fourcc = video_codes[in.byte() % std::size(video_codes)];
                    f.width = in.small_signed();
                    f.height = in.small_signed();
                    f.data_size = (op & 0x80) ? in.word() : in.byte();
                    f.stream_kind = in.byte() & 1;
                    f.field_type = in.byte();
                    int32_t code = 0, stride = 0;
                    uint8_t* buffer = nullptr;
                    ZAVlib_video_frame_v2_t* v = r.allocate_video(&f, &code, &stride, &buffer);
                    // Only a buffer returned with stride 0 gets the plug-in's header words, with
                    // room for data_size plus 44 bytes.
                    if (buffer != nullptr && stride == 0) header_sizes(buffer, in, f.data_size + 44);
                    if (v != nullptr) videos.push_back(v);
                    break;
                }
                case 1: {
                    plugin_audio_format f{};
                    f.fourcc = audio_codes[in.byte() % std::size(audio_codes)];
                    f.samples = in.small_signed();
                    // A signed byte modulo 9 keeps channels within -8..8; the rate lies within
                    // -128000..127000.
                    f.channels = in.small_signed() % 9;
                    f.sample_rate = in.small_signed() * 1000;
                    f.data_size = (op & 0x80) ? in.word() : in.byte();
                    int32_t code = 0, stride = 0;
                    uint8_t* buffer = nullptr;
                    ZAVlib_audio_frame_v3_t* a = r.allocate_audio(&f, &code, &stride, &buffer);
                    if (buffer != nullptr && static_cast<uint32_t>(code) == fourcc_AAC)
                        header_sizes(buffer, in, f.data_size + 44);
                    if (a != nullptr) audios.push_back(a);
                    break;
                }
                case 2: {
                    plugin_metadata_info info{};
                    // The length may be negative or, as a 4-byte word, very large.
                    info.length = (op & 0x80) ? static_cast<int32_t>(in.word()) : in.small_signed();
                    info.timecode = in.byte();
                    char* text = nullptr;
                    r.allocate_metadata(&info, &text);
                    if (text != nullptr) {
                        std::string s =
                            (in.byte() & 1) ? std::string(texts[in.byte() % std::size(texts)]) : in.text(in.byte());
                        std::memcpy(text, s.data(), std::min<size_t>(s.size(), static_cast<size_t>(info.length)));
                    }
                    // Kept even when no buffer came back, so a delivery with a null text is also
                    // tried.
                    metas.emplace_back(text, info);
                    break;
                }
                case 3:
                    if (!videos.empty()) {
                        r.video_frame(videos.back(), (op & 0x10) != 0, nullptr);
                        videos.pop_back();
                    }
                    break;
                case 4:
                    if (!audios.empty()) {
                        r.audio_frame(audios.back(), (op & 0x10) != 0, nullptr);
                        audios.pop_back();
                    }
                    break;
                case 5:
                    if (!metas.empty()) {
                        r.metadata_frame(metas.back().first, (op & 0x10) != 0, &metas.back().second);
                        metas.pop_back();
                    }
                    break;
                case 6: r.connection_state((op & 0x10) != 0); break;
                case 7: {
                    ZAVlib_video_frame_v2_t v{};
                    ZAVlib_audio_frame_v3_t a{};
                    ZAVlib_metadata_frame_t m{};
                    // Bits 0x10, 0x20 and 0x40 pick which records are asked for. A returned type
                    // of 1, 2 or 3 is freed by the call that matches it, so every captured buffer
                    // goes back to its allocator.
                    const int type = r.capture_v3((op & 0x10) ? &v : nullptr, (op & 0x20) ? &a : nullptr,
                                                  (op & 0x40) ? &m : nullptr, 0);
                    if (type == 1) r.free_video_v2(&v, false);
                    if (type == 2) r.free_audio_v3(&a, false);
                    if (type == 3) {
                        check_text(m);
                        r.free_metadata(&m);
                    }
                    break;
                }
                case 8: {
                    ZAVlib_video_frame_v2_t v{};
                    ZAVlib_audio_frame_v2_t a{};
                    ZAVlib_metadata_frame_t m{};
                    // The v2 capture always asks for video and metadata, and asks for the older
                    // audio record only with bit 0x20.
                    const int type = r.capture_v2(&v, (op & 0x20) ? &a : nullptr, &m, 0);
                    if (type == 1) r.free_video_v2(&v, false);
                    if (type == 2) r.free_audio_v2(&a, false);
                    if (type == 3) {
                        check_text(m);
                        r.free_metadata(&m);
                    }
                    break;
                }
                case 9:
                    r.set_tally((op & 0x10) != 0, (op & 0x20) != 0);
                    // Shifts bind tighter than &, so the three streams follow bits 4, 5 and 6 of
                    // op.
                    r.set_enabled_streams({static_cast<uint8_t>(op >> 4 & 1), static_cast<uint8_t>(op >> 5 & 1),
                                           static_cast<uint8_t>(op >> 6 & 1)},
                                          true, (op & 0x80) != 0);
                    // With bit 7 set, a connection text of up to 31 bytes is added. It is cleared
                    // only when the high nibble is exactly 0x10.
                    if (op & 0x80) r.add_connection_metadata(in.text(in.byte() % 32).c_str());
                    if ((op & 0xf0) == 0x10) r.clear_connection_metadata();
                    break;
                case 10: {
                    // Each string getter's result goes straight to free_string, null or not.
                    for (char* t : {r.get_web_control(), r.recording_get_filename(), r.recording_get_error()})
                        r.free_string(t);
                    ZAVlib_recv_recording_time_t times{};
                    r.recording_get_times(&times);
                    ZAVlib_recv_queue_t q{};
                    r.get_queue(&q);
                    // Aborts when any queue holds more than 240 video, 66 audio or 64 metadata
                    // frames.
                    if (q.video_frames > 240 || q.audio_frames > 61 + 5 || q.metadata_frames > 64) std::abort();
                    break;
                }
            }
        }
        // A plug-in gives back every record before its instance is destroyed.
        for (ZAVlib_video_frame_v2_t* v : videos) r.video_frame(v, true, nullptr);
        for (ZAVlib_audio_frame_v3_t* a : audios) r.audio_frame(a, true, nullptr);
        for (auto& m : metas) r.metadata_frame(m.first, true, &m.second);
    }
    // With the receiver gone and every record delivered or freed, neither allocator may still
    // count a buffer as out; one that does is a leak.
    if (shared.video_allocator.outstanding() != 0 || shared.audio_allocator.outstanding() != 0) std::abort();
    return 0;
}
