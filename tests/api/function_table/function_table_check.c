/* The function table as an application that loads libzav.so at run time sees it.
 *
 * Strict C11 linking nothing of the library: it dlopens the built library by path, checks that the five
 * loaders return one table whose entries match, position by position, the names of the export list
 * (its first 107 lines), that the other names resolve, and calls a few entries. Then 8 threads call the
 * loaders while 8 others call through entries, which a sanitizer build checks for races. Usage:
 * function_table_check LIBRARY EXPORT_LIST. Exit 0 on success. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zav/zav_function_table.h"

enum { TABLE_ENTRIES = 107, ALL_EXPORTS = 163, NAME_MAX_LEN = 128, THREADS = 8 };

_Static_assert(sizeof(ZAVlib_API_table_t) == 856, "107 pointers of 8 bytes");
_Static_assert(offsetof(ZAVlib_API_table_t, recv_ptz_exposure_manual_v2) == 8 * (TABLE_ENTRIES - 1),
               "position 107 is the last");

typedef const ZAVlib_API_table_t* (*loader_fn)(void);

static const char* const loader_names[] = {"ZAVlib_v5_load", "ZAVlib_v4_5_load", "ZAVlib_v4_load", "ZAVlib_v3_load",
                                           "ZAVlib_v2_load"};
enum { LOADERS = sizeof loader_names / sizeof loader_names[0] };

static loader_fn loaders[LOADERS];
static const ZAVlib_API_table_t* table;
static atomic_bool stop;
static atomic_int race_failures;
static int failures;

static void fail(const char* what, const char* detail) {
    fprintf(stderr, "function_table_check: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    ++failures;
}

/* A function pointer looked up by name; POSIX guarantees the object-to-function conversion. */
static void* lookup(void* lib, const char* name) {
    dlerror();
    return dlsym(lib, name);
}

static int read_names(const char* path, char names[ALL_EXPORTS][NAME_MAX_LEN]) {
    FILE* f = fopen(path, "r");
    if (!f) {
        return -1;
    }
    int n = 0;
    char line[NAME_MAX_LEN];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0') {
            continue;
        }
        if (n == ALL_EXPORTS) {
            n = -1;
            break;
        }
        memcpy(names[n++], line, sizeof line);
    }
    fclose(f);
    return n;
}

static void* load_in_loop(void* arg) {
    (void)arg;
    while (!atomic_load_explicit(&stop, memory_order_relaxed)) {
        for (int i = 0; i < LOADERS; ++i) {
            if (loaders[i]() != table) {
                atomic_fetch_add(&race_failures, 1);
            }
        }
    }
    return NULL;
}

static void* call_in_loop(void* arg) {
    const char* expected = arg;
    while (!atomic_load_explicit(&stop, memory_order_relaxed)) {
        if (table->version() != expected) {
            atomic_fetch_add(&race_failures, 1);
        }
        (void)table->is_supported_CPU();
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: function_table_check LIBRARY EXPORT_LIST\n");
        return 2;
    }
    static char names[ALL_EXPORTS][NAME_MAX_LEN];
    if (read_names(argv[2], names) != ALL_EXPORTS) {
        fail("the export list does not hold 163 names", argv[2]);
        return 1;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fail("dlopen failed", dlerror());
        return 1;
    }

    for (int i = 0; i < LOADERS; ++i) {
        void* sym = lookup(lib, loader_names[i]);
        if (!sym) {
            fail("loader missing", loader_names[i]);
            return 1;
        }
        memcpy(&loaders[i], &sym, sizeof sym);
    }
    table = loaders[0]();
    if (!table) {
        fail("ZAVlib_v5_load returned null", NULL);
        return 1;
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < LOADERS; ++i) {
            if (loaders[i]() != table) {
                fail("loader returned another address", loader_names[i]);
            }
        }
    }

    /* Position n against the n-th name, compared as the bytes of the pointers. */
    void* const* entries = (void* const*)(const void*)table;
    for (int n = 0; n < TABLE_ENTRIES; ++n) {
        void* sym = lookup(lib, names[n]);
        if (!sym || memcmp(&entries[n], &sym, sizeof sym) != 0) {
            fail("table entry does not match its export", names[n]);
        }
    }
    if (strcmp(names[TABLE_ENTRIES - 1], "ZAVlib_recv_ptz_exposure_manual_v2") != 0) {
        fail("position 107 of the list is not ZAVlib_recv_ptz_exposure_manual_v2", names[TABLE_ENTRIES - 1]);
    }
    for (int n = TABLE_ENTRIES; n < ALL_EXPORTS; ++n) {
        if (!lookup(lib, names[n])) {
            fail("export missing", names[n]);
        }
    }

    const char* (*version)(void) = NULL;
    void* version_sym = lookup(lib, "ZAVlib_version");
    memcpy(&version, &version_sym, sizeof version);
    if (!table->initialize()) {
        fail("initialize through the table failed", NULL);
    }
    const char* text = table->version();
    if (!text || !version || text != version()) {
        fail("version through the table is not the named export's text", NULL);
    }
    (void)table->is_supported_CPU();

    pthread_t threads[2 * THREADS];
    for (int i = 0; i < THREADS; ++i) {
        pthread_create(&threads[i], NULL, load_in_loop, NULL);
        pthread_create(&threads[THREADS + i], NULL, call_in_loop, (void*)text);
    }
    const struct timespec second = {1, 0};
    nanosleep(&second, NULL);
    atomic_store(&stop, true);
    for (int i = 0; i < 2 * THREADS; ++i) {
        pthread_join(threads[i], NULL);
    }
    if (atomic_load(&race_failures) != 0) {
        fail("a concurrent load or call saw another value", NULL);
    }

    table->destroy();
    if (dlclose(lib) != 0) {
        fail("dlclose failed", dlerror());
    }
    if (failures == 0) {
        printf("function table: 107 entries, 5 loaders, 56 named exports: ok\n");
    }
    return failures == 0 ? 0 : 1;
}
