#pragma once
// The upload's settings: the reliable-UDP sender's tuning, one record per producer (its
// console's tuning commands and its uploader's mode set it; the sender reads it at every
// use), and the two process-wide values the application sets through the producer's API:
// the initial transmit bitrate and the audio priority time.
#include <atomic>

namespace zrp::upload {

struct XRUTuning {
  int flowctrlMode = 0;       // 1: pace each channel at its computed rate
  int targetDelay = 1;        // 1: target from the minimum delay, else fixed ms
  int minDelay = 300;         // ms
  int dropRate = 10;          // percent
  int initSendBitrate = 64;   // kbit/s
  int maxSendBitrate = 4000;  // kbit/s
  int packetLen = 1024;       // payload bytes per KD2
  int cbRate = 105;           // growth: (value - 100) percent per step
  int localFlag = 0;          // reported only
  int saveMoneyMode = 0;      // reported only

  // The values as the sender uses them, held to ranges in which it keeps working whatever
  // was set: pieces 1..1484 bytes, bitrates at least 64 kbit/s, growth 100..500.
  int pieceLen() const;
  int maxSend() const;
  int initSend() const;
  int growth() const;
};

// Configured transmit bitrate (kbit/s, 512) and the queue span that holds back video
// (ms, 32000): ZRP_SetInitTransBitrate and ZRP_SetAudioPriTime.
extern std::atomic<int> g_initTransBitrate;
extern std::atomic<int> g_videoTransDelay;

}  // namespace zrp::upload
