/*
 * ZRP, the media producer: makes this PC a device ("PU") of the platform. One handle is one
 * device: it registers with the access server over its own signalling session, reports its
 * resources, answers the platform's configuration and control requests, and carries the
 * application's own requests and notifications.
 *
 * The library starts no thread: the caller polls ZRP_Run (and the receive calls); every call
 * takes the instance lock for its whole duration, and the callbacks run under that lock on
 * the caller's thread. A callback must not call into its own instance from another thread
 * (it would wait for itself).
 *
 * Results: 0 success; 1 in progress / nothing yet / busy; 2 (ZRP_RecvResponse) no response
 * within 30 s; -1 unexpected lower-layer result; -2 null handle or argument; -3 the session
 * refused the message (send list overflow); -4 out of memory; -5 signalling session not
 * created; -6 wrong state; -7 utilities start-up failed; -9 channel start-up failed; -13 the
 * uploader could not be started; r - 100 for the signalling session's error r (-110 its
 * session time-out, -108 connection closed, -(250 + n) registration refused with result n).
 *
 * Texts handed out by ZRP_RecvResponse and ZRP_RecvNotify belong to the caller and are
 * released with ZRP_Free on the same handle.
 */
#ifndef ZRP_ZRP_H
#define ZRP_ZRP_H

#define ZRP_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZRPInstance* hZRP;

/* ---- callbacks (user = the value registered with them) ---- */

/* Every configuration read: key "%d_%s" (resource index, option id) or "%s_%d_Name" etc.,
 * and the built-in default; returns the text to use (owned by the application, only read). */
typedef const char* (*ZRP_ReadConfigFun)(void* user, const char* key, const char* def);
/* Every configuration write. */
typedef void (*ZRP_WriteConfigFun)(void* user, const char* key, const char* value);
typedef void (*ZRP_StartVideoFun)(void* user, int resIdx, int bitrate, int frameRate);
typedef void (*ZRP_SetBitrateFrameRateFun)(void* user, int resIdx, int bitrate, int frameRate);
typedef void (*ZRP_RequestKeyFrameFun)(void* user, int resIdx);
typedef void (*ZRP_StartAudioFun)(void* user, int resIdx);
typedef void (*ZRP_StartGPSFun)(void* user);
typedef void (*ZRP_StartReadAudioFun)(void* user);
typedef void (*ZRP_TalkDisconnectFun)(void* user);
/* A control command the producer does not handle itself: param is the request's Param as
 * XML text (empty when none); on 0 *result is an XML element text that becomes the
 * answer's Param and is handed back to the free function; non-zero is the answer code. */
typedef int (*ZRP_ControlFun)(void* user, int prio, const char* resType, int resIdx, const char* cmd,
                              int stream, const char* param, char** result);
typedef void (*ZRP_ControlFreeFun)(void* user, char* result);

/* ---- library ---- */
ZRP_API int ZRP_Startup(void);
ZRP_API void ZRP_Cleanup(void);
/* MD5 of the NUL-terminated text (without the NUL) into 16 bytes; returns out. */
ZRP_API unsigned char* ZRP_Md5(unsigned char out[16], const char* text);
/* The 64-byte producer password of a producer type (1, 5, 6, 7, 9) from the settings
 * (producer_password.<type> in ZRP.conf beside the program, or ZRP_PRODUCER_PASSWORD_<type>);
 * 64 zero bytes for other types or when unset. Returns type. */
ZRP_API int ZRP_InitProducerPsw(int type, unsigned char out[64]);

/* ---- instance ---- */
ZRP_API int ZRP_Create2(const char* pszPASAddr, unsigned short usPASPort, const char* pszPUID,
                        const unsigned char binPswHash[16], int iProducerID,
                        const unsigned char binProducerPsw[64], const char* pszDevID, const char* pszModel,
                        const char* pszSoftVer, const char* pszHardType, const char* pszHardVer, int bFixPASAddr,
                        int iKeepAlive, hZRP* phZRP);
/* ZRP_Create2 with no keepalive value in the register document. */
ZRP_API int ZRP_Create(const char* pszPASAddr, unsigned short usPASPort, const char* pszPUID,
                       const unsigned char binPswHash[16], int iProducerID, const unsigned char binProducerPsw[64],
                       const char* pszDevID, const char* pszModel, const char* pszSoftVer, const char* pszHardType,
                       const char* pszHardVer, int bFixPASAddr, hZRP* phZRP);
ZRP_API void ZRP_Delete(hZRP h);
/* One run step: 1 while registering, 0 registered and nothing failed, negative on failure. */
ZRP_API int ZRP_Run(hZRP h);
/* Resources are reported once, at registration: add them before. */
ZRP_API void ZRP_AddRes(hZRP h, const char* type, const char* name, const char* desc, int enable);

/* ---- settings ---- */
ZRP_API void ZRP_SetVATransMode(hZRP h, int mode);   /* 1 Wired, 2 Wireless, 3 Adaptive */
ZRP_API void ZRP_SetTalkTransMode(hZRP h, int mode); /* 1 TCP, 2 UDP */
ZRP_API void ZRP_SetInitTransBitrate(hZRP h, int kbps);
ZRP_API void ZRP_SetAudioPriTime(hZRP h, int ms);
ZRP_API void ZRP_EnableVoiceDetect(hZRP h, int on);
ZRP_API void ZRP_SetVoiceDetectThreshold(hZRP h, int threshold);
ZRP_API void ZRP_SetAudioAlg(hZRP h, int alg);

/* ---- callback setters ---- */
ZRP_API void ZRP_SetConfigCallback(hZRP h, void* user, ZRP_ReadConfigFun read, ZRP_WriteConfigFun write);
ZRP_API void ZRP_SetControlCallback(hZRP h, void* user, ZRP_ControlFun control, ZRP_ControlFreeFun free);
ZRP_API void ZRP_SetVideoCallback(hZRP h, void* user, ZRP_StartVideoFun start, ZRP_SetBitrateFrameRateFun set,
                                  ZRP_RequestKeyFrameFun request);
ZRP_API void ZRP_SetAudioCallback(hZRP h, void* user, ZRP_StartAudioFun start);
ZRP_API void ZRP_SetGPSCallback(hZRP h, void* user, ZRP_StartGPSFun start);
ZRP_API void ZRP_SetReadAudioCallback(hZRP h, void* user, ZRP_StartReadAudioFun start);
ZRP_API void ZRP_SetTalkCallback(hZRP h, void* user, ZRP_TalkDisconnectFun talk, ZRP_TalkDisconnectFun teamTalk);

/* ---- media ---- */
/* Stops the video of IV input resIdx: under Wired its data channel closes, under Wireless
 * and Adaptive its upload stream ends. */
ZRP_API void ZRP_StopVideo(hZRP h, int resIdx);

/* ---- configuration ---- */
/* The value of option optId of resource index resIdx (an empty text for a null handle);
 * valid until the next call into the instance. */
ZRP_API const char* ZRP_ReadConfigValue(hZRP h, int resIdx, const char* optId);
/* Sets a value as the platform would: 0, or the platform error code (1001 out of range,
 * 1002 not supported, 1004 missing, 1005 no such resource, 1006 failed). */
ZRP_API int ZRP_SetConfigValue(hZRP h, const char* resType, int resIdx, const char* optId, const char* value);

/* ---- messages (PlatformMessage XML texts, NUL-terminated) ---- */
ZRP_API int ZRP_SendRequest(hZRP h, int idType, const char* dstId, const char* msg, unsigned int* trans);
ZRP_API int ZRP_SendRequestWithDomainRoad(hZRP h, int idType, const char* road, const char* msg,
                                          unsigned int* trans);
/* type: message type 3 to 7. */
ZRP_API int ZRP_SendNotify(hZRP h, const char* msg, int type);
ZRP_API int ZRP_SendNotifyWithDst(hZRP h, int idType, const char* dstId, const char* msg, int type);
ZRP_API int ZRP_SendNotifyWithDomainRoad(hZRP h, int idType, const char* road, const char* msg, int type);
ZRP_API int ZRP_RecvResponse(hZRP h, unsigned int trans, char** msg);
ZRP_API int ZRP_RecvNotify(hZRP h, char** msg);
ZRP_API void ZRP_Free(hZRP h, char* msg);

#ifdef __cplusplus
}
#endif

#endif
