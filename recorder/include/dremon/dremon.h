/* Dremon: the recording writer. Turns media frames (video frames with their 40-byte head,
 * media audio frames) into files: MP4 (video copied, audio re-encoded as AAC at 8000 Hz
 * stereo), AVI (through the AVI recorder) or WAV (decoded audio), chosen by the file name's
 * extension, with files split by time and named by a callback or as "base_N.ext".
 *
 * A writer is used by one thread at a time; different writers may be used from different
 * threads. Results are the writers' own: 0 written, 1 dropped without a fault (nothing
 * decoded, a frame before the first key frame, audio before the video has begun), so that
 * a caller never takes a dropped frame for a written one; negative values failures. */
#ifndef DREMON_DREMON_H
#define DREMON_DREMON_H

#define DREMON_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DremonImpl* hDremon;

/* Names the next file of a split recording: writes a zero-terminated path into the
 * 1024-byte zeroed buffer and answers 0 to have it used; any other answer (or a buffer
 * left without a zero byte) falls back to the built-in "base_N.ext". */
typedef int (*CreateFilePathCallback)(hDremon writer, char* buffer, void* user);

/* Starts the AVI recorder and the audio decoder set with the plug-in directory (or NULL);
 * counted. 0. */
DREMON_API int Dremon_Startup(const char* pluginDir);
DREMON_API void Dremon_Cleanup(void);

/* 0 with *out set; -1 when the name ends in none of .mp4, .wav, .avi (any case); else the
 * writer's open error (WAV -2: the file cannot be created; AVI -1). */
DREMON_API int Dremon_Open(const char* path, hDremon* out);
/* Finishes the files and frees the writer: 0, or a negative code when the file could not
 * be finished. */
DREMON_API int Dremon_Close(hDremon h);

DREMON_API int Dremon_PumpVideoFrame(hDremon h, const void* frame, int length);
DREMON_API int Dremon_PumpAudioFrame(hDremon h, const void* frame, int length);
DREMON_API int Dremon_PumpCallAudioFrame(hDremon h, const void* frame, int length);
DREMON_API int Dremon_SetAudioOnly(hDremon h);
/* Split length in seconds of the frames' wall clock; 0 never splits. A file goes on past
 * the length until the next key frame, which begins the next file. */
DREMON_API int Dremon_SetMaxFileLength(hDremon h, unsigned int seconds);
DREMON_API int Dremon_SetPrivateData(hDremon h, const char* text);
DREMON_API int Dremon_SetCreateFilePathCallback(hDremon h, CreateFilePathCallback callback, void* user);

/* What the writer holds by its own count, for a caller that bounds it: *fileBytes its files
 * take on disk once finished as they stand (every file of the recording so far: data,
 * buffered data and index), *indexBytes of memory that grows with the frames written (the
 * current file's index, kept until the file is finished). Either may be NULL. 0, or -1
 * without a writer. */
DREMON_API int Dremon_GetHeldBytes(hDremon h, unsigned long long* fileBytes, unsigned long long* indexBytes);

#ifdef __cplusplus
}
#endif

#endif
