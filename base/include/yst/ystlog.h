/* YSTLog: the log system of the flat libraries. Lines start with
 * "== MM-DD hh:mm:ss [tid][LEVEL]: "; texts carry their own "\r\n". */
#ifndef YST_YSTLOG_H
#define YST_YSTLOG_H

#include <stdarg.h>

#include "yst/yst.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Level names: "XX", "IM", "EX", "CR", "UC", or any custom level name. */
YST_API int xlprintf(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
YST_API int xprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
YST_API int xvprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
YST_API int xlvprintf(const char* format, va_list args, const char* level) __attribute__((format(printf, 1, 0)));
/* Console answers: no head, no level filter. */
YST_API int nprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

YST_API void YSTLog_RegisterCustomLevel(const char* name, const char* memo);
YST_API int YSTLog_EnableCustomLevel(const char* name);
YST_API void YSTLog_PutChar(char c);
YST_API void YSTLog_PrintMem(const void* address, int count);
YST_API void YSTLog_FlushLogBuffer(void);
YST_API void YSTLog_Close(void);

#ifdef __cplusplus
}
#endif

#endif
