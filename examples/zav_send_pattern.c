/* zav_send_pattern: announces a source and sends 1080p60 UYVY colour bars with a moving band, a 1 kHz
   tone at -20 dBFS (two channels of planar float at 48 kHz) and metadata, until --seconds pass or
   SIGINT/SIGTERM arrives.

   usage: zav_send_pattern [--name NAME] [--seconds N] [--config JSON]

   The handle is created with pacing off: the loop paces itself on the monotonic clock and stamps each
   frame with the wall clock just before its send call, so a receiver on the same machine can measure
   latency as its own wall clock at capture minus the frame's time stamp. Every video frame carries
   <zav_demo frame="N"/>, and once a second a metadata frame <demo_clock frame="N" second="S"/> carries
   the current frame number, so a receiver can count what never arrived. (Elements named zav_... sent as
   metadata frames are the system's own and do not reach applications.)

   Prints "source: <full source name>" first, then the connection count once a second. Exits 1 when
   the sender cannot be created: the name is taken on this machine, or the full source name
   "MACHINE (NAME)" would pass its limit of 253 bytes. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zav/zav.h>

enum { width = 1920, height = 1080, rate_num = 60, rate_den = 1 };
enum { audio_rate = 48000, audio_channels = 2, samples_per_frame = audio_rate * rate_den / rate_num };
enum { band_top = 720, band_width = 96 };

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

/* BT.709, studio range, from 8-bit R'G'B'. */
static void rgb_to_yuv709(double r, double g, double b, uint8_t* y, uint8_t* u, uint8_t* v) {
    const double ly = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    *y = (uint8_t)lround(16.0 + ly * 219.0 / 255.0);
    *u = (uint8_t)lround(128.0 + (b - ly) / 1.8556 * 224.0 / 255.0);
    *v = (uint8_t)lround(128.0 + (r - ly) / 1.5748 * 224.0 / 255.0);
}

static void fill_pixels(uint8_t* row, int first, int count, double r, double g, double b) {
    uint8_t y, u, v;
    rgb_to_yuv709(r, g, b, &y, &u, &v);
    for (int x = first; x < first + count; x += 2) {
        uint8_t* p = row + 2 * x;
        p[0] = u;
        p[1] = y;
        p[2] = v;
        p[3] = y;
    }
}

/* The longest full source name, "MACHINE (NAME)", in bytes. */
enum { full_name_limit = 253 };

/* Bytes of the full name the library would make of this name with this machine's host name (upper-cased and
   cut to 63 bytes, as the library takes it unless the configuration names the machine). */
static size_t full_name_bytes(const char* name) {
    char host[64] = {0};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return strlen(host) + 3 + strlen(name);
}

static void usage(void) { fprintf(stderr, "usage: zav_send_pattern [--name NAME] [--seconds N] [--config JSON]\n"); }

int main(int argc, char** argv) {
    const char* name = "Pattern";
    const char* config = NULL;
    double seconds = 0; /* 0: until a signal */
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
            name = argv[++i];
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            config = argv[++i];
        } else {
            usage();
            return 64;
        }
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    /* The rows, computed once: 75% bars (white, yellow, cyan, green, magenta, red, blue, black), and
       for the lower third a double-width row holding one white band on black, copied from an offset
       that moves every frame. */
    static const double bars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                      {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
    const size_t stride = 2 * width;
    /* Every exit after this point goes through `done`, which frees what was taken. */
    int status = 1;
    bool initialized = false;
    ZAVlib_send_handle_t sender = NULL;
    uint8_t* bar_row = malloc(stride);
    uint8_t* band_row = malloc(2 * stride);
    uint8_t* picture = malloc(stride * height);
    float* audio = malloc(sizeof(float) * samples_per_frame * audio_channels);
    if (!bar_row || !band_row || !picture || !audio) {
        fprintf(stderr, "zav_send_pattern: out of memory\n");
        goto done;
    }
    for (int i = 0; i < 8; ++i) fill_pixels(bar_row, i * width / 8, width / 8, bars[i][0], bars[i][1], bars[i][2]);
    fill_pixels(band_row, 0, 2 * width, 0, 0, 0);
    fill_pixels(band_row, 0, band_width, 255, 255, 255);
    fill_pixels(band_row, width, band_width, 255, 255, 255);
    for (int y = 0; y < band_top; ++y) memcpy(picture + y * stride, bar_row, stride);

    if (!ZAVlib_initialize()) {
        fprintf(stderr, "zav_send_pattern: this processor is not supported\n");
        goto done;
    }
    initialized = true;
    ZAVlib_send_create_t settings = {name, NULL, false, false};
    sender = ZAVlib_send_create_v2(&settings, config);
    if (!sender) {
        const size_t full = full_name_bytes(name);
        if (full > full_name_limit) {
            fprintf(stderr,
                    "zav_send_pattern: cannot create the sender: its full source name \"MACHINE (NAME)\" would be %zu "
                    "bytes, and the limit is %d; on this machine a name may have at most %zu bytes\n",
                    full, full_name_limit, full_name_limit - (full - strlen(name)));
        } else {
            fprintf(stderr, "zav_send_pattern: cannot create the sender \"%s\" (is the name taken on this machine?)\n",
                    name);
        }
        goto done;
    }
    const ZAVlib_source_t* source = ZAVlib_send_get_source_name(sender);
    printf("source: %s\n", source && source->name ? source->name : name);
    fflush(stdout);

    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long frame_ns = 1000000000L * rate_den / rate_num;
    const double phase_step = 2.0 * 3.14159265358979323846 * 1000.0 / audio_rate;
    const float amplitude = 0.1f; /* -20 dBFS */
    uint64_t sample_index = 0;
    char frame_text[64];
    char second_text[96];
    struct timespec last_report = next;
    int64_t second = -1;
    const int64_t frames_total = seconds > 0 ? (int64_t)(seconds * rate_num / rate_den) : -1;
    for (int64_t frame = 0; !stop_requested && (frames_total < 0 || frame < frames_total); ++frame) {
        const int shift = (int)((frame * 8) % width) & ~1;
        for (int y = band_top; y < height; ++y) memcpy(picture + y * stride, band_row + 2 * (width - shift), stride);
        for (int i = 0; i < samples_per_frame; ++i) {
            const float s = amplitude * (float)sin(phase_step * (double)((sample_index + i) % audio_rate));
            for (int c = 0; c < audio_channels; ++c) audio[c * samples_per_frame + i] = s;
        }
        sample_index += samples_per_frame;

        snprintf(frame_text, sizeof frame_text, "<zav_demo frame=\"%lld\"/>", (long long)frame);
        ZAVlib_video_frame_v2_t video = {width,
                                         height,
                                         ZAVlib_fourcc_UYVY,
                                         rate_num,
                                         rate_den,
                                         16.0f / 9.0f,
                                         ZAVlib_frame_format_type_progressive,
                                         ZAVLIB_SEND_TIMECODE_SYNTHESIZE,
                                         picture,
                                         (int32_t)stride,
                                         frame_text,
                                         0};
        video.timestamp = wall_clock_100ns();
        ZAVlib_send_send_video_v2(sender, &video);

        ZAVlib_audio_frame_v3_t sound = {audio_rate,
                                         audio_channels,
                                         samples_per_frame,
                                         ZAVLIB_SEND_TIMECODE_SYNTHESIZE,
                                         ZAVlib_fourcc_FLTp,
                                         (uint8_t*)audio,
                                         (int32_t)(sizeof(float) * samples_per_frame),
                                         NULL,
                                         0};
        sound.timestamp = wall_clock_100ns();
        ZAVlib_send_send_audio_v3(sender, &sound);

        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t since_report_ns =
            (int64_t)(now.tv_sec - last_report.tv_sec) * 1000000000 + (now.tv_nsec - last_report.tv_nsec);
        if (frame == 0 || since_report_ns >= 1000000000) {
            /* Once a second of wall time, also when encoding cannot keep up with the frame rate. */
            last_report = now;
            ++second;
            snprintf(second_text, sizeof second_text, "<demo_clock frame=\"%lld\" second=\"%lld\"/>", (long long)frame,
                     (long long)second);
            ZAVlib_metadata_frame_t metadata = {0, ZAVLIB_SEND_TIMECODE_SYNTHESIZE, second_text};
            ZAVlib_send_send_metadata(sender, &metadata);
            printf("connections: %d\n", ZAVlib_send_get_no_connections(sender, 0));
            fflush(stdout);
        }

        next.tv_nsec += frame_ns;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        while (!stop_requested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {}
    }

    status = 0;

done:
    if (sender) ZAVlib_send_destroy(sender);
    if (initialized) ZAVlib_destroy();
    free(audio);
    free(picture);
    free(band_row);
    free(bar_row);
    return status;
}
