// AudioProcess_Process per 10-ms block of speech at 8000 and 16000 Hz against the bare
// webrtc calls that it makes (the far-end frame analysed, the stream delay and analog level
// set, the near-end frame processed, the level read back), with the same configuration, in
// the same run. Both see the same speech as near end and an empty far end, as the gateway
// runs it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audioprocess/audio_process.h"
#include "test_media.h"

// webrtc's headers need the defines of its pkg-config file.
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace {

constexpr int kBlocks = 500;  // 5 s

std::vector<std::int16_t> near_end(int rate) {
  const auto& s = testmedia::speech(rate);
  return std::vector<std::int16_t>(s.begin(), s.begin() + kBlocks * rate / 100);
}

void Ours(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  const auto speech = near_end(rate);
  AudioProcess* h = nullptr;
  AudioProcess_Create(rate, &h);
  std::vector<std::int16_t> pcm(block);
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(pcm.data(), speech.data() + at, block * 2);
    benchmark::DoNotOptimize(AudioProcess_Process(h, pcm.data(), static_cast<int>(block)));
    at = (at + block) % speech.size();
  }
  AudioProcess_Destroy(h);
  state.SetItemsProcessed(state.iterations());
}

void BareWebrtc(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::size_t block = static_cast<std::size_t>(rate / 100);
  const auto speech = near_end(rate);
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->level_estimator()->Enable(true);
  apm->echo_cancellation()->Enable(true);
  apm->echo_cancellation()->enable_metrics(true);
  apm->echo_control_mobile()->Enable(true);
  apm->echo_control_mobile()->enable_comfort_noise(true);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->gain_control()->set_analog_level_limits(0, 255);
  apm->gain_control()->Enable(true);
  apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveAnalog);
  apm->high_pass_filter()->Enable(true);
  apm->noise_suppression()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->voice_detection()->Enable(true);
  apm->voice_detection()->set_likelihood(webrtc::VoiceDetection::kVeryLowLikelihood);
  const auto mono = webrtc::AudioProcessing::kMono;
  apm->Initialize(rate, rate, rate, mono, mono, mono);
  webrtc::AudioFrame far, near;
  const std::vector<std::int16_t> zeros(block, 0);
  int level = 127;
  std::size_t at = 0;
  for (auto _ : state) {
    far.UpdateFrame(0, 0, zeros.data(), block, rate, webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                    1);
    apm->AnalyzeReverseStream(&far);
    near.UpdateFrame(0, 0, speech.data() + at, block, rate, webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, 1);
    apm->set_stream_delay_ms(150);
    apm->gain_control()->set_stream_analog_level(level);
    apm->ProcessStream(&near);
    level = apm->gain_control()->stream_analog_level();
    benchmark::DoNotOptimize(apm->voice_detection()->stream_has_voice());
    at = (at + block) % speech.size();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Ours)->Arg(8000)->Arg(16000);
BENCHMARK(BareWebrtc)->Arg(8000)->Arg(16000);

BENCHMARK_MAIN();
