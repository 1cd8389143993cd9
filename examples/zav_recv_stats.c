/* zav_recv_stats: receives one source for a while and reports what arrived: video frames per second,
   latency, frames lost, the tone's frequency and level, the metadata count, and a PNG of the frame
   nearest the middle of the run.

   usage: zav_recv_stats [--name NAME] [--url ADDRESS] [--ip IP] [--seconds N] [--find-timeout S]
                         [--frames N [--until-gone]] [--transport KIND] [--png PATH] [--json]

   The receiver takes the default settings (UYVY video, planar float audio). It opens the source by
   --name, or without a name by --url as its address; --ip restricts the network adapters to that
   address. Given both, when no frame came within --find-timeout seconds it connects to the URL and
   says so.

   --transport offers the sender one way to carry the media, by the receive configuration keys that the
   environment can set too (zav.tcp.recv.*, zav.unicast.recv.*, zav.rudp.recv.*,
   zav.multicast.recv.enable): tcp (the control connection itself: every other way switched off),
   multi-tcp, udp or quic (each also towards a sender on this machine), or multicast. The sender takes
   it when its own configuration allows it (UDP and multicast are off on a sender unless enabled) and
   otherwise sends over the control connection. Without --transport the configuration file and the
   environment decide, and the sender picks among what they offer.

   With --frames the run ends as soon as N video frames, some audio and some metadata have arrived (it
   says so on stderr), and --seconds only bounds it; with --until-gone as well it then goes on until the
   sender's connection has ended. A loaded machine then takes longer, never reports less.

   Latency is this machine's wall clock at capture minus the frame's time stamp, which is meaningful
   when the sender stamps its frames with the same clock (zav_send_pattern does). Lost frames are gaps
   in the numbers of <zav_demo frame="N"/> carried by every video frame. The frequency comes from the
   zero crossings of the first channel, the level from its peak.

   Exits 0 when video, audio and metadata all arrived, 2 otherwise, 64 on bad arguments. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <png.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zav/zav.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static int64_t wall_clock_100ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

static double monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int compare_int64(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

/* The N of frame="N" in <zav_demo frame="N"/> or <demo_clock frame="N" .../>, or -1. */
static long long demo_frame_number(const char* text) {
    if (!text || (!strstr(text, "<zav_demo") && !strstr(text, "<demo_clock"))) return -1;
    const char* attribute = strstr(text, " frame=\"");
    if (!attribute) return -1;
    char* end = NULL;
    const long long n = strtoll(attribute + 8, &end, 10);
    return end && *end == '"' ? n : -1;
}

static uint8_t clamp_byte(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : (uint8_t)lround(v); }

/* BT.709 studio-range UYVY to full-range RGB, one frame. */
static uint8_t* uyvy_to_rgb(const ZAVlib_video_frame_v2_t* frame) {
    const int w = frame->width, h = frame->height;
    const int stride = frame->stride_bytes ? frame->stride_bytes : 2 * w;
    uint8_t* rgb = malloc((size_t)w * h * 3);
    if (!rgb) return NULL;
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = frame->data + (size_t)y * stride;
        uint8_t* out = rgb + (size_t)y * w * 3;
        for (int x = 0; x < w; ++x) {
            const double cb = in[(x & ~1) * 2] - 128.0, cr = in[(x & ~1) * 2 + 2] - 128.0;
            const double luma = 1.164383 * (in[x * 2 + 1] - 16.0);
            out[x * 3 + 0] = clamp_byte(luma + 1.792741 * cr);
            out[x * 3 + 1] = clamp_byte(luma - 0.213249 * cb - 0.532909 * cr);
            out[x * 3 + 2] = clamp_byte(luma + 2.112402 * cb);
        }
    }
    return rgb;
}

static int write_png(const char* path, const uint8_t* rgb, int width, int height) {
    FILE* file = fopen(path, "wb");
    if (!file) return 0;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png ? png_create_info_struct(png) : NULL;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(file);
        return 0;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    /* Unfiltered rows: a larger file, but one any reader decodes without arithmetic. */
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, (png_const_bytep)(rgb + (size_t)y * width * 3));
    png_write_end(png, NULL);
    png_destroy_write_struct(&png, &info);
    return fclose(file) == 0;
}

static void print_json_string(const char* text) {
    putchar('"');
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            printf("\\%c", *p);
        else if (*p < 0x20)
            printf("\\u%04x", *p);
        else
            putchar(*p);
    }
    putchar('"');
}

static void usage(void) {
    fprintf(stderr,
            "usage: zav_recv_stats [--name NAME] [--url ADDRESS] [--ip IP] [--seconds N] [--find-timeout S]\n"
            "                      [--frames N [--until-gone]] [--transport tcp|multi-tcp|udp|multicast|quic]\n"
            "                      [--png PATH] [--json]\n");
}

/* The receive configuration keys that leave the sender one way, as JSON members ("" for none), or NULL for
   an unknown name. Each key names its transport: tcp = multi-TCP, unicast = UDP, rudp = QUIC; the loopback
   keys let a transport serve a sender on this machine too. */
static const char* transport_keys(const char* transport) {
    static const struct {
        const char* name;
        const char* keys;
    } table[] = {
        {"tcp",
         "\"zav.tcp.recv.enable\": false, \"zav.unicast.recv.enable\": false, \"zav.rudp.recv.enable\": false, "
         "\"zav.multicast.recv.enable\": false"},
        {"multi-tcp",
         "\"zav.tcp.recv.enable\": true, \"zav.tcp.recv.loopback\": true, \"zav.unicast.recv.enable\": false, "
         "\"zav.rudp.recv.enable\": false, \"zav.multicast.recv.enable\": false"},
        {"udp",
         "\"zav.tcp.recv.enable\": false, \"zav.unicast.recv.enable\": true, \"zav.unicast.recv.loopback\": true, "
         "\"zav.rudp.recv.enable\": false, \"zav.multicast.recv.enable\": false"},
        {"quic",
         "\"zav.tcp.recv.enable\": false, \"zav.unicast.recv.enable\": false, \"zav.rudp.recv.enable\": true, "
         "\"zav.rudp.recv.loopback\": true, \"zav.multicast.recv.enable\": false"},
        {"multicast",
         "\"zav.tcp.recv.enable\": false, \"zav.unicast.recv.enable\": false, \"zav.rudp.recv.enable\": false, "
         "\"zav.multicast.recv.enable\": true"},
    };
    if (!transport) return "";
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (strcmp(transport, table[i].name) == 0) return table[i].keys;
    return NULL;
}

int main(int argc, char** argv) {
    const char* name = NULL;
    const char* url = NULL;
    const char* ip = NULL;
    const char* png_path = NULL;
    const char* transport = NULL;
    double seconds = 5, find_timeout = 5;
    long frames_wanted = 0;
    int json = 0, until_gone = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else if (strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
            url = argv[++i];
        } else if (strcmp(argv[i], "--ip") == 0 && i + 1 < argc) {
            ip = argv[++i];
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--find-timeout") == 0 && i + 1 < argc) {
            find_timeout = atof(argv[++i]);
        } else if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            frames_wanted = atol(argv[++i]);
            if (frames_wanted <= 0) {
                usage();
                return 64;
            }
        } else if (strcmp(argv[i], "--until-gone") == 0) {
            until_gone = 1;
        } else if (strcmp(argv[i], "--transport") == 0 && i + 1 < argc) {
            transport = argv[++i];
        } else if (strcmp(argv[i], "--png") == 0 && i + 1 < argc) {
            png_path = argv[++i];
        } else if (strcmp(argv[i], "--json") == 0) {
            json = 1;
        } else {
            usage();
            return 64;
        }
    }
    const char* keys = transport_keys(transport);
    if ((!name && !url) || (until_gone && !frames_wanted) || !keys) {
        usage();
        return 64;
    }
    /* The address goes into a JSON text: accept address characters only. */
    if (ip && (strlen(ip) > 200 || strspn(ip, "0123456789abcdefABCDEF.:,") != strlen(ip))) {
        fprintf(stderr, "zav_recv_stats: --ip takes IP addresses separated by commas\n");
        return 64;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    if (!ZAVlib_initialize()) {
        fprintf(stderr, "zav_recv_stats: this processor is not supported\n");
        return 1;
    }
    char config[768];
    if (ip || transport)
        snprintf(config, sizeof config, "{%s%s%s%s%s}", ip ? "\"zav.networks.ips\": \"" : "", ip ? ip : "",
                 ip ? "\"" : "", ip && transport ? ", " : "", keys);
    ZAVlib_recv_create_v3_t settings = ZAVLIB_RECV_CREATE_DEFAULTS;
    settings.source.name = name;
    settings.source.address = name ? NULL : url;
    settings.receiver_name = "zav_recv_stats";
    ZAVlib_recv_handle_t receiver = ZAVlib_recv_create_v4(&settings, ip || transport ? config : NULL);
    if (!receiver) {
        fprintf(stderr, "zav_recv_stats: cannot create the receiver\n");
        ZAVlib_destroy();
        return 1;
    }
    const char* found_by = name ? "name" : "url";

    const size_t latency_capacity = (size_t)(seconds * 240) + 16;
    int64_t* latencies = malloc(sizeof(int64_t) * latency_capacity);
    if (!latencies) {
        fprintf(stderr, "zav_recv_stats: out of memory\n");
        ZAVlib_recv_destroy(receiver);
        ZAVlib_destroy();
        return 1;
    }
    size_t video_frames = 0, audio_frames = 0, metadata_frames = 0;
    long long first_number = -1, last_number = -1, drops = 0, repeats = 0;
    long long metadata_low = -1, metadata_high = -1;
    int metadata_numbers_ok = 1;
    double audio_seconds = 0, peak = 0;
    long long crossings = 0;
    float previous_sample = 0;
    uint8_t* snapshot = NULL;
    int snapshot_width = 0, snapshot_height = 0;

    const double start = monotonic_seconds();
    double first_frame_time = -1;
    int connected_by_url = 0, frames_reached = 0;
    while (!stop_requested) {
        const double now = monotonic_seconds();
        if (now - start >= seconds) break;
        if (frames_wanted && !frames_reached && video_frames >= (size_t)frames_wanted && audio_frames > 0 &&
            metadata_frames > 0) {
            frames_reached = 1;
            fprintf(stderr, "zav_recv_stats: %zu video frames arrived\n", video_frames);
            fflush(stderr);
        }
        if (frames_reached && (!until_gone || ZAVlib_recv_get_no_connections(receiver) == 0)) break;
        if (name && url && !connected_by_url && first_frame_time < 0 && now - start >= find_timeout) {
            ZAVlib_source_t direct = {NULL, url};
            ZAVlib_recv_connect(receiver, &direct);
            connected_by_url = 1;
            found_by = "url after the name was not found";
            if (!json) printf("no frame within %.1f s by name; connecting to %s\n", find_timeout, url);
        }
        ZAVlib_video_frame_v2_t video;
        ZAVlib_audio_frame_v3_t audio;
        ZAVlib_metadata_frame_t metadata;
        const ZAVlib_frame_type_e type = ZAVlib_recv_capture_v3(receiver, &video, &audio, &metadata, 100);
        if (type == ZAVlib_frame_type_video) {
            const int64_t latency = wall_clock_100ns() - video.timestamp;
            if (first_frame_time < 0) first_frame_time = monotonic_seconds();
            if (video_frames < latency_capacity) latencies[video_frames] = latency;
            ++video_frames;
            const long long n = demo_frame_number(video.metadata);
            if (n >= 0) {
                if (first_number < 0) {
                    first_number = n;
                } else if (n <= last_number) {
                    ++repeats;
                } else {
                    drops += n - last_number - 1;
                }
                if (n > last_number) last_number = n;
            }
            const int halfway = frames_wanted ? video_frames >= (size_t)(frames_wanted + 1) / 2
                                              : monotonic_seconds() - start >= seconds / 2;
            if (!snapshot && halfway && video.fourcc_code == ZAVlib_fourcc_UYVY) {
                snapshot = uyvy_to_rgb(&video);
                snapshot_width = video.width;
                snapshot_height = video.height;
            }
            ZAVlib_recv_free_video_v2(receiver, &video);
        } else if (type == ZAVlib_frame_type_audio) {
            if (first_frame_time < 0) first_frame_time = monotonic_seconds();
            ++audio_frames;
            if (audio.fourcc_code == ZAVlib_fourcc_FLTp && audio.samples > 0 && audio.rate_hz > 0 && audio.data) {
                const float* channel = (const float*)audio.data;
                for (int i = 0; i < audio.samples; ++i) {
                    const float s = channel[i];
                    if ((s >= 0) != (previous_sample >= 0)) ++crossings;
                    previous_sample = s;
                    if (fabs(s) > peak) peak = fabs(s);
                }
                audio_seconds += (double)audio.samples / audio.rate_hz;
            }
            ZAVlib_recv_free_audio_v3(receiver, &audio);
        } else if (type == ZAVlib_frame_type_metadata) {
            if (first_frame_time < 0) first_frame_time = monotonic_seconds();
            ++metadata_frames;
            const long long n = demo_frame_number(metadata.text);
            if (n >= 0) {
                if (metadata_low < 0 || n < metadata_low) metadata_low = n;
                if (n > metadata_high) metadata_high = n;
            }
            ZAVlib_recv_free_metadata(receiver, &metadata);
        } else if (type == ZAVlib_frame_type_error) {
            break;
        }
    }
    const double elapsed = monotonic_seconds() - (first_frame_time >= 0 ? first_frame_time : start);
    ZAVlib_recv_performance_t total = {0, 0, 0}, dropped = {0, 0, 0};
    ZAVlib_recv_get_performance(receiver, &total, &dropped);
    ZAVlib_recv_destroy(receiver);
    ZAVlib_destroy();

    /* Metadata numbers must lie near the video's: a metadata frame is sent right after a video frame, and it
       overtakes the video frames still being decoded (up to the video's latency), so both sides allow 60. */
    if (metadata_low >= 0 && (first_number < 0 || metadata_low + 60 < first_number || metadata_high > last_number + 60))
        metadata_numbers_ok = 0;
    const size_t kept = video_frames < latency_capacity ? video_frames : latency_capacity;
    qsort(latencies, kept, sizeof(int64_t), compare_int64);
    const double p50 = kept ? latencies[kept / 2] / 10.0 : 0;
    const double p99 = kept ? latencies[(kept * 99) / 100] / 10.0 : 0;
    const double max = kept ? latencies[kept - 1] / 10.0 : 0;
    const double fps = elapsed > 0 ? video_frames / elapsed : 0;
    const double audio_fps = elapsed > 0 ? audio_frames / elapsed : 0;
    const double tone_hz = audio_seconds > 0 ? crossings / 2.0 / audio_seconds : 0;
    const double peak_dbfs = peak > 0 ? 20 * log10(peak) : -1000;
    const long long lost = drops + dropped.video_frames;
    int png_written = 0;
    if (png_path && snapshot) png_written = write_png(png_path, snapshot, snapshot_width, snapshot_height);
    free(snapshot);
    free(latencies);

    const int ok = video_frames > 0 && audio_frames > 0 && metadata_frames > 0;
    if (json) {
        printf(
            "{\"found_by\": \"%s\", \"video_frames\": %zu, \"fps\": %.2f, \"first_frame\": %lld, "
            "\"last_frame\": %lld, \"drops\": %lld, \"repeats\": %lld, \"latency_p50_us\": %.0f, "
            "\"latency_p99_us\": %.0f, \"latency_max_us\": %.0f, \"audio_frames\": %zu, \"tone_hz\": %.2f, "
            "\"tone_peak_dbfs\": %.2f, \"metadata_frames\": %zu, \"metadata_numbers_match\": %s, "
            "\"png\": ",
            found_by, video_frames, fps, first_number, last_number, lost, repeats, p50, p99, max, audio_frames, tone_hz,
            peak_dbfs, metadata_frames, metadata_numbers_ok ? "true" : "false");
        print_json_string(png_written ? png_path : "");
        printf("}\n");
    } else {
        printf("source found by %s\n", found_by);
        printf("video: %zu frames, %.1f frames/s, latency p50 %.0f us, p99 %.0f us, max %.0f us, %lld dropped\n",
               video_frames, fps, p50, p99, max, lost);
        printf("audio: %zu frames, %.1f frames/s, tone %.1f Hz at %.1f dBFS peak\n", audio_frames, audio_fps, tone_hz,
               peak_dbfs);
        printf("metadata: %zu frames\n", metadata_frames);
        if (png_written) printf("snapshot: %s\n", png_path);
        if (!ok) printf("not everything arrived: video, audio and metadata are all expected\n");
    }
    return ok ? 0 : 2;
}
