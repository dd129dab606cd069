/*
 * ZRP, the media producer: makes this PC a device ("PU") of the platform. One handle is one
 * device: it registers with the access server over its own signalling session, reports its
 * resources, answers the platform's configuration and control requests, and carries the
 * application's own requests and notifications.
 *
 * The library starts no thread: the caller polls ZRP_Run (and the receive calls); every call
 * takes the instance lock for its whole duration, and the callbacks run under that lock on
 * the caller's thread. A callback must not call into its own instance from another thread
 * (it would wait for itself). ZRP_StartTalk and ZRP_StartTeamTalk let the lock go while they
 * wait for their channel.
 *
 * Media channels come from the producer's own copy of the data channel code, which
 * ZRP_Startup starts: an application that pushes media or talks calls it first.
 *
 * Results: 0 success; 1 in progress / nothing yet / busy; 2 (ZRP_RecvResponse) no response
 * within 30 s; -1 unexpected lower-layer result; -2 null handle or argument; -3 the session
 * refused the message (send list overflow); -4 out of memory; -5 signalling session not
 * created; -6 wrong state; -7 utilities start-up failed; -9 channel start-up failed; -13 the
 * uploader could not be started; -10 no usable media channel; -11 a talk channel exists;
 * -12 a talk channel could not be made; r - 100 for the signalling session's error r (-110 its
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
typedef int (*ZRP_ControlFun)(void* user, int prio, const char* resType, int resIdx, const char* cmd, int stream,
                              const char* param, char** result);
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
                        const unsigned char binPswHash[16], int iProducerID, const unsigned char binProducerPsw[64],
                        const char* pszDevID, const char* pszModel, const char* pszSoftVer, const char* pszHardType,
                        const char* pszHardVer, int bFixPASAddr, int iKeepAlive, hZRP* phZRP);
/* ZRP_Create2 with no keepalive value in the register document. */
ZRP_API int ZRP_Create(const char* pszPASAddr, unsigned short usPASPort, const char* pszPUID,
                       const unsigned char binPswHash[16], int iProducerID, const unsigned char binProducerPsw[64],
                       const char* pszDevID, const char* pszModel, const char* pszSoftVer, const char* pszHardType,
                       const char* pszHardVer, int bFixPASAddr, hZRP* phZRP);
ZRP_API void ZRP_Delete(hZRP h);
/* One run step: 1 while registering, 0 registered and nothing failed, negative on failure. */
ZRP_API int ZRP_Run(hZRP h);
/* For a caller that sleeps between steps instead of stepping on a clock: 0 with *sock and
 * *events (ZRP_WAIT_READ, ZRP_WAIT_WRITE), after whose readiness the next step has work; 1
 * when there is no socket to wait on or timed work is under way (the access server's name
 * being resolved, media, talk or upload channels, the network log channel opening): step on
 * a clock; 3 when the next step has work at once (the session to create or connect,
 * received messages not yet taken, a console command): do not wait; -2 null handle or
 * argument; the run step's failure code once the signalling session has failed. Keepalives
 * and time-outs still need a step now and then (about once a second), and a console
 * command handed over while the caller sleeps waits for its next step. */
enum { ZRP_WAIT_READ = 1, ZRP_WAIT_WRITE = 2 };
ZRP_API int ZRP_GetPollInfo(hZRP h, int* sock, int* events);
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
/* Charging what the instance's signalling session holds for its caller: the platform's
 * messages not yet taken (requests waiting for their answer, responses, notifications, and
 * the one being received, charged from its header before its body is allocated) and the
 * messages queued to be sent (answers, reports, keepalives, the caller's own). `fun` runs
 * under the instance lock on the calling thread: with llBytes > 0 before the library
 * allocates that many bytes (0 allows, anything else refuses), with llBytes < 0 when they
 * go (a text handed out by ZRP_RecvResponse or ZRP_RecvNotify goes then: it is the
 * caller's). A received message that is refused ends the session (the run step's -107), as
 * a failed allocation does; a send that is refused returns -107 and queues nothing. 0 set (a
 * null fun charges nothing); -2 null handle; 1 when the session holds something already:
 * set it right after the create call. */
typedef int (*ZRP_HoldFun)(void* context, long long llBytes);
ZRP_API int ZRP_SetHoldFun(hZRP h, ZRP_HoldFun fun, void* context);

/* ---- configuration ---- */
/* The value of option optId of resource index resIdx (an empty text for a null handle);
 * valid until the next call into the instance. */
ZRP_API const char* ZRP_ReadConfigValue(hZRP h, int resIdx, const char* optId);
/* Sets a value as the platform would: 0, or the platform error code (1001 out of range,
 * 1002 not supported, 1004 missing, 1005 no such resource, 1006 failed). */
ZRP_API int ZRP_SetConfigValue(hZRP h, const char* resType, int resIdx, const char* optId, const char* value);

/* ---- messages (PlatformMessage XML texts, NUL-terminated) ---- */
ZRP_API int ZRP_SendRequest(hZRP h, int idType, const char* dstId, const char* msg, unsigned int* trans);
ZRP_API int ZRP_SendRequestWithDomainRoad(hZRP h, int idType, const char* road, const char* msg, unsigned int* trans);
/* type: message type 3 to 7. */
ZRP_API int ZRP_SendNotify(hZRP h, const char* msg, int type);
ZRP_API int ZRP_SendNotifyWithDst(hZRP h, int idType, const char* dstId, const char* msg, int type);
ZRP_API int ZRP_SendNotifyWithDomainRoad(hZRP h, int idType, const char* road, const char* msg, int type);
ZRP_API int ZRP_RecvResponse(hZRP h, unsigned int trans, char** msg);
ZRP_API int ZRP_RecvNotify(hZRP h, char** msg);
ZRP_API void ZRP_Free(hZRP h, char* msg);

/* ---- media: video, GPS and audio to the platform ----
 * Further results of these calls: -10 no usable channel (missing, not connected, or it
 * failed and was closed), -11 a talk channel already exists, -12 a talk channel could not
 * be made. A write that answers 1 has not taken the frame: offer it again. The caller's
 * buffers are never changed. */

/* An encoded picture (H.264 or H.265 Annex-B; codec 3, 4, 5 H.264, 6, 7 H.265) with its
 * timestamp in ms; the 40-byte video head is built in front of it. 0 sent or queued, 1 busy,
 * -2 no IV resource of that index, -3 over 1 MiB with its head, -10. */
ZRP_API int ZRP_WriteVideoFrame(hZRP h, int resIdx, const unsigned char* frame, int len, int codec,
                                unsigned int timestamp, int key, int width, int height);
/* The same for a frame that already carries its 40-byte head. */
ZRP_API int ZRP_WriteVideoFrameWithHead(hZRP h, int resIdx, const unsigned char* frame, int len, int key, int width,
                                        int height);
/* Closes the channel of that video input (Wired) or ends its upload stream. */
ZRP_API void ZRP_StopVideo(hZRP h, int resIdx);
/* One position (degrees; speed and altitude in the caller's units, type passed on). Sent at
 * most once per GPS send cycle; calls in between only add to the distance travelled. 0 sent
 * or held back by the cycle, 1 busy (the fix is lost), -2 no GPS resource or a position
 * that is not finite or outside +-180 / +-90, -10. */
ZRP_API int ZRP_WriteGPSFrame(hZRP h, double longitude, double latitude, double bearing, double speed, double altitude,
                              int type);

/* One encoded audio frame (codec 1 ADPCM, 3 G.711 A-law, 4 G.711 mu-law: one HiSilicon voice
 * frame with its 4-byte head; 5 AMR: one storage-format frame; 6 AAC: one ADTS frame) with
 * its timestamp and volume (low 8 bits); frames are packed into media audio frames per
 * resource index (AMR three to a packet) and sent as each packet completes: 0 (also while a
 * packet waits for frames), 1 busy, -2 unknown codec, -3 does not fit, -10. Audio of index i
 * goes to video input i, audio input i and, for index 0, the audio output and the talk
 * channels. ZRP_WriteAudioFrame: sample rate 8000. */
ZRP_API int ZRP_WriteAudioFrame(hZRP h, int resIdx, const unsigned char* frame, int len, int codec,
                                unsigned int timestamp, int volume);
ZRP_API int ZRP_WriteAudioFrame2(hZRP h, int resIdx, const unsigned char* frame, int len, int codec,
                                 unsigned int timestamp, int volume, int sampleRate);
/* A ready media audio frame (heads included). */
ZRP_API int ZRP_WriteAudioFrameWithHead(hZRP h, int resIdx, const unsigned char* frame, int len);

/* ---- talk audio from the platform ----
 * WithHead forms: one received media audio frame with its heads into buf; the length, 0
 * nothing, -3 a frame larger than len (dropped), -10 no call, talk or team-talk channel. The
 * frame is sent back on the audio output as an echo carrying `timestamp` (0 in the forms
 * without it); frameNo receives its frame number.
 * Other forms: one encoded sub-frame without heads; codec receives its codec value; the
 * length, 0 nothing, -3 buf too small (offer a larger one) or a malformed packet (dropped),
 * -10. */
ZRP_API int ZRP_ReadAudioFrameWithHead(hZRP h, unsigned char* buf, int len);
ZRP_API int ZRP_ReadAudioFrameWithHeadTS(hZRP h, unsigned char* buf, int len, unsigned int timestamp);
ZRP_API int ZRP_ReadAudioFrameWithHeadNO(hZRP h, unsigned char* buf, int len, unsigned short* frameNo);
ZRP_API int ZRP_ReadAudioFrameWithHeadTSNO(hZRP h, unsigned char* buf, int len, unsigned int timestamp,
                                           unsigned short* frameNo);
ZRP_API int ZRP_ReadAudioFrame(hZRP h, unsigned char* buf, int len, int* codec);
ZRP_API int ZRP_ReadAudioFrameWithTS(hZRP h, unsigned char* buf, int len, int* codec, unsigned int timestamp);
ZRP_API int ZRP_ReadAudioFrameWithNO(hZRP h, unsigned char* buf, int len, int* codec, unsigned short* frameNo);
ZRP_API int ZRP_ReadAudioFrameWithTSNO(hZRP h, unsigned char* buf, int len, int* codec, unsigned int timestamp,
                                       unsigned short* frameNo);

/* ---- talk and team talk started by the application ----
 * Make the channel (TCP or UDP by the talk transport) and wait for it, at most 10 s, without
 * holding the instance between probes: 0 connected, -11 exists, -12 not made, or the
 * channel's error (-5 also when 10 s pass). */
ZRP_API int ZRP_StartTalk(hZRP h, const char* ip, unsigned short port, const char* token);
ZRP_API int ZRP_StartTeamTalk(hZRP h, const char* ip, unsigned short port, const char* token);
/* Ends one speaking section of the team talk (an end of stream on its channel). */
ZRP_API void ZRP_TeamTalkSectionEnd(hZRP h);
/* 0 and the team-talk token (zero-filled) while a team-talk channel exists, else 1. */
ZRP_API int ZRP_GetTeamTalkToken(hZRP h, char token[128]);
/* Close the channel; no disconnect callback. */
ZRP_API void ZRP_StopTalk(hZRP h);
ZRP_API void ZRP_StopTeamTalk(hZRP h);
/* Speak: the application's audio goes out on that channel. Play: received audio reaches
 * the application. All on at creation. */
ZRP_API void ZRP_EnableTeamSpeak(hZRP h);
ZRP_API void ZRP_DisableTeamSpeak(hZRP h);
ZRP_API void ZRP_EnableTeamSPlay(hZRP h);
ZRP_API void ZRP_DisableTeamPlay(hZRP h);
ZRP_API void ZRP_EnableTalkSpeak(hZRP h);
ZRP_API void ZRP_DisableTalkSpeak(hZRP h);
ZRP_API void ZRP_EnableTalkPlay(hZRP h);
ZRP_API void ZRP_DisableTalkPlay(hZRP h);

#ifdef __cplusplus
}
#endif

#endif
