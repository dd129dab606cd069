// Decodes captured media audio frames for the end-to-end checks:
//   capture_judge_tool dvi4 RECORDS OUT.raw    DVI4 sub-frames through spandsp
//   capture_judge_tool decode RECORDS OUT.raw  every frame through the codec library's decoder set
//   capture_judge_tool hpf RATE IN.raw OUT.raw  raw PCM through webrtc's high-pass filter alone,
//     the one component of the processing that stays on when every switch is off
// RECORDS holds frames as [u32 LE length][bytes] (length 0: a silence frame, skipped).
// OUT gets raw 16-bit mono PCM. Prints the number of frames decoded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// webrtc's headers need the defines of its pkg-config file; they come
// before spandsp's, whose telephony.h redefines lrint.
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

// spandsp's headers take the fixed-width types as given, and telephony.h comes first.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/ima_adpcm.h>
// clang-format on

#include "audiocodec/audio_frame_decoder.h"
#include "media/bytes.h"
#include "test_media.h"
#include "testsupport/records.h"

namespace {

int high_pass(int rate, const char* in_path, const char* out_path) {
  testmedia::Pcm pcm = testmedia::read_pcm(in_path);
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->echo_cancellation()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->noise_suppression()->Enable(false);
  apm->voice_detection()->Enable(false);
  apm->high_pass_filter()->Enable(true);
  const auto mono = webrtc::AudioProcessing::kMono;
  if (apm->Initialize(rate, rate, rate, mono, mono, mono) != 0) return 1;
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  webrtc::AudioFrame frame;
  for (std::size_t at = 0; at + block <= pcm.size(); at += block) {
    frame.UpdateFrame(0, 0, pcm.data() + at, block, rate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
    if (apm->ProcessStream(&frame) != 0) return 1;
    std::memcpy(pcm.data() + at, frame.data_, block * 2);
  }
  testmedia::write_pcm(out_path, pcm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "hpf") == 0) return high_pass(std::atoi(argv[2]), argv[3], argv[4]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: see the head of capture_judge_tool.cpp\n");
    return 2;
  }
  auto frames = testsupport::read_records(argv[2]);
  std::erase_if(frames, [](const testsupport::Bytes& f) { return f.empty(); });
  testmedia::Pcm out;
  int decoded = 0;
  if (std::strcmp(argv[1], "dvi4") == 0) {
    // Fixed form: sub-frames of `size` bytes from offset 28; each an AudioSubFrameHead, the
    // 4-byte voice frame head, then the RFC 3551 block (predictor state and 4-bit codes).
    ima_adpcm_state_t* dec = ima_adpcm_init(nullptr, IMA_ADPCM_DVI4, 0);
    for (const auto& f : frames) {
      if (f.size() < 28) continue;
      const std::size_t size = media::bytes::get_le16(f.data() + 12), count = media::bytes::get_le16(f.data() + 18);
      for (std::size_t i = 0; i < count && 28 + (i + 1) * size <= f.size(); ++i) {
        const std::uint8_t* block = f.data() + 28 + i * size + 8;
        const int block_bytes = static_cast<int>(size) - 8;
        testmedia::Pcm pcm(static_cast<std::size_t>(block_bytes - 4) * 2);
        const int n = ima_adpcm_decode(dec, pcm.data(), block, block_bytes);
        out.insert(out.end(), pcm.begin(), pcm.begin() + n);
      }
      ++decoded;
    }
    ima_adpcm_free(dec);
  } else {
    AudioFrameDecoder_Startup(nullptr);
    AudioFrameDecoder* set = AudioFrameDecoder_Create();
    for (const auto& f : frames) {
      short* pcm = nullptr;
      const int n = AudioFrameDecoder_Decode(set, f.data(), static_cast<int>(f.size()), 0, &pcm);
      if (n > 0) {
        out.insert(out.end(), pcm, pcm + n / 2);
        ++decoded;
      }
    }
    AudioFrameDecoder_Delete(set);
    AudioFrameDecoder_Cleanup();
  }
  testmedia::write_pcm(argv[3], out);
  std::printf("%d\n", decoded);
  return 0;
}
