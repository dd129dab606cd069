#pragma once
// The uploader as the producer core and the configuration service call it. Process-wide,
// run under the instance lock of the producer that drives it. Results 1004 and 1006 are
// platform error codes that the set handlers pass on.
//
// Until the reliable-UDP upload is built these calls are stand-ins: they keep the settings
// and succeed, and no stream is ever started.
namespace zrp::upload {

// Each registered producer takes the uploader with Init and lets it go with Fini; it stays
// started while one holds it.
int Uploader_Init(int ivCount, int iaCount);
void Uploader_Fini();
int Uploader_Timer();
int Uploader_SetPUID(const char* puid);
// 1 Wired, 2 Wireless, 3 Adaptive (flow control and bitrate adjustment on).
int Uploader_SetUploadMode(int mode);
int Uploader_SetABRPriority(int idx, const char* value);
int Uploader_SetTargetBitrate(int idx, const char* value);
int Uploader_SetTargetFrameRate(int idx, const char* value);
int Uploader_SetEnableAudio(int idx, const char* value);
void Uploader_DeleteAllStreams();
// The media road under Wireless and Adaptive transports. StartStream: 0, 1005 a type other
// than "IV" or "IA", 1006 not started. WriteFrame: 0 queued or dropped, 1 not now, -1 no
// such stream or not started.
int Uploader_StartStream(const char* type, int idx, const char* addr, const char* port, const char* token);
void Uploader_DeleteStream(int idx);
int Uploader_SetResolution(int idx, int pixels);
int Uploader_WriteFrame(const char* type, int idx, const unsigned char* frame, int len, int key,
                        unsigned short frameNo, int videoFlag);
// Process-wide settings of every producer in the process.
void Uploader_SetInitTransBitrate(int kbps);
void Uploader_SetAudioPriTime(int ms);

}  // namespace zrp::upload
