// Building and dropping one video stream message (object, first part, pooled payload block) against
// the same allocations from the heap; scrambling a 57-byte video first part with both schemes against
// copying it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/packet_buffer.h"
#include "foundation/stream_first_part.h"
#include "foundation/stream_scrambling.h"

namespace {

// This is the payload size of every message. Together with the 57 first-part bytes it gives the
// stream length passed to both scrambling schemes, 57 + 100000 = 100057.
constexpr uint32_t picture_bytes = 100000;

// The same fixed frame fields feed every benchmark here; fields not set keep their defaults.
video_first_part sample_frame() {
    video_first_part v;
    v.fourcc = 0x304B5654;
    v.width = 1920;
    v.height = 1080;
    v.rate_numerator = 60000;
    v.rate_denominator = 1001;
    v.timecode = 123456789;
    return v;
}

void video_message_create_release_zav(benchmark::State& state) {
    // The pool is local to the benchmark, so its blocks belong to this run only and go away when
    // the function returns.
    buffer_pool payload_pool;
    const video_first_part v = sample_frame();
    for (auto _ : state) {
        // Each iteration covers a message's whole life: create it with room for picture_bytes of
        // pooled payload, write the first part into its header, append the payload, set the rate
        // pair, then release it.
        packet_buffer* m = packet_buffer::create_pooled(packet_kind_video, 0, 0, picture_bytes, &payload_pool);
        write_video_first_part(m->header_data(), m->header_size(), video_version_current, v);
        uint8_t* payload = m->append_payload(picture_bytes);
        benchmark::DoNotOptimize(payload);
        m->rate_pair() = video_rate_pair(v.rate_numerator, v.rate_denominator, v.frame_format);
        m->release();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(video_message_create_release_zav)->Name("video_message_create_release/zav");

// The same three allocations (object, first part, payload) straight from the heap.
void video_message_create_release_heap(benchmark::State& state) {
    const video_first_part v = sample_frame();
    for (auto _ : state) {
        void* object = std::malloc(216);
        // calloc hands the 57-byte first part over zeroed, as a fresh buffer, before the first
        // part is written into it.
        auto* first = static_cast<uint8_t*>(std::calloc(1, 57));
        write_video_first_part(first, 57, video_version_current, v);
        void* payload = std::malloc(picture_bytes);
        benchmark::DoNotOptimize(object);
        benchmark::DoNotOptimize(payload);
        // The three blocks are freed in the reverse order of their allocation.
        std::free(payload);
        std::free(first);
        std::free(object);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(video_message_create_release_heap)->Name("video_message_create_release/heap");

// This builds the 57-byte first part once per benchmark, outside the timed loop.
std::vector<uint8_t> first_part_57() {
    std::vector<uint8_t> part(57);
    write_video_first_part(part.data(), part.size(), video_version_current, sample_frame());
    return part;
}

void scramble_first_part_57_newer(benchmark::State& state) {
    std::vector<uint8_t> part = first_part_57();
    for (auto _ : state) {
        // The same buffer is scrambled in place again on every iteration, so its contents keep
        // changing; only the timing matters.
        packet_scramble(part.data(), part.size(), 57 + picture_bytes, packet_scramble_mode::stream);
        benchmark::DoNotOptimize(part.data());
    }
    state.SetBytesProcessed(state.iterations() * 57);
    // Bytes and items both count 57 per iteration, so the two rates report the same figure.
    state.SetItemsProcessed(state.iterations() * 57);
}
BENCHMARK(scramble_first_part_57_newer)->Name("scramble_first_part_57/zav_newer");

void scramble_first_part_57_legacy(benchmark::State& state) {
    std::vector<uint8_t> part = first_part_57();
    for (auto _ : state) {
        // The legacy seed is computed inside the loop, so its setup cost is part of every
        // iteration, as the newer call's length argument is.
        legacy_scramble_state st = legacy_seed(57 + picture_bytes);
        legacy_scramble(st, part.data(), part.size());
        benchmark::DoNotOptimize(part.data());
    }
    state.SetBytesProcessed(state.iterations() * 57);
    state.SetItemsProcessed(state.iterations() * 57);
}
BENCHMARK(scramble_first_part_57_legacy)->Name("scramble_first_part_57/zav_legacy");

void scramble_first_part_57_memcpy(benchmark::State& state) {
    std::vector<uint8_t> part = first_part_57(), copy(57);
    for (auto _ : state) {
        // Marking the source before the copy keeps the compiler from treating its bytes as known
        // and folding the copy away.
        benchmark::DoNotOptimize(part.data());
        std::memcpy(copy.data(), part.data(), part.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * 57);
    state.SetItemsProcessed(state.iterations() * 57);
}
BENCHMARK(scramble_first_part_57_memcpy)->Name("scramble_first_part_57/memcpy");

}  // namespace
