/*
 * Checks the video and GPS frame heads against golden bytes. It also covers the size limits of the
 * video buffer, the scaling and truncation of GPS fields, how GpsSender holds back fixes while
 * adding up their distance, and the big-endian Appender with its in-place put and get helpers.
 * Every frame is built, then read back through its reader, and the fields are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "media/gps_frame.h"
#include "media/video_frame.h"

using namespace media;
using Bytes = std::vector<std::uint8_t>;

TEST(VideoFrame, HeadGoldenBytesAndRoundTrip) {
  Bytes picture(100);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i);
  picture[0] = 0, picture[1] = 0, picture[2] = 0, picture[3] = 1;
  Bytes out(kVideoBufferSize);
  const int n = build_producer_video_frame(out, {0x5F5E1000, 0x01020304, 1, 1920, 1080, 5}, picture);
  // 140 is the 40-byte video head plus the 100-byte picture, which follows the head unchanged.
  ASSERT_EQ(n, 140);
  const Bytes golden = {0x00, 0x10, 0x5E, 0x5F, 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00,  // seconds, ts, key
                        0x80, 0x07, 0x38, 0x04, 0x01, 0x00, 30,   0x00,                          // 1920, 1080, id 1, 30
                        0,    0,    0,    0,    0,    0,    0,    0,                             // reserved
                        0x05, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0};    // codec, flags
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), golden);
  EXPECT_EQ(Bytes(out.begin() + 40, out.begin() + n), picture);

  VideoFrame f;
  ASSERT_EQ(read_video_frame(std::span<const std::uint8_t>(out.data(), n), f), 0);
  EXPECT_EQ(f.media.seconds, 0x5F5E1000u);
  EXPECT_EQ(f.media.timestamp, 0x01020304u);
  EXPECT_EQ(f.media.key, 1);
  EXPECT_EQ(f.video.width, 1920);
  EXPECT_EQ(f.video.height, 1080);
  EXPECT_EQ(f.video.producer_id, 1);
  EXPECT_EQ(f.video.frame_rate, 30);
  EXPECT_EQ(f.video.codec, 5);
  EXPECT_EQ(f.video.flags, 0);
  EXPECT_EQ(Bytes(f.picture.begin(), f.picture.end()), picture);
  // Codec 5 is taken for H.264 and 6 for H.265, and the predicates do not overlap.
  EXPECT_TRUE(is_h264_codec(5));
  EXPECT_TRUE(is_h265_codec(6));
  EXPECT_FALSE(is_h264_codec(6));
}

TEST(VideoFrame, BufferLimitsAndShortFrames) {
  Bytes out(kVideoBufferSize);
  const Bytes largest(kMaxVideoPicture, 0x42);
  // The largest picture fills kVideoBufferSize exactly; one byte more gives -3.
  EXPECT_EQ(build_producer_video_frame(out, {0, 0, 0, 8, 8, 6}, largest), static_cast<int>(kVideoBufferSize));
  const Bytes too_big(kMaxVideoPicture + 1, 0x42);
  EXPECT_EQ(build_producer_video_frame(out, {0, 0, 0, 8, 8, 6}, too_big), -3);

  VideoFrame f;
  // Anything shorter than the 40-byte head is refused. Exactly 40 bytes reads as a frame with an
  // empty picture.
  for (std::size_t len : {0u, 12u, 39u}) EXPECT_EQ(read_video_frame(std::span(out.data(), len), f), -1) << len;
  ASSERT_EQ(read_video_frame(std::span(out.data(), 40), f), 0);
  EXPECT_TRUE(f.picture.empty());
}

TEST(GpsFrame, GoldenBytes) {
  GpsFix fix;
  fix.longitude = -122.4194155;
  fix.latitude = 37.7749295;
  fix.bearing = 359.99;
  fix.speed = 12.37;
  fix.altitude = -15.9;
  fix.type = 3;
  Bytes out(kGPSFrameSize);
  // Scaling, traced: longitude x 1e7 gives -1224194155, bearing x 100 gives 35999, speed x 10 is
  // 123.7 truncated to 123, and altitude is truncated to -15.
  ASSERT_EQ(write_gps_frame(out, {0x01020304, 0, 1}, make_gps_frame_head(0x0A0B0C0D, fix, 1.5f)), 44);
  const Bytes golden = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0,  // MediaFrameHead: timestamp 0, key 1
                        0x0D, 0x0C, 0x0B, 0x0A,                             // fix time
                        0x95, 0x47, 0x08, 0xB7,                             // -1224194155
                        0x2F, 0xFF, 0x83, 0x16,                             // 377749295
                        0x9F, 0x8C,                                         // 35999
                        0x7B, 0x00,                                         // 123
                        0xF1, 0xFF,                                         // -15
                        0x03, 0x00, 0,    0,    0, 0,                       // type, reserved
                        0x00, 0x00, 0xC0, 0x3F,                             // 1.5f
                        0,    0,    0,    0};
  EXPECT_EQ(out, golden);
  MediaFrameHead m;
  GPSFrameHead h;
  ASSERT_EQ(read_gps_frame(out, m, h), 0);
  EXPECT_EQ(h.longitude, -1224194155);
  EXPECT_EQ(h.altitude, -15);
  EXPECT_EQ(h.distance, 1.5f);
  GPSFrameHead raw;
  // The payload reader starts after the 12-byte media head. From offset 13 it gets 31 bytes and
  // refuses them. A 43-byte frame is refused by the reader with -1 and by the writer with -3.
  ASSERT_EQ(read_gps_payload(std::span(out).subspan(12), raw), 0);
  EXPECT_EQ(raw.latitude, h.latitude);
  EXPECT_EQ(read_gps_payload(std::span(out).subspan(13), raw), -1);
  EXPECT_EQ(read_gps_frame(std::span(out).first(43), m, h), -1);
  EXPECT_EQ(write_gps_frame(std::span(out).first(43), {}, h), -3);
}

TEST(GpsFrame, ConversionsTruncateAndKeepLowBits) {
  // Each field truncates toward zero after scaling and keeps as many low bits as it has.
  GpsFix fix;
  fix.longitude = -0.00000019;  // -1.9 -> -1
  fix.latitude = 400.0;         // 4e9 wraps to its low 32 bits
  fix.bearing = 700.0;          // 70000 -> 4464
  fix.speed = -1.0;             // -10 -> 0xFFF6
  fix.altitude = 40000.7;       // 40000 -> -25536
  fix.type = 0x1FF;
  const GPSFrameHead h = make_gps_frame_head(0, fix, 0);
  EXPECT_EQ(h.longitude, -1);
  EXPECT_EQ(static_cast<std::uint32_t>(h.latitude), 4000000000u);
  EXPECT_EQ(h.bearing, 4464);
  EXPECT_EQ(h.speed, 0xFFF6);
  EXPECT_EQ(h.altitude, -25536);
  EXPECT_EQ(h.type, 0xFF);
  fix.longitude = std::numeric_limits<double>::quiet_NaN();
  fix.latitude = std::numeric_limits<double>::infinity();
  // NaN and infinity both give 0 instead of wrapping.
  const GPSFrameHead n = make_gps_frame_head(0, fix, 0);
  EXPECT_EQ(n.longitude, 0);
  EXPECT_EQ(n.latitude, 0);
}

namespace {
// One metre per call, whatever the points: only the accounting is under test.
double one_metre(double, double, double, double) { return 1.0; }
}  // namespace

// With cycle 10, a fix offered 9699 ticks after creation is held back and one at 9700 goes out.
// created + 9700 wraps past 32 bits to 0x15E4, so the cycle counts across the wrap. Each offer
// after the first adds the distance from the previous point, even when the fix is held back. build
// puts the sum into the frame and resets it to 0. A second fix 9700 ticks after the first passes.
// set_cycle(0) lets fixes one tick apart through.
TEST(GpsFrame, RateLimitAndDistanceCarry) {
  const std::uint32_t created = 0xFFFFF000;  // the tick wraps during the test
  GpsSender s(created, 10, one_metre);
  Bytes out(kGPSFrameSize);
  EXPECT_FALSE(s.offer(1, 1, created + 9699));  // first fix: no distance yet
  EXPECT_EQ(s.distance(), 0.0f);
  EXPECT_TRUE(s.offer(1, 1, created + 9700));
  EXPECT_EQ(s.distance(), 1.0f);
  EXPECT_FALSE(s.offer(1, 1, created + 10700));  // 1 s later: dropped, distance kept
  EXPECT_EQ(s.distance(), 2.0f);
  ASSERT_EQ(s.build(out, 100, 101, GpsFix{}), 44);  // the frame carries what was gathered
  MediaFrameHead m;
  GPSFrameHead h;
  ASSERT_EQ(read_gps_frame(out, m, h), 0);
  EXPECT_EQ(h.distance, 2.0f);
  EXPECT_EQ(m.key, 1);
  EXPECT_EQ(m.timestamp, 0u);
  EXPECT_EQ(s.distance(), 0.0f);
  EXPECT_TRUE(s.offer(1, 1, created + 9700 + 9700));
  s.set_cycle(0);  // every call goes out
  EXPECT_TRUE(s.offer(1, 1, created + 9700 + 9700));
  EXPECT_TRUE(s.offer(1, 1, created + 9700 + 9701));
}

// Appender grows the vector with each field, always big-endian apart from raw bytes. put_be24
// rewrites three bytes in place and leaves the neighbouring bytes unchanged.
TEST(ByteOrder, WideFieldsGoldenBytesAndTheAppender) {
  Bytes out;
  bytes::Appender a(out);
  a.u8(0x01);
  a.be16(0x0203);
  a.be24(0x040506);
  a.be32(0x0708090A);
  a.be64(0x0B0C0D0E0F101112ull);
  a.bytes(Bytes{0xAA, 0xBB});
  const Bytes golden = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                        0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xAA, 0xBB};
  EXPECT_EQ(out, golden);
  EXPECT_EQ(a.size(), golden.size());
  EXPECT_EQ(bytes::get_be24(out.data() + 3), 0x040506u);
  EXPECT_EQ(bytes::get_be64(out.data() + 10), 0x0B0C0D0E0F101112ull);
  // A size patched through its saved offset, as a tag's data size is.
  bytes::put_be24(out.data() + 3, 0xFFFFFF);
  EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 7), (Bytes{0x03, 0xFF, 0xFF, 0xFF, 0x07}));
}
