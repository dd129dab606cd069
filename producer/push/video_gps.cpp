// Video and GPS to the platform: the video send step behind the video writers, the video
// stop, and the GPS writer with its distance and send cycle.
#include <cmath>

#include "media/video_frame.h"
#include "obl/obl.h"
#include "push.h"
#include "utilities/Conversions.h"
#include "yst/ystlog.h"

namespace zrp::push {
namespace {

// Sends one finished frame of input idx: under Wired on the resource's own channel, otherwise
// through the uploader. It returns 0 when sent (the frame number then advances) and passes 1
// through as the send gives it. It returns -2 when there is no IV resource, and -10 when there is
// no connected channel or the send fails.
int videoSendStep(Instance* in, int idx, std::span<const uint8_t> frame, int key, int width, int height) {
  Resource* r = findResource(in, "IV", idx);
  if (!r) {
    xprintf("ZRP doWriteVideoFrameWithHead ZRP_FindRes failed.\r\n");
    return -2;
  }
  ResChannel& c = r->chan;
  if (in->vaTransMode == VATrans::Wired) {
    // Only the run step sets ok, once the channel connects, so frames written before that are
    // refused.
    if (!c.wbt || !c.ok) {
      xlprintf("write_video", "ZRP doWriteVideoFrameWithHead wbt failed: wbt=%p, ok=%d.\r\n",
               static_cast<void*>(c.wbt.get()), c.ok ? 1 : 0);
      return -10;
    }
    const int s = WBT_SendFrame(c.wbt.get(), frame.data(), static_cast<int>(frame.size()), kFrameVideo, c.frameNo);
    if (s == 0) {
      // The counter is a uint16_t, so it wraps from 65535 to 0.
      ++c.frameNo;
      return 0;
    }
    if (s == 1) return 1;
    xprintf("ZRP doWriteVideoFrameWithHead WBT_SendFrame failed: %d.\r\n", s);
    // The channel is closed, so later frames get -10 until a start command makes a new one.
    c.close();
    return -10;
  }
  // The uploader learns the picture size only when it changes. For example, the first 1280x720
  // frame against the initial 0x0 reports 921600 pixels.
  if (width != c.width || height != c.height) {
    uploadResolution(in, idx, width * height);
    c.width = width;
    c.height = height;
  }
  const int s = uploadVideo(in, idx, frame, key, c.frameNo);
  if (s == 0) {
    ++c.frameNo;
    return 0;
  }
  if (s == 1) return 1;
  // An uploader failure leaves the channel record as it is.
  xlprintf("write_video", "ZRP doWriteVideoFrameWithHead Uploader_WriteFrame failed: %d.\r\n", s);
  return -10;
}

// Rejects NaN, infinities, and coordinates outside ±180 longitude or ±90 latitude.
bool usablePosition(double longitude, double latitude) {
  return std::isfinite(longitude) && std::isfinite(latitude) && std::fabs(longitude) <= 180.0 &&
         std::fabs(latitude) <= 90.0;
}

}  // namespace

}  // namespace zrp::push

using namespace zrp;
using namespace zrp::push;

extern "C" {

// Wraps a bare frame in the producer's frame head inside the shared video buffer, then sends it.
// It returns -3 when the wrapped frame cannot be built.
int ZRP_WriteVideoFrame(hZRP h, int resIdx, const unsigned char* frame, int len, int codec, unsigned int timestamp,
                        int key, int width, int height) {
  if (!h) {
    xprintf("ZRP_WriteVideoFrame invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  ++h->media.writeVideoFrame;
  xlprintf("write_video", "ZRP_WriteVideoFrame: idx=%d, len=%d, codec=%d, ts=%u, key=%d, %dx%d.\r\n", resIdx, len,
           codec, timestamp, key, width, height);
  // A null frame is accepted only with length 0.
  if ((!frame && len != 0) || len < 0) return -2;
  auto& buf = h->media.videoBuffer;
  // The buffer is sized once, at the first frame. Its bytes stay uninitialised, and each frame
  // writes the part it uses.
  if (buf.empty()) buf.resize(media::kVideoBufferSize);
  const media::ProducerVideoArgs args{media::wall_clock_seconds(), timestamp, key, width, height, codec};
  const int n = media::build_producer_video_frame(buf, args, {frame, static_cast<size_t>(len)});
  if (n < 0) {
    xprintf("ZRP_WriteVideoFrame MiniBSC_AddBuffer failed.\r\n");
    return -3;
  }
  return videoSendStep(h, resIdx, {buf.data(), static_cast<size_t>(n)}, key, width, height);
}

// The frame already carries its head, so it is sent as given once it is at least one media frame
// head long.
int ZRP_WriteVideoFrameWithHead(hZRP h, int resIdx, const unsigned char* frame, int len, int key, int width,
                                int height) {
  if (!h) {
    xprintf("ZRP_WriteVideoFrameWithHead invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  ++h->media.writeVideoFrame;
  xlprintf("write_video", "ZRP_WriteVideoFrameWithHead: idx=%d, len=%d, key=%d, %dx%d.\r\n", resIdx, len, key, width,
           height);
  if (!frame || len < static_cast<int>(media::kMediaFrameHeadSize)) return -2;
  return videoSendStep(h, resIdx, {frame, static_cast<size_t>(len)}, key, width, height);
}

// Under Wired the resource's channel is closed; under the other transports the upload stream of
// idx is deleted.
void ZRP_StopVideo(hZRP h, int resIdx) {
  if (!h) {
    xprintf("ZRP_StopVideo invalid handle.\r\n");
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  xprintf("ZRP_StopVideo: idx=%d.\r\n", resIdx);
  Resource* r = findResource(h, "IV", resIdx);
  if (!r) {
    xprintf("ZRP_StopVideo ZRP_FindRes failed.\r\n");
    return;
  }
  if (h->vaTransMode == VATrans::Wired)
    r->chan.close();
  else
    uploadStopVideo(h, resIdx);
}

// Counts every call and drops, with 0, the positions the GPS sender refuses by cycle or distance.
// It sends the rest on the channel of GPS resource 0.
int ZRP_WriteGPSFrame(hZRP h, double longitude, double latitude, double bearing, double speed, double altitude,
                      int type) {
  if (!h) {
    xprintf("ZRP_WriteGPSFrame invalid handle.\r\n");
    return -2;
  }
  std::lock_guard<std::recursive_mutex> guard(h->lock);
  ++h->media.writeGPSFrame;
  if (!usablePosition(longitude, latitude)) {
    xprintf("ZRP_WriteGPSFrame invalid position.\r\n");
    return -2;
  }
  // Made at the first valid position from the instance's last-sent position and send cycle, with
  // GPS_GetDistance for distances.
  if (!h->media.gps) h->media.gps.emplace(h->gpsLastSent, h->gpsSendCycle, GPS_GetDistance);
  media::GpsSender& gps = *h->media.gps;
  gps.set_cycle(h->gpsSendCycle);  // a set request changes it for the next call
  // A refused position is not an error: the caller gets 0.
  if (!gps.offer(latitude, longitude, OBL_GetTickCount())) {
    xlprintf("write_gps", "ZRP_WriteGPSFrame drop: cycle=%d, distance=%f.\r\n", gps.cycle(),
             static_cast<double>(gps.distance()));
    return 0;
  }
  Resource* r = findResource(h, "GPS", 0);
  if (!r) {
    xprintf("ZRP_WriteGPSFrame ZRP_FindRes failed.\r\n");
    return -2;
  }
  ResChannel& c = r->chan;
  if (!c.wbt || !c.ok) {
    xprintf("ZRP_WriteGPSFrame wbt failed: wbt=%p, ok=%d.\r\n", static_cast<void*>(c.wbt.get()), c.ok ? 1 : 0);
    return -10;
  }
  uint8_t frame[media::kGPSFrameSize];
  const uint32_t seconds = media::wall_clock_seconds();
  // Both time arguments are the wall clock in seconds.
  const int n =
      gps.build(frame, seconds, media::wall_clock_seconds(), {longitude, latitude, bearing, speed, altitude, type});
  if (n < 0) return -3;
  const int s = WBT_SendFrame(c.wbt.get(), frame, n, kFrameGPS, c.frameNo);
  if (s == 0) {
    ++c.frameNo;
    return 0;
  }
  if (s == 1) return 1;
  xprintf("ZRP_WriteGPSFrame WBT_SendFrame failed: %d.\r\n", s);
  // A failed send closes the GPS channel, so later positions get -10 until a new one is made.
  c.close();
  return -10;
}

}  // extern "C"
