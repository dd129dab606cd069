/*
 * Runs the open sequence and wraps the chosen capturer behind null-checking C entry points. A read
 * size is checked twice: first against the fixed 16001-byte limit, then by each capturer's open
 * against its frame size and one second of audio. The DMO object is only built and discarded. The
 * waveIn capturer is tried first and the WASAPI one only when it fails. AudioCapturer_Open hands
 * out an owning raw pointer that AudioCapturer_Close must get back to close and delete it.
 */
#include "audiocapturer/audio_capturer.h"

#include "audiodev/alsa_backend.h"
#include "audiodev/diag.h"

using audiodev::diag_printf;

int AudioCapturerImpl::open(int read_bytes) {
  // Worked in long long so the products cannot overflow int. For mono 16-bit at 16000 Hz, a frame
  // is 2 bytes and a second is 32000 bytes: 320 passes, while 321 (not whole frames) and 32002
  // (over a second) give -2.
  const long long frame = static_cast<long long>(channels_) * bits_ / 8;
  const long long second = frame * rate_;
  if (frame <= 0 || read_bytes <= 0 || read_bytes > second || read_bytes % frame != 0) return -2;
  read_bytes_ = read_bytes;
  return 0;
}

int open_capturer(audiodev::AudioBackend& backend, AudioCapturerImpl** out, int read_bytes, int sample_rate) {
  diag_printf("AudioCapturer_Open.. \r\n");
  // This limit holds before any capturer is built; 16000 bytes is half a second at 16000 Hz mono.
  if (read_bytes >= 16001) {
    diag_printf("AudioCapturer_Open failed! 1\r\n");
    return -2;
  }
  // The echo-cancelling capture object is built but never tried.
  make_dmo_capturer(1, sample_rate, 16).reset();
  diag_printf("AudioCapturer_Open AudioCapturerImpl_dmo::open failed! ret=%d\r\n", -1);

  std::unique_ptr<AudioCapturerImpl> capturer = make_wavin_capturer(backend, 1, sample_rate, 16);
  int ret = capturer->open(read_bytes);
  if (ret != 0) {
    diag_printf("AudioCapturer_Open AudioCapturerImpl_wavin::open failed! ret=%d\r\n", ret);
    // Replacing the pointer destroys the waveIn capturer, whose destructor closes its stream. A
    // size refused with -2 by waveIn is refused again here, so -2 reaches the caller.
    capturer = make_wasapi_capturer(backend, 1, sample_rate, 16);
    ret = capturer->open(read_bytes);
    if (ret != 0) {
      diag_printf("AudioCapturer_Open AudioCapturerImpl_wasapi::open failed! ret=%d\r\n", ret);
      return ret;
    }
  }
  *out = capturer.release();
  diag_printf("AudioCapturer_Open ok. \r\n");
  return 0;
}

extern "C" {

int AudioCapturer_Startup(void) { return 0; }

void AudioCapturer_Cleanup(void) {}

int AudioCapturer_Open(AudioCapturerImpl** out, int readBytes, int sampleRate) {
  // A null out gives -2 before anything is logged.
  if (!out) return -2;
  return open_capturer(audiodev::alsa_backend(), out, readBytes, sampleRate);
}

void AudioCapturer_Close(AudioCapturerImpl* capturer) {
  if (!capturer) return;
  capturer->close();
  delete capturer;
}

int AudioCapturer_HasAEC(AudioCapturerImpl* capturer, int* ownAec) {
  if (!capturer || !ownAec) return -1;
  *ownAec = capturer->cancels_echo() ? 1 : 0;
  return 0;
}

int AudioCapturer_Start(AudioCapturerImpl* capturer) { return capturer ? capturer->start() : -4; }

void AudioCapturer_Stop(AudioCapturerImpl* capturer) {
  if (capturer) capturer->stop();
}

int AudioCapturer_Read(AudioCapturerImpl* capturer, void* buf, int* bytes) {
  if (!capturer) return -4;
  if (!buf || !bytes) return -2;
  return capturer->read(buf, bytes);
}

}  // extern "C"
