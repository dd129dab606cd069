/* The small Utilities library: byte-stream writer and reader, statistics, rate and timer
 * helpers, conversions and list extras. Exported by Yestra. */
#ifndef UTILITIES_UTILITIES_H
#define UTILITIES_UTILITIES_H

#define UTIL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*Utilities_VersionFunc)(void *user, const char *name, const char *version);

/* Calls func(user, "Utilities", "v2.2019.6.3"). */
UTIL_API void Utilities_ReportVersion(void *user, Utilities_VersionFunc func);

#ifdef __cplusplus
}
#endif

#endif
