// Decodes a records file of video frames ([u32 LE length][40-byte head + access unit]) with
// one built-in decoder, made for the first frame's head, and writes each picture as packed
// I420 (rows of the picture's width, no stride padding). Prints one line per frame:
// "picture W H" or "none"; then "peak_growth_kb N": how much the process's peak resident
// memory grew from the decoder's making to the end, "dpb N": the deepest picture buffer
// the parameter sets announced, "pictures N": the most pictures the decoder had, and
// "shadow_eighths 1" when built with AddressSanitizer (whose shadow adds an eighth of the
// memory it watches to the peak), 0 otherwise.
//
// Usage: video_decoder_tool <records> <pictures.yuv>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "media/video_frame.h"
#include "video_decoder/video_decoder.h"

namespace {

void write_plane(std::ofstream& out, const std::uint8_t* p, int stride, int w, int h) {
  for (int row = 0; row < h; ++row) out.write(reinterpret_cast<const char*>(p + row * stride), w);
}

int codec_type(std::uint8_t codec) {
  if (media::is_h264_codec(codec)) return vdec::kTypeH264;
  if (media::is_h265_codec(codec)) return vdec::kTypeH265;
  return codec;
}

// The peak resident memory so far (VmHWM), in KiB.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: video_decoder_tool <records> <pictures.yuv>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream out(argv[2], std::ios::binary);
  std::unique_ptr<vdec::VideoDecoder> dec;
  long peak_at_start = 0;
  int most_pictures = 0;
  std::size_t at = 0;
  while (at + 4 <= data.size()) {
    const std::uint32_t n = media::bytes::get_le32(&data[at]);
    at += 4;
    if (n > data.size() - at) return 3;
    media::VideoFrame frame;
    if (media::read_video_frame({&data[at], n}, frame) != 0) return 3;
    at += n;
    if (!dec &&
        vdec::VideoDecoder::create(codec_type(frame.video.codec), frame.video.width, frame.video.height, dec) != 0)
      return 4;
    if (peak_at_start == 0) peak_at_start = peak_kb();
    vdec::Picture pic;
    const int r = dec->decode(frame.picture.data(), frame.picture.size(), pic);
    most_pictures = std::max(most_pictures, dec->pictures_allocated());
    if (r != 0) {
      std::printf("none\n");
      continue;
    }
    write_plane(out, pic.y, pic.y_stride, pic.width, pic.height);
    write_plane(out, pic.u, pic.uv_stride, pic.width / 2, pic.height / 2);
    write_plane(out, pic.v, pic.uv_stride, pic.width / 2, pic.height / 2);
    std::printf("picture %d %d\n", pic.width, pic.height);
  }
  std::printf("peak_growth_kb %ld\n", peak_kb() - peak_at_start);
  std::printf("dpb %d\npictures %d\n", dec ? dec->dpb_pictures() : 0, most_pictures);
#ifdef __SANITIZE_ADDRESS__
  std::printf("shadow_eighths 1\n");
#else
  std::printf("shadow_eighths 0\n");
#endif
  return 0;
}
