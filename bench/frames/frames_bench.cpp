// Throughput of cutting frames into channel packets and putting them together again, for
// frames of 1080p video sizes, beside a plain copy of the same bytes (the one copy the
// sender must make anyway).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "media/video_frame.h"
#include "wbtwire/wire.h"

namespace {

// Fills each byte with the low eight bits of i * 31 and then sets byte 8 to 1, so len must be
// larger than 8; every size in Sizes is.
std::vector<std::uint8_t> frame_of(std::size_t len) {
  std::vector<std::uint8_t> f(len);
  for (std::size_t i = 0; i < len; ++i) f[i] = static_cast<std::uint8_t>(i * 31);
  f[8] = 1;
  return f;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);  // inter frame, key frame, producer maximum
}

// The baseline: one memcpy of the whole frame per iteration. ClobberMemory makes the copied bytes
// count as read, so the compiler cannot drop the copy.
void BM_CopyOnly(benchmark::State& st) {
  const auto f = frame_of(st.range(0));
  std::vector<std::uint8_t> out(f.size());
  for (auto _ : st) {
    std::memcpy(out.data(), f.data(), f.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_CopyOnly)->Apply(Sizes);

void BM_Packetize(benchmark::State& st) {
  const auto f = frame_of(st.range(0));
  wbtwire::FrameSender tx;
  for (auto _ : st) {
    // load is called on every iteration so that each pass cuts the same frame again from its
    // start. The inner loop runs until next_packet returns an empty span, and n adds up the packet
    // sizes, framing bytes included.
    tx.load(f, wbtwire::kVideo, 1);
    std::size_t n = 0;
    for (auto p = tx.next_packet(); !p.empty(); p = tx.next_packet()) n += p.size();
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Packetize)->Apply(Sizes);

void BM_Reassemble(benchmark::State& st) {
  const auto f = frame_of(st.range(0));
  wbtwire::FrameSender tx;
  tx.load(f, wbtwire::kVideo, 1);
  std::vector<std::vector<std::uint8_t>> packets;
  // The frame is cut once, before timing starts, and each packet is copied into its own vector, so
  // the timed loop measures only reassembly.
  for (auto p = tx.next_packet(); !p.empty(); p = tx.next_packet()) packets.emplace_back(p.begin(), p.end());
  wbtwire::FrameAssembler rx;
  for (auto _ : st) {
    for (const auto& p : packets) {
      // The first 8 bytes of each packet are its header; only the bytes after them go to
      // on_tcp_packet as payload.
      const auto h = wbtwire::read_packet_header(std::span<const std::uint8_t, 8>(p.data(), 8));
      rx.on_tcp_packet(h, std::span(p).subspan(8));
    }
    benchmark::DoNotOptimize(rx.frame().data.data());
    // Releasing the finished frame lets the next iteration assemble from an empty state.
    rx.release();
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_Reassemble)->Apply(Sizes);

void BM_VideoHeadAndCopy(benchmark::State& st) {
  // The picture is shortened by the head size, so the head plus the picture add up to the
  // benchmark's argument.
  const auto pic = frame_of(st.range(0) - media::kVideoHeadTotal);
  std::vector<std::uint8_t> buf(media::kVideoBufferSize);
  for (auto _ : st) {
    const int n = media::build_producer_video_frame(buf, {1, 2, 1, 1920, 1080, 5}, pic);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_VideoHeadAndCopy)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
