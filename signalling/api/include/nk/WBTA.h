/*
 * WBTA: media tokens over a signalling handle. A request goes to a device (destination type
 * 201, its EPID) or to the platform's scheduler (destination type 5, naming the device's
 * resource in OSets); the answer's Param carries IP, Port and Token (or Token1 and Token2
 * for "C_SCHEDULER_RequestTokenPair"), which open a media channel. pszParam is a raw XML
 * fragment or text placed inside Res; ids are escaped. A request longer than 511
 * characters is refused.
 *
 * Send: 0 queued; 1 send queue full; -2 the send failed (its code in *piError); -4 a
 * required argument missing or a request too long. Receive: 1 not yet; 0 with address
 * (256 bytes), port and token (64 bytes); -2 the receive failed (its code in *piError); -3
 * the answer refused the request (*piError: its SPError or Error number) or is unusable
 * (*piError 0); -4 a required out-argument missing. piError may be null. The blocking forms
 * send, then poll the receive every 2 ms.
 */
#ifndef NK_WBTA_H
#define NK_WBTA_H

#include <stdint.h>

#include "nk/NK.h"

#ifdef __cplusplus
extern "C" {
#endif

NK_API int WBTA_GetTokenFromDevSendNB(NK_HANDLE hNK, const char* pszDevEPID, const char* pszResType, int iIdx,
                                      int iStream, const char* pszOptID, const char* pszParam, uint32_t* puiTransID,
                                      int* piError);
NK_API int WBTA_GetTokenFromDevRecvNB(NK_HANDLE hNK, uint32_t uiTransID, char* pszAddr, unsigned short* pusPort,
                                      char* pszToken, int* piError);
NK_API int WBTA_GetTokenFromDev(NK_HANDLE hNK, const char* pszDevEPID, const char* pszResType, int iIdx, int iStream,
                                const char* pszOptID, const char* pszParam, char* pszAddr, unsigned short* pusPort,
                                char* pszToken, int* piError);

/* pszToken2 (64 bytes) receives the second token of a token pair; it may be null for any
 * other option (a pair answer then gives -4). */
NK_API int WBTA_GetTokenFromPlatformSendNB(NK_HANDLE hNK, const char* pszDevID, const char* pszResType, int iIdx,
                                           int iStream, const char* pszOptID, const char* pszParam,
                                           uint32_t* puiTransID, int* piError);
NK_API int WBTA_GetTokenFromPlatformRecvNB(NK_HANDLE hNK, uint32_t uiTransID, char* pszAddr, unsigned short* pusPort,
                                           char* pszToken, char* pszToken2, int* piError);
NK_API int WBTA_GetTokenFromPlatform(NK_HANDLE hNK, const char* pszDevID, const char* pszResType, int iIdx, int iStream,
                                     const char* pszOptID, const char* pszParam, char* pszAddr, unsigned short* pusPort,
                                     char* pszToken, char* pszToken2, int* piError);

#ifdef __cplusplus
}
#endif

#endif
