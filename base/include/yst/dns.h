/* Host-name cache: answers at once from a table of recent names; a resolver thread
 * fills in and refreshes the addresses (IPv4, network byte order, 0 = not yet). */
#ifndef YST_DNS_H
#define YST_DNS_H

#include <stdint.h>

#include "yst/yst.h"

#ifdef __cplusplus
extern "C" {
#endif

YST_API int DNS_Init(void);
YST_API int DNS_Create(int count);
YST_API void DNS_Stop(void);
YST_API void DNS_Cleanup(void);
YST_API uint32_t DNS_QueryIP(const char* host);
YST_API int DNS_Addr2IPAndPort(const char* text, uint32_t* addr, uint16_t* port, int portOptional);
YST_API int DNS_FindHost(const char* name, uint32_t* addr);
YST_API int DNS_AddHost(const char* name);
YST_API uint32_t DNS_Resolve(const char* name);

#ifdef __cplusplus
}
#endif

#endif
