/* Belmar: the render library. Decodes and presents one media stream per instance: the
 * caller pumps video frames (40-byte head and an H.264 or H.265 access unit) and audio
 * frames into it; the library queues, paces and decodes them on its own threads and hands
 * each picture to a callback as I420 or 24-bit RGB.
 *
 * Every call takes the library's API lock, except the start-up and clean-up calls. No
 * callback runs while that lock is held; video callbacks run on the instance's timer-slot
 * worker, or, for the first picture, inside Belmar_PumpVideoFrame before it returns. A
 * callback must not close its own instance.
 *
 * Audio frames are decoded (G.711, DVI4 ADPCM, PCM, AMR-NB, AAC-LC, Opus) and played on
 * ALSA's default device, paced against their own queue or, with sync on or in playback
 * mode, against the video; without a sound device they are discarded (after an open
 * recording has them) and video plays on.
 * The audio callback runs on the instance's audio thread.
 *
 * Windows are X11 windows: Belmar_SetWindow takes a Window id (cast to void*). The window
 * display starts only when a window is first set, so a program that never sets one makes
 * no connection to a display. Decoding is built in, or, when the library is started with a
 * plug-in directory, done by decoder plug-ins (plugin/oem_vd.h) or, with a shared-memory
 * name too, by a decoder server process. Debug files are written into the folder that the
 * environment variable BELMAR_DEBUG_DIR names, and nowhere when it is not set.
 *
 * Results: 0 success; 1 refused, try again (queue full, or a memory snapshot pending);
 * -1 failure or frame shorter than its head; -4 timer service not started; -5 nothing
 * played yet; -6 the plug-in or shared-memory decoding cannot start, or its decoder object
 * cannot be made, or a monitor index out of range; -7 out of memory; -8 buffer too small;
 * -9 a null buffer or length; -10 no picture within 5 s, or the instance is closing. */
#ifndef BELMAR_BELMAR_H
#define BELMAR_BELMAR_H

#include <stdint.h>

#define BELMAR_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TBelmar* hBelmar;

/* Picture types of the video callback (a third, the decoder's planes: belmar/belmar_planes.h). */
enum { BELMAR_VIDEO_RGB24 = 1, BELMAR_VIDEO_I420 = 2 };

/* type 1: width x height pixels of B, G, R bytes, top row first; type 2: the Y plane of
 * width x height bytes, then U and V of (width / 2) x (height / 2) each. The data is valid
 * during the call only. */
typedef void (*Belmar_VideoCallBack)(void* user, int width, int height, const unsigned char* data, int length,
                                     int type);
/* 16-bit PCM of one decoded audio frame: bits is 16, reserved 0. */
typedef void (*Belmar_AudioCallBack)(void* user, const unsigned char* pcm, int length, int bits, int rate,
                                     int reserved);
/* What the draw callback receives in place of a device context: the picture about to be
 * shown, B, G, R bytes, top row first, which the callback may draw on. */
typedef struct BelmarDrawSurface {
  void* pixels;
  int pitch;
  int width;
  int height;
} BelmarDrawSurface;
/* Called on the video thread after the picture is in the surface and before it is shown,
 * with the part of the picture shown and where it goes in the window. It must not call the
 * display calls (or Belmar_Refresh) of its own instance. */
typedef void (*Belmar_DisplayCallBack)(void* user, void* surface, int srcLeft, int srcTop, int srcWidth, int srcHeight,
                                       int dstX, int dstY, int dstWidth, int dstHeight);

/* Life cycle. Start-up is counted: only the first call works, the library stops with the
 * last clean-up. */
BELMAR_API int Belmar_Startup(const char* pluginPath);
BELMAR_API int Belmar_Startup2(const char* pluginPath, const char* shmName);
BELMAR_API void Belmar_Cleanup(void);
BELMAR_API int Belmar_Open(hBelmar* out);
BELMAR_API void Belmar_Close(hBelmar h);

/* Pumping; frames are copied. 0 queued, 1 refused (queue full or no memory), -1 shorter
 * than its head (40 bytes video, 28 audio). */
BELMAR_API int Belmar_PumpVideoFrame(hBelmar h, const void* frame, int length);
BELMAR_API int Belmar_PumpAudioFrame(hBelmar h, const void* frame, int length);
BELMAR_API void Belmar_PumpCallAudioFrame(hBelmar h, const void* frame, int length);

/* Outputs. */
BELMAR_API void Belmar_SetVideoCallBack(hBelmar h, Belmar_VideoCallBack cb, void* user, int type);
BELMAR_API void Belmar_SetAudioCallBack(hBelmar h, Belmar_AudioCallBack cb, void* user);
BELMAR_API void Belmar_SetDisplayCallBack(hBelmar h, Belmar_DisplayCallBack cb, void* user);
BELMAR_API void Belmar_StartVideo(hBelmar h);
BELMAR_API void Belmar_StopVideo(hBelmar h);
BELMAR_API void Belmar_StartAudio(hBelmar h);
BELMAR_API void Belmar_StopAudio(hBelmar h);
BELMAR_API void Belmar_EnableRefresh(hBelmar h, int on);
BELMAR_API void Belmar_Refresh(hBelmar h);

/* Display. Belmar_SetWindow: an X11 Window id, or null for none: 0, or -1 when the window
 * cannot be shown. Rotation: 0 none, 1 a quarter turn clockwise, 2 a half turn, 3 a
 * quarter turn counter-clockwise. */
BELMAR_API int Belmar_SetWindow(hBelmar h, void* window);
BELMAR_API int Belmar_SetMonitor(hBelmar h, int index, int originX, int originY);
BELMAR_API int Belmar_SetDDraw(hBelmar h, int on);
BELMAR_API int Belmar_IsDDraw(hBelmar h);
BELMAR_API void Belmar_SetFixAspectRatio(hBelmar h, int on);
BELMAR_API void Belmar_SetAutoFixAspectRatio(hBelmar h, int on);
BELMAR_API void Belmar_SetRotateMode(hBelmar h, int mode);
BELMAR_API void Belmar_SetDestRect(hBelmar h, int x, int y, int width, int height);
BELMAR_API void Belmar_SetSrcRect(hBelmar h, int x, int y, int width, int height);

/* Pacing and state. Play mode 1 real time (keep the buffer time of video queued), 0
 * playback (follow the timestamps, 2^speed times faster). */
BELMAR_API void Belmar_SetPlayMode(hBelmar h, int mode);
BELMAR_API int Belmar_GetPlayMode(hBelmar h);
BELMAR_API void Belmar_SetSpeed(hBelmar h, int speed);
BELMAR_API int Belmar_GetSpeed(hBelmar h);
BELMAR_API void Belmar_SetSync(hBelmar h, int on);
BELMAR_API int Belmar_IsSync(hBelmar h);
BELMAR_API void Belmar_SetBufferTime(hBelmar h, int ms);
BELMAR_API int Belmar_GetVideoBufferBytes(hBelmar h, int* maxBytes);
BELMAR_API int Belmar_GetAudioBufferFrames(hBelmar h, int* maxFrames);
BELMAR_API int Belmar_GetVideoListLen(hBelmar h);
BELMAR_API int Belmar_GetAudioListLen(hBelmar h);
BELMAR_API int Belmar_GetLatestPlayVideoTimeStamp(hBelmar h, uint32_t* ms);
BELMAR_API int Belmar_GetLatestPlayAudioTimeStamp(hBelmar h, uint32_t* ms);
BELMAR_API int Belmar_GetVADelta(hBelmar h);
BELMAR_API int Belmar_GetSilenceAudioFrameNum(hBelmar h);
BELMAR_API int Belmar_GetDropAudioFrameNum(hBelmar h);
BELMAR_API int Belmar_GetFrameRateReal(hBelmar h);
BELMAR_API int Belmar_GetFrameRate(hBelmar h);
BELMAR_API int Belmar_GetBitRateReal(hBelmar h);
BELMAR_API int Belmar_GetBitRate(hBelmar h);

/* Audio device: 0 mono, 1 left, 2 right (the device is opened again, at full volume);
 * volume 0..100 of the player's own (software) volume, 0 without a device. */
BELMAR_API void Belmar_SetAudioLRChannel(hBelmar h, int mode);
BELMAR_API int Belmar_GetVolume(hBelmar h);
BELMAR_API void Belmar_SetVolume(hBelmar h, int volume);

/* Decoding. */
BELMAR_API int Belmar_EnableHA(hBelmar h, int on);

/* Snapshots and recording. Belmar_Snapshot: a path whose file name holds ".bmp" (a BMP)
 * or ".jpg" (a JPEG at quality 80), at most 255 characters; the next picture is saved.
 * Belmar_SnapshotMem waits at most 5 s for the next picture as JPEG. Belmar_StartRecord: a
 * path whose file name holds ".avi", at most 256 characters; later files are named
 * base_0.avi, base_1.avi, ... (base: the path up to ".avi"), begun every splitMs at a key
 * frame (never by time when splitMs <= 0), on a new picture size and at AVI's 2 GiB. */
BELMAR_API int Belmar_Snapshot(hBelmar h, const char* path);
BELMAR_API int Belmar_SnapshotMem(hBelmar h, unsigned char* buffer, int* length, int reserved, int* width, int* height);
BELMAR_API int Belmar_StartRecord(hBelmar h, const char* path, int splitMs);
BELMAR_API void Belmar_CloseRecord(hBelmar h);
BELMAR_API void Belmar_SetLfiFileInfo(hBelmar h, const char* puid, int index, const char* resType);

#ifdef __cplusplus
}
#endif

#endif
