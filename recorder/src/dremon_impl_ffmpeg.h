// The MP4 writer: the file is made at the first key frame; video is copied, audio of the
// device (source 0) and of the talk (source 1) decoded and muxed as a stereo AAC track.
// Files are split by time and on a change of picture size.
#pragma once

#include <cstdint>
#include <string>

#include "audiocodec/audio_frame_decoder.h"
#include "dremon_impl.h"
#include "mp4/muxer.h"

// Decodes one media audio frame: 0 with *pcm (in the decoder's buffer) and *bytes set, 1
// when nothing was decoded.
int decodeAudioFrame(AudioFrameDecoder* decoder, const std::uint8_t* frame, int length, const std::int16_t** pcm,
                     int* bytes);

class DremonImpl_ffmpeg : public DremonImpl {
 public:
  ~DremonImpl_ffmpeg() override;
  static int startup(const char* pluginDir) {
    AudioFrameDecoder_Startup(pluginDir);
    return 0;
  }
  static void cleanup() { AudioFrameDecoder_Cleanup(); }

  // Keeps the path, makes the decoders, waits for a key frame: 0, or -1 without decoders.
  int open(const char* path) override;
  // Finishes the file: 0, or the code of a file that could not be finished.
  int close() override;
  int setAudioOnly() override { return 0; }
  int setMaxFileLength(std::uint32_t length) override {
    split_.setLength(length);
    return 0;
  }
  // 0 written; 1 dropped (before the first key frame, or a frame of another size that is no
  // key frame); -1 malformed frame or no file could be made for the
  // key frame (the next key frame tries the next name); -3 producer other than 1; -47 the
  // split could not reopen; the muxer's write codes (also of a file finished at a split).
  int pumpVideoFrame(const std::uint8_t* frame, int length) override;
  // 0; 1 nothing decoded, or dropped by the muxer; -9 (device audio) or -1 (talk audio)
  // before the file exists; -1 malformed frame; the muxer's audio codes.
  int pumpAudioFrame(const std::uint8_t* frame, int length) override { return pumpAudio(0, frame, length); }
  int pumpCallAudioFrame(const std::uint8_t* frame, int length) override { return pumpAudio(1, frame, length); }
  // Keeps at most 1023 characters; not written into the file.
  int setPrivateData(const char* text) override;
  // The muxer's count for the current file, and the sizes of the files finished before it.
  Held held() const override;

 private:
  int pumpAudio(int source, const std::uint8_t* frame, int length);
  int startFile(const std::uint8_t* frame, int length);
  void freeDecoders();

  dremon::Muxer muxer_;
  bool hevc_ = false;
  int height_ = 0, width_ = 0;
  AudioFrameDecoder* decoders_[2] = {nullptr, nullptr};
  bool waitingForKeyFrame_ = true;
  std::string privateData_;
  dremon::SplitClock split_;
  std::string path_;
  std::uint64_t finishedBytes_ = 0;   // the files of this recording finished before this one
  bool toldForeignProducer_ = false;  // the refusal of another producer's key frame is printed once
};
