/* The AVI recorder: the frames of one stream into one AVI file. Video payloads (H.264 or
 * H.265 Annex-B) are stored as they come from the first key frame on; audio frames are
 * decoded to 16-bit mono PCM into one stream for the stream's own audio and one for the
 * talk audio; timestamp gaps are filled (4-byte filler video samples, silence blocks) so
 * the streams stay aligned. A static library linked into the render library and the
 * recording writer; not exported by either.
 *
 * Every call runs under the process-wide recorder lock of the library copy that carries
 * it, so recordings of several callers never overlap inside the AVI writer. */
#ifndef AVIRECORDER_AVI_RECORDER_H
#define AVIRECORDER_AVI_RECORDER_H

#include "audiocodec/audio_frame_decoder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AviRecorder AviRecorder;

/* Global start and stop, reference counted. Audio plug-in mode follows the decoder set's
 * own start-up (AudioFrameDecoder_Startup), which the carrying library makes with the same
 * directory. Start answers 0. */
int AviRecorder_Startup(const char *pluginDir);
void AviRecorder_Cleanup(void);

/* Creates (or empties) the file and both audio decoder states: 0, or -1 with nothing left
 * open. */
int AviRecorder_Open(const char *path, AviRecorder **out);
/* Finishes the file (index, header, sizes) and frees the recorder. 0, or -5 when the file
 * could not be finished. */
int AviRecorder_Close(AviRecorder *rec);
/* Audio-only: video frames are refused (-1) and audio does not wait for video. */
int AviRecorder_SetAudioOnly(AviRecorder *rec, int on);

/* A video frame with its 40-byte head. 0 written; 1 not written because the AVI writer
 * has no room for another stream; -1 audio-only recorder; -2 frame rate, width or height
 * differ from the video stream's; -3 no video stream can be made for this frame (producer
 * other than 1, unknown codec, frame rate 0, frame shorter than its head) or the recording
 * waits for its first key frame, from which the video stream is made; -4 the file would
 * pass AVI 1.0's 2 GiB (nothing written); -5 the write failed. */
int AviRecorder_WriteVideo(AviRecorder *rec, const void *frame, int length);
/* A media audio frame of the stream's own audio (WriteAudio) or of the talk audio
 * (WriteCallAudio). 0 written; 1 dropped because video has not started (or no room for
 * another stream), so a caller never counts it as recorded; -3 the frame is
 * malformed, decodes to nothing, or has rate or bits 0; -2 its PCM block size or rate
 * differs from the stream's; -4 and -5 as for video. */
int AviRecorder_WriteAudio(AviRecorder *rec, const void *frame, int length);
int AviRecorder_WriteCallAudio(AviRecorder *rec, const void *frame, int length);

/* What the file holds so far: *fileBytes it takes on disk once finished as it stands (head,
 * chunks, index), *indexBytes of memory its index holds until the file is finished. 0, or -1
 * without a recorder. */
int AviRecorder_GetSizes(AviRecorder *rec, unsigned long long *fileBytes, unsigned long long *indexBytes);

/* 1 when nothing has gone into the file yet (no video from a key frame, no audio), else 0. */
int AviRecorder_IsEmpty(AviRecorder *rec);

/* Decodes one media audio frame with the given decoder set: the PCM bytes (*pcm points
 * into the set's buffer), or -1 when the frame is refused or decodes to nothing. */
int AviRecorder_DecodeAudio(AudioFrameDecoder *decoder, const void *frame, int length, short **pcm);

#ifdef __cplusplus
}
#endif

#endif
