// The capturer layer: 16-bit mono PCM from the default microphone at the instance's rate
// (8000 or 16000 Hz), in reads of one packet. Three capturers stand behind one class:
// - the waveIn role: ALSA capture at the instance's rate, mono, through ALSA's plug layer,
//   which converts whatever the device gives as the wave mapper does;
// - the WASAPI role: ALSA capture at the device's own rate and channels (48000 Hz when it
//   offers it, else the nearest, at most 2 channels), converted by the rate converter;
// - the voice-capture DMO role, which has no counterpart here: it refuses to open, and the
//   open sequence never chooses it anyway.
// The device is ALSA's "default" capture PCM. Diagnostics go to the console as text lines.
//
// Threads: open and close on the caller's thread, start, read and stop on the capture
// thread, never at the same time.
#pragma once

#include <cstdint>
#include <memory>

#include "audiodev/audio_device.h"

class AudioCapturerImpl {
 public:
  AudioCapturerImpl(int channels, int sample_rate, int bits) : channels_(channels), rate_(sample_rate), bits_(bits) {}
  virtual ~AudioCapturerImpl() = default;
  AudioCapturerImpl(const AudioCapturerImpl&) = delete;
  AudioCapturerImpl& operator=(const AudioCapturerImpl&) = delete;

  // Refuses (-2) a read size that is not a positive, whole number of frames of at most one
  // second; otherwise keeps it: 0.
  virtual int open(int read_bytes);
  virtual int close() = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  // 0 with *bytes = the bytes delivered (one packet), 1 nothing yet, negative error.
  virtual int read(void* buf, int* bytes) = 0;
  // Sleeps until the next read may deliver, or wake_fd (when >= 0) is readable, for at
  // most timeout_ms: 0 ready or woken, 1 timed out, negative error (the capturer cannot
  // wait: the caller sleeps instead).
  virtual int wait(int timeout_ms, int wake_fd) {
    (void)timeout_ms, (void)wake_fd;
    return -1;
  }
  // How many times the device lost captured frames so far (see CaptureStream::gaps).
  virtual std::uint64_t gaps() const { return 0; }

  bool cancels_echo() const { return own_aec_; }
  int read_bytes() const { return read_bytes_; }

 protected:
  const int channels_;
  const int rate_;
  const int bits_;
  int read_bytes_ = 0;
  bool own_aec_ = false;  // none of the capturers here cancels echo itself
};

// The three capturers on a device back end (the ALSA one in the library).
std::unique_ptr<AudioCapturerImpl> make_dmo_capturer(int channels, int sample_rate, int bits);
std::unique_ptr<AudioCapturerImpl> make_wavin_capturer(audiodev::AudioBackend& backend, int channels, int sample_rate,
                                                       int bits);
std::unique_ptr<AudioCapturerImpl> make_wasapi_capturer(audiodev::AudioBackend& backend, int channels, int sample_rate,
                                                        int bits);

// The open sequence on a back end: AudioCapturer_Open's results.
int open_capturer(audiodev::AudioBackend& backend, AudioCapturerImpl** out, int read_bytes, int sample_rate);

extern "C" {
// The capturer layer's start-up (COM's in its first home): nothing to start here; 0.
int AudioCapturer_Startup(void);
void AudioCapturer_Cleanup(void);
// The waveIn role, else the WASAPI role, on the default device: 0; -2 for reads of 16001
// bytes or more; else the WASAPI role's error.
int AudioCapturer_Open(AudioCapturerImpl** out, int readBytes, int sampleRate);
void AudioCapturer_Close(AudioCapturerImpl* capturer);
// 0 with *ownAec = whether the capturer cancels echo itself; -1 without capturer.
int AudioCapturer_HasAEC(AudioCapturerImpl* capturer, int* ownAec);
// The capturer's result; -4 without capturer.
int AudioCapturer_Start(AudioCapturerImpl* capturer);
void AudioCapturer_Stop(AudioCapturerImpl* capturer);
int AudioCapturer_Read(AudioCapturerImpl* capturer, void* buf, int* bytes);
}
