/* ZAV: live video, audio and metadata over IP. The public C interface of libzav.so. */
#ifndef ZAV_ZAV_H
#define ZAV_ZAV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_find.h"
#include "zav/zav_records.h"
#include "zav/zav_recv.h"
#include "zav/zav_send.h"
/* Frame synchroniser, A/V synchroniser and genlock. */
#include "zav/zav_sync.h"
#include "zav/zav_utilities.h"
/* Receiver control and routing sources. */
#include "zav/zav_control.h"
#include "zav/zav_routing.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up. Initialising is optional: every create call starts the library by itself. Calls nest;
   the outermost ZAVlib_destroy releases what the outermost ZAVlib_initialize took. */
ZAV_LIB_API bool ZAVlib_initialize(void);
ZAV_LIB_API void ZAVlib_destroy(void);
/* A text owned by the library: the same pointer on every call. */
ZAV_LIB_API const char* ZAVlib_version(void);
ZAV_LIB_API bool ZAVlib_is_supported_CPU(void);

#ifdef __cplusplus
}
#endif

/* Last: the table names every call declared above. */
#include "zav/zav_function_table.h"

#endif /* ZAV_ZAV_H */
