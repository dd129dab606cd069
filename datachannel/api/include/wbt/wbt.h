/* WBT: the media data channel library. Token-authenticated channels carrying whole media
 * frames both ways, one frame in flight in each direction. No thread of its own: every
 * call takes the channel's lock and runs one non-blocking step.
 *
 * Results: 0 done / data phase / frame delivered; 1 not yet; 2 caller's buffer too small;
 * 3 end of stream; -1 other failure; -2 bad argument; -3 null handle (status, run, info)
 * or a blocking create whose create failed; -4 no memory or request too long; -5 nothing
 * received within the time-out; -6 connect failed or proxy could not be made; -7 send
 * failed; -8 receive failed; -9 peer closed; -11 peer disconnected; -12 not provided;
 * -13 library not started; -102 / -103 token refused; -201..-205 bad packet; -212 frame
 * too big for one packet. A negative step result is final: the caller closes the channel. */
#ifndef WBT_WBT_H
#define WBT_WBT_H

#include <stdint.h>

#define WBT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct WBTHandle* hWBT;

/* Frame types given with each frame and returned with each received one. */
enum { WBT_FRAME_VIDEO = 1, WBT_FRAME_AUDIO = 2, WBT_FRAME_PICTURE = 3, WBT_FRAME_GPS = 4 };

typedef int (*WBT_VersionFunc)(void* context, const char* module, const char* version);

WBT_API int WBT_StartUp(void);
WBT_API int WBT_CleanUp(void);
WBT_API int WBT_ReportVersion(void* context, WBT_VersionFunc func);

/* TCP channel to a media relay. chID, chData (an XML element named ChData) and host may be
 * null. address: dotted or a host name, at most 247 characters; token at most 63. */
WBT_API int WBT_Create(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                       const char* host, hWBT* out);
/* The same through an outbound proxy: type "HTTP", "SOCKET4", "SOCKET5", "PORTMAP" or
 * "EDGEGW"; user and password may be empty texts but not null. */
WBT_API int WBT_CreateByProxy(const char* address, uint16_t port, const char* token, const char* chID,
                              const char* chData, const char* host, const char* proxyType, const char* proxyAddress,
                              uint16_t proxyPort, const char* proxyUser, const char* proxyPassword, hWBT* out);
/* Blocking forms: poll the connect status every 2 ms until the data phase or a failure. */
WBT_API int WBT_CreateBlock(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                            const char* host, hWBT* out);
WBT_API int WBT_CreateByProxyBlock(const char* address, uint16_t port, const char* token, const char* chID,
                                   const char* chData, const char* host, const char* proxyType,
                                   const char* proxyAddress, uint16_t proxyPort, const char* proxyUser,
                                   const char* proxyPassword, hWBT* out);
/* A channel in its data phase on a connected TCP socket, which it takes over. */
WBT_API hWBT WBT_CreateWithoutChat(int sock, const char* token);

/* UDP channel to a media relay through the socket WBT_StartUp binds (one whole frame of at
 * most 1300 bytes per datagram, -212 above). address: dotted or a host name, under 247
 * characters; token under 64; chID and chData may be null. */
WBT_API int WBT_CreateByUDP(const char* address, uint16_t port, const char* token, const char* chID, const char* chData,
                            hWBT* out);
WBT_API int WBT_CreateByUDPBlock(const char* address, uint16_t port, const char* token, const char* chID,
                                 const char* chData, hWBT* out);
/* UDP channel straight to a device on a socket of its own (frames cut into numbered pieces).
 * Datagrams are taken from the device's address only, from any port: the device may name
 * another port to send to in its answer. */
WBT_API int WBT_CreateByUDP2Device(const char* address, uint16_t port, const char* token, const char* chID,
                                   const char* chData, hWBT* out);
WBT_API int WBT_CreateByUDP2DeviceBlock(const char* address, uint16_t port, const char* token, const char* chID,
                                        const char* chData, hWBT* out);
/* A device channel already in its data phase on the caller's UDP socket, which it takes
 * over. sessionID holds the session id in wire byte order (as its bytes lie in a datagram). */
WBT_API hWBT WBT_CreateByUDP2DeviceWithoutChat(int sock, const char* address, uint16_t port, uint32_t sessionID);

/* Callback channel: the exports forward to the caller's functions, each given `user`
 * first. All six are required. WBT_RecvFrame needs a buffer (no probe); WBT_GetChnInfo
 * gives -12; the buffer-size and drop calls do nothing. WBT_Close calls pClose once. */
typedef void (*WBT_RawCloseFunc)(void* user);
typedef int (*WBT_RawStatusFunc)(void* user);
typedef int (*WBT_RawRunFunc)(void* user);
typedef int (*WBT_RawRecvFrameFunc)(void* user, void* buffer, int* length, int* frameType, int* key, uint16_t* frameNo);
typedef int (*WBT_RawSendFrameFunc)(void* user, const void* frame, int length, int frameType, uint16_t frameNo);
typedef int (*WBT_RawSendEmptyPacketFunc)(void* user);
WBT_API hWBT WBT_CreateByRTRaw(void* user, WBT_RawCloseFunc pClose, WBT_RawStatusFunc pStatus, WBT_RawRunFunc pRun,
                               WBT_RawRecvFrameFunc pRecvFrame, WBT_RawSendFrameFunc pSendFrame,
                               WBT_RawSendEmptyPacketFunc pSendEmptyPacket);

WBT_API int WBT_Close(hWBT h);
WBT_API int WBT_GetConnectStatus(hWBT h);
WBT_API int WBT_Run(hWBT h);

/* frame begins with its 12-byte MediaFrameHead; frame type 4 is sent raw (without it). */
WBT_API int WBT_SendFrame(hWBT h, const void* frame, int length, int frameType, uint16_t frameNo);
WBT_API int WBT_SendEmptyPacket(hWBT h);
/* length: in the buffer's size, out the frame's length. type and frameNo may be null. A null
 * buffer leaves the frame ready (probe). */
WBT_API int WBT_RecvFrame(hWBT h, void* buffer, int* length, int* frameType, int* key, uint16_t* frameNo);
WBT_API int WBT_RecvProbe(hWBT h, int* length, int* frameType, int* key, uint16_t* frameNo);
WBT_API int WBT_DropRecvFrame(hWBT h);

WBT_API int WBT_SetRecvBufferSize(hWBT h, int bytes);
WBT_API int WBT_SetSendBufferSize(hWBT h, int bytes);

/* peerAddress receives dotted text and must hold 16 bytes; *token points into the channel
 * and stays valid until it is closed. Any out may be null. -1 while the peer's address is
 * not known (a TCP channel not connected, a UDP channel not resolved). */
WBT_API int WBT_GetChnInfo(hWBT h, uint32_t* startTime, char* peerAddress, uint16_t* peerPort, uint32_t* mb,
                           uint32_t* kb, int* kindFlag, const char** token);

/* What a received frame may make the channel hold, asked before it holds it: whenever the
 * frame being put together would grow past the longest length admitted so far, the channel
 * calls func(user, length) with the length the frame will then have (as WBT_RecvFrame
 * gives it); 0 admits that length for this frame and every later one, anything else
 * refuses it: the frame is dropped and the step fails with -4, as a frame beyond the
 * library's own limit (8 MiB) does without asking. func runs inside the channel's calls,
 * on the caller's thread, under the channel's lock. A null func admits every frame up to
 * that limit. 0; -2 null handle; -12 callback channel; -13 not started. */
typedef int (*WBT_FrameAdmitFunc)(void* user, int length);
WBT_API int WBT_SetFrameAdmission(hWBT h, WBT_FrameAdmitFunc func, void* user);

/* For a caller that waits between steps instead of stepping on a clock: 0 with *sock and
 * *events (WBT_WAIT_READ, WBT_WAIT_WRITE), after which the next step has work; 1 when the
 * channel has no socket to wait on (resolving, a proxy hand-shake, UDP through the shared
 * socket, callbacks): step on a clock; 3 when the next step has work at once (a frame or
 * a whole packet waits): do not wait; -3 null handle; -13 not started; the channel's error
 * once it has failed. Timers (keepalive, time-outs) still need a step now and then. */
enum { WBT_WAIT_READ = 1, WBT_WAIT_WRITE = 2 };
WBT_API int WBT_GetPollInfo(hWBT h, int* sock, int* events);

/* Zero-copy access is not provided. */
WBT_API int WBT_GetFrameAddr(hWBT h, void** address, int* length, int* frameType, int* key);
WBT_API int WBT_ReqFrameBuf(hWBT h, void** buffer, int length);
WBT_API void WBT_CancelFrame(hWBT h);
WBT_API void WBT_PutFrameBuf(hWBT h);
WBT_API void WBT_ReleaseFrame(hWBT h);
WBT_API int WBT_SetShmParam(hWBT h, int param);
WBT_API int WBT_SetSocketPriority(hWBT h, int priority);

#ifdef __cplusplus
}
#endif

#endif
