// The AVI writer: hands every frame to the AVI recorder and adds the file names and the
// split of a long recording. Key frames, streams, audio decoding and gap filling are the
// recorder's.
#pragma once

#include <string>

#include "avirecorder/avi_recorder.h"
#include "dremon_impl.h"

class DremonImpl_Glenmor : public DremonImpl {
 public:
  ~DremonImpl_Glenmor() override;
  static int startup(const char* pluginDir) { return AviRecorder_Startup(pluginDir); }
  static void cleanup() { AviRecorder_Cleanup(); }

  // Opens the recorder on the next name: 0, or -1 (no name, a symbolic link there, or the
  // recorder's refusal).
  int open(const char* path) override;
  // 0, or the recorder's -5 when the file could not be finished.
  int close() override;
  // 0; -2 without a recorder. Kept for every later file of the recording.
  int setAudioOnly() override;
  int setMaxFileLength(std::uint32_t length) override {
    split_.setLength(length);
    return 0;
  }
  // The recorder's result; -1 reopening failed; -2 no recorder; -3 shorter than its head.
  int pumpVideoFrame(const std::uint8_t* frame, int length) override;
  int pumpAudioFrame(const std::uint8_t* frame, int length) override;
  int pumpCallAudioFrame(const std::uint8_t* frame, int length) override;
  int setPrivateData(const char*) override { return 0; }
  // The recorder's count for the current file, and the sizes of the files finished before it.
  Held held() const override;

 private:
  int openNext();
  int closeRecorder();
  // On the 2 GiB refusal (-4) the recording goes on in the next file, as at a split.
  using Write = int (*)(AviRecorder*, const void*, int);
  int writeOrContinue(Write write, const std::uint8_t* frame, int length, std::uint32_t seconds);

  AviRecorder* recorder_ = nullptr;
  dremon::SplitClock split_;
  std::string path_;
  bool audioOnly_ = false;
  std::uint64_t finishedBytes_ = 0;  // the files of this recording finished before this one
};
