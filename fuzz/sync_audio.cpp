// Byte-driven audio frames (headers, samples, metadata, time stamps) and pulls into the frame
// synchroniser's and the A/V synchroniser's logic, on a clock that jumps instead of waiting.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/av_sync.h"
#include "api/frame_sync.h"

namespace {

// Receiver whose captures all return 0 and whose free calls do nothing, so both synchronisers run
// with no real source behind them.
class null_receiver : public zav::api::sync_receiver {
public:
    int capture_v2(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v2_t*, uint32_t) override { return 0; }
    int capture_v3(ZAVlib_video_frame_v2_t*, ZAVlib_audio_frame_v3_t*, uint32_t) override { return 0; }
    void free_video(const ZAVlib_video_frame_v2_t*) override {}
    void free_audio_v2(const ZAVlib_audio_frame_v2_t*) override {}
    void free_audio_v3(const ZAVlib_audio_frame_v3_t*) override {}
};

// Clock that never blocks: sleep and wait_until move the time forward instead of waiting, so every
// deadline in the synchroniser logic is reached at once.
class jumping_clock : public zav::api::sync_clock {
public:
    int64_t now() override { return time; }
    // Negative sleeps leave the time unchanged, so the clock never runs backwards.
    void sleep(int64_t ticks) override { time += ticks > 0 ? ticks : 0; }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, int64_t deadline) override {
        // An earlier deadline leaves the time as it is; the result is always false.
        if (deadline > time) time = deadline;
        return false;
    }
    int64_t time = 1;
};

// Takes fixed-size values from the input in order; when fewer bytes remain than the type needs,
// only those bytes are copied and the rest of the value stays zero, so take<int32_t> with 2 bytes
// left fills only its first two bytes and leaves left at 0.
struct reader {
    const uint8_t* p;
    size_t left;
    template <class T>
    T take() {
        T v{};
        const size_t n = left < sizeof(T) ? left : sizeof(T);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

// Rates from a byte: mostly plausible, sometimes hostile.
int32_t pick_rate(uint8_t b, int32_t raw) {
    // A byte below 200 picks one of the ten listed rates by b % 10 (b = 13 gives 8000); bytes 200
    // to 255 pass the raw 32-bit value through.
    static const int32_t rates[] = {48000, 44100, 96000, 8000, 1000, 768000, 0, -1, 1, 999};
    return b < 200 ? rates[b % 10] : raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    null_receiver receiver;
    jumping_clock clock;
    zav::api::frame_sync_impl fs(receiver);
    ZAVlib_avsync_impl av(receiver, clock);
    reader in{data, size};
    std::vector<float> samples;
    std::string metadata;
    // At most 64 operations per input; each one first takes an op byte, a rate, 0 to 8 channels
    // and 0 to 4096 samples.
    for (int ops = 0; in.left > 0 && ops < 64; ++ops) {
        const uint8_t op = in.take<uint8_t>();
        const int32_t rate = pick_rate(in.take<uint8_t>(), in.take<int32_t>());
        const int32_t channels = static_cast<int32_t>(in.take<uint8_t>() % 9);
        const int32_t count = static_cast<int32_t>(in.take<uint16_t>() % 4097);
        switch (op % 6) {
            case 0:
            case 3: {
                const int32_t stride_extra = static_cast<int32_t>(in.take<int8_t>());
                const int64_t timestamp = in.take<int64_t>();
                const size_t text = in.take<uint8_t>();
                // Room for channels times count floats plus 64 spare; every seventh float is set
                // from the input while two bytes remain, and the rest stay zero.
                samples.assign(static_cast<size_t>(channels) * static_cast<size_t>(count) + 64, 0.0f);
                for (size_t i = 0; i < samples.size() && in.left >= 2; i += 7)
                    samples[i] = in.take<int16_t>() / 32768.0f;
                metadata.assign(text, 'x');
                if (op % 6 == 0) {
                    ZAVlib_audio_frame_v2_t f{rate,
                                              channels,
                                              count,
                                              timestamp,
                                              samples.data(),
                                              count * 4 + stride_extra * 4,
                                              text > 0 ? metadata.c_str() : nullptr,
                                              timestamp};
                    if (f.stride_bytes > count * 4) f.stride_bytes = count * 4;  // stay inside the buffer
                    fs.queue_audio(f);
                } else {
                    ZAVlib_audio_frame_v3_t f{};
                    f.rate_hz = rate;
                    f.channels = channels;
                    f.samples = count;
                    f.timecode = timestamp;
                    // A stride_extra of 7 tags the frame as Opus while its data are still the
                    // float buffer.
                    f.fourcc_code = stride_extra == 7 ? ZAVlib_fourcc_Opus : ZAVlib_fourcc_FLTp;
                    f.data = reinterpret_cast<uint8_t*>(samples.data());
                    // The stride only shrinks: a negative stride_extra lowers it by 4 bytes a step
                    // and a positive one is ignored, so count 10 with stride_extra -3 gives 28.
                    f.stride_bytes = count * 4 + (stride_extra < 0 ? stride_extra * 4 : 0);
                    f.metadata = text > 0 ? metadata.c_str() : nullptr;
                    f.timestamp = timestamp;
                    av.on_audio_frame(f);
                }
                break;
            }
            case 1: {
                ZAVlib_audio_frame_v2_t out;
                // A picked rate of 48000 is passed as 0, so the 0 argument is reached as well as
                // the listed rates.
                fs.capture_audio(&out, rate == 48000 ? 0 : rate, channels, count);
                fs.free_audio(out.data, out.metadata);
                break;
            }
            case 2: fs.flush(); break;
            case 4: {
                ZAVlib_video_frame_v2_t v{};
                // The remainder keeps the sign, so rate_num lies in -239..239; rate_den is 1001
                // for one byte in four.
                v.rate_num = in.take<int32_t>() % 240;
                v.rate_den = in.take<uint8_t>() % 4 == 0 ? 1001 : 1;
                v.field_mode = static_cast<ZAVlib_frame_format_type_e>(in.take<uint8_t>() % 4);
                v.timestamp = in.take<int64_t>();
                ZAVlib_audio_frame_v3_t a{};
                // The sample count can go negative (-100..3996), and a rate is set only when
                // channels is 8; no channels passes no video frame.
                a.samples = count - 100;
                a.rate_hz = channels == 8 ? rate : 0;
                av.synchronize(channels == 0 ? nullptr : &v, &a);
                ZAVlib_avsync_impl::free_audio(&a);
                break;
            }
            case 5: av.on_no_audio(); break;
        }
    }
    return 0;
}
