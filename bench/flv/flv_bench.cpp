// Muxing cost per picture: our FLV muxer (frame in, tag bytes read out into a play's
// buffer) beside libavformat's FLV muxer (Annex-B packet in, bytes written to a memory
// sink), on the same Annex-B pictures in the same run: synthetic pictures of three sizes,
// and, with FLV_BENCH_CLIP=<records> (bench/datachannel/make_clip_records.py), the access
// units of a real x264 clip in turn.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "flv/flv_muxer.h"
#include "media/media_frame_head.h"
#include "media/video_frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02,
                    0x27, 0xE5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};

// Pushed byte by byte: GCC 12 warns wrongly about inserting a braced list.
void start_code(Bytes& out) {
  for (int i = 0; i < 3; ++i) out.push_back(0);
  out.push_back(1);
}

// A picture of four slices with bytes that never form a start code, as an encoder's
// emulation prevention guarantees.
Bytes picture(std::size_t size, bool key) {
  Bytes out;
  auto unit = [&out](std::uint8_t header, std::size_t n, std::uint32_t seed) {
    start_code(out);
    out.push_back(header);
    for (std::size_t i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      out.push_back(static_cast<std::uint8_t>(1 + (seed >> 24) % 255));
    }
  };
  if (key) {
    start_code(out);
    out.insert(out.end(), kSps.begin(), kSps.end());
    start_code(out);
    out.insert(out.end(), kPps.begin(), kPps.end());
  }
  for (std::uint32_t s = 0; s < 4; ++s) unit(key ? 0x65 : 0x41, size / 4, s + 1);
  return out;
}

Bytes video_frame(const Bytes& pic, std::uint32_t ts, bool key) {
  Bytes f(media::kVideoHeadTotal + pic.size());
  media::VideoFrameHead v;
  v.width = 1920;
  v.height = 1080;
  v.codec = 4;
  media::write_video_frame(f, media::MediaFrameHead{0, ts, static_cast<std::uint8_t>(key)}, v, pic);
  return f;
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(16 << 10)->Arg(64 << 10)->Arg(256 << 10);  // small and large inter pictures, key picture
}

void BM_OurFlvMuxer(benchmark::State& st) {
  const std::size_t size = static_cast<std::size_t>(st.range(0));
  const Bytes first = video_frame(picture(1024, true), 0, true);
  const Bytes frame = video_frame(picture(size, false), 40, false);
  auto muxer = gw::FlvMuxer::create();
  Bytes buffer(0x80000);  // the play's buffer
  std::size_t len = buffer.size();
  muxer->write_frame(1, first.data(), first.size());
  muxer->read(buffer.data(), len);
  std::size_t out = 0;
  for (auto _ : st) {
    muxer->write_frame(1, frame.data(), frame.size());
    len = buffer.size();
    muxer->read(buffer.data(), len);
    out += len;
    benchmark::DoNotOptimize(buffer.data());
  }
  benchmark::DoNotOptimize(out);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * frame.size()));
}
BENCHMARK(BM_OurFlvMuxer)->Apply(Sizes);

struct Sink {
  Bytes bytes = Bytes(0x80000);
  std::size_t used = 0;
};

int sink_write(void* opaque, std::uint8_t* buf, int n) {
  auto* s = static_cast<Sink*>(opaque);
  if (s->used + static_cast<std::size_t>(n) > s->bytes.size()) s->used = 0;  // keep only the newest
  std::memcpy(s->bytes.data() + s->used, buf, static_cast<std::size_t>(n));
  s->used += static_cast<std::size_t>(n);
  return n;
}

// libavformat's FLV muxer with one 1080p H.264 stream (Annex-B extradata, so that it
// converts to length-prefixed units itself, as ours does) writing into `sink`, its header
// written; null when it cannot be made.
AVFormatContext* open_flv(const Bytes& extradata, Sink& sink) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "flv", nullptr) < 0) return nullptr;
  AVStream* vs = avformat_new_stream(oc, nullptr);
  vs->time_base = AVRational{1, 1000};
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = AV_CODEC_ID_H264;
  vs->codecpar->width = 1920;
  vs->codecpar->height = 1080;
  vs->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(vs->codecpar->extradata, extradata.data(), extradata.size());
  vs->codecpar->extradata_size = static_cast<int>(extradata.size());
  constexpr int kIoSize = 64 << 10;
  auto* io_buf = static_cast<std::uint8_t*>(av_malloc(kIoSize));
  oc->pb = avio_alloc_context(io_buf, kIoSize, 1, &sink, nullptr, sink_write, nullptr);
  oc->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_write_header(oc, nullptr) < 0) {
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
    return nullptr;
  }
  return oc;
}

void close_flv(AVFormatContext* oc) {
  av_write_trailer(oc);
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
}

void BM_LibavformatFlv(benchmark::State& st) {
  const std::size_t size = static_cast<std::size_t>(st.range(0));
  const Bytes pic = picture(size, false);
  Bytes extradata;
  start_code(extradata);
  extradata.insert(extradata.end(), kSps.begin(), kSps.end());
  start_code(extradata);
  extradata.insert(extradata.end(), kPps.begin(), kPps.end());

  Sink sink;
  AVFormatContext* oc = open_flv(extradata, sink);
  if (!oc) {
    st.SkipWithError("no flv muxer");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  std::int64_t ts = 0;
  for (auto _ : st) {
    pkt->data = const_cast<std::uint8_t*>(pic.data());
    pkt->size = static_cast<int>(pic.size());
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = ts;
    pkt->flags = 0;
    ts += 40;
    av_write_frame(oc, pkt);
    avio_flush(oc->pb);  // the bytes of this picture leave now, as ours go to the play's buffer
    benchmark::DoNotOptimize(sink.bytes.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * (pic.size() + media::kVideoHeadTotal)));
  av_packet_free(&pkt);
  close_flv(oc);
}
BENCHMARK(BM_LibavformatFlv)->Apply(Sizes);

// The clip's frames (40-byte heads, then Annex-B), empty without FLV_BENCH_CLIP.
const std::vector<Bytes>& clip() {
  static const std::vector<Bytes> frames = [] {
    std::vector<Bytes> out;
    const char* path = std::getenv("FLV_BENCH_CLIP");
    if (!path) return out;
    std::ifstream f(path, std::ios::binary);
    unsigned char le[4];
    while (f.read(reinterpret_cast<char*>(le), 4)) {
      const std::uint32_t n = le[0] | le[1] << 8 | le[2] << 16 | static_cast<std::uint32_t>(le[3]) << 24;
      Bytes rec(n);
      if (n <= 1 + media::kVideoHeadTotal || !f.read(reinterpret_cast<char*>(rec.data()), n)) break;
      out.emplace_back(rec.begin() + 1, rec.end());  // past the record's type byte
    }
    return out;
  }();
  return frames;
}

std::int64_t clip_bytes() {
  std::int64_t n = 0;
  for (const Bytes& f : clip()) n += static_cast<std::int64_t>(f.size());
  return n;
}

// The parameter sets of the clip's first picture (Annex-B), as libavformat's extradata.
Bytes clip_parameter_sets() {
  Bytes out;
  if (clip().empty()) return out;
  const Bytes& f = clip().front();
  const std::uint8_t* p = f.data() + media::kVideoHeadTotal;
  const std::size_t n = f.size() - media::kVideoHeadTotal;
  std::size_t i = 0;
  while (i + 3 < n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      const std::size_t start = i + 3;
      std::size_t end = start;
      while (end + 2 < n && !(p[end] == 0 && p[end + 1] == 0 && (p[end + 2] == 1 || p[end + 2] == 0))) ++end;
      if (end + 2 >= n) end = n;
      const int type = p[start] & 0x1F;
      if (type == 7 || type == 8) {
        start_code(out);
        out.insert(out.end(), p + start, p + end);
      }
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

void BM_OurFlvMuxerClip(benchmark::State& st) {
  if (clip().empty()) {
    st.SkipWithError("FLV_BENCH_CLIP names no clip");
    return;
  }
  auto muxer = gw::FlvMuxer::create();
  Bytes buffer(4 << 20);  // room for the clip's largest key picture
  std::size_t out = 0, i = 0;
  for (auto _ : st) {
    const Bytes& frame = clip()[i++ % clip().size()];
    muxer->write_frame(1, frame.data(), frame.size());
    std::size_t len = buffer.size();
    muxer->read(buffer.data(), len);
    out += len;
    benchmark::DoNotOptimize(buffer.data());
  }
  benchmark::DoNotOptimize(out);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * clip_bytes() /
                       static_cast<std::int64_t>(clip().size()));
}
BENCHMARK(BM_OurFlvMuxerClip);

void BM_LibavformatFlvClip(benchmark::State& st) {
  if (clip().empty()) {
    st.SkipWithError("FLV_BENCH_CLIP names no clip");
    return;
  }
  Sink sink;
  sink.bytes.resize(4 << 20);
  AVFormatContext* oc = open_flv(clip_parameter_sets(), sink);
  if (!oc) {
    st.SkipWithError("no flv muxer");
    return;
  }
  AVPacket* pkt = av_packet_alloc();
  std::int64_t ts = 0;
  std::size_t i = 0;
  for (auto _ : st) {
    const Bytes& frame = clip()[i++ % clip().size()];
    pkt->data = const_cast<std::uint8_t*>(frame.data() + media::kVideoHeadTotal);
    pkt->size = static_cast<int>(frame.size() - media::kVideoHeadTotal);
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = ts;
    pkt->flags = frame[media::kKeyFlagOffset] ? AV_PKT_FLAG_KEY : 0;
    ts += 40;
    av_write_frame(oc, pkt);
    avio_flush(oc->pb);
    benchmark::DoNotOptimize(sink.bytes.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * clip_bytes() /
                       static_cast<std::int64_t>(clip().size()));
  av_packet_free(&pkt);
  close_flv(oc);
}
BENCHMARK(BM_LibavformatFlvClip);

}  // namespace

BENCHMARK_MAIN();
