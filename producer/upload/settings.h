#pragma once
// Process-wide settings of the upload: the reliable-UDP sender's tuning (changed at run time
// by the producer's console, read at every use), the initial transmit bitrate and the audio
// priority time. Every producer of the process shares them; everything else of the upload
// belongs to one producer.
#include <atomic>

namespace zrp::upload {

extern std::atomic<int> g_XRU_iFlowctrlMode;     // 1: pace each channel at its computed rate
extern std::atomic<int> g_XRU_iTargetDelay;      // 1: target from the minimum delay, else fixed ms
extern std::atomic<int> g_XRU_iMinDelay;         // ms
extern std::atomic<int> g_XRU_iDropRate;         // percent
extern std::atomic<int> g_XRU_iInitSendBitrate;  // kbit/s
extern std::atomic<int> g_XRU_iMaxSendBitrate;   // kbit/s
extern std::atomic<int> g_XRU_iXRUPacketLen;     // payload bytes per KD2
extern std::atomic<int> g_XRU_iCBRate;           // growth: (value - 100) percent per step
extern std::atomic<int> g_XRU_iLocalFlag;        // reported only
extern std::atomic<int> g_XRU_bSaveMoneyMode;    // reported only

// The settings as the sender uses them, held to ranges in which it keeps working whatever
// the console set: pieces 1..1484 bytes, bitrates at least 64 kbit/s, growth 100..500.
int xruPieceLen();
int xruMaxSendBitrate();
int xruInitSendBitrate();
int xruCBRate();

// Configured transmit bitrate (kbit/s, 512) and the queue span that holds back video
// (ms, 32000): ZRP_SetInitTransBitrate and ZRP_SetAudioPriTime.
extern std::atomic<int> g_initTransBitrate;
extern std::atomic<int> g_videoTransDelay;

}  // namespace zrp::upload
