// The decoder layer's refusals: codec types it has no decoder for, and data that is not a
// picture; and the pictures it keeps. (Its pictures are checked against FFmpeg by
// check_framemd5.py.)
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media_fixture.h"
#include "video_decoder/sequence_sets.h"
#include "video_decoder/video_decoder.h"

namespace {

using rendertest::Bytes;

// A picture packed as I420 rows of its width.
Bytes packed(const vdec::Picture& p) {
  Bytes out;
  const auto rows = [&out](const std::uint8_t* plane, int stride, int w, int h) {
    for (int r = 0; r < h; ++r)
      out.insert(out.end(), plane + static_cast<std::ptrdiff_t>(r) * stride,
                 plane + static_cast<std::ptrdiff_t>(r) * stride + w);
  };
  rows(p.y, p.y_stride, p.width, p.height);
  rows(p.u, p.uv_stride, p.width / 2, p.height / 2);
  rows(p.v, p.uv_stride, p.width / 2, p.height / 2);
  return out;
}

// The access unit of a clip's frame (behind its 40-byte head).
std::span<const std::uint8_t> unit_of(const Bytes& frame) { return std::span<const std::uint8_t>(frame).subspan(40); }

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

// A decoder keeps no more pictures than its stream's parameter sets announce (and the one
// being decoded and the last handed out): a stream of 16 reference pictures is decoded
// whole in 18, and the same stream whose parameter sets announce a buffer of 1 gives its
// pictures only while its slices name no more than 3, however many they name after.
TEST(VideoDecoder, KeepsNoMorePicturesThanTheParameterSetsAnnounce) {
  struct Stream {
    const char* codec;
    const char* params;
    const char* sps;  // a rewritten field, or none
    int dpb;
  };
  constexpr const char* k265 = "ref=16:keyint=30:min-keyint=30:allow-non-conformance=1";
  for (const Stream& s : {Stream{"h265", k265, "", 16}, Stream{"h264", "ref=16:keyint=30", "", 16},
                          Stream{"h265", k265, "sps_max_dec_pic_buffering_minus1[0]=0", 1}}) {
    SCOPED_TRACE(std::string(s.codec) + " " + s.sps);
    rendertest::ClipSpec spec;
    spec.codec = s.codec;
    spec.seconds = 1.2;
    spec.params = s.params;
    spec.sps = s.sps;
    const rendertest::Clip clip = rendertest::make_clip(spec);
    ASSERT_EQ(clip.frames.size(), 30u);
    std::unique_ptr<vdec::VideoDecoder> dec;
    ASSERT_EQ(
        vdec::VideoDecoder::create(std::string(s.codec) == "h265" ? vdec::kTypeH265 : vdec::kTypeH264, 320, 240, dec),
        0);
    int given = 0, most = 0;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      const auto unit = unit_of(clip.frames[i]);
      vdec::Picture pic;
      if (dec->decode(unit.data(), unit.size(), pic) == 0) {
        ++given;
        EXPECT_EQ(packed(pic), clip.pictures[i]) << "picture " << i;
      }
      most = std::max(most, dec->pictures_allocated());
    }
    EXPECT_EQ(dec->dpb_pictures(), s.dpb);
    EXPECT_LE(most, vdec::decoder_pictures(s.dpb));
    if (s.dpb == 16) {
      EXPECT_EQ(given, 30);
      EXPECT_GE(most, 17) << "the stream does keep its 16 pictures";
    } else {
      EXPECT_GE(given, 2);
      EXPECT_LT(given, 10) << "slices naming more pictures than announced give none";
    }
  }
}

// Held pictures are their holders', not the decoder's: it decodes on while every picture
// is held, and the pictures given back stay with it only within its most.
TEST(VideoDecoder, HeldPicturesAreTheHoldersAndWhatComesBackStaysWithinTheMost) {
  rendertest::ClipSpec spec;
  spec.codec = "h264";
  spec.params = "ref=1";
  const rendertest::Clip clip = rendertest::make_clip(spec);
  ASSERT_GE(clip.frames.size(), 20u);
  std::unique_ptr<vdec::VideoDecoder> dec;
  ASSERT_EQ(vdec::VideoDecoder::create(vdec::kTypeH264, 320, 240, dec), 0);
  std::vector<std::pair<vdec::Picture, void*>> held;
  for (std::size_t i = 0; i < 20; ++i) {
    const auto unit = unit_of(clip.frames[i]);
    vdec::Picture pic;
    ASSERT_EQ(dec->decode(unit.data(), unit.size(), pic), 0) << "picture " << i;
    void* h = vdec::VideoDecoder::hold(pic);
    ASSERT_NE(h, nullptr);
    held.emplace_back(pic, h);
    EXPECT_LE(dec->pictures_kept(), vdec::decoder_pictures(1));
  }
  EXPECT_EQ(dec->dpb_pictures(), 1);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(packed(held[i].first), clip.pictures[i]) << "held picture " << i;
    vdec::VideoDecoder::release(held[i].second);
  }
  EXPECT_LE(dec->pictures_allocated(), vdec::decoder_pictures(1));
}

}  // namespace
