/* ZAV: routing sources. A routing source has no media of its own: it is announced like any source (its
 * record carries the routing flag), and points every receiver that connects to it at another source, the
 * target, which the receiver then follows; changing the target moves them all. Without a target a
 * connected receiver sees a black 16 x 9 picture.
 *
 * A routing handle is created with a name (and groups) of its own, like a send handle; the calls without a
 * routing-specific meaning behave as their ZAVlib_send_ twins. Commands that receivers send while routed
 * (camera, recorder, input, see zav_control.h) go to the target's application, not to the router's.
 *
 * Threads: the calls may be made from any thread; ZAVlib_routing_destroy must not overlap another call on
 * the handle. A null handle makes every call return false, 0 or null. */
#ifndef ZAV_ZAV_ROUTING_H
#define ZAV_ZAV_ROUTING_H

#include <stdbool.h>
#include <stdint.h>

#include "zav/zav_export.h"
#include "zav/zav_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Null for null settings, or when the source cannot be created (its name is taken). The JSON text is the
   configuration, as for ZAVlib_send_create_v2 (null: the process's own). */
ZAV_LIB_API ZAVlib_routing_handle_t ZAVlib_routing_create_v2(const ZAVlib_routing_create_t* settings,
                                                             const char* json_settings);
ZAV_LIB_API ZAVlib_routing_handle_t ZAVlib_routing_create(const ZAVlib_routing_create_t* settings);
ZAV_LIB_API void ZAVlib_routing_destroy(ZAVlib_routing_handle_t handle);

/* Points every connected and later receiver at the source (by name, address or both; the record is only
   read during the call). A null source clears the target. True for any handle, receivers or not.
   Connection metadata added before is dropped: receivers that connect later get only the target. */
ZAV_LIB_API bool ZAVlib_routing_change(ZAVlib_routing_handle_t handle, const ZAVlib_source_t* source);
ZAV_LIB_API bool ZAVlib_routing_clear(ZAVlib_routing_handle_t handle);

/* As ZAVlib_send_get_no_connections, ZAVlib_send_get_source_name, ZAVlib_send_add_connection_metadata
   and ZAVlib_send_clear_connection_metadata. */
ZAV_LIB_API int ZAVlib_routing_get_no_connections(ZAVlib_routing_handle_t handle, uint32_t timeout_ms);
ZAV_LIB_API const ZAVlib_source_t* ZAVlib_routing_get_source_name(ZAVlib_routing_handle_t handle);
ZAV_LIB_API void ZAVlib_routing_add_connection_metadata(ZAVlib_routing_handle_t handle,
                                                        const ZAVlib_metadata_frame_t* frame);
ZAV_LIB_API void ZAVlib_routing_clear_connection_metadata(ZAVlib_routing_handle_t handle);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_ZAV_ROUTING_H */
