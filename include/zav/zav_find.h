/* ZAV: finding sources on the network.
 *
 * A finder handle merges every source it can see (multicast DNS, source-list servers given as extra
 * addresses, discovery servers, plug-ins and configured applications) into one list sorted by name. The
 * configuration key "zav.sourcefilter.regex" (an ECMAScript regular expression) hides every source whose
 * whole name does not match it. An expression that does not compile, uses a back-reference, is longer than
 * 1,024 bytes or is too complex leaves the filter off (every source listed). Names longer than 253 bytes
 * never match an active filter.
 *
 * Time-outs are in milliseconds: 0 does not wait, 0xFFFFFFFF waits without limit, any other value waits at
 * most that long on the monotonic clock.
 *
 * Lifetime of the returned arrays and texts. Each get call that returns an array takes a new snapshot of
 * the list and drops the previous snapshot, so the texts of EVERY array returned earlier by this handle
 * (either version) die. The array itself: the previous array of the same version is freed; the array of
 * the other version stays allocated (its texts dangle) until that version's next get call or destroy.
 * A ZAVlib_find_get_sources that times out returns null, sets the count to 0 and leaves every earlier
 * array valid. Copy what you keep. The arrays are owned by the handle: never free them.
 *
 * Threads: the calls of one handle may come from several threads; the get calls are serialised, which
 * does not extend any lifetime above. ZAVlib_find_destroy must not overlap another call on the handle.
 * A null handle makes every call return false or null and set a given count to 0. */
#ifndef ZAV_ZAV_FIND_H
#define ZAV_ZAV_FIND_H

#include <stdbool.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new finder; null settings: ZAVLIB_FIND_CREATE_DEFAULTS. `json_settings` (may be null) is the
   handle's own configuration layer. Null when the finder cannot be built. */
ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create_v3(const ZAVlib_find_create_t* settings, const char* json_settings);
ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create_v2(const ZAVlib_find_create_t* settings);
ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create2(const ZAVlib_find_create_t* settings);
ZAV_LIB_API ZAVlib_find_handle_t ZAVlib_find_create(const ZAVlib_find_create_v1_t* settings);
/* Frees both arrays and everything they point to. */
ZAV_LIB_API void ZAVlib_find_destroy(ZAVlib_find_handle_t handle);

/* True when the list changed within the time-out; the change is consumed. */
ZAV_LIB_API bool ZAVlib_find_wait_for_sources(ZAVlib_find_handle_t handle, uint32_t timeout_ms);

/* The current list, ended by an entry whose texts are all null; `count` (may be null) receives the number
   of entries before it. `address` is the source's URL, or its IPv4 address and port. */
ZAV_LIB_API const ZAVlib_source_t* ZAVlib_find_get_current_sources(ZAVlib_find_handle_t handle, uint32_t* count);
/* The same with `extra_text`: the metadata text a discovery server holds for the source, "" otherwise. */
ZAV_LIB_API const ZAVlib_source_v2_t* ZAVlib_find_get_current_sources_v2(ZAVlib_find_handle_t handle, uint32_t* count);
/* Time-out 0: ZAVlib_find_get_current_sources at once. Otherwise waits for a change and returns the list,
   or null with count 0 when nothing changed in time (earlier arrays stay valid then). */
ZAV_LIB_API const ZAVlib_source_t* ZAVlib_find_get_sources(ZAVlib_find_handle_t handle, uint32_t* count,
                                                           uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_FIND_H */
