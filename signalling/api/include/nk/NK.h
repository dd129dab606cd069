/*
 * NK, the signalling client: one handle is one session with the platform's access server.
 * The llNK_* calls take the handle's lock, run one non-blocking step and return at once;
 * the NK_* blocking forms poll their twin every 2 ms.
 *
 * Results of the llNK_* calls: 0 done; 1 nothing yet / not yet / send queue full; 2 bad
 * handle or argument; 3 response time-out; 4 not online; -1 unknown transaction or
 * failure; -4 no memory; otherwise the session's error number (-2 .. -600).
 *
 * Bodies handed out by the receive calls are NUL-terminated texts owned by the caller and
 * returned with NK_Free on the same handle; the length handed out is the padded length.
 */
#ifndef NK_NK_H
#define NK_NK_H

#include <stdint.h>

#define NK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct llNKInstance* NK_HANDLE;

/* level: 1 failures, 2 progress, 3 dropped reports and over-long queues. */
typedef void (*NK_LogFun)(int level, const char* text);
typedef int (*NK_VersionFun)(void* context, const char* module, const char* version);

/* ---- library ---- */
NK_API int NK_Startup(void);
NK_API void NK_Cleanup(void);
NK_API void NK_SetLogFun(NK_LogFun fun);
NK_API int NK_ReportVersion(void* context, NK_VersionFun fun);
NK_API unsigned char* NK_Md5(unsigned char digest[16], const char* text);

/* ---- creation and status ---- */
NK_API int llNK_Create(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                       const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                       const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                       NK_HANDLE* phNK);
NK_API int llNK_CreateByProxy(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                              const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                              const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                              const char* pszProxyType, const char* pszProxyAddr, unsigned short usProxyPort,
                              const char* pszProxyUsername, const char* pszProxyPassword, NK_HANDLE* phNK);
/* A session on a socket the caller connected (non-blocking), already online. */
NK_API NK_HANDLE llNK_CreateWithoutChat(int sock, int iKeepaliveInterval, int iConnectTimeOut, int iIsPlatform,
                                        const unsigned char key[16], const char* epid);
NK_API int llNK_GetConnectStatus(NK_HANDLE hNK);
NK_API int llNK_Run(NK_HANDLE hNK);
/* For a caller that waits between steps instead of stepping on a clock: 0 with *piSock and
 * *piEvents (NK_WAIT_READ, NK_WAIT_WRITE), after which the next step has work; 1 when
 * there is no socket to wait on yet (name lookup, a proxy hand-shake): step on a clock; 2
 * bad handle or argument; 3 when responses or notifies already received wait to be taken:
 * do not wait; the session's error number once it has failed. Keepalives and time-outs
 * still need a step now and then. */
enum { NK_WAIT_READ = 1, NK_WAIT_WRITE = 2 };
NK_API int llNK_GetPollInfo(NK_HANDLE hNK, int* piSock, int* piEvents);
/* For the same caller: 0 with *piMs, the milliseconds until a step has timed work (a
 * keepalive to send, the session's or a request's time-out; 0 when it is due now); 2 bad
 * handle or argument; the session's error number once it has failed. Between such times a
 * step is only needed when the socket of llNK_GetPollInfo is ready. */
NK_API int llNK_GetTimerInfo(NK_HANDLE hNK, int* piMs);
/* For the same caller, each time its wait finds the socket of llNK_GetPollInfo ready (or it
 * cannot tell). From the first call on, steps read the socket only when it was reported
 * ready since a read found it drained; the received messages already buffered are taken
 * without a read. A caller that never calls it keeps a read in every step. */
NK_API void llNK_SetSocketReady(NK_HANDLE hNK);
NK_API int llNK_GetCASAddr(NK_HANDLE hNK, char* pszAddr /* 247 bytes */, unsigned short* pusPort);
NK_API int llNK_IsFixCASAddr(NK_HANDLE hNK, char* pszAddr /* 247 bytes, or null */);
NK_API int llNK_GetEPID(NK_HANDLE hNK, char* pszEPID /* 16 bytes */);
NK_API int llNK_GetCUID(NK_HANDLE hNK, const char** ppszCUID);
NK_API int llNK_GetIsPlatform(NK_HANDLE hNK, int* piIsPlatform);
NK_API int llNK_GetPriority(NK_HANDLE hNK, int* piPriority);
NK_API int llNK_GetUserIndex(NK_HANDLE hNK, int* piUserIndex);
NK_API void llNK_SetMaxSendListLen(NK_HANDLE hNK, int iLen);
/* At most iLen received requests wait for llNK_RecvRequest (negative: no limit, the
 * default); beyond, a request is read past on arrival, never allocated. A caller that never
 * takes requests sets 0. */
NK_API void llNK_SetMaxRecvRequestListLen(NK_HANDLE hNK, int iLen);
/* Charging what an instance holds for its caller: received messages not yet taken (and the
 * one being received), messages queued to be sent, requests awaiting their answer. `fun`
 * runs under the instance's lock on the calling thread: with llBytes > 0 before the library
 * allocates that many bytes (0 allows, anything else refuses), with llBytes < 0 when they go
 * (a body handed out by a receive call goes then: it is the caller's). A received message
 * that is refused ends the session with -4, as a failed allocation does; a send that is
 * refused returns -4 and queues nothing. 0 set (a null `fun` charges nothing); 2 bad handle;
 * 1 when the instance holds something already: set it right after the create call. */
typedef int (*NK_HoldFun)(void* context, long long llBytes);
NK_API int llNK_SetHoldFun(NK_HANDLE hNK, NK_HoldFun fun, void* context);
NK_API void llNK_SetRequestTimeOut(NK_HANDLE hNK, int iMs);
NK_API void llNK_SetSessionTimeOut(NK_HANDLE hNK, int iMs);

/* ---- sending ---- */
NK_API int llNK_SendRequest(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                            int iCrypt, uint32_t* puiTransID);
NK_API int llNK_SendRequestWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                          int iBodyLen, int iCrypt, uint32_t* puiTransID);
NK_API int llNK_SendRequestNoResponse(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody,
                                      int iBodyLen, int iCrypt);
NK_API int llNK_SendResponse(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                             uint32_t uiTransID, int iCrypt);
NK_API int llNK_SendNotify(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                           int iCrypt);
NK_API int llNK_SendNotifyWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                         int iBodyLen, int iCrypt);
NK_API int llNK_SendNotifyEx(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                             int iCrypt, int iNotifyType);
NK_API int llNK_SendNotifyExWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                           int iBodyLen, int iCrypt, int iNotifyType);

/* ---- receiving ---- */
NK_API int llNK_RecvResponse(NK_HANDLE hNK, uint32_t uiTransID, char** ppMsgBody, int* piBodyLen, int* piCrypt);
NK_API int llNK_RecvResponseNoTransID(NK_HANDLE hNK, uint32_t* puiTransID, char** ppMsgBody, int* piBodyLen,
                                      int* piCrypt);
NK_API int llNK_RecvRequest(NK_HANDLE hNK, unsigned char* pucSrcType, char* pszSrcID /* 48 bytes */, char** ppMsgBody,
                            int* piBodyLen, uint32_t* puiTransID, int* piCrypt);
NK_API int llNK_RecvNotify(NK_HANDLE hNK, char** ppMsgBody, int* piBodyLen, int* piCrypt);
NK_API int llNK_RecvNotifyEx(NK_HANDLE hNK, int* piNotifyType, char** ppMsgBody, int* piBodyLen, int* piCrypt);
NK_API int llNK_RecvReport(NK_HANDLE hNK, char** ppMsgBody, int* piBodyLen, int* piCrypt);
NK_API void llNK_CancelResponse(NK_HANDLE hNK, uint32_t uiTransID);

/* ---- blocking forms and utilities ---- */
NK_API int NK_Create(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                     const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                     const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                     NK_HANDLE* phNK);
NK_API int NK_CreateByProxy(const char* pszCASAddr, unsigned short usCASPort, const char* pszUserID,
                            const unsigned char* binPasswordHash, const char* pszEPID, const char* pszAreaCode,
                            const char* pszClientType, const char* pszUserData, int bFixCASAddr, const char* pszHost,
                            const char* pszProxyType, const char* pszProxyAddr, unsigned short usProxyPort,
                            const char* pszProxyUsername, const char* pszProxyPassword, NK_HANDLE* phNK);
NK_API void NK_Delete(NK_HANDLE hNK);
NK_API void NK_Free(NK_HANDLE hNK, char* pMsgBody);
NK_API int NK_SendRequest(NK_HANDLE hNK, int iDstType, const char* pszDstID, const char* pMsgBody, int iBodyLen,
                          char** ppRspBody, int* piRspLen, int iCrypt, int* piRspCrypt);
NK_API int NK_SendRequestWithDomainRoad(NK_HANDLE hNK, int iDstType, const char* pszDomainRoad, const char* pMsgBody,
                                        int iBodyLen, char** ppRspBody, int* piRspLen, int iCrypt, int* piRspCrypt);
NK_API int NK_RecvNotify(NK_HANDLE hNK, char** ppMsgBody, int* piBodyLen, int* piCrypt);
NK_API int NK_RecvNotifyEx(NK_HANDLE hNK, int* piNotifyType, char** ppMsgBody, int* piBodyLen, int* piCrypt);
NK_API int NK_GetDNSStatus(NK_HANDLE hNK);
NK_API void NK_SetRecvBufferSize(NK_HANDLE hNK, int iBytes);
NK_API void NK_SetSendBufferSize(NK_HANDLE hNK, int iBytes);
NK_API void NK_Stop(NK_HANDLE hNK);

#ifdef __cplusplus
}
#endif

#endif
