#pragma once
// The upload's settings, one record per producer: the reliable-UDP sender's tuning (its
// console's tuning commands and its uploader's mode set it; the sender reads it at every
// use) and the two values the application sets through the producer's API, the initial
// transmit bitrate and the audio priority time (its uploaders read them at every use).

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
  // The uploader's configured transmit bitrate (kbit/s): its start value and what it falls
  // back to without a session (ZRP_SetInitTransBitrate).
  int initTransBitrate = 512;
  // How far (ms) the uploader's queue may span before further video is held back
  // (ZRP_SetAudioPriTime).
  int videoTransDelay = 32000;

  // The values as the sender uses them, held to ranges in which it keeps working whatever
  // was set: pieces 1..1484 bytes, bitrates at least 64 kbit/s, growth 100..500.
  int pieceLen() const;
  int maxSend() const;
  int initSend() const;
  int growth() const;
};

}  // namespace zrp::upload
