// The decoder layer's refusals: codec types it has no decoder for, and data that is not a
// picture. (Its pictures are checked against FFmpeg by check_framemd5.py.)
#include <gtest/gtest.h>

#include <vector>

#include "video_decoder/video_decoder.h"

namespace {

TEST(VideoDecoder, MadeOnlyForTypes3And6) {
  for (int type : {-1, 0, 1, 2, 4, 5, 7, 9}) {
    std::unique_ptr<vdec::VideoDecoder> dec;
    EXPECT_EQ(vdec::VideoDecoder::create(type, 320, 240, dec), -1) << type;
    EXPECT_EQ(dec, nullptr);
  }
  for (int type : {vdec::kTypeH264, vdec::kTypeH265}) {
    std::unique_ptr<vdec::VideoDecoder> dec;
    ASSERT_EQ(vdec::VideoDecoder::create(type, 320, 240, dec), 0) << type;
    EXPECT_EQ(dec->type(), type);
    EXPECT_EQ(dec->width(), 320);
    EXPECT_EQ(dec->height(), 240);
  }
}

TEST(VideoDecoder, DataWithoutAPictureGivesNone) {
  const std::vector<std::uint8_t> junk = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0xff, 0xff};
  const std::vector<std::uint8_t> noise(4096, 0x5a);
  for (int type : {vdec::kTypeH264, vdec::kTypeH265}) {
    std::unique_ptr<vdec::VideoDecoder> dec;
    ASSERT_EQ(vdec::VideoDecoder::create(type, 320, 240, dec), 0);
    vdec::Picture pic;
    EXPECT_EQ(dec->decode(nullptr, 10, pic), -1);
    EXPECT_EQ(dec->decode(junk.data(), 0, pic), -1);
    EXPECT_EQ(dec->decode(junk.data(), junk.size(), pic), -1);
    EXPECT_EQ(dec->decode(noise.data(), noise.size(), pic), -1);
    EXPECT_EQ(pic.y, nullptr);
  }
}

}  // namespace
