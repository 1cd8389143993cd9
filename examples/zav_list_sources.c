/* zav_list_sources: lists the sources on the network (name, address and extra text), or waits for one.

   usage: zav_list_sources [--ip ADDRESSES] [--groups GROUPS] [--wait SECONDS] [--find NAME] [--watch]

   --ip      comma-separated addresses whose source lists are read as well (for example 127.0.0.1 for
             this machine's own list)
   --groups  comma-separated groups to look in (default: the configured ones)
   --wait    how long to wait for sources to appear before printing (default 2; 0 prints at once)
   --find    print only the address of the source with this full name, as soon as it is listed;
             exits 0 then, 1 when --wait ends first
   --watch   print the list again on every change until --wait ends (without --wait, until Ctrl-C) */
#define _POSIX_C_SOURCE 200809L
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

static double monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static const char* or_empty(const char* text) { return text ? text : ""; }

static void print_sources(const ZAVlib_source_v2_t* sources, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        printf("%s\t%s\t%s\n", or_empty(sources[i].name), or_empty(sources[i].address),
               or_empty(sources[i].extra_text));
    fflush(stdout);
}

static void usage(void) {
    fprintf(stderr,
            "usage: zav_list_sources [--ip ADDRESSES] [--groups GROUPS] [--wait SECONDS] [--find NAME] [--watch]\n");
}

int main(int argc, char** argv) {
    const char* ip = NULL;
    const char* groups = NULL;
    const char* wanted = NULL;
    double wait = -1;
    int watch = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--ip") == 0 && i + 1 < argc) {
            ip = argv[++i];
        } else if (strcmp(argv[i], "--groups") == 0 && i + 1 < argc) {
            groups = argv[++i];
        } else if (strcmp(argv[i], "--wait") == 0 && i + 1 < argc) {
            wait = atof(argv[++i]);
        } else if (strcmp(argv[i], "--find") == 0 && i + 1 < argc) {
            wanted = argv[++i];
        } else if (strcmp(argv[i], "--watch") == 0) {
            watch = 1;
        } else {
            usage();
            return 64;
        }
    }
    if (wait < 0) wait = watch ? 1e9 : 2;

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    if (!ZAVlib_initialize()) {
        fprintf(stderr, "zav_list_sources: this processor is not supported\n");
        return 1;
    }
    ZAVlib_find_create_t settings = {true, groups, ip};
    ZAVlib_find_handle_t finder = ZAVlib_find_create_v3(&settings, NULL);
    if (!finder) {
        fprintf(stderr, "zav_list_sources: cannot create the finder\n");
        ZAVlib_destroy();
        return 1;
    }

    const double deadline = monotonic_seconds() + wait;
    int status = wanted ? 1 : 0;
    for (;;) {
        uint32_t count = 0;
        const ZAVlib_source_v2_t* sources = ZAVlib_find_get_current_sources_v2(finder, &count);
        if (wanted) {
            for (uint32_t i = 0; sources && i < count; ++i) {
                if (sources[i].name && strcmp(sources[i].name, wanted) == 0) {
                    printf("%s\n", or_empty(sources[i].address));
                    status = 0;
                    break;
                }
            }
            if (status == 0) break;
        } else if (watch) {
            printf("-- %u source%s\n", count, count == 1 ? "" : "s");
            print_sources(sources, count);
        }
        const double left = deadline - monotonic_seconds();
        if (left <= 0 || stop_requested) {
            if (!wanted && !watch) print_sources(sources, count);
            break;
        }
        /* Wake at least every 100 ms so a signal ends the wait promptly. */
        const double slice = left < 0.1 ? left : 0.1;
        while (!stop_requested && monotonic_seconds() < deadline &&
               !ZAVlib_find_wait_for_sources(finder, (uint32_t)(slice * 1000) + 1)) {}
    }
    ZAVlib_find_destroy(finder);
    ZAVlib_destroy();
    return status;
}
