/* ZAV: the visibility and linkage markers shared by the public headers. */
#ifndef ZAV_ZAV_EXPORT_H
#define ZAV_ZAV_EXPORT_H

#if defined(__GNUC__)
#define ZAV_LIB_API __attribute__((visibility("default")))
#else
#define ZAV_LIB_API
#endif

/* Layout checks that hold in C and C++ alike. */
#ifdef __cplusplus
#define ZAV_STATIC_ASSERT(condition, message) static_assert(condition, message)
#else
#define ZAV_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

#endif /* ZAV_ZAV_EXPORT_H */
