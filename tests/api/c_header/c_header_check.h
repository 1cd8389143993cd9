// C functions of the header check, called from the C++ suite.
#pragma once

#include "zav/zav.h"

#ifdef __cplusplus
extern "C" {
#endif

// The create-settings defaults, initialised from the header's macros in C.
void zav_c_default_settings(ZAVlib_find_create_t* find, ZAVlib_recv_create_v3_t* recv, ZAVlib_send_create_t* send,
                            ZAVlib_routing_create_t* routing);

// One planar sample converted to 16-bit by a call made from C.
int zav_c_full_scale_16s(int level_db, float sample);

// Every finder and receiver call on a null handle, from C; the number of wrong results (0 expected).
int zav_c_find_recv_null_handles(void);
// Every send call made from C on a null handle; the number that returned or left something wrong.
int zav_c_send_calls_on_null_handle(void);

// Creates a send handle from C by name, tries a second one with the same name, destroys both; bit 0:
// the first was created, bit 1: the second was.
int zav_c_send_create_and_destroy(const char* name);

// Every camera, recorder, input and routing call on a null handle, from C; the number of wrong results.
int zav_c_control_routing_null_handles(void);
// Synchronisers: every call on a null handle, from C; the number of wrong results (0 expected).
int zav_c_sync_null_handles(void);

// The exports outside the function table, taken by address from C; the number found (56 expected).
int zav_c_named_exports(void);

#ifdef __cplusplus
}
#endif
