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

/* Whether a line of this level from the calling thread prints now (the log on, the level
 * on, the thread filter letting the thread through): 1 or 0. For callers that build what a
 * line shows (a masked message text, say) only for a line that is made. */
YST_API int YSTLog_IsLevelOn(const char* level);
YST_API void YSTLog_RegisterCustomLevel(const char* name, const char* memo);
YST_API int YSTLog_EnableCustomLevel(const char* name);
YST_API void YSTLog_PutChar(char c);
YST_API void YSTLog_PrintMem(const void* address, int count);
YST_API void YSTLog_FlushLogBuffer(void);

/* ---- the log console ----
 * One TCP client at a time on the listening port, admitted with the 8-character console
 * password; or, while no client is connected, a remote console attached through two
 * functions. Commands the console does not know go to the on-command hook. */

/* Character input: one character, or 0xFF when there is none. */
typedef int (*YSTLog_GetCharFun)(void);
/* Character output while no console client is connected. */
typedef void (*YSTLog_PutCharFun)(char c);
/* A command the console does not know (the parameter is the rest of the line): non-zero
 * when handled. Runs on the console's thread. */
typedef int (*YSTLog_OnCommandFun)(const char* command, const char* param);
/* Help of a target the console does not know, or the hook's own list (null): non-zero
 * when handled. */
typedef int (*YSTLog_OnHelpFun)(const char* target);
/* Remote console: 0 when a complete line is in the buffer (NUL-terminated), -1 to detach,
 * anything else for nothing yet. */
typedef int (*YSTLog_RemoteLineFun)(char* buffer, int size);
/* Remote console: non-zero to detach. */
typedef int (*YSTLog_RemoteTextFun)(const char* text);

/* The console password: exactly 8 characters (1), anything else clears it (0). Without a
 * password YSTLog_Open opens no listener. */
YST_API int YSTLog_SetPassword(const char* password);
/* Local address of the listener (dotted IPv4; null or "" for every interface): 1, or 0
 * for text that is no address. */
YST_API int YSTLog_SetListenAddr(const char* address);
/* 1 opened, 0 failed. Port 0: no listener (hooks and remote console only). */
YST_API int YSTLog_Open(unsigned short port, YSTLog_GetCharFun getChar, YSTLog_PutCharFun putChar,
                        YSTLog_OnCommandFun onCommand, YSTLog_OnHelpFun onHelp);
YST_API void YSTLog_Close(void);
/* 1 attached, 0 refused (a console client is connected or a remote is attached). */
YST_API int YSTLog_AttachRemote(YSTLog_RemoteLineFun line, YSTLog_RemoteTextFun text);
YST_API void YSTLog_CloseClient(void);

#ifdef __cplusplus
}
#endif

#endif
