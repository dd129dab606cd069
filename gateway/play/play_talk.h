// Talk and call: the PC user's voice to a device. The microphone is captured and encoded
// into G.711 A-law media audio frames by the capture-and-encode library, and each frame is
// sent on the play's media channel to the device's audio output. A call (kind 1) is one
// way; a talk (kind 2) also plays what the device sends back on the same channel through
// the decode-and-play library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "play/play.h"
#include "play/speaker.h"

namespace gw {

class Play_Call : public Play {
 public:
  // Sorvel_Open(1, "G711A", 0): 516-byte frames of 60 ms, stamped 0, 15, 30, ...
  static constexpr std::uint16_t kPluginCodecId = 1;
  static constexpr char kCodecName[] = "G711A";
  static constexpr int kCaptureBufferSize = 204800;

  Play_Call(std::shared_ptr<Session> session, EventSink& events, std::string puid);
  // A play dropped without close() still leaves the microphone closed.
  ~Play_Call() override;

  // Opens the microphone (its failure code is returned), then asks for the talk channel.
  int open() override;
  // The base close (requests cancelled, channel gone), then the microphone, once.
  int close() override;
  // The base step, then one captured frame: sent as the next audio frame while the channel
  // is connected, thrown away otherwise (speech is never queued for a later channel).
  int check() override;
  // The microphone's queue: its descriptor while it is open, so that a pass comes when a
  // frame is there (and at once again while more wait); the short interval when the
  // library offers none; nothing once it is closed or has ended.
  Wait source_wait() override;
  // A call plays nothing of what the device sends.
  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;
  void on_connected(WBTChannel& channel) override;

  const std::string& puid() const { return puid_; }
  // Frames handed to the channel so far; the last one carried this number.
  std::uint32_t frames_sent();

 protected:
  Play_Call(std::shared_ptr<Session> session, int kind, EventSink& events, std::string puid);

  // C_SCHEDULER_StartTalk for the device's audio output (OA 0).
  int start_request() override;
  // Every new channel starts unconnected: nothing is sent on it before it says so.
  std::unique_ptr<WBTChannel> make_channel(const std::string& address, int port, const std::string& token) override;
  // One frame on the channel's data-channel handle; the result is not looked at (a send
  // refused while the previous frame is still going out is lost, never retried).
  virtual int send_frame(WBTChannel& channel, const std::uint8_t* frame, int length, std::uint16_t number);
  int open_microphone();

 private:
  std::string puid_;
  // step_mutex_: read on the play thread, taken out by close.
  _TSorvel* capture_ = nullptr;
  int capture_fd_ = -1;  // capture_'s ready descriptor, or -1
  std::vector<std::uint8_t> capture_buffer_;
  bool connected_ = false;           // the current channel has reached its data phase
  std::uint32_t frame_counter_ = 0;  // the first frame sent carries 1; never reset by a retry
};

class Play_Talk : public Play_Call {
 public:
  Play_Talk(std::shared_ptr<Session> session, EventSink& events, std::string puid);

  // The speakers (their failure code is returned), then as a call.
  int open() override;
  // As a call, then the speakers, once.
  int close() override;
  // The device's audio frames go to the speakers; frames of other types are not played.
  int on_frame(WBTChannel& channel, int type, const std::uint8_t* data, int length, bool key) override;

 private:
  // step_mutex_
  Speaker speaker_;
};

}  // namespace gw
