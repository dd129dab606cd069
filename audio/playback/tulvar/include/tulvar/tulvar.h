/* Tulvar, the decode-and-play library: plays media audio frames on the speakers. A caller
 * opens an instance, pumps received frames into it, and the instance's decode thread
 * decodes them and plays the PCM on the default output device.
 *
 * Results: 0 done; 1 refused for now (Tulvar_PumpFrame: 21 frames already wait); -1 no
 * instance; -2 memory or a bad frame argument; Tulvar_Open also -4 no output device could
 * be opened, -5 decoder set, -7 thread. */
#ifndef TULVAR_TULVAR_H
#define TULVAR_TULVAR_H

#define TULVAR_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TTulvar _TTulvar;

/* Called on the decode thread for every decoded block, after its DC offset was removed and
 * before it goes to the device (also when no device is open): player identifies the
 * instance's player (not the handle; user finds the caller's instance), channels 1,
 * bitsPerSample 16, sampleRate the frame's rate. */
typedef void (*WritePlayStreamCallback)(void* player, const short* pcm, int bytes, int channels, int sampleRate,
                                        int bitsPerSample, void* user);

/* Reference-counted; pluginDir (NULL, or a directory ending in a path separator) is used
 * by the first start-up only. Always 0. */
TULVAR_API int Tulvar_Startup(const char* pluginDir);
/* The count after the call; 0 when the library was cleaned up or never started. */
TULVAR_API int Tulvar_Cleanup(void);
TULVAR_API int Tulvar_Open(_TTulvar** out);
/* Stops the decode thread (no callback runs after it returns) and discards queued frames. */
TULVAR_API void Tulvar_Close(_TTulvar* h);
/* Takes effect from the next decoded block; NULL stops the calls. */
TULVAR_API int Tulvar_SetWritePlayStreamCallback(_TTulvar* h, WritePlayStreamCallback cb, void* user);
/* Queues a copy of the frame (the caller keeps its buffer). */
TULVAR_API int Tulvar_PumpFrame(_TTulvar* h, const void* frame, int size);
/* Largest absolute sample of the last decoded frame, 0..100. */
TULVAR_API int Tulvar_GetFrameVolume(_TTulvar* h);

#ifdef __cplusplus
}
#endif

#endif
