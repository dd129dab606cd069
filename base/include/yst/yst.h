/* Yestra: start-up of the OS utilities and the non-blocking TCP stream helpers.
 * Results of the non-blocking helpers: 0 complete (progress back to 0), 1 nothing moved,
 * 2 part moved, -1 socket error, -2 peer closed / head buffer full (where listed). */
#ifndef YST_YST_H
#define YST_YST_H

#include <stdint.h>

#include "obl/obl.h"

#define YST_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

YST_API int YST_Startup(void);
YST_API int YST_Cleanup(void);
YST_API void YST_ReportVersion(void* user, OBL_VersionFunc func);
YST_API int YST_GetCpuRate(void);
YST_API int YST_GetMemRate(void);

/* Blocking reads: 1 when exactly length bytes arrived, 0 on error, close or time-out. */
YST_API int YST_TCPRecvByte(int sock, uint8_t* byte, int timeoutSec);
YST_API int YST_TCPRecvData(int sock, void* buffer, int length, int timeoutSec);

YST_API int YST_TCPRecvDataNB(int sock, void* buffer, int* progress, int target);
YST_API int YST_TCPRecvDataNB2(int sock, void* buffer, int* progress, int target);
YST_API int YST_TCPRecvHeadNB(int sock, char* buffer, int size, int* progress, const char* terminator);
YST_API int YST_TCPSendDataNB(int sock, const void* data, int* progress, int total);

#ifdef __cplusplus
}
#endif

#endif
