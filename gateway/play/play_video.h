// Live and recorded-file video plays. H.264 video is muxed into FLV and queued for the
// page's stream connection; live H.265 video is decoded by the render library through the
// I420 bridge, and each picture is queued behind its YuvFrameHeader for "/stream2.yuv".
// Audio frames play on the speakers through the decode-and-play library while the play's
// audio is switched on (live plays start muted, recorded files with sound).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "flv/flv_muxer.h"
#include "gwi420/i420_planes.h"
#include "gwi420/wbt2yuv.h"
#include "play/play.h"
#include "play/speaker.h"

namespace gw {

class Play_Video : public Play {
 public:
  Play_Video(std::shared_ptr<Session> session, int kind, EventSink& events, bool h265);

  // The speakers are opened (without them the play goes on silent); with the H.265 flag
  // the bridge is opened (its failure closes the play and is returned), otherwise the FLV
  // muxer is made; then the first request.
  int open() override;
  // The bridge is closed first, so that no picture arrives once the buffers are freed;
  // the speakers last, after the channel has gone.
  int close() override;
  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;

  bool h265() const { return h265_; }
  // The picture callbacks of the bridge, on the render library's thread (or inside the
  // pump for the first picture): the picture behind its YuvFrameHeader into a buffer of
  // the pool, queued under the live queue limit. The bridge hands the decoder's planes,
  // packed here into that buffer; a picture already packed is copied as it stands.
  static void on_yuv_frame(void* user, int width, int height, const std::uint8_t* picture, int length);
  static void on_yuv_planes(void* user, int width, int height, const I420Planes& planes, int length);

 protected:
  std::vector<std::uint8_t> stream_header() override;
  bool keyed_stream() const override { return !h265_; }
  // An H.265 play's decoder: a 1080p one is charged before it opens.
  int admit_work() override;
  void release_work() override;
  // The decoder's charge raised for pictures of width x height (the frame's head before it
  // is decoded, the picture itself after), as many as the deepest picture buffer announced
  // so far lets the decoder keep (`dpb_pictures`, with the frame's own parameter sets; 0
  // when it has none): false when refused, and the play is to end.
  bool charge_decoder(int width, int height, int dpb_pictures = 0);
  // A video frame's head and parameter sets charged before it reaches the decoder: false
  // when refused.
  bool charge_frame(const std::uint8_t* data, int length);
  // One video frame through the muxer into ready buffers.
  void mux_video(const std::uint8_t* data, int length);
  // A picture of `length` bytes, written by fill behind its head.
  template <class Fill>
  void queue_picture(int width, int height, int length, Fill fill);
  // A held picture queued as it lies: a buffer with its head, the hold and the planes.
  void queue_held(int width, int height, const I420Planes& planes, HeldPicture held, int length);

 private:
  bool h265_;
  // Written on the play thread; the header bytes are read by the HTTP thread through the
  // muxer's own lock. Lives as long as the play, so a late read never finds it gone.
  std::unique_ptr<FlvMuxer> muxer_;
  // step_mutex_ (pumped by on_frame on the play thread; taken out by close).
  std::unique_ptr<WBT2YUVImpl> bridge_;
  // What the decoder is charged; decoder_mutex_ (a leaf), as pictures come on the render
  // library's thread.
  std::mutex decoder_mutex_;
  MemoryBudget::Charge decoder_charge_;
  int dpb_pictures_ = 0;  // the deepest picture buffer the frames announced
  Speaker speaker_;
};

class Play_RealTime : public Play_Video {
 public:
  Play_RealTime(std::shared_ptr<Session> session, EventSink& events, std::string puid, int video_index,
                int stream_index, bool h265);

  const std::string& puid() const { return puid_; }
  int video_index() const { return video_index_; }
  int stream_index() const { return stream_index_; }

 protected:
  int start_request() override;

 private:
  std::string puid_;
  std::string res_type_ = "IV";
  int video_index_;
  int stream_index_;
};

// Playback of a recorded file: paced to 25 frames a second times the speed, never
// dropping (frames wait in the channel while the page is behind), and steerable.
class Play_Vod : public Play_Video {
 public:
  static constexpr int kFrameIntervalMs = 40;

  Play_Vod(std::shared_ptr<Session> session, EventSink& events);

  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;

  // A recorded file continues after its end: pausing an ended one pauses it all the same.
  int pause() override;
  int resume() override;
  int set_speed(int speed) override;
  int set_offset(int seconds) override;

  int speed();
  int position();
  bool paused();

 protected:
  // Announced with the request: the values a new request starts from. Read by the request
  // builders, under the link's answer lock.
  int request_speed() const { return request_speed_; }
  int request_position() const { return request_position_; }
  // Copies speed and position for the request about to be built. Runs under both locks
  // (the restart's prepare).
  void snapshot_request();
  bool announce_open_failure() const override { return false; }

 private:
  void restart(bool requeue);

  // step_mutex_
  int speed_ = 1;
  std::uint32_t first_seconds_ = 0;
  int position_ = 0;
  std::chrono::steady_clock::time_point next_due_{};
  // the link's answer lock
  int request_speed_ = 1;
  int request_position_ = 0;
};

class Play_Vod_CloudFile : public Play_Vod {
 public:
  Play_Vod_CloudFile(std::shared_ptr<Session> session, EventSink& events, std::string file_id, std::string path);

 protected:
  int start_request() override;
  std::unique_ptr<PlatformRequest> storage_request(const TokenPair& pair) override;

 private:
  std::string file_id_;
  std::string path_;
};

class Play_Vod_DeviceFile : public Play_Vod {
 public:
  Play_Vod_DeviceFile(std::shared_ptr<Session> session, EventSink& events, std::string puid, std::string path);

 protected:
  int start_request() override;

 private:
  std::string puid_;
  std::string path_;
};

}  // namespace gw
